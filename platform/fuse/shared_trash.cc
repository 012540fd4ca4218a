// The shared trash folder of a protected volume (see shared_trash.h).
#include "platform/fuse/shared_trash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlt::fuse {

namespace {

// A folder desktops take as a shared trash: no link, sticky, writable by everybody.
bool AcceptedTrash(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & 0777) == 0777;
}

}  // namespace

SharedTrash PrepareSharedTrash(int rootFd, int* error) {
  int ignored = 0;
  int& err = error ? *error : ignored;
  err = 0;
  struct stat root, st;
  if (fstat(rootFd, &root) != 0) {
    err = errno;
    return SharedTrash::kFailed;
  }
  // Only the root's owner (or root) opts out: a user who may only write the root cannot take
  // the shared trash away from the others.
  if (fstatat(rootFd, kNoSharedTrashName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (st.st_uid == root.st_uid || st.st_uid == 0))
    return SharedTrash::kOptedOut;
  if (fstatat(rootFd, kSharedTrashName, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return AcceptedTrash(st) ? SharedTrash::kPresent : SharedTrash::kUnusable;
  if (mkdirat(rootFd, kSharedTrashName, 0700) != 0) {
    err = errno;
    return errno == EEXIST ? SharedTrash::kUnusable : SharedTrash::kFailed;
  }
  // Opened without following a link, so that the mode and owner are set on the folder made
  // even if the name was swapped meanwhile.
  int fd = openat(rootFd, kSharedTrashName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return SharedTrash::kFailed;
  }
  if (fstat(fd, &st) != 0 || (fchown(fd, 0, 0) != 0 && st.st_uid != 0) || fchmod(fd, 01777) != 0) {
    err = errno;
    close(fd);
    return SharedTrash::kFailed;
  }
  close(fd);
  return SharedTrash::kMade;
}

}  // namespace vlt::fuse
