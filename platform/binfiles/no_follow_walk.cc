// The no-follow walk from a volume root shared by the bin operations.
#include "platform/binfiles/no_follow_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files/errors.h"

namespace vlt::binfiles {

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::vector<std::string> NamesBelowRoot(const LinuxPath& p) {
  std::vector<std::string> names;
  size_t pos = p.rootLength;
  while (pos < p.path.size()) {
    if (p.path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = p.path.find('/', pos);
    if (end == std::string::npos) end = p.path.size();
    names.push_back(p.path.substr(pos, end - pos));
    pos = end;
  }
  return names;
}

DWORD WalkError(int err, const LinuxPath& path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    default:
      return WinErrorFromErrno(err, FileOp::Other, &path);
  }
}

DWORD OpenParentOf(Parent* out) {
  const LinuxPath& p = out->path;
  const std::vector<std::string> names =
      p.isRoot() ? std::vector<std::string>() : NamesBelowRoot(p);
  if (names.empty()) {
    out->isRoot = true;
    return ERROR_SUCCESS;
  }
  // The root is the volume's declared directory: it may itself lie below links.
  out->folder.Reset(open(p.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (out->folder.get() < 0) return WinErrorFromErrno(errno, FileOp::Other, &p);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    int next =
        openat(out->folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return WalkError(errno, p);
    out->folder.Reset(next);
  }
  out->name = names.back();
  return ERROR_SUCCESS;
}

DWORD OpenParent(std::u16string_view windowsPath, Parent* out) {
  if (DWORD rc = ResolvePath(windowsPath, &out->path)) return rc;
  return OpenParentOf(out);
}

}  // namespace vlt::binfiles
