// The Linux implementation of the file and volume operations.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/file_system.h"
#include "platform/files/folder_entry.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"

namespace vlt {

// An open search: the folder's descriptor and its stream, and the name filter.
class FindSearch {
 public:
  // Once fdopendir succeeds the stream owns the descriptor. A search made by FindOne has no stream
  // and holds nothing to close.
  ~FindSearch() {
    if (dir) closedir(dir);  // closes fd as well
  }
  DIR* dir = nullptr;
  // The folder's descriptor, reused for each entry's statx and link check; it stays -1 in a
  // one-name search.
  int fd = -1;
  // Set for "*" and "*.*", where every entry is returned without testing pattern.
  bool matchAll = true;
  std::u16string pattern;  // upper-cased, when !matchAll
};

namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

// Whether OpenBeneath tries openat2 first; cleared for good when the kernel has none.
std::atomic<bool> g_useOpenat2{true};

// Counts 100-nanosecond units from 1601. A timestamp of 0 seconds and 250 ns becomes 11644473600 *
// 10,000,000 + 2 = 116444736000000002.
FILETIME ToFileTime(const struct statx_timestamp& t) {
  return (uint64_t(int64_t(t.tv_sec) + kSecondsFrom1601To1970)) * 10000000ull + t.tv_nsec / 100;
}

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// statx of name below dirfd (or of a full path with AT_FDCWD).
int StatX(int dirfd, const char* name, bool follow, struct statx* stx) {
  // Birth time is asked for, but a file system may not supply it; FillData checks stx_mask before
  // using it.
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  return statx(dirfd, name, flags, mask, stx) == 0 ? 0 : errno;
}

// Fills attributes, size and times from a statx record; for a link, asks what it leads to.
void FillData(int dirfd, const char* name, const struct statx& stx, FindData* d) {
  // Stays 0 unless the entry is a link, which carries the symlink reparse tag.
  d->dwReserved0 = 0;
  uint64_t size = 0;
  mode_t mode = stx.stx_mode;
  if (S_ISLNK(mode)) {
    d->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    d->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    struct stat target;
    // fstatat without flags follows the link. When the target is missing, the entry keeps only the
    // reparse-point attribute and is neither folder nor file.
    if (fstatat(dirfd, name, &target, 0) == 0)
      d->dwFileAttributes |=
          S_ISDIR(target.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  } else if (S_ISDIR(mode)) {
    d->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    d->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit decides read-only.
    if (!(mode & S_IWUSR)) d->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    size = stx.stx_size;
  }
  // The size is split into 32-bit halves: 5,368,709,120 bytes gives high 1 and low 1,073,741,824.
  // Folders and links report 0.
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  // Birth time where the file system reported it, otherwise the status-change time.
  d->ftCreationTime = ToFileTime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
  d->ftLastAccessTime = ToFileTime(stx.stx_atime);
  d->ftLastWriteTime = ToFileTime(stx.stx_mtime);
}

// "*" and "?" against a name, both upper-cased.
bool WildcardMatch(std::u16string_view pat, std::u16string_view name) {
  // starP and starN remember the last '*' and where in the name it started. On a mismatch the star
  // absorbs one more character and matching resumes after it.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || pat[p] == name[n])) {
      ++p, ++n;
    } else if (p < pat.size() && pat[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == u'*') ++p;
  // Trailing stars have already been skipped, so "AB*" matches "AB".
  return p == pat.size();
}

// Reads entries until one matches; 0, ERROR_NO_MORE_FILES or an error.
DWORD ReadNext(FindSearch* s, FindData* d) {
  // A one-name search from FindOne has no stream, so it ends at once.
  if (!s->dir) return ERROR_NO_MORE_FILES;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(s->dir);
    // readdir returns null both at the end and on failure; errno was cleared first so the two can
    // be told apart.
    if (!e) return errno ? WinErrorFromErrno(errno, FileOp::Other, nullptr) : ERROR_NO_MORE_FILES;
    d->cFileName.clear();
    // Matching uses the Windows form of the name, upper-cased like the pattern. "." and ".." are
    // not filtered here.
    AppendLinuxNameAsWindows(e->d_name, &d->cFileName);
    if (!s->matchAll && !WildcardMatch(s->pattern, Upcase(d->cFileName))) continue;
    struct statx stx;
    // statx does not follow a link here, so a link is reported as itself.
    if (StatX(s->fd, e->d_name, false, &stx) != 0) continue;  // vanished meanwhile
    FillData(s->fd, e->d_name, stx, d);
    return ERROR_SUCCESS;
  }
}

// ---- file-system names from the mount table ----

std::string FileSystemNameOfMagic(long magic) {
  // Used only when the mount table gives no type. A number not listed gives "", which the caller
  // turns into "unknown".
  switch (static_cast<unsigned long>(magic)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x65735546:
      return "fuse";
    case 0x794C7630:
      return "overlay";
    case 0x6969:
      return "nfs";
    case 0x2FC12FC1:
      return "zfs";
    case 0x4D44:
      return "vfat";
    case 0x5346544E:
      return "ntfs";
    case 0x73717368:
      return "squashfs";
    case 0x9660:
      return "iso9660";
    default:
      return "";
  }
}

// The file-system type that the mount table gives for a device number; cached per device.
std::string FileSystemNameOfDevice(dev_t dev) {
  static std::mutex mu;  // guards names
  // The map is allocated once and never freed. Only devices found are cached; a device missing
  // from the table is searched for again on each call.
  static auto* names = new std::map<dev_t, std::string>;
  std::lock_guard<std::mutex> hold(mu);
  auto it = names->find(dev);
  if (it != names->end()) return it->second;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The third mountinfo field is major:minor, so device 8:1 is looked for as the text "8:1".
  std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devField;
    fields >> id >> parent >> devField;
    if (devField != wanted) continue;
    // The type is the first field after " - ", found by searching because the number of fields
    // before it varies.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    (*names)[dev] = type;
    return type;
  }
  return "";
}

// The volume whose root is the longest prefix of a Linux path.
const VolumeEntry* VolumeHolding(const VolumeTable& table, const std::string& path) {
  const VolumeEntry* best = nullptr;
  for (const auto& d : table.drives) {
    if (d.IsSubstitute()) continue;
    // Root "/" holds every path. Otherwise the root must be a prefix ending at a component
    // boundary: "/mnt/a" holds "/mnt/a" and "/mnt/a/x" but not "/mnt/ab".
    bool inside = d.root == "/" || (path.compare(0, d.root.size(), d.root) == 0 &&
                                    (path.size() == d.root.size() || path[d.root.size()] == '/'));
    // The longest matching root wins, so a volume mounted inside another is chosen over the outer
    // one.
    if (inside && (!best || d.root.size() > best->root.size())) best = &d;
  }
  return best;
}

// Resolves each Windows-style path to a Linux path before acting on it and turns errno values into
// Windows errors. The *At members instead return 0 or a raw errno.
class LinuxFs final : public FileSystem {
 public:
  DWORD GetLogicalDrives() override {
    DWORD mask = 0;
    // One bit per letter, counted from A: a volume on C sets bit 2, value 4.
    for (const auto& d : CurrentVolumeTable()->drives) mask |= 1u << (d.letter - u'A');
    return mask;
  }

  DWORD QueryDosDevice(std::u16string_view name, std::u16string* target) override {
    target->clear();
    // Only a bare drive name such as "C:" is accepted; a trailing separator makes it not found.
    if (name.size() != 2 || name[1] != u':') return ERROR_FILE_NOT_FOUND;
    auto table = CurrentVolumeTable();
    const VolumeEntry* d = table->FindLetter(ParseDriveLetter(name));
    if (!d) return ERROR_FILE_NOT_FOUND;
    *target = d->target;
    return ERROR_SUCCESS;
  }

  DWORD GetDriveType(std::u16string_view root) override {
    auto table = CurrentVolumeTable();
    return DriveTypeIn(*table, root, 0);
  }

  DWORD GetVolumeInformation(std::u16string_view root, VolumeInformation* info) override {
    *info = VolumeInformation{};
    auto table = CurrentVolumeTable();
    LinuxPath p;
    DWORD rc = ResolvePathIn(*table, root, &p);
    if (rc != ERROR_SUCCESS) return rc;
    // A Linux-form path may name any folder; any other form must be a volume or share root.
    if (p.form != PathForm::Linux && !p.isRoot()) return ERROR_DIR_NOT_ROOT;
    struct stat st;
    if (stat(p.path.c_str(), &st) != 0) return WinErrorFromErrno(errno, FileOp::Enumerate, &p);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    struct statfs fs;
    struct statvfs vfs;
    if (statfs(p.path.c_str(), &fs) != 0 || statvfs(p.path.c_str(), &vfs) != 0)
      return WinErrorFromErrno(errno, FileOp::Other, &p);
    if (p.form == PathForm::Drive || p.form == PathForm::Device) {
      // A label is given only for drive and device paths, taken from the volume whose root holds
      // the path.
      if (const VolumeEntry* v = VolumeHolding(*table, p.path)) info->label = v->label;
    }
    // The mount table's type is preferred, then the statfs magic number, then "unknown".
    std::string fsName = FileSystemNameOfDevice(st.st_dev);
    if (fsName.empty()) fsName = FileSystemNameOfMagic(fs.f_type);
    if (fsName.empty()) fsName = "unknown";
    info->fileSystemName = Utf8ToUtf16(fsName);
    // The two fsid words are folded into 32 bits by XOR of the high and low halves; a zero fsid
    // falls back to the device number.
    uint64_t fsid = (uint64_t(uint32_t(fs.f_fsid.__val[0])) << 32) | uint32_t(fs.f_fsid.__val[1]);
    if (fsid == 0) fsid = st.st_dev;
    info->serialNumber = static_cast<DWORD>(fsid ^ (fsid >> 32));
    info->maximumComponentLength = static_cast<DWORD>(vfs.f_namemax);
    info->fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                            FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                            FILE_SUPPORTS_REPARSE_POINTS;
    if (vfs.f_flag & ST_RDONLY) info->fileSystemFlags |= FILE_READ_ONLY_VOLUME;
    return ERROR_SUCCESS;
  }

  DWORD GetDiskFreeSpaceEx(std::u16string_view directory, uint64_t* available, uint64_t* total,
                           uint64_t* totalFree) override {
    LinuxPath p;
    DWORD rc = ResolvePath(directory, &p);
    if (rc != ERROR_SUCCESS) return rc;
    struct statvfs vfs;
    if (statvfs(p.path.c_str(), &vfs) != 0) return WinErrorFromErrno(errno, FileOp::Other, &p);
    // statvfs block counts are in fragment-size units; the block size is used only if that is
    // zero. Null outputs are skipped.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (available) *available = uint64_t(vfs.f_bavail) * unit;
    if (total) *total = uint64_t(vfs.f_blocks) * unit;
    if (totalFree) *totalFree = uint64_t(vfs.f_bfree) * unit;
    return ERROR_SUCCESS;
  }

  DWORD FindFirstFileEx(std::u16string_view pattern, HFIND* search, FindData* data) override {
    *search = nullptr;
    // Split into folder and name filter.
    size_t sep = pattern.size();
    while (sep > 0 && !IsSep(pattern[sep - 1])) --sep;
    // The name filter is what follows the last separator: "C:\dir\*.txt" splits into "C:\dir\" and
    // "*.txt", "C:*.txt" into "C:" and "*.txt", and a bare "*.txt" searches ".".
    std::u16string_view folder, name;
    if (sep > 0) {
      folder = pattern.substr(0, sep);
      name = pattern.substr(sep);
    } else if (pattern.size() >= 2 && pattern[1] == u':') {
      folder = pattern.substr(0, 2);
      name = pattern.substr(2);
    } else {
      folder = u".";
      name = pattern;
    }
    // An empty pattern is a missing path. A pattern ending in a separator names a folder but no
    // file.
    if (name.empty()) return pattern.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    bool wild = name.find_first_of(u"*?") != std::u16string_view::npos;
    // Reserved ASCII characters other than the wildcards make the name invalid. Characters from
    // 0x80 up are not checked here.
    for (char16_t c : name)
      if (c < 0x80 && c != u'*' && c != u'?' && IsWindowsReservedChar(c)) return ERROR_INVALID_NAME;

    // A name without wildcards is looked up directly by FindOne instead of reading the folder.
    if (!wild) return FindOne(pattern, search, data);

    LinuxPath p;
    DWORD rc = ResolvePath(folder, &p);
    if (rc != ERROR_SUCCESS) return rc;
    int fd = open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return WinErrorFromErrno(errno, FileOp::Enumerate, &p);
    // The search object now owns fd. If fdopendir fails, dir stays null, so the descriptor is
    // closed by hand and the destructor closes nothing.
    auto s = std::make_unique<FindSearch>();
    s->fd = fd;
    s->dir = fdopendir(fd);
    if (!s->dir) {
      int e = errno;
      close(fd);
      return WinErrorFromErrno(e, FileOp::Enumerate, &p);
    }
    // "*" and "*.*" both match every name, including names without a dot.
    s->matchAll = name == u"*" || name == u"*.*";
    if (!s->matchAll) s->pattern = Upcase(name);
    rc = ReadNext(s.get(), data);
    // A first read that finds nothing is reported as file not found. Returning here drops the
    // unique_ptr, which closes the folder.
    if (rc == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    *search = s.release();
    return ERROR_SUCCESS;
  }

  DWORD ReadFolder(std::u16string_view folder, DWORD flags, FolderListing* listing) override {
    listing->Clear();
    if (folder.empty()) return ERROR_PATH_NOT_FOUND;
    LinuxPath p;
    DWORD rc = ResolvePath(folder, &p);
    if (rc != ERROR_SUCCESS) return rc;
    int fd = open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return WinErrorFromErrno(errno, FileOp::Enumerate, &p);
    // The stream owns fd from here, yet fd is still used as the folder for ClassifyFolderEntry
    // until closedir.
    DIR* dir = fdopendir(fd);
    if (!dir) {
      int e = errno;
      close(fd);
      return WinErrorFromErrno(e, FileOp::Enumerate, &p);
    }
    // Without READ_FOLDER_SIZES, an entry's status is read only when readdir gives no type.
    const bool sizes = flags & READ_FOLDER_SIZES;
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(dir);
      if (!e) {
        int err = errno;
        closedir(dir);
        if (!err) return ERROR_SUCCESS;
        // A read error discards the entries already collected.
        listing->Clear();
        return WinErrorFromErrno(err, FileOp::Other, nullptr);
      }
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
        continue;
      FolderListing::Entry entry;
      // An entry removed between readdir and its status read is left out.
      if (!ClassifyFolderEntry(fd, e->d_name, e->d_type, sizes, &entry)) continue;
      entry.nameOffset = listing->names.size();
      AppendLinuxNameAsWindows(e->d_name, &listing->names);
      entry.nameLength = static_cast<uint32_t>(listing->names.size() - entry.nameOffset);
      listing->entries.push_back(entry);
    }
  }

  DWORD FindNextFile(HFIND search, FindData* data) override {
    if (!search) return ERROR_INVALID_HANDLE;
    // After FindOne the search has no stream, so this returns ERROR_NO_MORE_FILES at once.
    return ReadNext(search, data);
  }

  // Deleting the search closes its stream and, with it, the folder descriptor.
  void FindClose(HFIND search) override { delete search; }

  DWORD GetFileAttributesEx(std::u16string_view path, bool followLinks,
                            FileAttributeData* data) override {
    LinuxPath p;
    DWORD rc = ResolvePath(path, &p);
    if (rc != ERROR_SUCCESS) return rc;
    struct statx stx;
    // followLinks chooses between the entry itself and what it leads to.
    int err = StatX(AT_FDCWD, p.path.c_str(), followLinks, &stx);
    if (err) return WinErrorFromErrno(err, FileOp::Other, &p);
    FillData(AT_FDCWD, p.path.c_str(), stx, data);
    // The name is the last component of the resolved path in its Windows form. Without a slash,
    // rfind gives npos, and npos + 1 is 0, so the whole path is used.
    size_t slash = p.path.rfind('/');
    data->cFileName = LinuxNameToWindows(std::string_view(p.path).substr(slash + 1));
    return ERROR_SUCCESS;
  }

  DWORD CreateDirectory(std::u16string_view path) override {
    LinuxPath p;
    DWORD rc = ResolvePath(path, &p);
    if (rc != ERROR_SUCCESS) return rc;
    if (mkdir(p.path.c_str(), 0777) != 0)
      return WinErrorFromErrno(errno, FileOp::CreateDirectory, &p);
    return ERROR_SUCCESS;
  }

  DWORD RemoveDirectory(std::u16string_view path) override {
    LinuxPath p;
    DWORD rc = ResolvePath(path, &p);
    if (rc != ERROR_SUCCESS) return rc;
    // The root of a volume or share is never removed, even when it is empty.
    if (p.form != PathForm::Linux && p.isRoot()) return ERROR_ACCESS_DENIED;
    if (rmdir(p.path.c_str()) != 0) return WinErrorFromErrno(errno, FileOp::RemoveDirectory, &p);
    return ERROR_SUCCESS;
  }

  DWORD DeleteFile(std::u16string_view path) override {
    LinuxPath p;
    DWORD rc = ResolvePath(path, &p);
    if (rc != ERROR_SUCCESS) return rc;
    if (unlink(p.path.c_str()) != 0) return WinErrorFromErrno(errno, FileOp::DeleteFile, &p);
    return ERROR_SUCCESS;
  }

  DWORD CopyFile(std::u16string_view source, std::u16string_view target,
                 bool failIfExists) override {
    LinuxPath from, to;
    DWORD rc = ResolvePath(source, &from);
    if (rc == ERROR_SUCCESS) rc = ResolvePath(target, &to);
    if (rc != ERROR_SUCCESS) return rc;
    return CopyContent(from, to, failIfExists);
  }

  DWORD MoveFileEx(std::u16string_view source, std::u16string_view target, DWORD flags) override {
    LinuxPath from, to;
    DWORD rc = ResolvePath(source, &from);
    if (rc == ERROR_SUCCESS) rc = ResolvePath(target, &to);
    if (rc != ERROR_SUCCESS) return rc;
    // Moving a volume or share root, or moving onto one, is refused. Linux-form paths are not
    // checked this way.
    if ((from.form != PathForm::Linux && from.isRoot()) ||
        (to.form != PathForm::Linux && to.isRoot()))
      return ERROR_ACCESS_DENIED;
    bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    int err = RenamePath(from.path, to.path, replace);
    if (err == 0) return ERROR_SUCCESS;
    // A rename across file systems fails with EXDEV. Only with MOVEFILE_COPY_ALLOWED does it
    // become a copy followed by a delete.
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) return MoveAcross(from, to, replace);
    return RenameError(err, from, to);
  }

  int OpenAt(int dir, const char* name, int flags, uint32_t mode, int* fd) override {
    *fd = openat(dir, name, flags, static_cast<mode_t>(mode));
    return *fd >= 0 ? 0 : errno;
  }

  int OpenBeneath(int dir, const std::string& relative, int flags, int* fd) override {
    *fd = -1;
    // The flag starts true and is cleared for the whole process by the first ENOSYS. After that,
    // calls go straight to the name-by-name walk.
    if (g_useOpenat2.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = static_cast<uint64_t>(flags);
      // Resolution must stay inside dir, and a link of either kind anywhere on the way makes the
      // open fail.
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long opened = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
      if (opened >= 0) {
        *fd = static_cast<int>(opened);
        return 0;
      }
      // Any other error, such as a refused link, is returned as it is, without the fallback.
      if (errno != ENOSYS) return errno;
      g_useOpenat2.store(false, std::memory_order_relaxed);
    }
    // One name at a time, never following a link; each folder on the way is closed once the
    // next is open.
    int current = -1;
    size_t start = 0;
    for (;;) {
      const size_t slash = relative.find('/', start);
      const bool last = slash == std::string::npos;
      // For the last component slash is npos, so substr runs to the end. "a/b/c" opens a and b as
      // O_PATH folders, then c with the caller's flags.
      const std::string name = relative.substr(start, last ? slash : slash - start);
      const int next =
          openat(current >= 0 ? current : dir, name.c_str(),
                 last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // errno is saved before close, which could change it.
      const int err = errno;
      // Each intermediate folder is closed once the next is open or the walk fails, so at most two
      // descriptors are held. dir itself is never closed.
      if (current >= 0) close(current);
      if (next < 0) return err;
      if (last) {
        *fd = next;
        return 0;
      }
      current = next;
      start = slash + 1;
    }
  }

  int MakeFolderAt(int dir, const char* name, uint32_t mode) override {
    return mkdirat(dir, name, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int RenameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    // With flags 0, plain renameat is enough; any flag such as RENAME_NOREPLACE needs renameat2.
    const int rc = flags == 0 ? renameat(fromDir, from, toDir, to)
                              : renameat2(fromDir, from, toDir, to, flags);
    return rc == 0 ? 0 : errno;
  }

  int RemoveAt(int dir, const char* name, bool folder) override {
    return unlinkat(dir, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
  }

  int StatAt(int dir, const char* name, struct stat* status, int flags) override {
    return fstatat(dir, name, status, flags) == 0 ? 0 : errno;
  }

  int ChangeOwnerAt(int dir, const char* name, uint32_t uid, uint32_t gid, int flags) override {
    return fchownat(dir, name, uid, gid, flags) == 0 ? 0 : errno;
  }

  int ChangeModeAt(int dir, const char* name, uint32_t mode) override {
    // An empty name changes the mode of dir itself.
    const int rc = *name ? fchmodat(dir, name, static_cast<mode_t>(mode), 0)
                         : fchmod(dir, static_cast<mode_t>(mode));
    return rc == 0 ? 0 : errno;
  }

  int GetAttributeAt(int dir, const char* name, const char* attribute, void* value, size_t size,
                     size_t* length) override {
    *length = 0;
    const std::string path = AttributePath(dir, name);
    // With a name, the l-variant reads the entry itself even when it is a link. With an empty
    // name, the path is the /proc link to the folder, and getxattr follows it to that folder.
    const ssize_t n = *name ? lgetxattr(path.c_str(), attribute, value, size)
                            : getxattr(path.c_str(), attribute, value, size);
    if (n < 0) return errno;
    *length = static_cast<size_t>(n);
    return 0;
  }

  int SetAttributeAt(int dir, const char* name, const char* attribute, const void* value,
                     size_t size, int flags) override {
    const std::string path = AttributePath(dir, name);
    const int rc = *name ? lsetxattr(path.c_str(), attribute, value, size, flags)
                         : setxattr(path.c_str(), attribute, value, size, flags);
    return rc == 0 ? 0 : errno;
  }

  int RemoveAttributeAt(int dir, const char* name, const char* attribute) override {
    const std::string path = AttributePath(dir, name);
    const int rc =
        *name ? lremovexattr(path.c_str(), attribute) : removexattr(path.c_str(), attribute);
    return rc == 0 ? 0 : errno;
  }

  int NameLimit(int fd, long* bytes) override {
    errno = 0;
    const long limit = fpathconf(fd, _PC_NAME_MAX);
    // fpathconf returns -1 without setting errno when there is no limit; that case is reported as
    // 0 bytes.
    if (limit < 0 && errno != 0) return errno;
    *bytes = limit > 0 ? limit : 0;
    return 0;
  }

  int FileSystemStatus(int fd, struct statvfs* status) override {
    return fstatvfs(fd, status) == 0 ? 0 : errno;
  }

 private:
  // The path the xattr calls take for a name below dir: the folder through its descriptor's
  // /proc link (so whatever became of the names that led to it), then the name.
  static std::string AttributePath(int dir, const char* name) {
    // With AT_FDCWD, name is already a path.
    if (dir == AT_FDCWD) return name;
    // /proc/self/fd/N leads to whatever the descriptor has open. So "/proc/self/fd/7/x" names x in
    // that folder even after the folder was renamed.
    std::string path = "/proc/self/fd/" + std::to_string(dir);
    if (*name) {
      path.push_back('/');
      path += name;
    }
    return path;
  }

  DWORD DriveTypeIn(const VolumeTable& table, std::u16string_view root, int depth) {
    std::u16string_view r = root;
    while (r.size() > 2 && IsSep(r.back())) r.remove_suffix(1);
    // Trailing separators were dropped, but never below two characters, so "C:\" is now "C:".
    if (r.size() == 2 && r[1] == u':') {
      const VolumeEntry* d = table.FindLetter(ParseDriveLetter(r));
      if (!d) return DRIVE_NO_ROOT_DIR;
      if (!d->IsSubstitute()) return d->driveType;
      // After the prefix is skipped, a target starting "UNC\" is remote. A drive target is asked
      // about again by its first two characters, so "D:\x" asks about "D:".
      std::u16string_view t = std::u16string_view(d->target).substr(4);  // after "\??\"
      if (StartsWithNoCase(t, u"UNC\\")) return DRIVE_REMOTE;
      // The depth cap of 8 stops substitutes that point at each other from recursing forever.
      return depth < 8 ? DriveTypeIn(table, t.substr(0, 2), depth + 1) : DRIVE_NO_ROOT_DIR;
    }
    LinuxPath p;
    // Outside the drive-letter case, only roots have a drive type.
    if (ResolvePathIn(table, root, &p) != ERROR_SUCCESS || !p.isRoot()) return DRIVE_NO_ROOT_DIR;
    if (p.form == PathForm::Network)
      return IsLinuxDirectory(p.path) ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
    if (p.form == PathForm::Device) {
      const VolumeEntry* d = VolumeHolding(table, p.path);
      return d ? d->driveType : DRIVE_NO_ROOT_DIR;
    }
    return DRIVE_NO_ROOT_DIR;
  }

  // A search for one name: the entry itself, then an exhausted search.
  DWORD FindOne(std::u16string_view path, HFIND* search, FindData* data) {
    LinuxPath p;
    DWORD rc = ResolvePath(path, &p);
    if (rc != ERROR_SUCCESS) return rc;
    struct statx stx;
    int err = StatX(AT_FDCWD, p.path.c_str(), false, &stx);
    if (err) return WinErrorFromErrno(err, FileOp::Other, &p);
    FillData(AT_FDCWD, p.path.c_str(), stx, data);
    size_t slash = p.path.rfind('/');
    data->cFileName = LinuxNameToWindows(std::string_view(p.path).substr(slash + 1));
    *search = new FindSearch;
    return ERROR_SUCCESS;
  }

  // rename(), refusing an existing target unless replace is set. 0 or errno.
  static int RenamePath(const std::string& from, const std::string& to, bool replace) {
    if (replace) return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // Only errors meaning the flag is unsupported fall back; EEXIST and the rest are returned.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    // The file system cannot refuse by itself: look first (racy, but only on such systems).
    struct stat st;
    // An existing target, even a dangling link, gives EEXIST. A missing source reports its own
    // errno.
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    if (lstat(from.c_str(), &st) != 0) return errno;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  static DWORD RenameError(int err, const LinuxPath& from, const LinuxPath& to) {
    struct stat st;
    // When the source is gone, the error describes the source rather than the target.
    if (lstat(from.path.c_str(), &st) != 0) return WinErrorFromErrno(errno, FileOp::Other, &from);
    return WinErrorFromErrno(err, FileOp::Rename, &to);
  }

  // A move between file systems: files are copied and deleted, links made anew.
  DWORD MoveAcross(const LinuxPath& from, const LinuxPath& to, bool replace) {
    struct stat st;
    if (lstat(from.path.c_str(), &st) != 0) return WinErrorFromErrno(errno, FileOp::Other, &from);
    // Folders are never moved between file systems.
    if (S_ISDIR(st.st_mode)) return ERROR_NOT_SAME_DEVICE;
    if (S_ISLNK(st.st_mode)) {
      // A link's st_size is the length of its target. The buffer is one byte longer and is cut to
      // the length readlink returned.
      std::string dest(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlink(from.path.c_str(), dest.data(), dest.size());
      if (n < 0) return WinErrorFromErrno(errno, FileOp::Other, &from);
      dest.resize(static_cast<size_t>(n));
      if (replace) {
        struct stat old;
        // With replace, a non-folder target is removed first because symlink never overwrites. A
        // folder target is kept, and symlink then fails.
        if (lstat(to.path.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) unlink(to.path.c_str());
      }
      if (symlink(dest.c_str(), to.path.c_str()) != 0)
        return WinErrorFromErrno(errno, FileOp::Rename, &to);
    } else {
      // failIfExists is the opposite of replace.
      DWORD rc = CopyContent(from, to, !replace);
      if (rc == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
      if (rc != ERROR_SUCCESS) return rc;
    }
    // The source is deleted only after the copy or new link is complete.
    if (unlink(from.path.c_str()) != 0) {
      // The source stays: take the copy back rather than leave the file twice.
      int err = errno;
      unlink(to.path.c_str());
      return WinErrorFromErrno(err, FileOp::DeleteFile, &from);
    }
    return ERROR_SUCCESS;
  }

  // Copies a regular file's content, mode and times.
  DWORD CopyContent(const LinuxPath& from, const LinuxPath& to, bool failIfExists) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. It is cleared once the source
    // is known to be a regular file.
    int in = open(from.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return WinErrorFromErrno(errno, FileOp::Other, &from);
    struct stat src;
    if (fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
      close(in);
      return ERROR_ACCESS_DENIED;  // a folder or a special file is no file to copy
    }
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    mode_t mode = src.st_mode & 07777;
    bool created = true;
    // O_EXCL creates the target only if it is absent. created records this, so a failed copy
    // removes only a file this call made.
    int out = open(to.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode | S_IWUSR);
    if (out < 0 && errno == EEXIST && !failIfExists) {
      created = false;
      out = open(to.path.c_str(), O_WRONLY | O_CLOEXEC);
      struct stat dst;
      // The same device and inode means the target is the source itself, reached by another name
      // or through a link.
      if (out >= 0 && fstat(out, &dst) == 0 && dst.st_dev == src.st_dev &&
          dst.st_ino == src.st_ino) {
        // Copying a file onto itself would empty it.
        close(out);
        close(in);
        return ERROR_SHARING_VIOLATION;
      }
      // An existing target is emptied first so that a shorter source leaves no old tail.
      if (out >= 0 && ftruncate(out, 0) != 0) {
        int e = errno;
        close(out);
        close(in);
        return WinErrorFromErrno(e, FileOp::Other, &to);
      }
    }
    if (out < 0) {
      int e = errno;
      close(in);
      return WinErrorFromErrno(e, FileOp::CreateFile, &to);
    }
    int err = CopyBytes(in, out);
    // fchmod sets the exact mode, which the umask may have narrowed at creation and which an
    // existing target would otherwise keep.
    if (!err && fchmod(out, mode) != 0) err = errno;
    // Access and modification times are copied; birth time is not.
    struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (!err && futimens(out, times) != 0) err = errno;
    // close can report a delayed write error, so its result counts when nothing failed earlier.
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) {
      // A target that existed before is left in place, already truncated and partly written.
      if (created) unlink(to.path.c_str());
      return WinErrorFromErrno(err, FileOp::Other, &to);
    }
    return ERROR_SUCCESS;
  }

  // Copies everything from in to out. 0 or errno.
  static int CopyBytes(int in, int out) {
    for (;;) {
      // Null offsets use and advance each file's own offset, so if copy_file_range stops part way,
      // the read/write loop below carries on from the same place. Each call asks for at most 1
      // GiB.
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n == 0) return 0;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // These errors mean copy_file_range cannot serve this pair of files; any other error ends
      // the copy.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      return errno;
    }
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // write may take fewer bytes than asked, so the rest is sent again.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  }
};

// Fs() returns this when it is set. Each ScopedFileSystem restores the value it replaced, so
// scopes must end in reverse order.
FileSystem* g_current = nullptr;  // replaced by ScopedFileSystem; null means the Linux one

}  // namespace

// Builds the listing from a wildcard search of folder plus "\*". LinuxFs overrides this with a
// direct read.
DWORD FileSystem::ReadFolder(std::u16string_view folder, DWORD flags, FolderListing* listing) {
  listing->Clear();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  std::u16string pattern(folder);
  pattern += u"\\*";
  HFIND search = nullptr;
  FindData data;
  DWORD rc = FindFirstFileEx(pattern, &search, &data);
  if (rc != ERROR_SUCCESS) return rc;
  do {
    if (data.cFileName == u"." || data.cFileName == u"..") continue;
    const DWORD a = data.dwFileAttributes;
    FolderListing::Entry entry;
    // The reparse bit is tested first, so a link to a folder is a link whose leadsToFolder comes
    // from the folder bit.
    entry.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kLink
                 : (a & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::kFolder
                                                    : EntryKind::kOther;
    entry.leadsToFolder = entry.kind == EntryKind::kLink && (a & FILE_ATTRIBUTE_DIRECTORY);
    // Only entries that are neither folder nor link get a size, and only when sizes are asked for.
    if ((flags & READ_FOLDER_SIZES) && entry.kind == EntryKind::kOther) entry.size = data.size();
    entry.nameOffset = listing->names.size();
    entry.nameLength = static_cast<uint32_t>(data.cFileName.size());
    listing->names += data.cFileName;
    listing->entries.push_back(entry);
  } while ((rc = FindNextFile(search, &data)) == ERROR_SUCCESS);
  // The search is closed whether the loop reached the end or stopped on an error.
  FindClose(search);
  if (rc == ERROR_NO_MORE_FILES) return ERROR_SUCCESS;
  // Any result other than the normal end discards the partial listing.
  listing->Clear();
  return rc;
}

void UseOpenat2(bool use) {
  // Passing true lets OpenBeneath try openat2 again after an ENOSYS had cleared the flag.
  g_useOpenat2.store(use);
}

FileSystem& LinuxFileSystem() {
  // Created on first use and never destroyed, so it stays usable while other static objects are
  // torn down.
  static LinuxFs* fs = new LinuxFs;
  return *fs;
}

FileSystem& Fs() {
  return g_current ? *g_current : LinuxFileSystem();
}

ScopedFileSystem::ScopedFileSystem(FileSystem* replacement) : previous_(g_current) {
  g_current = replacement;
}

ScopedFileSystem::~ScopedFileSystem() {
  g_current = previous_;
}

}  // namespace vlt
