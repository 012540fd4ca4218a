// The Win32-shaped file and volume operations of the platform.
//
// Every path is a Windows path (paths.h lists the forms); every result is 0 or a Windows error
// code (errors.h says how Linux failures are told apart). The operations are those the system
// calls: the drive mask, the DOS device query, drive types, volume information and free space,
// directory enumeration, attributes, create/remove directory, delete, copy and move.
//
// The service is an interface with one Linux implementation. Fs() returns the one in use;
// tests may put a wrapper in its place (ScopedFileSystem) to inject figures or faults.
// Every operation is thread-safe; a search handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/files/volume_table.h"

struct stat;
struct statvfs;

namespace vlt {

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_ATTRIBUTE_VIRTUAL = 0x10000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Reparse tag of a symbolic link (in FindData::dwReserved0).
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// File-system flags of a volume.
inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
inline constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x80;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x80000;

// Flags of MoveFileEx.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

// Times in 100 ns units since 1601-01-01 UTC.
using FILETIME = uint64_t;

// One entry of a directory enumeration. A link is reported as itself: attributes
// FILE_ATTRIBUTE_REPARSE_POINT (with FILE_ATTRIBUTE_DIRECTORY when it leads to a folder), tag
// IO_REPARSE_TAG_SYMLINK, size 0. Regular files carry FILE_ATTRIBUTE_ARCHIVE, folders
// FILE_ATTRIBUTE_DIRECTORY; FILE_ATTRIBUTE_READONLY when the owner may not write.
struct FindData {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime = 0;  // birth time where the file system keeps one, else ctime
  FILETIME ftLastAccessTime = 0;
  FILETIME ftLastWriteTime = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;  // reparse tag
  std::u16string cFileName;

  uint64_t size() const { return (uint64_t(nFileSizeHigh) << 32) | nFileSizeLow; }
};

// Attributes, size and times of one path.
using FileAttributeData = FindData;

// What an entry of a folder is, as the folder itself records it.
enum class EntryKind { kFolder, kLink, kOther };

// The entries of one folder as ReadFolder gives them. The names lie one after the other in one
// text, so that reading a folder allocates nothing per entry once the buffers have grown.
struct FolderListing {
  struct Entry {
    size_t nameOffset = 0;  // where the name starts in names
    uint32_t nameLength = 0;
    EntryKind kind = EntryKind::kOther;
    bool leadsToFolder = false;  // a link whose target, links followed, is a folder
    uint64_t size = 0;           // of a kOther entry when sizes were read; 0 otherwise
  };
  std::u16string names;  // every entry's name (as FindData::cFileName), back to back
  std::vector<Entry> entries;

  std::u16string_view Name(const Entry& e) const {
    return std::u16string_view(names.data() + e.nameOffset, e.nameLength);
  }
  void Clear() {
    names.clear();
    entries.clear();
  }
};

// What ReadFolder reads besides names and kinds.
inline constexpr DWORD READ_FOLDER_SIZES = 0x1;  // the size of every kOther entry

struct VolumeInformation {
  std::u16string label;
  DWORD serialNumber = 0;
  DWORD maximumComponentLength = 0;
  DWORD fileSystemFlags = 0;
  std::u16string fileSystemName;  // "ext4", "tmpfs", "btrfs", ...
};

// An open directory search.
class FindSearch;
using HFIND = FindSearch*;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Bit n set for every declared drive letter 'A' + n.
  virtual DWORD GetLogicalDrives() = 0;
  // The DOS device target of "X:" (either case): "\Device\HarddiskVolumeN" or "\??\...".
  // ERROR_FILE_NOT_FOUND for a letter that is not declared or any other name.
  [[nodiscard]] virtual DWORD QueryDosDevice(std::u16string_view name, std::u16string* target) = 0;
  // Drive type of a root ("C:\" or "C:"; "\\server\share\" is DRIVE_REMOTE); a substitute has
  // the type of the drive it lies on. DRIVE_NO_ROOT_DIR for anything else.
  virtual DWORD GetDriveType(std::u16string_view root) = 0;
  // Volume information of a root directory: a drive root, a share root, a device root, or any
  // Linux directory. ERROR_DIR_NOT_ROOT for a folder below a drive root; ERROR_NOT_READY
  // when the volume's directory is missing.
  [[nodiscard]] virtual DWORD GetVolumeInformation(std::u16string_view root,
                                                   VolumeInformation* info) = 0;
  // Sizes of the volume holding a directory: bytes available to the caller, total bytes,
  // total free bytes (any pointer may be null).
  [[nodiscard]] virtual DWORD GetDiskFreeSpaceEx(std::u16string_view directory,
                                                 uint64_t* availableToCaller, uint64_t* total,
                                                 uint64_t* totalFree) = 0;

  // Opens a search for pattern: a folder, a separator and a name that may hold "*" and "?"
  // (matched ignoring case; "*.*" matches every name). The entries "." and ".." are returned
  // as the file system lists them. Entries are returned in the order the file system
  // enumerates them. Errors: ERROR_PATH_NOT_FOUND (no such folder), ERROR_FILE_NOT_FOUND (no
  // entry matches). On success *search is open and *data holds the first entry.
  [[nodiscard]] virtual DWORD FindFirstFileEx(std::u16string_view pattern, HFIND* search,
                                              FindData* data) = 0;
  // The next entry, or ERROR_NO_MORE_FILES. An entry that vanishes during the walk is skipped.
  [[nodiscard]] virtual DWORD FindNextFile(HFIND search, FindData* data) = 0;
  virtual void FindClose(HFIND search) = 0;

  // Replaces *listing with the entries of a folder, "." and ".." left out, in the order the file
  // system enumerates them: each with its name and kind (a link is a link, whatever it leads
  // to), a link also with whether it leads to a folder (one status of its target), and with
  // READ_FOLDER_SIZES every kOther entry with its size (a link's is 0). Only what is asked
  // for is read: folders are never looked at, and without sizes neither are files where the
  // file system records kinds in the folder. An entry that vanishes while it is read is left
  // out. Errors as FindFirstFileEx of the folder followed by "\\*" (an empty folder name names
  // none: ERROR_PATH_NOT_FOUND); *listing is then empty. This default works through
  // FindFirstFileEx (so a wrapper's search faults apply to it); the Linux implementation reads
  // the folder itself and looks at each entry relative to it.
  [[nodiscard]] virtual DWORD ReadFolder(std::u16string_view folder, DWORD flags,
                                         FolderListing* listing);

  // Attributes, size and times of the path itself (a link is reported as a link), or with
  // followLinks of what the path finally names.
  [[nodiscard]] virtual DWORD GetFileAttributesEx(std::u16string_view path, bool followLinks,
                                                  FileAttributeData* data) = 0;

  // Creates one folder (its parent must exist). ERROR_ALREADY_EXISTS when the name is taken.
  [[nodiscard]] virtual DWORD CreateDirectory(std::u16string_view path) = 0;
  // Removes an empty folder. ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file, and
  // ERROR_ACCESS_DENIED for the root of a volume or share.
  [[nodiscard]] virtual DWORD RemoveDirectory(std::u16string_view path) = 0;
  // Deletes a file or a link (never what a link leads to). A folder gives ERROR_ACCESS_DENIED.
  [[nodiscard]] virtual DWORD DeleteFile(std::u16string_view path) = 0;
  // Copies a file's content, mode and last-write time. With failIfExists an existing target
  // gives ERROR_FILE_EXISTS. A failed copy leaves no partial new target behind.
  [[nodiscard]] virtual DWORD CopyFile(std::u16string_view source, std::u16string_view target,
                                       bool failIfExists) = 0;
  // Moves (renames) a file, link or folder. Without MOVEFILE_REPLACE_EXISTING an existing
  // target gives ERROR_ALREADY_EXISTS. Across file systems, with MOVEFILE_COPY_ALLOWED, a file
  // is copied (content, mode and times) and then deleted, a link is created anew; a folder
  // gives ERROR_NOT_SAME_DEVICE. The root of a volume or share is never moved (nor replaced):
  // ERROR_ACCESS_DENIED.
  [[nodiscard]] virtual DWORD MoveFileEx(std::u16string_view source, std::u16string_view target,
                                         DWORD flags) = 0;
  // MoveFileEx with MOVEFILE_COPY_ALLOWED.
  [[nodiscard]] DWORD MoveFile(std::u16string_view source, std::u16string_view target) {
    return MoveFileEx(source, target, MOVEFILE_COPY_ALLOWED);
  }

  // ---- Descriptor operations (0 or an errno value) ----
  // dir is an open folder or AT_FDCWD; a name is one name below dir, or with AT_FDCWD a path.
  // Flags are those of the Linux call named; nothing is added to them, so a caller that must
  // not follow a link says so (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW).

  // openat(dir, name, flags, mode); *fd receives the new descriptor (-1 on failure).
  [[nodiscard]] virtual int OpenAt(int dir, const char* name, int flags, uint32_t mode,
                                   int* fd) = 0;
  // The walk: opens relative (names joined by "/", none empty, "." or "..") below dir with
  // flags, following no link anywhere, neither on the way nor at its end, and never leaving
  // dir. A link on the way is ELOOP (or ENOTDIR), a missing folder ENOENT. Costs one call where
  // the kernel resolves beneath a folder (openat2), else one per name. *fd as OpenAt.
  [[nodiscard]] virtual int OpenBeneath(int dir, const std::string& relative, int flags,
                                        int* fd) = 0;
  // mkdirat(dir, name, mode).
  [[nodiscard]] virtual int MakeFolderAt(int dir, const char* name, uint32_t mode) = 0;
  // renameat2(fromDir, from, toDir, to, flags): flags 0 or RENAME_NOREPLACE / RENAME_EXCHANGE.
  [[nodiscard]] virtual int RenameAt(int fromDir, const char* from, int toDir, const char* to,
                                     unsigned flags) = 0;
  // unlinkat(dir, name, folder ? AT_REMOVEDIR : 0): the name itself, never what it leads to.
  [[nodiscard]] virtual int RemoveAt(int dir, const char* name, bool folder) = 0;
  // fstatat(dir, name, status, flags); an empty name with AT_EMPTY_PATH is dir itself.
  [[nodiscard]] virtual int StatAt(int dir, const char* name, struct ::stat* status, int flags) = 0;
  // fchownat(dir, name, uid, gid, flags); an empty name with AT_EMPTY_PATH is dir itself.
  [[nodiscard]] virtual int ChangeOwnerAt(int dir, const char* name, uint32_t uid, uint32_t gid,
                                          int flags) = 0;
  // The permission bits of dir itself (fchmod) for an empty name, else fchmodat(dir, name, mode)
  // (which follows a link: callers pass a name that is none, such as a descriptor's /proc path).
  [[nodiscard]] virtual int ChangeModeAt(int dir, const char* name, uint32_t mode) = 0;
  // Extended attributes of the entry name below dir (a link as itself; the l*xattr calls on
  // "/proc/self/fd/<dir>/<name>", or on the path name with AT_FDCWD), or with an empty name of
  // what dir itself was opened on (its /proc link, which an O_PATH descriptor needs). Get
  // stores the value's length in *length (with size 0, the length the value needs); Set takes
  // the flags of setxattr (XATTR_CREATE, XATTR_REPLACE).
  [[nodiscard]] virtual int GetAttributeAt(int dir, const char* name, const char* attribute,
                                           void* value, size_t size, size_t* length) = 0;
  [[nodiscard]] virtual int SetAttributeAt(int dir, const char* name, const char* attribute,
                                           const void* value, size_t size, int flags) = 0;
  [[nodiscard]] virtual int RemoveAttributeAt(int dir, const char* name, const char* attribute) = 0;
  // The longest name the file system takes in the folder fd (fpathconf _PC_NAME_MAX); *bytes
  // is 0 when the file system sets no limit.
  [[nodiscard]] virtual int NameLimit(int fd, long* bytes) = 0;
  // The sizes and free space of the file system holding fd (fstatvfs).
  [[nodiscard]] virtual int FileSystemStatus(int fd, struct ::statvfs* status) = 0;
};

// The file system in use (the Linux one unless a test replaced it).
FileSystem& Fs();
// The Linux implementation.
FileSystem& LinuxFileSystem();

// Whether OpenBeneath resolves a whole path in one call where the kernel can (the default); tests
// turn it off to exercise the walk one name at a time.
void UseOpenat2(bool use);

// Puts another implementation in place for its lifetime. REQUIRES: no other thread uses Fs()
// while one is installed or removed; scopes nest.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Forwards every operation to another file system; tests derive from it and override what
// they change. ReadFolder is not forwarded: it works through the wrapper's own searches, so
// that faults injected there reach it too.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem* target) : target_(target) {}
  DWORD GetLogicalDrives() override { return target_->GetLogicalDrives(); }
  DWORD QueryDosDevice(std::u16string_view n, std::u16string* t) override {
    return target_->QueryDosDevice(n, t);
  }
  DWORD GetDriveType(std::u16string_view r) override { return target_->GetDriveType(r); }
  DWORD GetVolumeInformation(std::u16string_view r, VolumeInformation* i) override {
    return target_->GetVolumeInformation(r, i);
  }
  DWORD GetDiskFreeSpaceEx(std::u16string_view d, uint64_t* a, uint64_t* t, uint64_t* f) override {
    return target_->GetDiskFreeSpaceEx(d, a, t, f);
  }
  DWORD FindFirstFileEx(std::u16string_view p, HFIND* s, FindData* d) override {
    return target_->FindFirstFileEx(p, s, d);
  }
  DWORD FindNextFile(HFIND s, FindData* d) override { return target_->FindNextFile(s, d); }
  void FindClose(HFIND s) override { target_->FindClose(s); }
  DWORD GetFileAttributesEx(std::u16string_view p, bool f, FileAttributeData* d) override {
    return target_->GetFileAttributesEx(p, f, d);
  }
  DWORD CreateDirectory(std::u16string_view p) override { return target_->CreateDirectory(p); }
  DWORD RemoveDirectory(std::u16string_view p) override { return target_->RemoveDirectory(p); }
  DWORD DeleteFile(std::u16string_view p) override { return target_->DeleteFile(p); }
  DWORD CopyFile(std::u16string_view s, std::u16string_view t, bool f) override {
    return target_->CopyFile(s, t, f);
  }
  DWORD MoveFileEx(std::u16string_view s, std::u16string_view t, DWORD f) override {
    return target_->MoveFileEx(s, t, f);
  }
  int OpenAt(int d, const char* n, int f, uint32_t m, int* fd) override {
    return target_->OpenAt(d, n, f, m, fd);
  }
  int OpenBeneath(int d, const std::string& r, int f, int* fd) override {
    return target_->OpenBeneath(d, r, f, fd);
  }
  int MakeFolderAt(int d, const char* n, uint32_t m) override {
    return target_->MakeFolderAt(d, n, m);
  }
  int RenameAt(int fd, const char* f, int td, const char* t, unsigned flags) override {
    return target_->RenameAt(fd, f, td, t, flags);
  }
  int RemoveAt(int d, const char* n, bool folder) override {
    return target_->RemoveAt(d, n, folder);
  }
  int StatAt(int d, const char* n, struct ::stat* s, int f) override {
    return target_->StatAt(d, n, s, f);
  }
  int ChangeOwnerAt(int d, const char* n, uint32_t u, uint32_t g, int f) override {
    return target_->ChangeOwnerAt(d, n, u, g, f);
  }
  int ChangeModeAt(int d, const char* n, uint32_t m) override {
    return target_->ChangeModeAt(d, n, m);
  }
  int GetAttributeAt(int d, const char* n, const char* a, void* v, size_t s, size_t* l) override {
    return target_->GetAttributeAt(d, n, a, v, s, l);
  }
  int SetAttributeAt(int d, const char* n, const char* a, const void* v, size_t s, int f) override {
    return target_->SetAttributeAt(d, n, a, v, s, f);
  }
  int RemoveAttributeAt(int d, const char* n, const char* a) override {
    return target_->RemoveAttributeAt(d, n, a);
  }
  int NameLimit(int fd, long* b) override { return target_->NameLimit(fd, b); }
  int FileSystemStatus(int fd, struct ::statvfs* s) override {
    return target_->FileSystemStatus(fd, s);
  }

 protected:
  FileSystem* target_;
};

}  // namespace vlt
