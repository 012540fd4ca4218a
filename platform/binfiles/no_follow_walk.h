// Reaching a path's folders from its volume root without following a link: the pieces the bin
// operations of this folder share (internal to platform/binfiles). Every call on the file system
// goes through the descriptor operations of the file service in use (Fs()), so that tests can
// inject failures into them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/files/file_system.h"
#include "platform/files/paths.h"

namespace vlt::binfiles {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd);
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names of a resolved path below its volume root, in order.
std::vector<std::string> NamesBelowRoot(const LinuxPath& p);

// The error of a folder on the way: a missing folder, a link, a file and a way out of the root all
// mean the path does not lead anywhere below the root (ERROR_PATH_NOT_FOUND); a refused search
// keeps its own code.
DWORD WalkError(int err, const LinuxPath& path);

// The folder holding a path's last name, reached from the volume root without following a
// link, and that name. isRoot is set (and nothing opened) for the root itself.
struct Parent {
  LinuxPath path;
  Fd folder;
  std::string name;
  bool isRoot = false;
};

// Opens the volume root of p (the declared directory, which may itself lie below links) into
// *root. Returns 0 or the error.
DWORD OpenRoot(FileSystem& files, const LinuxPath& p, Fd* root);

// Fills out->folder and out->name for out->path (already resolved). Returns 0 or the error.
DWORD OpenParentOf(FileSystem& files, Parent* out);
// The same for a Windows path, resolved first into out->path.
DWORD OpenParent(FileSystem& files, std::u16string_view windowsPath, Parent* out);

}  // namespace vlt::binfiles
