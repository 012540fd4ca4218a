// The shared trash folder of a protected volume.
//
// The in-place mount makes each volume a top folder of its own for the desktop trash, so a user
// who cannot write the volume root could no longer trash a file there. Before the volume is
// mounted the host makes ".Trash" at its root the way desktops accept a shared trash folder:
// a real folder (not a link), owned by root, writable by all and sticky, so that each user's
// trash goes to ".Trash/UID" below it and nobody can remove another user's folder.
//
// Opting out: the volume root's owner (or root) puts a file named ".vaultine-no-shared-trash" at
// the volume root; the host then makes no ".Trash" there. A ".Trash" that exists already is never
// changed: it is left as its owner made it, and the log says when desktops will not use it.
#pragma once

#include <functional>
#include <string>

namespace vlt::fuse {

inline constexpr char kSharedTrashName[] = ".Trash";
inline constexpr char kNoSharedTrashName[] = ".vaultine-no-shared-trash";

enum class SharedTrash {
  kMade,      // made now
  kPresent,   // a folder desktops accept was already there
  kUnusable,  // something else holds the name: left alone
  kOptedOut,  // the root's owner asked for none
  kFailed,    // it could not be made (errno in *error)
};

// Makes the shared trash folder below rootFd (a descriptor of the volume root, taken before any
// mount over it) when it is missing and the root's owner has not opted out. Runs as the host
// (root). Never follows a link at the volume root.
SharedTrash PrepareSharedTrash(int rootFd, int* error = nullptr);

}  // namespace vlt::fuse
