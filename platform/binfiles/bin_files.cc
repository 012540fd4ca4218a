// Deleting and examining entries one folder at a time from the volume root, links never
// followed.
#include "platform/binfiles/bin_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/errors.h"
#include "platform/files/paths.h"

namespace vlt {
namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The errno of a folder on the way: a missing folder, a link and a file all mean the path does
// not lead anywhere below the root; a refused search keeps its own code.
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

// The folder holding the path's last name, reached from the volume root without following a
// link, and that name. isRoot is set (and nothing opened) for the root itself.
struct Parent {
  LinuxPath path;
  Fd folder;
  std::string name;
  bool isRoot = false;
};

DWORD OpenParent(std::u16string_view windowsPath, Parent* out) {
  if (DWORD rc = ResolvePath(windowsPath, &out->path)) return rc;
  const LinuxPath& p = out->path;
  if (p.isRoot()) {
    out->isRoot = true;
    return ERROR_SUCCESS;
  }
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

DWORD RemoveEntry(std::u16string_view path, bool folder) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  if (parent.isRoot) return ERROR_ACCESS_DENIED;
  if (unlinkat(parent.folder.get(), parent.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0)
    return WinErrorFromErrno(errno, folder ? FileOp::RemoveDirectory : FileOp::DeleteFile,
                             &parent.path);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD DeleteFileNoFollow(std::u16string_view path) {
  return RemoveEntry(path, false);
}

DWORD RemoveDirectoryNoFollow(std::u16string_view path) {
  return RemoveEntry(path, true);
}

DWORD GetChangeTimeNoFollow(std::u16string_view path, FILETIME* changeTime) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  struct statx stx {};
  int rc = parent.isRoot
               ? statx(AT_FDCWD, parent.path.path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_CTIME, &stx)
               : statx(parent.folder.get(), parent.name.c_str(),
                       AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_CTIME, &stx);
  if (rc != 0) return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  *changeTime = (uint64_t(int64_t(stx.stx_ctime.tv_sec) + kSecondsFrom1601To1970)) * 10000000ull +
                stx.stx_ctime.tv_nsec / 100;
  return ERROR_SUCCESS;
}

}  // namespace vlt
