// The no-follow walk from a volume root shared by the bin operations.
#include "platform/binfiles/no_follow_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files/errors.h"

namespace vlt::binfiles {

// Closes only a non-negative descriptor, so an Fd left at its default of -1 is destroyed without a
// system call.
Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

// Closes the descriptor it holds before taking the new one; Reset(-1) just closes and empties it.
void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Starts just past the root and skips every run of slashes, so no name is ever empty: with a root
// length of 4, "/vol/a//b/" gives {"a", "b"}.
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

// These four errors of the walk all mean the path leads nowhere below the root; any other error
// goes through the general mapping with FileOp::Other.
DWORD WalkError(int err, const LinuxPath& path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:
      return ERROR_PATH_NOT_FOUND;
    default:
      return WinErrorFromErrno(err, FileOp::Other, &path);
  }
}

// The root is opened by its full path from the working directory, so links inside the root path
// itself are followed; on failure *root is left as it was.
DWORD OpenRoot(FileSystem& files, const LinuxPath& p, Fd* root) {
  int fd;
  if (int err = files.OpenAt(AT_FDCWD, p.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &fd))
    return WinErrorFromErrno(err, FileOp::Other, &p);
  root->Reset(fd);
  return ERROR_SUCCESS;
}

DWORD OpenParentOf(FileSystem& files, Parent* out) {
  const LinuxPath& p = out->path;
  const std::vector<std::string> names =
      p.isRoot() ? std::vector<std::string>() : NamesBelowRoot(p);
  // Also reached for a path with nothing but slashes past its root.
  if (names.empty()) {
    out->isRoot = true;
    return ERROR_SUCCESS;
  }
  if (DWORD rc = OpenRoot(files, p, &out->folder)) return rc;
  // Every name but the last is walked: {"a", "b", "c"} opens "a/b". The last name is never opened,
  // so it may be missing or be a link; with a single name, the folder stays the root.
  if (names.size() > 1) {
    std::string way = names[0];
    for (size_t i = 1; i + 1 < names.size(); ++i) way += "/" + names[i];
    int folder;
    if (int err =
            files.OpenBeneath(out->folder.get(), way, O_PATH | O_DIRECTORY | O_CLOEXEC, &folder))
      return WalkError(err, p);
    // Replacing the folder closes the root descriptor.
    out->folder.Reset(folder);
  }
  out->name = names.back();
  return ERROR_SUCCESS;
}

DWORD OpenParent(FileSystem& files, std::u16string_view windowsPath, Parent* out) {
  if (DWORD rc = ResolvePath(windowsPath, &out->path)) return rc;
  return OpenParentOf(files, out);
}

}  // namespace vlt::binfiles
