// Deleting and examining entries one folder at a time from the volume root, links never
// followed.
#include "platform/binfiles/bin_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
using binfiles::OpenRoot;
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
DWORD OpenFolderOf(FileSystem& files, const LinuxPath& path, bool create, Fd* folder) {
  Parent parent;
  parent.path = path;
  if (DWORD rc = OpenParentOf(files, &parent)) return rc;
  if (parent.isRoot) return OpenRoot(files, path, folder);
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int dir = parent.folder.get();
  const char* name = parent.name.c_str();
  int fd;
  int err = files.OpenAt(dir, name, flags, 0, &fd);
  if (err == ENOENT && create) {
    err = files.MakeFolderAt(dir, name, 0777);
    if (err != 0 && err != EEXIST) return WinErrorFromErrno(err, FileOp::CreateDirectory, &path);
    err = files.OpenAt(dir, name, flags, 0, &fd);
  }
  if (err) return WalkError(err, path);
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
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  if (parent.isRoot) return ERROR_ACCESS_DENIED;
  if (int err = files.RemoveAt(parent.folder.get(), parent.name.c_str(), folder))
    return WinErrorFromErrno(err, folder ? FileOp::RemoveDirectory : FileOp::DeleteFile,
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
  FileSystem& files = Fs();
  Parent from;
  if (DWORD rc = OpenParent(files, source, &from)) return rc;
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
  if (DWORD rc = OpenFolderOf(files, toFolder, true, &folder)) return rc;
  const int err = files.RenameAt(from.folder.get(), from.name.c_str(), folder.get(), name.c_str(),
                                 RENAME_NOREPLACE);
  if (err == 0) return ERROR_SUCCESS;
  if (err == EXDEV) {
    // The copy goes through the two folders as they were reached, not through their names.
    return files.MoveFileEx(ThroughDescriptor(from.folder, from.name),
                            ThroughDescriptor(folder, name), MOVEFILE_COPY_ALLOWED);
  }
  struct stat st;
  if (int gone = files.StatAt(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW))
    return WinErrorFromErrno(gone, FileOp::Other, &from.path);
  return WinErrorFromErrno(err, FileOp::Rename, &to);
}

DWORD GetChangeTimeNoFollow(std::u16string_view path, FILETIME* changeTime) {
  EntryStat stat;
  if (DWORD rc = GetEntryStatNoFollow(path, &stat)) return rc;
  *changeTime = stat.changeTime;
  return ERROR_SUCCESS;
}

DWORD GetEntryStatNoFollow(std::u16string_view path, EntryStat* out) {
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  struct stat st {};
  const int err = parent.isRoot ? files.StatAt(AT_FDCWD, parent.path.path.c_str(), &st, 0)
                                : files.StatAt(parent.folder.get(), parent.name.c_str(), &st,
                                               AT_SYMLINK_NOFOLLOW);
  if (err) return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  out->size = static_cast<uint64_t>(st.st_size);
  // Blocks are counted in 512 bytes, whatever the file system's own block size.
  out->allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  out->ownerUid = st.st_uid;
  out->mode = st.st_mode;
  out->changeTime = (uint64_t(int64_t(st.st_ctim.tv_sec) + kSecondsFrom1601To1970)) * 10000000ull +
                    uint64_t(st.st_ctim.tv_nsec) / 100;
  return ERROR_SUCCESS;
}

namespace {

// The folder and name through which the entry of parent is reached: the folder as it was
// reached and the entry's name in it, or the root by its path.
struct EntryAt {
  int dir;
  const char* name;
};
EntryAt EntryThroughFolder(const Parent& parent) {
  if (parent.isRoot) return {AT_FDCWD, parent.path.path.c_str()};
  return {parent.folder.get(), parent.name.c_str()};
}

}  // namespace

DWORD ReadBinEntryAttributes(std::u16string_view path, BinEntryAttributes* attributes) {
  *attributes = BinEntryAttributes();
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  const EntryAt entry = EntryThroughFolder(parent);
  struct stat st;
  if (int err = files.StatAt(entry.dir, entry.name, &st, AT_SYMLINK_NOFOLLOW))
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  char value[1024];
  size_t n = 0;
  (void)files.GetAttributeAt(entry.dir, entry.name, kBinEntryFullNameAttribute, value, sizeof value,
                             &n);
  // The entry's owner may write the attribute: only a single name is ever taken from it, so
  // that a recovery can never be led into another folder.
  const std::string_view kept(value, n);
  if (IsSingleLinuxName(kept)) attributes->fullName = LinuxNameToWindows(kept);
  (void)files.GetAttributeAt(entry.dir, entry.name, kBinEntryDeleterAttribute, value,
                             sizeof value - 1, &n);
  attributes->deleterUid = n > 0 ? DeleterOf(std::string_view(value, n)) : kUnknownDeleter;
  return ERROR_SUCCESS;
}

uint32_t ReadBinEntryDeleter(const std::string& linuxPath) {
  char value[16];
  size_t n = 0;
  (void)Fs().GetAttributeAt(AT_FDCWD, linuxPath.c_str(), kBinEntryDeleterAttribute, value,
                            sizeof value, &n);
  return n > 0 ? DeleterOf(std::string_view(value, n)) : kUnknownDeleter;
}

DWORD WriteBinEntryAttributes(std::u16string_view path, const BinEntryAttributes& attributes) {
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  const EntryAt entry = EntryThroughFolder(parent);
  auto write = [&](const char* name, const std::string& value) -> DWORD {
    const int err =
        files.SetAttributeAt(entry.dir, entry.name, name, value.data(), value.size(), 0);
    if (err == 0) return ERROR_SUCCESS;
    if (err == ENOTSUP || err == EPERM) return ERROR_NOT_SUPPORTED;
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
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
