// Reaching a path's folders one at a time from its volume root without following a link: the
// pieces the bin operations of this folder share (internal to platform/binfiles).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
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

// The error of a folder on the way: a missing folder, a link and a file all mean the path does
// not lead anywhere below the root (ERROR_PATH_NOT_FOUND); a refused search keeps its own code.
DWORD WalkError(int err, const LinuxPath& path);

// The folder holding a path's last name, reached from the volume root without following a
// link, and that name. isRoot is set (and nothing opened) for the root itself.
struct Parent {
  LinuxPath path;
  Fd folder;
  std::string name;
  bool isRoot = false;
};

// Fills out->folder and out->name for out->path (already resolved). Returns 0 or the error.
DWORD OpenParentOf(Parent* out);
// The same for a Windows path, resolved first into out->path.
DWORD OpenParent(std::u16string_view windowsPath, Parent* out);

}  // namespace vlt::binfiles
