// The lower file system: a volume's directory through *at() calls, with Windows deletion
// semantics.
#include "platform/fltmgr/lower_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/fltmgr/descriptor_path.h"

namespace vlt {

// The state a file's handles share (Windows keeps it in the file control block).
struct LowerNode {
  dev_t dev = 0;
  ino_t ino = 0;
  int refs = 0;  // LowerFile objects; guarded by LowerVolume::nodesMu_
  std::mutex mu;
  int handleCount = 0;         // handles not yet cleaned up; guarded by mu
  bool deletePending = false;  // guarded by mu
};

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string Join(const std::vector<std::string>& path, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s.push_back('/');
    s += path[i];
  }
  return s;
}

bool ValidComponent(const std::string& c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
         c.find('\0') == std::string::npos;
}

}  // namespace

NTSTATUS NtStatusFromErrno(int err) {
  switch (err) {
    case 0:
      return STATUS_SUCCESS;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case EXDEV:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
      return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case ENAMETOOLONG:
      return STATUS_NAME_TOO_LONG;
    case EMFILE:
    case ENFILE:
      return STATUS_TOO_MANY_OPENED_FILES;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case EBUSY:
      return STATUS_SHARING_VIOLATION;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case EIO:
      return STATUS_IO_DEVICE_ERROR;
    case ENOTSUP:
      return STATUS_NOT_SUPPORTED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

int LowerVolume::StatOf(int fd, struct stat* st) {
  return files_.StatAt(fd, "", st, AT_EMPTY_PATH);
}

bool LowerVolume::DirectoryIsEmpty(int fd, NTSTATUS* status) {
  int dfd;
  if (int err = files_.OpenAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dfd)) {
    *status = NtStatusFromErrno(err);
    return false;
  }
  DIR* d = fdopendir(dfd);
  if (!d) {
    *status = NtStatusFromErrno(errno);
    close(dfd);
    return false;
  }
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  *status = STATUS_SUCCESS;
  return empty;
}

LowerFile::~LowerFile() {
  if (fd_ >= 0) close(fd_);
  if (folderFd_ >= 0) close(folderFd_);
  volume_->ReleaseNode(node_);
}

NTSTATUS LowerVolume::Open(const std::string& rootDir, std::unique_ptr<LowerVolume>* volume,
                           FileSystem& files) {
  int fd;
  if (files.OpenAt(AT_FDCWD, rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &fd) != 0)
    return STATUS_OBJECT_PATH_NOT_FOUND;
  struct stat st;
  if (files.StatAt(fd, "", &st, AT_EMPTY_PATH) != 0) {
    close(fd);
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  volume->reset(new LowerVolume(fd, files));
  (*volume)->rootDev_ = st.st_dev;
  (*volume)->rootIno_ = st.st_ino;
  std::string ignored;
  (*volume)->RootPath(&ignored, true);
  return STATUS_SUCCESS;
}

LowerVolume::~LowerVolume() {
  close(rootFd_);
  for (auto& [key, node] : nodes_) delete node;
}

NTSTATUS LowerVolume::RootPath(std::string* path, bool refresh) {
  std::lock_guard lock(rootPathMu_);
  if (refresh || rootPath_.empty()) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(rootFd_);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return STATUS_OBJECT_PATH_NOT_FOUND;
    rootPath_.assign(buf, static_cast<size_t>(n));
    if (rootPath_ == "/") rootPath_.clear();
  }
  *path = rootPath_;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::OpenParent(const std::vector<std::string>& path, int* parentFd, int* owned) {
  *owned = -1;
  if (path.size() <= 1) {
    *parentFd = rootFd_;
    return STATUS_SUCCESS;
  }
  int fd;
  if (int err = files_.OpenBeneath(rootFd_, Join(path, path.size() - 1),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC, &fd)) {
    NTSTATUS s = NtStatusFromErrno(err);
    return s == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : s;
  }
  *parentFd = fd;
  *owned = fd;
  return STATUS_SUCCESS;
}

LowerNode* LowerVolume::AcquireNode(dev_t dev, ino_t ino) {
  std::lock_guard lock(nodesMu_);
  LowerNode*& node = nodes_[NodeKey{dev, ino}];
  if (!node) {
    node = new LowerNode;
    node->dev = dev;
    node->ino = ino;
  }
  ++node->refs;
  return node;
}

void LowerVolume::ReleaseNode(LowerNode* node) {
  std::lock_guard lock(nodesMu_);
  if (--node->refs == 0) {
    nodes_.erase(NodeKey{node->dev, node->ino});
    delete node;
  }
}

size_t LowerVolume::OpenNodeCount() {
  std::lock_guard lock(nodesMu_);
  return nodes_.size();
}

bool LowerVolume::SameFileAt(int parentFd, const std::string& name, int fd) {
  struct stat a, b;
  if (files_.StatAt(parentFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (StatOf(fd, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool LowerVolume::SameFileAt(int parentFd, const std::string& name, const LowerFile& file) {
  struct stat a;
  if (files_.StatAt(parentFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return a.st_dev == file.node_->dev && a.st_ino == file.node_->ino;
}

int LowerVolume::OpenedFolder(const LowerFile& file) const {
  return file.folderFd_ >= 0 ? file.folderFd_ : file.leaf_.empty() ? -1 : rootFd_;
}

NTSTATUS LowerVolume::Create(const CreateArgs& args, std::unique_ptr<LowerFile>* file,
                             ULONG_PTR* information) {
  for (const std::string& c : args.path)
    if (!ValidComponent(c)) return STATUS_OBJECT_NAME_INVALID;
  const bool wantDir = (args.options & FILE_DIRECTORY_FILE) != 0;
  const bool wantFile = (args.options & FILE_NON_DIRECTORY_FILE) != 0;
  if (wantDir && wantFile) return STATUS_INVALID_PARAMETER;
  if (args.disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  const ULONG disp = args.disposition;

  Fd fd;
  ULONG_PTR info = FILE_OPENED;
  Fd folder;  // the folder it is opened in (LowerFile::folderFd_), unless that is the root
  if (args.path.empty()) {
    if (disp == FILE_CREATE || disp == FILE_SUPERSEDE || disp == FILE_OVERWRITE ||
        disp == FILE_OVERWRITE_IF)
      return STATUS_ACCESS_DENIED;
    if (wantFile) return STATUS_FILE_IS_A_DIRECTORY;
    int f;
    if (int err = files_.OpenAt(rootFd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &f))
      return NtStatusFromErrno(err);
    fd.reset(f);
  } else {
    int parent, ownedParent;
    NTSTATUS s = OpenParent(args.path, &parent, &ownedParent);
    if (!NT_SUCCESS(s)) return s;
    folder.reset(ownedParent);
    const char* name = args.path.back().c_str();

    // Open what is there; create when nothing is and the disposition allows it. A name that
    // appears or goes meanwhile makes the loop try again.
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
      int f;
      int err = files_.OpenAt(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &f);
      if (err == 0) {
        fd.reset(f);
        if (disp == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
        break;
      }
      if (err != ENOENT) return NtStatusFromErrno(err);
      if (disp == FILE_OPEN || disp == FILE_OVERWRITE) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (wantDir) {
        if ((err = files_.MakeFolderAt(parent, name, args.mode & 07777)) != 0) {
          if (err == EEXIST) continue;
          return NtStatusFromErrno(err);
        }
        err = files_.OpenAt(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, &f);
      } else {
        err = files_.OpenAt(parent, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                            args.mode & 07777, &f);
        if (err == EEXIST) continue;
      }
      if (err) return NtStatusFromErrno(err);
      fd.reset(f);
      info = FILE_CREATED;
    }
    if (fd.get() < 0) return STATUS_OBJECT_NAME_COLLISION;

    if (info == FILE_OPENED &&
        (disp == FILE_OVERWRITE || disp == FILE_OVERWRITE_IF || disp == FILE_SUPERSEDE)) {
      struct stat st;
      if (int err = StatOf(fd.get(), &st)) return NtStatusFromErrno(err);
      if (S_ISDIR(st.st_mode)) return STATUS_FILE_IS_A_DIRECTORY;
      if (!S_ISREG(st.st_mode)) return STATUS_ACCESS_DENIED;
      int w;
      if (int err = files_.OpenAt(parent, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0, &w))
        return NtStatusFromErrno(err);
      bool same = SameFileAt(parent, name, fd.get());
      close(w);
      if (!same) return STATUS_OBJECT_NAME_NOT_FOUND;
      info = disp == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    }
  }

  struct stat st;
  if (int err = StatOf(fd.get(), &st)) return NtStatusFromErrno(err);
  const bool isDir = S_ISDIR(st.st_mode);
  if (wantDir && !isDir) return STATUS_NOT_A_DIRECTORY;
  if (wantFile && isDir) return STATUS_FILE_IS_A_DIRECTORY;

  LowerNode* node = AcquireNode(st.st_dev, st.st_ino);
  std::unique_lock lock(node->mu);
  if (node->deletePending) {
    lock.unlock();
    ReleaseNode(node);
    return STATUS_DELETE_PENDING;
  }
  ++node->handleCount;
  lock.unlock();
  file->reset(new LowerFile(this, fd.release(), node, isDir,
                            (args.options & FILE_DELETE_ON_CLOSE_OPTION) != 0));
  (*file)->fdIsPath_ = !(info == FILE_CREATED && !wantDir);
  if (!args.path.empty()) {
    (*file)->folderFd_ = folder.release();
    (*file)->leaf_ = args.path.back();
  }
  if (information) *information = info;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::SetDisposition(LowerFile& file, bool deleteFile) {
  if (deleteFile) {
    if (file.node_->dev == rootDev_ && file.node_->ino == rootIno_) return STATUS_CANNOT_DELETE;
    if (file.isDirectory_) {
      NTSTATUS s;
      bool empty = DirectoryIsEmpty(file.fd_, &s);
      if (!NT_SUCCESS(s)) return s;
      if (!empty) return STATUS_DIRECTORY_NOT_EMPTY;
    }
  }
  std::lock_guard lock(file.node_->mu);
  file.node_->deletePending = deleteFile;
  if (!deleteFile) file.deleteOnClose_ = false;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::CurrentPath(const LowerFile& file, std::vector<std::string>* path) {
  struct stat st;
  if (int err = StatOf(file.fd_, &st)) return NtStatusFromErrno(err);
  if (st.st_nlink == 0) return STATUS_FILE_DELETED;
  std::string root;
  for (int pass = 0; pass < 2; ++pass) {
    NTSTATUS s = RootPath(&root, pass == 1);
    if (!NT_SUCCESS(s)) return s;
    // Also where the kernel cannot name the file's path (near PATH_MAX below the root): a
    // folder's from its folders upwards, a file's from the folder it was opened in while it is
    // still there.
    if (DescriptorPathBelow(file.fd_, rootFd_, root, path) == 0) return STATUS_SUCCESS;
    const int folder = OpenedFolder(file);
    if (folder >= 0 && SameFileAt(folder, file.leaf_, file) &&
        DescriptorPathBelow(folder, rootFd_, root, path) == 0) {
      path->push_back(file.leaf_);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS LowerVolume::Rename(LowerFile& file, const std::vector<std::string>& target,
                             bool replaceIfExists) {
  if (target.empty()) return STATUS_ACCESS_DENIED;
  for (const std::string& c : target)
    if (!ValidComponent(c)) return STATUS_OBJECT_NAME_INVALID;

  // The source: usually the name the file was opened by, still the file's (a new name is then
  // never the same as the old one); otherwise wherever the file is now.
  int srcParent;
  std::string from;
  Fd srcHolder;
  const int opened = OpenedFolder(file);
  if (opened >= 0 && file.leaf_ != target.back() && SameFileAt(opened, file.leaf_, file)) {
    srcParent = opened;
    from = file.leaf_;
  } else {
    std::vector<std::string> source;
    NTSTATUS s = CurrentPath(file, &source);
    if (!NT_SUCCESS(s)) return s;
    if (source.empty()) return STATUS_ACCESS_DENIED;
    if (source == target) return STATUS_SUCCESS;
    int srcOwned;
    s = OpenParent(source, &srcParent, &srcOwned);
    if (!NT_SUCCESS(s)) return s;
    srcHolder.reset(srcOwned);
    if (!SameFileAt(srcParent, source.back(), file)) return STATUS_FILE_DELETED;
    from = source.back();
  }
  int dstParent, dstOwned;
  NTSTATUS s = OpenParent(target, &dstParent, &dstOwned);
  if (!NT_SUCCESS(s)) return s;
  Fd dstHolder(dstOwned);

  const char* to = target.back().c_str();
  // A rename between two mounts (another file system, or a bind mount, below the root) is
  // told apart from a path that leads out of the root, which opens report with the same errno.
  auto RenameStatus = [](int err) {
    return err == EXDEV ? STATUS_NOT_SAME_DEVICE : NtStatusFromErrno(err);
  };
  int err;
  if (replaceIfExists) {
    struct stat st;
    if (files_.StatAt(dstParent, to, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return STATUS_ACCESS_DENIED;
    err = files_.RenameAt(srcParent, from.c_str(), dstParent, to, 0);
  } else {
    err = files_.RenameAt(srcParent, from.c_str(), dstParent, to, RENAME_NOREPLACE);
    if (err == EINVAL) {
      // A file system without RENAME_NOREPLACE: look, then rename (a name created in between
      // is replaced; no such file system holds a volume today).
      struct stat st;
      if (files_.StatAt(dstParent, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return STATUS_OBJECT_NAME_COLLISION;
      err = files_.RenameAt(srcParent, from.c_str(), dstParent, to, 0);
    }
  }
  if (err) return RenameStatus(err);
  // The file's folder and name are now the target's.
  if (file.folderFd_ >= 0) close(file.folderFd_);
  file.folderFd_ = dstHolder.release();
  file.leaf_ = target.back();
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::RemoveFile(LowerFile& file) {
  auto RemovalStatus = [](int err) {
    return err == ENOTEMPTY || err == EEXIST ? STATUS_DIRECTORY_NOT_EMPTY : NtStatusFromErrno(err);
  };
  // Usually the file still has the name it was opened by: it is removed there, checked to be
  // the same file as on the way below. A file moved meanwhile is looked for where it is now.
  const int folder = OpenedFolder(file);
  if (folder >= 0 && SameFileAt(folder, file.leaf_, file)) {
    const int err = files_.RemoveAt(folder, file.leaf_.c_str(), file.isDirectory_);
    if (err != ENOENT) return RemovalStatus(err);
  }
  std::vector<std::string> path;
  NTSTATUS s = CurrentPath(file, &path);
  if (s == STATUS_FILE_DELETED) return STATUS_SUCCESS;
  if (!NT_SUCCESS(s)) return s;
  if (path.empty()) return STATUS_CANNOT_DELETE;
  int parent, owned;
  s = OpenParent(path, &parent, &owned);
  if (!NT_SUCCESS(s)) return s;
  Fd holder(owned);
  if (!SameFileAt(parent, path.back(), file)) return STATUS_FILE_DELETED;
  return RemovalStatus(files_.RemoveAt(parent, path.back().c_str(), file.isDirectory_));
}

NTSTATUS LowerVolume::Cleanup(LowerFile& file) {
  std::lock_guard lock(file.node_->mu);
  if (file.cleanedUp_) return STATUS_SUCCESS;
  file.cleanedUp_ = true;
  LowerNode& node = *file.node_;
  if (file.deleteOnClose_) node.deletePending = true;
  if (--node.handleCount > 0 || !node.deletePending) return STATUS_SUCCESS;
  // The last handle of a marked file: remove it while holding the node, so that no open finds
  // it in between. The mark ends with the file.
  NTSTATUS s = RemoveFile(file);
  node.deletePending = false;
  return s;
}

NTSTATUS LowerVolume::QueryStandard(LowerFile& file, FILE_STANDARD_INFORMATION* info) {
  struct stat st;
  if (int err = StatOf(file.fd_, &st)) return NtStatusFromErrno(err);
  *info = FILE_STANDARD_INFORMATION{};
  info->Directory = S_ISDIR(st.st_mode);
  info->EndOfFile.QuadPart = info->Directory ? 0 : st.st_size;
  info->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
  info->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
  std::lock_guard lock(file.node_->mu);
  info->DeletePending = file.node_->deletePending;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::QueryOwnership(LowerFile& file, FILE_OWNERSHIP_INFORMATION* info) {
  struct stat st;
  if (int err = StatOf(file.fd_, &st)) return NtStatusFromErrno(err);
  info->Uid = st.st_uid;
  info->Gid = st.st_gid;
  info->Mode = st.st_mode & 07777;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::SetOwnership(LowerFile& file, const FILE_OWNERSHIP_INFORMATION& info) {
  // Owner first: a change of owner clears the set-id bits that the mode then sets.
  if (int err = files_.ChangeOwnerAt(file.fd_, "", info.Uid, info.Gid,
                                     AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW))
    return NtStatusFromErrno(err);
  struct stat st;
  if (int err = StatOf(file.fd_, &st)) return NtStatusFromErrno(err);
  if (S_ISLNK(st.st_mode)) return STATUS_SUCCESS;
  int fd;
  if (S_ISDIR(st.st_mode)) {
    if (int err = files_.OpenAt(file.fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd))
      return NtStatusFromErrno(err);
  } else if ((fd = OpenData(file, O_RDONLY)) < 0) {
    return NtStatusFromErrno(-fd);
  }
  Fd data(fd);
  return NtStatusFromErrno(files_.ChangeModeAt(data.get(), "", info.Mode & 07777));
}

NTSTATUS LowerVolume::SetExtendedAttribute(LowerFile& file, const std::string& name,
                                           const uint8_t* value, size_t length) {
  // The descriptor is O_PATH, which the f*xattr calls refuse; the file system reaches the file
  // itself (a link as the link) through its /proc link, whatever its path is now.
  const int err = length == 0 ? files_.RemoveAttributeAt(file.fd_, "", name.c_str())
                              : files_.SetAttributeAt(file.fd_, "", name.c_str(), value, length, 0);
  if (err == 0 || (length == 0 && err == ENODATA)) return STATUS_SUCCESS;
  // A link cannot carry user attributes (EPERM): the file system keeps none for it.
  if (err == EPERM) return STATUS_NOT_SUPPORTED;
  return NtStatusFromErrno(err);
}

NTSTATUS LowerVolume::QueryNameLimit(LowerFile& file, ULONG* bytes) {
  long limit = 0;
  if (int err = files_.NameLimit(file.fd_, &limit)) return NtStatusFromErrno(err);
  *bytes = limit > 0 ? static_cast<ULONG>(limit) : 255u;
  return STATUS_SUCCESS;
}

NTSTATUS LowerVolume::QueryMountId(LowerFile& file, uint64_t* id) {
  struct statx stx {};
  if (statx(file.fd_, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0)
    return NtStatusFromErrno(errno);
  *id = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id
                                      : (uint64_t{stx.stx_dev_major} << 32 | stx.stx_dev_minor);
  return STATUS_SUCCESS;
}

int LowerVolume::OpenData(const LowerFile& file, int flags) {
  if (flags & O_CREAT) return -EINVAL;
  // A second O_PATH descriptor is the handle's own, duplicated: nothing to open or check.
  if (file.fdIsPath_ && (flags & ~(O_CLOEXEC | O_NOFOLLOW)) == O_PATH) {
    const int fd = fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : -errno;
  }
  std::string link = "/proc/self/fd/" + std::to_string(file.fd_);
  int fd;
  if (int err = files_.OpenAt(AT_FDCWD, link.c_str(), flags | O_CLOEXEC, 0, &fd)) return -err;
  struct stat a;
  if (StatOf(fd, &a) != 0 || a.st_dev != file.node_->dev || a.st_ino != file.node_->ino) {
    close(fd);
    return -ESTALE;
  }
  return fd;
}

NTSTATUS LowerVolume::Read(const LowerFile& file, uint64_t offset, void* buffer, size_t length,
                           size_t* bytesRead) {
  *bytesRead = 0;
  // The kind is asked of the handle first, so that no device or pipe is ever opened.
  struct stat st;
  if (fstat(file.fd_, &st) != 0) return NtStatusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return STATUS_INVALID_DEVICE_REQUEST;
  const int fd = OpenData(file, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return NtStatusFromErrno(-fd);
  Fd data(fd);
  const ssize_t n = pread(data.get(), buffer, length, static_cast<off_t>(offset));
  if (n < 0) return NtStatusFromErrno(errno);
  *bytesRead = static_cast<size_t>(n);
  return STATUS_SUCCESS;
}

}  // namespace vlt
