// The in-place mount's file system: the volume's directory through descriptors, deletions
// through the request pipeline.
#include "platform/fuse/passthrough.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include "platform/files/names.h"
#include "platform/fltmgr/credentials.h"
#include "platform/fltmgr/descriptor_path.h"
#include "platform/fltmgr/pipeline.h"

namespace vlt::fuse {

struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;  // read but not yet returned
};

namespace {

// The magic link of a descriptor, through which calls that take no descriptor reach its file.
struct ProcPath {
  explicit ProcPath(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[40];
};

DirHandle* DirOf(const fuse_file_info* fi) {
  return reinterpret_cast<DirHandle*>(fi->fh);
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string ReadLinkText(const char* path) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int ErrnoFromNtStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return 0;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_DELETE_PENDING:
    case STATUS_FILE_DELETED:
      return ENOENT;
    case STATUS_ACCESS_DENIED:
      return EACCES;
    case STATUS_CANNOT_DELETE:
      return EPERM;
    case STATUS_FILE_IS_A_DIRECTORY:
      return EISDIR;
    case STATUS_NOT_A_DIRECTORY:
      return ENOTDIR;
    case STATUS_DIRECTORY_NOT_EMPTY:
      return ENOTEMPTY;
    case STATUS_OBJECT_NAME_COLLISION:
      return EEXIST;
    case STATUS_SHARING_VIOLATION:
      return EBUSY;
    case STATUS_DISK_FULL:
      return ENOSPC;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_NOT_SAME_DEVICE:
      return EXDEV;  // a program moving across mounts copies and deletes instead
    case STATUS_NAME_TOO_LONG:
      return ENAMETOOLONG;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    case STATUS_TOO_MANY_OPENED_FILES:
      return EMFILE;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

std::string ProcessShortName(uint32_t pid) {
  // A program that removes many files (rm -r, a build's clean) asks with one pid again and
  // again, so descriptors of /proc/PID/comm are kept for the last few pids and read again: one
  // call instead of an open, a read and a close. A descriptor stays with the process it was
  // opened for: once that process has ended its read fails (ESRCH), also when the pid has been
  // given to another process, and the name is read afresh. The lock covers every use of a
  // slot's descriptor, so that none is read after another thread closed it.
  struct Slot {
    uint32_t pid = 0;
    int fd = -1;
    uint64_t used = 0;
  };
  static std::mutex mu;
  static Slot slots[8];  // guarded by mu
  static uint64_t uses;  // guarded by mu
  auto NameOf = [](const char* buf, ssize_t n) {
    if (n <= 0) return std::string();
    std::string name(buf, static_cast<size_t>(n));
    if (name.back() == '\n') name.pop_back();
    return name;
  };
  char buf[64];
  std::lock_guard lock(mu);
  for (Slot& slot : slots) {
    if (slot.fd < 0 || slot.pid != pid) continue;
    const ssize_t n = pread(slot.fd, buf, sizeof buf, 0);
    if (n > 0) {
      slot.used = ++uses;
      return NameOf(buf, n);
    }
    close(slot.fd);
    slot.fd = -1;
    break;
  }
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/comm", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    close(fd);
    return std::string();
  }
  Slot* spare = nullptr;  // a free slot, else the one used longest ago
  for (Slot& slot : slots) {
    if (slot.fd < 0) {
      spare = &slot;
      break;
    }
    if (!spare || slot.used < spare->used) spare = &slot;
  }
  if (spare->fd >= 0) close(spare->fd);
  *spare = Slot{pid, fd, ++uses};
  return NameOf(buf, n);
}

// ---- Inodes ----------------------------------------------------------------------------------

namespace {

// Descriptors cached by all mounts of the process, and how many they may keep.
std::atomic<size_t> cachedDescriptors{0};
std::atomic<size_t> descriptorBudget{0};

size_t DescriptorBudget() {
  size_t budget = descriptorBudget.load(std::memory_order_relaxed);
  if (budget == 0) {
    struct rlimit files;
    budget = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                 ? static_cast<size_t>(files.rlim_cur) / 2
                 : 65536;
    if (budget < 256) budget = 256;
    descriptorBudget.store(budget, std::memory_order_relaxed);
  }
  return budget;
}

}  // namespace

void PassthroughFs::SetDescriptorBudget(size_t budget) {
  descriptorBudget.store(budget);
}

PassthroughFs::PassthroughFs(int rootFd, PFLT_VOLUME volume, const Tuning& tuning,
                             FileSystem& files)
    : tuning_(tuning), volume_(volume), files_(files) {
  root_.fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 3);
  struct stat st;
  if (root_.fd >= 0 && StatOf(root_.fd, &st) == 0) {
    root_.dev = st.st_dev;
    root_.ino = st.st_ino;
  }
  root_.nlookup = 1;
  rootPath_ = ReadLinkText(ProcPath(root_.fd).text);
  if (rootPath_ == "/") rootPath_.clear();
  // The root's file system is where nearly every file lies: its handles reopen through it.
  Inode probe;
  TakeHandle(probe, root_.fd);
}

PassthroughFs::~PassthroughFs() {
  for (auto& [key, inode] : inodes_) {
    if (inode->fd >= 0) {
      close(inode->fd);
      cachedDescriptors.fetch_sub(1);
    }
    delete inode;
  }
  for (auto& [id, fd] : mountFds_) close(fd);
  if (root_.fd >= 0) close(root_.fd);
}

Inode& PassthroughFs::InodeOf(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? root_ : *reinterpret_cast<Inode*>(ino);
}

fuse_ino_t PassthroughFs::IdOf(const Inode* inode) const {
  return inode == &root_ ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(inode);
}

void PassthroughFs::TakeHandle(Inode& inode, int fd) {
  union {
    file_handle fh;
    char space[sizeof(file_handle) + MAX_HANDLE_SZ];
  } h;
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (name_to_handle_at(fd, "", &h.fh, &mountId, AT_EMPTY_PATH) != 0) return;  // kept open
  std::lock_guard lock(cacheMu_);
  auto it = mountFds_.find(mountId);
  if (it == mountFds_.end()) {
    // open_by_handle_at needs a real descriptor on the same file system: the first folder of
    // each file system seen provides it.
    struct stat st;
    if (StatOf(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;  // kept open
    int mountFd = open(ProcPath(fd).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mountFd < 0) return;
    it = mountFds_.emplace(mountId, mountFd).first;
  }
  inode.mountFd = it->second;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&h.fh);
  inode.handle.assign(bytes, bytes + sizeof(file_handle) + h.fh.handle_bytes);
}

void PassthroughFs::Touch(Inode& inode) {
  if (inode.handle.empty() || newest_ == &inode) return;
  if (inode.listed) {
    // Take it out.
    if (inode.newer) inode.newer->older = inode.older;
    if (inode.older) inode.older->newer = inode.newer;
    if (oldest_ == &inode) oldest_ = inode.newer;
  }
  inode.newer = nullptr;
  inode.older = newest_;
  if (newest_) newest_->newer = &inode;
  newest_ = &inode;
  if (!oldest_) oldest_ = &inode;
  inode.listed = true;
}

void PassthroughFs::Uncache(Inode& inode) {
  if (inode.listed) {
    if (inode.newer) inode.newer->older = inode.older;
    if (inode.older) inode.older->newer = inode.newer;
    if (newest_ == &inode) newest_ = inode.older;
    if (oldest_ == &inode) oldest_ = inode.newer;
    inode.newer = inode.older = nullptr;
    inode.listed = false;
  }
  if (inode.fd >= 0) {
    close(inode.fd);
    inode.fd = -1;
    cachedDescriptors.fetch_sub(1);
  }
}

void PassthroughFs::Cache(Inode& inode, int fd) {
  inode.fd = fd;
  cachedDescriptors.fetch_add(1);
  Touch(inode);
}

void PassthroughFs::EvictOverBudget() {
  // From the least recently used, skipping descriptors in use; the budget is the process's, so
  // a mount gives up its own descriptors when all mounts together hold too many.
  Inode* candidate = oldest_;
  while (candidate && cachedDescriptors.load() > DescriptorBudget()) {
    Inode* next = candidate->newer;
    if (candidate->users == 0) Uncache(*candidate);
    candidate = next;
  }
}

int PassthroughFs::Acquire(Inode& inode) {
  {
    std::lock_guard lock(cacheMu_);
    if (inode.fd >= 0) {
      ++inode.users;
      Touch(inode);
      return inode.fd;
    }
    if (inode.handle.empty()) return -ESTALE;
  }
  int fd;
  {
    // Opening by handle needs a capability that a caller's file-system identity lacks; the
    // file is the one the kernel already named to this caller.
    ScopedHostCredentials host;
    fd = open_by_handle_at(
        inode.mountFd, reinterpret_cast<file_handle*>(const_cast<uint8_t*>(inode.handle.data())),
        O_PATH | O_CLOEXEC);
  }
  if (fd < 0) return -errno;
  std::lock_guard lock(cacheMu_);
  if (inode.fd >= 0) {
    close(fd);  // another request opened it meanwhile
  } else {
    Cache(inode, fd);
  }
  ++inode.users;
  EvictOverBudget();
  return inode.fd;
}

void PassthroughFs::Release(Inode& inode) {
  std::lock_guard lock(cacheMu_);
  --inode.users;
}

Inode* PassthroughFs::Adopt(int fd, const struct stat& st) {
  if (st.st_dev == root_.dev && st.st_ino == root_.ino) {
    close(fd);
    return &root_;
  }
  std::lock_guard lock(inodesMu_);
  Inode*& slot = inodes_[Key{st.st_dev, st.st_ino}];
  if (!slot) {
    slot = new Inode;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    TakeHandle(*slot, fd);
  }
  {
    std::lock_guard cache(cacheMu_);
    if (slot->fd < 0) {
      Cache(*slot, fd);
      EvictOverBudget();
    } else {
      close(fd);
      Touch(*slot);
    }
  }
  ++slot->nlookup;
  return slot;
}

Inode* PassthroughFs::Find(dev_t dev, ino_t ino) {
  if (dev == root_.dev && ino == root_.ino) return &root_;
  std::lock_guard lock(inodesMu_);
  auto it = inodes_.find(Key{dev, ino});
  return it == inodes_.end() ? nullptr : it->second;
}

void PassthroughFs::Forget(fuse_ino_t ino, uint64_t n) {
  Inode& inode = InodeOf(ino);
  if (&inode == &root_) return;
  std::lock_guard lock(inodesMu_);
  inode.nlookup = n >= inode.nlookup ? 0 : inode.nlookup - n;
  if (inode.nlookup == 0) {
    inodes_.erase(Key{inode.dev, inode.ino});
    {
      std::lock_guard cache(cacheMu_);
      Uncache(inode);
    }
    delete &inode;
  }
}

size_t PassthroughFs::InodeCount() {
  std::lock_guard lock(inodesMu_);
  return inodes_.size();
}

size_t PassthroughFs::OpenDescriptorCount() {
  std::lock_guard lock(inodesMu_);
  std::lock_guard cache(cacheMu_);
  size_t n = 0;
  for (const auto& [key, inode] : inodes_) n += inode->fd >= 0;
  return n;
}

int PassthroughFs::EntryOf(int fd, fuse_entry_param* e) {
  struct stat st;
  if (int err = StatOf(fd, &st)) {
    close(fd);
    return err;
  }
  Inode* inode = Adopt(fd, st);
  *e = fuse_entry_param{};
  e->ino = IdOf(inode);
  e->attr = st;
  e->attr_timeout = tuning_.attrTimeout;
  e->entry_timeout = tuning_.entryTimeout;
  return 0;
}

int PassthroughFs::StatOf(int fd, struct stat* st) {
  return files_.StatAt(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

int PassthroughFs::Lookup(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  Use dir(*this, InodeOf(parent));
  if (dir.error()) return dir.error();
  int fd;
  if (int err = files_.OpenAt(dir.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &fd)) return err;
  return EntryOf(fd, e);
}

int PassthroughFs::GetAttr(fuse_ino_t ino, const fuse_file_info* fi, struct stat* st) {
  if (fi) return fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : errno;
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  return StatOf(file.fd(), st);
}

namespace {

bool OnlyClearsSetIdBits(mode_t had, mode_t wanted) {
  had &= 07777;
  wanted &= 07777;
  return wanted != had && wanted == (had & ~mode_t{S_ISUID | S_ISGID});
}

}  // namespace

int PassthroughFs::SetAttr(fuse_ino_t ino, const struct stat& attr, int valid,
                           const fuse_file_info* fi, struct stat* out) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  const ProcPath proc(file.fd());
  const int fh = fi ? static_cast<int>(fi->fh) : -1;
  if (valid & FUSE_SET_ATTR_MODE) {
    auto change = [&] {
      return fh >= 0 ? files_.ChangeModeAt(fh, "", attr.st_mode)
                     : files_.ChangeModeAt(AT_FDCWD, proc.text, attr.st_mode);
    };
    int err = change();
    struct stat now;
    if (err == EPERM && StatOf(file.fd(), &now) == 0 &&
        OnlyClearsSetIdBits(now.st_mode, attr.st_mode)) {
      // The kernel takes the set-id bits of a file that a program writes to or truncates,
      // whoever runs it; only the owner may change them otherwise, which the kernel has
      // checked before the request came (default_permissions).
      ScopedHostCredentials host;
      err = change();
    }
    if (err) return err;
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr.st_uid : static_cast<uid_t>(-1);
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr.st_gid : static_cast<gid_t>(-1);
    if (int err =
            files_.ChangeOwnerAt(file.fd(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW))
      return err;
  }
  if (valid & FUSE_SET_ATTR_SIZE) {
    int r = fh >= 0 ? ftruncate(fh, attr.st_size) : truncate(proc.text, attr.st_size);
    if (r != 0) return errno;
  }
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[1].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (valid & FUSE_SET_ATTR_ATIME_NOW) {
      times[0].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_ATIME) {
      times[0] = attr.st_atim;
    }
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
      times[1].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_MTIME) {
      times[1] = attr.st_mtim;
    }
    int r = fh >= 0 ? futimens(fh, times) : utimensat(AT_FDCWD, proc.text, times, 0);
    if (r != 0) return errno;
  }
  return StatOf(file.fd(), out);
}

int PassthroughFs::ReadLink(fuse_ino_t ino, std::string* target) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  char buf[PATH_MAX + 1];
  ssize_t n = readlinkat(file.fd(), "", buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

int PassthroughFs::MakeNode(fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev,
                            const char* link, fuse_entry_param* e) {
  Use dir(*this, InodeOf(parent));
  if (dir.error()) return dir.error();
  int err;
  if (link) {
    err = symlinkat(link, dir.fd(), name) == 0 ? 0 : errno;
  } else if (S_ISDIR(mode)) {
    err = files_.MakeFolderAt(dir.fd(), name, mode & 07777);
  } else {
    err = mknodat(dir.fd(), name, mode, rdev) == 0 ? 0 : errno;
  }
  if (err) return err;
  return Lookup(parent, name, e);
}

int PassthroughFs::Link(fuse_ino_t ino, fuse_ino_t newParent, const char* newName,
                        fuse_entry_param* e) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  Use dir(*this, InodeOf(newParent));
  if (dir.error()) return dir.error();
  // Through the descriptor's magic link: linkat with AT_EMPTY_PATH needs a capability that an
  // ordinary caller does not have.
  if (linkat(AT_FDCWD, ProcPath(file.fd()).text, dir.fd(), newName, AT_SYMLINK_FOLLOW) != 0)
    return errno;
  return Lookup(newParent, newName, e);
}

int PassthroughFs::Rmdir(fuse_ino_t parent, const char* name) {
  Use dir(*this, InodeOf(parent));
  if (dir.error()) return dir.error();
  return files_.RemoveAt(dir.fd(), name, true);
}

int PassthroughFs::Rename(const Caller& caller, fuse_ino_t parent, const char* name,
                          fuse_ino_t newParent, const char* newName, unsigned flags) {
  Use from(*this, InodeOf(parent));
  if (from.error()) return from.error();
  Use to(*this, InodeOf(newParent));
  if (to.error()) return to.error();
  // RENAME_NOREPLACE replaces nothing and RENAME_EXCHANGE keeps both files: only a plain rename
  // can lose a file's content.
  if (!volume_ || flags != 0 || !OfferReplacedFiles())
    return files_.RenameAt(from.fd(), name, to.fd(), newName, flags);
  // The replaced file is sent through the pipeline as a deletion of its own before the rename,
  // rather than the rename through the filter, because that deletion is exactly the one an
  // unlink makes (naming, fallbacks, refusal) and the filter needs nothing new for it. A crash
  // in between leaves the old content in the bin and the new file under its own name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool freed = false;
    if (int err = KeepReplacedFile(caller, from.fd(), name, to.fd(), newName, &freed)) return err;
    if (!freed) return files_.RenameAt(from.fd(), name, to.fd(), newName, 0);
    // The name was freed for this rename: a file another program made there meanwhile is kept
    // in its turn rather than replaced unseen.
    const int err = files_.RenameAt(from.fd(), name, to.fd(), newName, RENAME_NOREPLACE);
    if (err == EINVAL) return files_.RenameAt(from.fd(), name, to.fd(), newName, 0);
    if (err != EEXIST) return err;
  }
  return EBUSY;
}

int PassthroughFs::KeepReplacedFile(const Caller& caller, int fromFd, const char* name, int toFd,
                                    const char* newName, bool* freed) {
  *freed = false;
  struct stat source, target;
  // A name that holds nothing is replaced by nothing; one whose status cannot be read may hold a
  // file, so the rename is refused rather than made unseen.
  if (int err = files_.StatAt(toFd, newName, &target, AT_SYMLINK_NOFOLLOW))
    return err == ENOENT ? 0 : err;
  // A rename that will fail (no source), replaces a folder (only an empty one can be) or keeps
  // the same file under both names loses no content.
  if (int err = files_.StatAt(fromFd, name, &source, AT_SYMLINK_NOFOLLOW))
    return err == ENOENT ? 0 : err;
  if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode)) return 0;
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return 0;
  bool kept = false;
  int err = UnlinkThroughPipeline(caller, toFd, newName, true, &kept);
  // Gone meanwhile: nothing left to replace. A name that could not be followed to the file it
  // holds is not replaced unkept: the rename is refused.
  if (err == ENOENT && files_.StatAt(toFd, newName, &target, AT_SYMLINK_NOFOLLOW) == ENOENT)
    return 0;
  *freed = err == 0 && kept;
  return err;
}

int PassthroughFs::StatFs(fuse_ino_t ino, struct statvfs* st) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  return files_.FileSystemStatus(file.fd(), st);
}

// ---- Deletion --------------------------------------------------------------------------------

int PassthroughFs::Unlink(const Caller& caller, fuse_ino_t parent, const char* name) {
  Use dir(*this, InodeOf(parent));
  if (dir.error()) return dir.error();
  if (!volume_) return files_.RemoveAt(dir.fd(), name, false);
  return UnlinkThroughPipeline(caller, dir.fd(), name);
}

int PassthroughFs::PathBelowRoot(int fd, std::vector<std::string>* path) {
  // Also where the kernel cannot name the descriptor's path (a path near PATH_MAX below a root
  // that has a path of its own).
  return DescriptorPathBelow(fd, root_.fd, rootPath_, path);
}

int PassthroughFs::UnlinkThroughPipeline(const Caller& caller, int parentFd, const char* name,
                                         bool onlyWhenKept, bool* kept) {
  if (kept) *kept = false;
  Requestor who;
  who.pid = caller.pid;
  who.uid = caller.uid;
  who.gid = caller.gid;
  who.imageName = ProcessShortName(caller.pid);

  // The pipeline opens by path. The folder may be renamed between reading its path and the
  // open, so the file opened is checked to be the one the kernel named; a few tries cover a
  // folder that keeps moving.
  struct stat rootBefore;
  const bool haveRoot = invalidate && StatOf(root_.fd, &rootBefore) == 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<std::string> path;
    if (int err = PathBelowRoot(parentFd, &path)) return err;
    path.push_back(name);
    WString windowsPath;
    for (const std::string& c : path) {
      windowsPath.push_back(u'\\');
      AppendLinuxNameAsWindows(c, &windowsPath);
    }

    CreateRequest open;
    open.path = windowsPath;
    open.desiredAccess = DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    open.disposition = FILE_OPEN;
    open.options = FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE;
    PFILE_OBJECT file = nullptr;
    NTSTATUS s = RequestCreate(volume_, who, open, &file);
    if (!NT_SUCCESS(s)) return ErrnoFromNtStatus(s);

    int fileFd = RequestOpenData(file, O_PATH);
    struct stat opened, named;
    bool same = fileFd >= 0 && StatOf(fileFd, &opened) == 0 &&
                files_.StatAt(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!same) {
      (void)RequestCleanup(file, who);
      RequestClose(file, who);
      if (fileFd >= 0) close(fileFd);
      continue;
    }
    s = RequestSetDisposition(file, who, true);
    if (onlyWhenKept && NT_SUCCESS(s)) {
      // A file the filters kept has left its name; one they let go is only marked, and the
      // mark is taken back so that the caller's rename replaces it in one step.
      struct stat now;
      if (files_.StatAt(parentFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == named.st_dev && now.st_ino == named.st_ino) {
        s = RequestSetDisposition(file, who, false);
        NTSTATUS cleanup = RequestCleanup(file, who);
        RequestClose(file, who);
        close(fileFd);
        if (NT_SUCCESS(s)) s = cleanup;
        return ErrnoFromNtStatus(s);
      }
    }
    NTSTATUS cleanup = RequestCleanup(file, who);
    RequestClose(file, who);
    if (NT_SUCCESS(s)) s = cleanup;
    // A file that still has a name after a successful deletion was moved (into a bin).
    struct stat after;
    if (NT_SUCCESS(s) && StatOf(fileFd, &after) == 0 && after.st_nlink > 0) {
      if (kept) *kept = true;
      InvalidateNewPath(fileFd, after, haveRoot ? &rootBefore : nullptr);
    }
    close(fileFd);
    return ErrnoFromNtStatus(s);
  }
  return ENOENT;
}

void PassthroughFs::InvalidateNewPath(int fd, const struct stat& file,
                                      const struct stat* rootBefore) {
  if (!invalidate) return;
  // The host's own bookkeeping: the bin's folders need not be open to the caller.
  ScopedHostCredentials host;
  if (Inode* inode = Find(file.st_dev, file.st_ino)) invalidate(IdOf(inode));
  struct stat st;
  std::vector<std::string> path;
  if (PathBelowRoot(fd, &path) != 0 || path.empty()) return;
  path.pop_back();
  // The folder the file landed in has a new entry. A folder above it changed only if the next
  // folder down is new: the root is compared with how it was before the deletion, and below it
  // a folder the kernel has not seen is taken as new (one it holds is not). Invalidating no more
  // keeps every path walk through the root from asking for its attributes again after each
  // deletion.
  struct stat now;
  const bool rootChanged =
      !rootBefore || StatOf(root_.fd, &now) != 0 || now.st_nlink != rootBefore->st_nlink ||
      now.st_size != rootBefore->st_size || now.st_mtim.tv_sec != rootBefore->st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != rootBefore->st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != rootBefore->st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != rootBefore->st_ctim.tv_nsec;
  const Inode* known = &root_;  // the kernel's node of the folder reached; null: none
  int dir = root_.fd;
  for (const std::string& component : path) {
    int next;
    const int err = files_.OpenAt(dir, component.c_str(),
                                  O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0, &next);
    if (dir != root_.fd) close(dir);
    if (err) {
      if (known) invalidate(IdOf(known));  // moved on meanwhile: whatever changed here
      return;
    }
    dir = next;
    const Inode* child = StatOf(dir, &st) == 0 ? Find(st.st_dev, st.st_ino) : nullptr;
    if (known == &root_ ? rootChanged : !child) invalidate(IdOf(known));
    known = child;
    // The kernel holds a folder only while it holds the folder's parent: none further down.
    if (!known) break;
  }
  if (dir != root_.fd) close(dir);
  if (known) invalidate(IdOf(known));
}

// ---- Files -----------------------------------------------------------------------------------

namespace {

// With the writeback cache the kernel may read a file opened for writing only (to fill a page)
// and keeps appends in order itself.
int DataFlags(int flags, bool writeback) {
  flags &= ~(O_NOFOLLOW | O_CREAT | O_EXCL);
  if (writeback) {
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    flags &= ~O_APPEND;
  }
  return flags | O_CLOEXEC;
}

}  // namespace

int PassthroughFs::Open(fuse_ino_t ino, fuse_file_info* fi) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  int fd = open(ProcPath(file.fd()).text, DataFlags(fi->flags, tuning_.writebackCache));
  if (fd < 0) return errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = tuning_.attrTimeout > 0 ? 1 : 0;
  return 0;
}

int PassthroughFs::Create(fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi,
                          fuse_entry_param* e) {
  Use dir(*this, InodeOf(parent));
  if (dir.error()) return dir.error();
  const int dirFd = dir.fd();
  int flags = DataFlags(fi->flags, tuning_.writebackCache) | O_CREAT;
  if (fi->flags & O_EXCL) flags |= O_EXCL;
  int fd, pathFd;
  if (int err = files_.OpenAt(dirFd, name, flags | O_NOFOLLOW, mode & 07777, &fd)) return err;
  if (int err = files_.OpenAt(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &pathFd)) {
    close(fd);
    return err;
  }
  if (int err = EntryOf(pathFd, e)) {
    close(fd);
    return err;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = tuning_.attrTimeout > 0 ? 1 : 0;
  return 0;
}

void PassthroughFs::Release(const fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
}

int PassthroughFs::BackingFor(fuse_ino_t ino, int fd) {
  Inode& inode = InodeOf(ino);
  std::lock_guard lock(openMu_);
  if (inode.passthroughOpens > 0) {
    ++inode.passthroughOpens;
    return inode.backingId;
  }
  if (inode.requestOpens == 0 && openBacking) {
    // The data path of the kernel's own files is the host's: the backing file is registered
    // with the host's identity, whichever caller opened it first.
    ScopedHostCredentials host;
    const int id = openBacking(fd);
    if (id > 0) {
      inode.backingId = id;
      inode.passthroughOpens = 1;
      return id;
    }
  }
  ++inode.requestOpens;
  return 0;
}

void PassthroughFs::EndOpen(fuse_ino_t ino) {
  Inode& inode = InodeOf(ino);
  std::lock_guard lock(openMu_);
  if (inode.passthroughOpens > 0) {
    if (--inode.passthroughOpens == 0) {
      if (closeBacking) closeBacking(inode.backingId);
      inode.backingId = 0;
    }
  } else if (inode.requestOpens > 0) {
    --inode.requestOpens;
  }
}

int PassthroughFs::Fsync(const fuse_file_info* fi, bool dataOnly) {
  int fd = static_cast<int>(fi->fh);
  return (dataOnly ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno;
}

int PassthroughFs::Fallocate(const fuse_file_info* fi, int mode, off_t offset, off_t length) {
  return fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : errno;
}

int PassthroughFs::Write(const fuse_file_info* fi, fuse_bufvec* buffer, off_t offset,
                         size_t* written) {
  writeRequests_.fetch_add(1, std::memory_order_relaxed);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(buffer));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = offset;
  ssize_t n = fuse_buf_copy(&out, buffer, static_cast<fuse_buf_copy_flags>(0));
  if (n < 0) return static_cast<int>(-n);
  *written = static_cast<size_t>(n);
  return 0;
}

int PassthroughFs::Lseek(const fuse_file_info* fi, off_t offset, int whence, off_t* result) {
  off_t r = lseek(static_cast<int>(fi->fh), offset, whence);
  if (r < 0) return errno;
  *result = r;
  return 0;
}

int PassthroughFs::CopyFileRange(const fuse_file_info* in, off_t inOffset,
                                 const fuse_file_info* out, off_t outOffset, size_t length,
                                 int flags, size_t* copied) {
  loff_t from = inOffset, to = outOffset;
  ssize_t n = copy_file_range(static_cast<int>(in->fh), &from, static_cast<int>(out->fh), &to,
                              length, static_cast<unsigned>(flags));
  if (n < 0) return errno;
  *copied = static_cast<size_t>(n);
  return 0;
}

// ---- Directories -----------------------------------------------------------------------------

int PassthroughFs::OpenDir(fuse_ino_t ino, fuse_file_info* fi) {
  Use folder(*this, InodeOf(ino));
  if (folder.error()) return folder.error();
  // Through the descriptor's magic link, which asks for the right to read the folder alone: "."
  // below it would also ask for the right to search it, which a folder of mode 0600 does not
  // give even its owner.
  int fd = open(ProcPath(folder.fd()).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return err;
  }
  auto* handle = new DirHandle;
  handle->dir = dir;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  return 0;
}

int PassthroughFs::ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                           const fuse_file_info* fi, bool plus, std::vector<char>* out) {
  DirHandle* d = DirOf(fi);
  out->assign(size, '\0');
  if (offset != d->offset) {
    seekdir(d->dir, offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  size_t used = 0;
  int err = 0;
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = readdir(d->dir);
      if (!d->entry) {
        err = errno;
        break;
      }
    }
    const char* name = d->entry->d_name;
    const off_t next = d->entry->d_off;
    char* at = out->data() + used;
    const size_t room = size - used;
    size_t entrySize;
    if (plus) {
      fuse_entry_param e{};
      if (IsDotOrDotDot(name)) {
        e.attr.st_ino = d->entry->d_ino;
        e.attr.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
      } else if (int lookupErr = Lookup(ino, name, &e)) {
        // Gone since it was listed: leave it out.
        if (lookupErr == ENOENT) {
          d->entry = nullptr;
          d->offset = next;
          continue;
        }
        err = lookupErr;
        break;
      }
      entrySize = fuse_add_direntry_plus(req, at, room, name, &e, next);
      if (entrySize > room) {
        if (e.ino) Forget(e.ino, 1);
        break;
      }
    } else {
      struct stat st = {};
      st.st_ino = d->entry->d_ino;
      st.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
      entrySize = fuse_add_direntry(req, at, room, name, &st, next);
      if (entrySize > room) break;
    }
    used += entrySize;
    d->entry = nullptr;
    d->offset = next;
  }
  out->resize(used);
  // An error after some entries: return those; the next read reports it.
  return used > 0 ? 0 : err;
}

void PassthroughFs::ReleaseDir(const fuse_file_info* fi) {
  DirHandle* d = DirOf(fi);
  closedir(d->dir);
  delete d;
}

int PassthroughFs::FsyncDir(const fuse_file_info* fi, bool dataOnly) {
  int fd = dirfd(DirOf(fi)->dir);
  return (dataOnly ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno;
}

// ---- Extended attributes ---------------------------------------------------------------------

int PassthroughFs::GetXattr(fuse_ino_t ino, const char* name, size_t size, std::string* value,
                            size_t* needed) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  value->assign(size, '\0');
  size_t n = 0;
  if (int err =
          files_.GetAttributeAt(file.fd(), "", name, size ? value->data() : nullptr, size, &n))
    return err;
  if (size == 0) {
    *needed = n;
  } else {
    value->resize(n);
  }
  return 0;
}

int PassthroughFs::ListXattr(fuse_ino_t ino, size_t size, std::string* list, size_t* needed) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  const ProcPath proc(file.fd());
  list->assign(size, '\0');
  ssize_t n = listxattr(proc.text, size ? list->data() : nullptr, size);
  if (n < 0) return errno;
  if (size == 0) {
    *needed = static_cast<size_t>(n);
  } else {
    list->resize(static_cast<size_t>(n));
  }
  return 0;
}

int PassthroughFs::SetXattr(fuse_ino_t ino, const char* name, const char* value, size_t size,
                            int flags) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  return files_.SetAttributeAt(file.fd(), "", name, value, size, flags);
}

int PassthroughFs::RemoveXattr(fuse_ino_t ino, const char* name) {
  Use file(*this, InodeOf(ino));
  if (file.error()) return file.error();
  return files_.RemoveAttributeAt(file.fd(), "", name);
}

}  // namespace vlt::fuse
