// The file system below the filters: one volume's directory, worked on through *at() calls on a
// descriptor of its root taken before anything is mounted over it, with Windows deletion
// semantics.
//
// Deletion: a disposition (delete = 1) marks the file delete-pending; an open with
// delete-on-close marks it at that handle's cleanup; the file is removed at the cleanup of its
// last handle while marked. A disposition reset (delete = 0) clears the mark and the handle's
// delete-on-close. A marked file cannot be opened again (STATUS_DELETE_PENDING). A non-empty
// folder cannot be marked (STATUS_DIRECTORY_NOT_EMPTY).
//
// Paths are lists of Linux names below the root; no component may be empty, "." or "..", or
// hold "/". Symbolic links are never followed on the way: a link in the middle of a path is
// STATUS_OBJECT_PATH_NOT_FOUND, and a link as the last component is opened as itself. So no
// request, whoever makes it, leaves the volume's directory.
//
// A removal or a rename takes the file from the name it was opened by while that name is still
// the file's; otherwise the handle's current place is asked of the kernel (the descriptor's
// path), so renames made by anybody are followed. Before a removal or a rename the name found
// is checked to still be the same file, so a name reused meanwhile is never removed.
//
// Share modes are accepted but not enforced (Linux programs do not ask for them). Every function
// is thread-safe; one LowerFile may be used by one thread at a time.
//
// Every call on the directory goes through the descriptor operations of a FileSystem (the one in
// use when the volume is opened, unless one is given), so tests can inject failures into them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/fltmgr/fltmgr.h"

namespace vlt {

class LowerVolume;
struct LowerNode;

// One open handle.
class LowerFile {
 public:
  ~LowerFile();
  LowerFile(const LowerFile&) = delete;
  LowerFile& operator=(const LowerFile&) = delete;

  bool isDirectory() const { return isDirectory_; }
  bool deleteOnClose() const { return deleteOnClose_; }
  // The descriptor (O_PATH unless the file was just created); owned by the handle.
  int fd() const { return fd_; }

 private:
  friend class LowerVolume;
  LowerFile(LowerVolume* volume, int fd, LowerNode* node, bool isDirectory, bool deleteOnClose)
      : volume_(volume),
        fd_(fd),
        node_(node),
        isDirectory_(isDirectory),
        deleteOnClose_(deleteOnClose) {}

  LowerVolume* volume_;
  int fd_;
  LowerNode* node_;
  bool isDirectory_;
  bool deleteOnClose_;  // guarded by the node's mutex
  bool cleanedUp_ = false;
  bool fdIsPath_ = true;  // fd_ was opened O_PATH
  // The folder the file was opened in and its name there (for every handle but the root's):
  // the removal takes the file from there while that name is still the file's, without asking
  // the kernel for its path; and a file opened so deep below the root that the kernel may not
  // name its path is found from there while it stays. folderFd_ is owned; -1 with a name is
  // the root's own descriptor.
  int folderFd_ = -1;
  std::string leaf_;
};

class LowerVolume {
 public:
  // Opens the root directory (before anything is mounted over it). STATUS_OBJECT_PATH_NOT_FOUND
  // when it is not a directory that can be opened. files must outlive the volume.
  [[nodiscard]] static NTSTATUS Open(const std::string& rootDir,
                                     std::unique_ptr<LowerVolume>* volume,
                                     FileSystem& files = Fs());
  ~LowerVolume();
  LowerVolume(const LowerVolume&) = delete;
  LowerVolume& operator=(const LowerVolume&) = delete;

  struct CreateArgs {
    std::vector<std::string> path;  // empty: the root
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;     // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, delete-on-close
    uint32_t mode = 0644;  // of a new file or folder, before the process's umask
  };
  // Opens or creates. *information: FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN or
  // FILE_SUPERSEDED. Errors: STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND,
  // STATUS_OBJECT_NAME_COLLISION (FILE_CREATE), STATUS_NOT_A_DIRECTORY,
  // STATUS_FILE_IS_A_DIRECTORY, STATUS_DELETE_PENDING, STATUS_ACCESS_DENIED, ...
  [[nodiscard]] NTSTATUS Create(const CreateArgs& args, std::unique_ptr<LowerFile>* file,
                                ULONG_PTR* information);

  // Sets or resets the delete mark (see above). The root cannot be marked
  // (STATUS_CANNOT_DELETE).
  [[nodiscard]] NTSTATUS SetDisposition(LowerFile& file, bool deleteFile);

  // Renames the file to target (a path below the root). Without replace an existing target is
  // STATUS_OBJECT_NAME_COLLISION; with it, a file is replaced but a folder never
  // (STATUS_ACCESS_DENIED). A missing target folder is STATUS_OBJECT_PATH_NOT_FOUND.
  [[nodiscard]] NTSTATUS Rename(LowerFile& file, const std::vector<std::string>& target,
                                bool replaceIfExists);

  // The handle's cleanup (once; later calls do nothing). When it was the file's last handle and
  // the file is marked, the file is removed and the result of the removal is returned.
  NTSTATUS Cleanup(LowerFile& file);

  [[nodiscard]] NTSTATUS QueryStandard(LowerFile& file, FILE_STANDARD_INFORMATION* info);
  [[nodiscard]] NTSTATUS QueryOwnership(LowerFile& file, FILE_OWNERSHIP_INFORMATION* info);
  // Gives the file an owner, a group and permission bits (the mode of a link is left alone).
  [[nodiscard]] NTSTATUS SetOwnership(LowerFile& file, const FILE_OWNERSHIP_INFORMATION& info);

  // Sets (value non-empty) or removes (empty) the extended attribute name of the file itself,
  // a link never followed. STATUS_NOT_SUPPORTED where the file system keeps none for it.
  [[nodiscard]] NTSTATUS SetExtendedAttribute(LowerFile& file, const std::string& name,
                                              const uint8_t* value, size_t length);
  // The longest name, in bytes, that the file system takes in the folder file (pathconf's
  // _PC_NAME_MAX); 255 when the file system does not say.
  [[nodiscard]] NTSTATUS QueryNameLimit(LowerFile& file, ULONG* bytes);
  // The host's id of the mount the file lies on (statx's mount id; the device number where the
  // kernel gives no mount id).
  [[nodiscard]] NTSTATUS QueryMountId(LowerFile& file, uint64_t* id);

  // Where the file is now: its path below the root. STATUS_FILE_DELETED when it has no name
  // any more, STATUS_OBJECT_PATH_NOT_FOUND when it is no longer below the root.
  [[nodiscard]] NTSTATUS CurrentPath(const LowerFile& file, std::vector<std::string>* path);

  // A new descriptor of the file for data access (open(2) flags without O_CREAT), or -errno.
  int OpenData(const LowerFile& file, int flags);

  // Reads up to length bytes at offset of a regular file; *bytesRead is 0 at its end. Nothing
  // else is opened for reading (a folder, a link, a device or a pipe):
  // STATUS_INVALID_DEVICE_REQUEST.
  [[nodiscard]] NTSTATUS Read(const LowerFile& file, uint64_t offset, void* buffer, size_t length,
                              size_t* bytesRead);

  // Number of files with open handles (tests).
  size_t OpenNodeCount();

  // The descriptor of the root (O_PATH), owned by the volume.
  int rootFd() const { return rootFd_; }

 private:
  friend class LowerFile;
  LowerVolume(int rootFd, FileSystem& files) : files_(files), rootFd_(rootFd) {}

  struct NodeKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const NodeKey&) const = default;
  };
  struct NodeKeyHash {
    size_t operator()(const NodeKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 31 +
                                   static_cast<uint64_t>(k.dev));
    }
  };

  // The folder that holds path's last component (the root for a one-component path), opened
  // O_PATH. *owned is -1 when the root itself is returned.
  NTSTATUS OpenParent(const std::vector<std::string>& path, int* parentFd, int* owned);
  // The node of an open descriptor, with one more reference.
  LowerNode* AcquireNode(dev_t dev, ino_t ino);
  void ReleaseNode(LowerNode* node);
  // Checks that name in parentFd is still the file of fd (the descriptor's identity asked of
  // the kernel), or of the open handle file (its identity as it was opened: a descriptor's file
  // never changes).
  bool SameFileAt(int parentFd, const std::string& name, int fd);
  bool SameFileAt(int parentFd, const std::string& name, const LowerFile& file);
  // The folder file was opened in, if it has one (-1 for the root itself).
  int OpenedFolder(const LowerFile& file) const;
  // fstat through the file system; 0 or errno.
  int StatOf(int fd, struct stat* st);
  // Whether the folder fd has no entries; *status says why not when it cannot be read.
  bool DirectoryIsEmpty(int fd, NTSTATUS* status);
  NTSTATUS RemoveFile(LowerFile& file);
  NTSTATUS RootPath(std::string* path, bool refresh);

  FileSystem& files_;
  const int rootFd_;
  dev_t rootDev_ = 0;  // the root's identity, read once when it is opened
  ino_t rootIno_ = 0;
  std::mutex rootPathMu_;
  std::string rootPath_;  // guarded by rootPathMu_; the root's path as the kernel names it

  std::mutex nodesMu_;  // guards nodes_ and every node's refs
  std::unordered_map<NodeKey, LowerNode*, NodeKeyHash> nodes_;
};

// The status for an errno value of the file system.
NTSTATUS NtStatusFromErrno(int err);

}  // namespace vlt
