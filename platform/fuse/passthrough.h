// The file system a volume's in-place mount serves: the volume's own directory, reached through
// a descriptor of its root taken before the mount, and the filter manager's request pipeline for
// deletions.
//
// Every operation is a plain function that returns 0 or an errno value and fills its results,
// so it can be run and tested without a mount; the FUSE handlers (in_place_mount.cc) only decode
// a request, run the operation with the caller's credentials and reply once. Operations act
// with whatever file-system credentials the calling thread has (platform/fltmgr/credentials.h).
//
// Inodes: each file the kernel has looked up (device and inode number, whatever its names) is an
// Inode, counted by the kernel's lookups; the node id the kernel sees is the Inode's address (the
// root is FUSE_ROOT_ID). An Inode keeps the file's handle (name_to_handle_at) and, while it is
// among the recently used, an O_PATH descriptor: the kernel may hold far more files than the
// process may have descriptors, so the least recently used are closed beyond a budget (half the
// open-file limit, shared by all mounts) and reopened by handle when needed. A file whose file
// system gives no handles keeps its descriptor. Paths are walked one component at a time without
// following links, relative to descriptors below the root, so no request leaves the volume and
// none passes through a mount of this host.
//
// Deletion: Unlink runs the pipeline's deletion (open for delete, disposition, cleanup, close),
// so the filters attached to the volume see it as a program's deletion, and so does a file a
// rename replaces; everything else goes to the directory unchanged. After a deletion that moved the
// file (into a bin) the kernel's cached attributes of the folders on its new path are invalidated
// (Tuning::invalidate), so the mount shows the move at once.
//
// Thread-safe: the inode table has its own lock; open files and directory handles belong to the
// request that uses them.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/fltmgr/fltmgr.h"

namespace vlt::fuse {

// Who makes a request.
struct Caller {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// How a mount caches and transfers data. The defaults are those the benchmark (bench/fuse_mount)
// found worth it.
struct Tuning {
  // How long the kernel may keep names and attributes. Everything that changes the directory
  // goes through the mount, except the filter's own moves, whose folders are invalidated.
  double entryTimeout = 60.0;
  double attrTimeout = 60.0;
  // The kernel caches writes and sends them in large pieces. Off: writes of up to 1 MiB travel
  // as they are, and the kernel need not send the files' times back after each write, which
  // costs a request per file written (bench_fuse_mount).
  bool writebackCache = false;
  // Data moves between the device and the files with splice() instead of copies.
  bool spliceRead = false;
  bool spliceWrite = false;
  // File data goes between programs and the files below without the host, where the kernel
  // offers it (kernel_passthrough.h); not with the writeback cache, which caches that data.
  bool passthrough = true;
  // Most worker threads serving the mount (it starts with one, and adds one when a request has
  // kept every worker busy for long).
  int threads = 16;
};

struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t nlookup = 0;  // guarded by PassthroughFs::inodesMu_
  // How to reopen the file: its handle and a descriptor on its file system (set at creation;
  // empty handle: none, the descriptor is never closed).
  std::vector<uint8_t> handle;
  int mountFd = -1;
  // The cached descriptor (O_PATH, owned; -1 when closed), the operations using it, and its
  // place among the recently used; guarded by PassthroughFs::cacheMu_.
  int fd = -1;
  int users = 0;
  Inode* newer = nullptr;
  Inode* older = nullptr;
  bool listed = false;
  // Its open files (kernel passthrough only): the backing file they share and how many use it,
  // or how many use the requests instead; never both. Guarded by PassthroughFs::openMu_.
  int backingId = 0;
  int passthroughOpens = 0;
  int requestOpens = 0;
};

// An open directory.
struct DirHandle;

class PassthroughFs {
 public:
  // rootFd: a descriptor of the volume root (duplicated; the caller keeps its own). volume: the
  // pipeline's volume for deletions, referenced while the file system lives; null deletes
  // straight in the directory. files: what the names below the root are looked up, made,
  // renamed, removed and described through (it must outlive this file system).
  PassthroughFs(int rootFd, PFLT_VOLUME volume, const Tuning& tuning, FileSystem& files = Fs());
  ~PassthroughFs();
  PassthroughFs(const PassthroughFs&) = delete;
  PassthroughFs& operator=(const PassthroughFs&) = delete;

  // Called with the node id of each cached inode whose attributes changed below the kernel (a
  // folder on the path of a file the filter moved). Set before the mount serves requests.
  std::function<void(fuse_ino_t)> invalidate;

  // Kernel passthrough, set by the mount when its connection has it: registers the regular file
  // open as fd as a backing file (its id, or -errno), and drops one.
  std::function<int(int fd)> openBacking;
  std::function<void(int id)> closeBacking;

  const Tuning& tuning() const { return tuning_; }

  // ---- Names ----
  // Looks up name in parent: e receives the node (one more lookup) and its attributes.
  int Lookup(fuse_ino_t parent, const char* name, fuse_entry_param* e);
  // Drops n lookups of a node; the node goes when none is left (never the root).
  void Forget(fuse_ino_t ino, uint64_t n);
  // fi: the open file the request came through, if any.
  int GetAttr(fuse_ino_t ino, const fuse_file_info* fi, struct stat* st);
  // valid: FUSE_SET_ATTR_* bits; fi: the open file when the change comes through one.
  int SetAttr(fuse_ino_t ino, const struct stat& attr, int valid, const fuse_file_info* fi,
              struct stat* out);
  int ReadLink(fuse_ino_t ino, std::string* target);
  // mknod, mkdir (S_IFDIR in mode) and symlink (link not null). mode is final (the kernel has
  // applied the caller's umask; the serving thread's own umask must be 0).
  int MakeNode(fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev, const char* link,
               fuse_entry_param* e);
  int Link(fuse_ino_t ino, fuse_ino_t newParent, const char* newName, fuse_entry_param* e);
  int Unlink(const Caller& caller, fuse_ino_t parent, const char* name);
  int Rmdir(fuse_ino_t parent, const char* name);
  // A plain rename (flags 0) over an existing file other than a folder and other than the source
  // itself first offers that file to the filters as the caller's deletion (when the pipeline
  // says so): a file they keep goes to the bin, then the source takes its name; one they would
  // not keep is left to the rename itself; a refused deletion refuses the rename.
  int Rename(const Caller& caller, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
             const char* newName, unsigned flags);
  int StatFs(fuse_ino_t ino, struct statvfs* st);

  // ---- Files ----
  // fi->fh receives a descriptor for data; Release closes it.
  int Open(fuse_ino_t ino, fuse_file_info* fi);
  int Create(fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi,
             fuse_entry_param* e);
  void Release(const fuse_file_info* fi);
  // With kernel passthrough: the backing id an open of ino (its data descriptor fd) is answered
  // with, registering one when none of the inode's files is open; 0 when its data must go
  // through the requests (the inode's open files already do, or the kernel refused the file).
  // Each call is paired with EndOpen(ino) when the file is released (or its reply failed).
  int BackingFor(fuse_ino_t ino, int fd);
  void EndOpen(fuse_ino_t ino);
  int Fsync(const fuse_file_info* fi, bool dataOnly);
  int Fallocate(const fuse_file_info* fi, int mode, off_t offset, off_t length);
  // Writes buffer at offset; *written receives the count.
  int Write(const fuse_file_info* fi, fuse_bufvec* buffer, off_t offset, size_t* written);
  int Lseek(const fuse_file_info* fi, off_t offset, int whence, off_t* result);
  int CopyFileRange(const fuse_file_info* in, off_t inOffset, const fuse_file_info* out,
                    off_t outOffset, size_t length, int flags, size_t* copied);

  // ---- Directories ----
  int OpenDir(fuse_ino_t ino, fuse_file_info* fi);
  // Fills out with entries from offset, at most size bytes; plus: with their attributes (each
  // entry but "." and ".." counts as a lookup). req is passed to libfuse's entry packers.
  int ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, const fuse_file_info* fi,
              bool plus, std::vector<char>* out);
  void ReleaseDir(const fuse_file_info* fi);
  int FsyncDir(const fuse_file_info* fi, bool dataOnly);

  // ---- Extended attributes ----
  // With size 0, *needed receives the size of the value (list); otherwise value receives it.
  int GetXattr(fuse_ino_t ino, const char* name, size_t size, std::string* value, size_t* needed);
  int ListXattr(fuse_ino_t ino, size_t size, std::string* list, size_t* needed);
  int SetXattr(fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
  int RemoveXattr(fuse_ino_t ino, const char* name);

  // Nodes the kernel holds, descriptors open for them, and writes that came as requests (tests).
  size_t InodeCount();
  size_t OpenDescriptorCount();
  size_t WriteRequestCount() const { return writeRequests_.load(); }

  // The descriptor of an inode for the length of an operation.
  class Use {
   public:
    Use(PassthroughFs& fs, Inode& inode) : fs_(fs), inode_(inode), fd_(fs.Acquire(inode)) {}
    ~Use() {
      if (fd_ >= 0) fs_.Release(inode_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }
    int error() const { return fd_ < 0 ? -fd_ : 0; }

   private:
    PassthroughFs& fs_;
    Inode& inode_;
    int fd_;
  };

  // How many descriptors all mounts of the process keep cached at most (tests lower it).
  static void SetDescriptorBudget(size_t budget);

 private:
  Inode& InodeOf(fuse_ino_t ino);
  // The status of what fd was opened on (a link as itself); 0 or errno.
  int StatOf(int fd, struct stat* st);
  fuse_ino_t IdOf(const Inode* inode) const;
  // The node of a new O_PATH descriptor (which it takes over or closes), with one more lookup.
  Inode* Adopt(int fd, const struct stat& st);
  Inode* Find(dev_t dev, ino_t ino);
  int EntryOf(int fd, fuse_entry_param* e);
  // The descriptor of an inode, opened again by its handle when it was closed; -errno on
  // failure. Each successful call is paired with Release.
  int Acquire(Inode& inode);
  void Release(Inode& inode);
  // Gives a new inode its handle. REQUIRES: inode not yet shared.
  void TakeHandle(Inode& inode, int fd);
  // REQUIRES: cacheMu_ held.
  void Cache(Inode& inode, int fd);
  void Uncache(Inode& inode);
  void Touch(Inode& inode);
  void EvictOverBudget();
  // The path of a descriptor below the root, as Linux names.
  int PathBelowRoot(int fd, std::vector<std::string>* path);
  // onlyWhenKept: a file the filters let go is not deleted (its mark is taken back) and
  // *kept is false; a file moved (into a bin) gives *kept true.
  int UnlinkThroughPipeline(const Caller& caller, int parentFd, const char* name,
                            bool onlyWhenKept = false, bool* kept = nullptr);
  // Moves the file a rename from fromFd/name to toFd/newName would replace into the bin when the
  // filters keep it; *freed tells whether newName is now free.
  int KeepReplacedFile(const Caller& caller, int fromFd, const char* name, int toFd,
                       const char* newName, bool* freed);
  // Invalidates the kernel's attributes of the moved file fd (whose status is file) and of the
  // folders the move changed; rootBefore: the root's status before the deletion (null: unknown).
  void InvalidateNewPath(int fd, const struct stat& file, const struct stat* rootBefore);

  const Tuning tuning_;
  PFLT_VOLUME volume_;
  FileSystem& files_;
  std::atomic<size_t> writeRequests_{0};
  Inode root_;            // its descriptor never closes
  std::string rootPath_;  // the root's path as the kernel names it

  // Lock order: inodesMu_, then cacheMu_.
  std::mutex cacheMu_;       // guards every Inode's cache fields, the list and mountFds_
  Inode* newest_ = nullptr;  // the recently used list, newest first
  Inode* oldest_ = nullptr;
  std::unordered_map<int, int> mountFds_;  // mount id -> a directory descriptor on it (owned)

  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^
                                   static_cast<uint64_t>(k.dev));
    }
  };
  std::mutex openMu_;    // guards every Inode's open-file fields; taken alone
  std::mutex inodesMu_;  // guards inodes_ and every Inode's nlookup; before cacheMu_
  std::unordered_map<Key, Inode*, KeyHash> inodes_;
};

// The errno a program sees for a pipeline status.
int ErrnoFromNtStatus(NTSTATUS status);

// The short name of a process (/proc/PID/comm) as it is now; empty when it is gone.
// Thread-safe; keeps a few descriptors of /proc open for the pids asked last.
std::string ProcessShortName(uint32_t pid);

}  // namespace vlt::fuse
