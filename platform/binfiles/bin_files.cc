// Deleting and examining entries one folder at a time from the volume root, links never
// followed.
#include "platform/binfiles/bin_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/binfiles/no_follow_walk.h"
#include "platform/files/errors.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"

namespace vlt {
namespace {

using binfiles::Fd;
using binfiles::OpenParent;
using binfiles::OpenParentOf;
using binfiles::Parent;
using binfiles::WalkError;

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

// A uid kept as decimal text; kUnknownDeleter for anything else.
uint32_t DeleterOf(std::string_view text) {
  if (text.empty() || text.size() > 10) return kUnknownDeleter;
  uint64_t uid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kUnknownDeleter;
    uid = uid * 10 + uint64_t(c - '0');
  }
  return uid < kUnknownDeleter ? static_cast<uint32_t>(uid) : kUnknownDeleter;
}

// One name of a folder: not empty, no "/" or NUL, not "." or "..", within the name limit.
bool IsSingleLinuxName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The folder a path names (created when missing and create is set), reached from its volume
// root without following a link: *folder receives it (O_PATH), *path its resolved path.
DWORD OpenFolderOf(const LinuxPath& path, bool create, Fd* folder) {
  Parent parent;
  parent.path = path;
  if (DWORD rc = OpenParentOf(&parent)) return rc;
  if (parent.isRoot) {
    folder->Reset(open(path.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folder->get() < 0 ? WinErrorFromErrno(errno, FileOp::Other, &path) : ERROR_SUCCESS;
  }
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent.folder.get(), parent.name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(parent.folder.get(), parent.name.c_str(), 0777) != 0 && errno != EEXIST)
      return WinErrorFromErrno(errno, FileOp::CreateDirectory, &path);
    fd = openat(parent.folder.get(), parent.name.c_str(), flags);
  }
  if (fd < 0) return WalkError(errno, path);
  folder->Reset(fd);
  return ERROR_SUCCESS;
}

// The path through which a descriptor's folder is reached as itself, whatever becomes of the
// names that led to it, followed by name; as a Windows path of the Linux form.
std::u16string ThroughDescriptor(const Fd& folder, const std::string& name) {
  std::u16string out = u"/proc/self/fd/";
  AppendLinuxNameAsWindows(std::to_string(folder.get()), &out);
  out.push_back(u'/');
  AppendLinuxNameAsWindows(name, &out);
  return out;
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

DWORD MoveFileNoFollow(std::u16string_view source, std::u16string_view target) {
  Parent from;
  if (DWORD rc = OpenParent(source, &from)) return rc;
  if (from.isRoot) return ERROR_ACCESS_DENIED;
  LinuxPath to;
  if (DWORD rc = ResolvePath(target, &to)) return rc;
  if (to.isRoot()) return ERROR_ACCESS_DENIED;
  const size_t slash = to.path.rfind('/');
  const std::string name = to.path.substr(slash + 1);
  // The folder of the last name: the root itself where the name lies directly in it.
  LinuxPath toFolder = to;
  toFolder.path =
      slash == 0 ? std::string(1, '/') : to.path.substr(0, std::max(slash, to.rootLength));
  Fd folder;
  if (DWORD rc = OpenFolderOf(toFolder, true, &folder)) return rc;
  if (renameat2(from.folder.get(), from.name.c_str(), folder.get(), name.c_str(),
                RENAME_NOREPLACE) == 0)
    return ERROR_SUCCESS;
  const int err = errno;
  if (err == EXDEV) {
    // The copy goes through the two folders as they were reached, not through their names.
    return Fs().MoveFileEx(ThroughDescriptor(from.folder, from.name),
                           ThroughDescriptor(folder, name), MOVEFILE_COPY_ALLOWED);
  }
  struct stat st;
  if (fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return WinErrorFromErrno(errno, FileOp::Other, &from.path);
  return WinErrorFromErrno(err, FileOp::Rename, &to);
}

DWORD GetChangeTimeNoFollow(std::u16string_view path, FILETIME* changeTime) {
  EntryStat stat;
  if (DWORD rc = GetEntryStatNoFollow(path, &stat)) return rc;
  *changeTime = stat.changeTime;
  return ERROR_SUCCESS;
}

DWORD GetEntryStatNoFollow(std::u16string_view path, EntryStat* out) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  constexpr unsigned kMask = STATX_CTIME | STATX_SIZE | STATX_BLOCKS | STATX_UID | STATX_MODE;
  struct statx stx {};
  int rc = parent.isRoot
               ? statx(AT_FDCWD, parent.path.path.c_str(), AT_STATX_SYNC_AS_STAT, kMask, &stx)
               : statx(parent.folder.get(), parent.name.c_str(),
                       AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kMask, &stx);
  if (rc != 0) return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  out->size = stx.stx_size;
  // statx counts blocks of 512 bytes, whatever the file system's own block size.
  out->allocated = stx.stx_blocks * 512;
  out->ownerUid = stx.stx_uid;
  out->mode = stx.stx_mode;
  out->changeTime =
      (uint64_t(int64_t(stx.stx_ctime.tv_sec) + kSecondsFrom1601To1970)) * 10000000ull +
      stx.stx_ctime.tv_nsec / 100;
  return ERROR_SUCCESS;
}

namespace {

// The path through which the entry of parent is reached for the l*xattr calls: the folder as it
// was reached (its descriptor's link is followed), then the entry's name (a link there is not).
std::string EntryThroughFolder(const Parent& parent) {
  if (parent.isRoot) return parent.path.path;
  return "/proc/self/fd/" + std::to_string(parent.folder.get()) + "/" + parent.name;
}

}  // namespace

DWORD ReadBinEntryAttributes(std::u16string_view path, BinEntryAttributes* attributes) {
  *attributes = BinEntryAttributes();
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  const std::string entry = EntryThroughFolder(parent);
  struct stat st;
  if (lstat(entry.c_str(), &st) != 0) return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  char value[1024];
  ssize_t n = lgetxattr(entry.c_str(), kBinEntryFullNameAttribute, value, sizeof value);
  // The entry's owner may write the attribute: only a single name is ever taken from it, so
  // that a recovery can never be led into another folder.
  const std::string_view kept = n > 0 ? std::string_view(value, size_t(n)) : std::string_view();
  if (IsSingleLinuxName(kept)) attributes->fullName = LinuxNameToWindows(kept);
  n = lgetxattr(entry.c_str(), kBinEntryDeleterAttribute, value, sizeof value - 1);
  attributes->deleterUid = n > 0 ? DeleterOf(std::string_view(value, size_t(n))) : kUnknownDeleter;
  return ERROR_SUCCESS;
}

uint32_t ReadBinEntryDeleter(const std::string& linuxPath) {
  char value[16];
  const ssize_t n = lgetxattr(linuxPath.c_str(), kBinEntryDeleterAttribute, value, sizeof value);
  return n > 0 ? DeleterOf(std::string_view(value, size_t(n))) : kUnknownDeleter;
}

DWORD WriteBinEntryAttributes(std::u16string_view path, const BinEntryAttributes& attributes) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  const std::string entry = EntryThroughFolder(parent);
  auto write = [&](const char* name, const std::string& value) -> DWORD {
    if (lsetxattr(entry.c_str(), name, value.data(), value.size(), 0) == 0) return ERROR_SUCCESS;
    if (errno == ENOTSUP || errno == EPERM) return ERROR_NOT_SUPPORTED;
    return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  };
  if (!attributes.fullName.empty())
    if (DWORD rc = write(kBinEntryFullNameAttribute, WindowsNameToLinux(attributes.fullName)))
      return rc;
  if (attributes.deleterUid != kUnknownDeleter)
    if (DWORD rc = write(kBinEntryDeleterAttribute, std::to_string(attributes.deleterUid)))
      return rc;
  return ERROR_SUCCESS;
}

}  // namespace vlt
