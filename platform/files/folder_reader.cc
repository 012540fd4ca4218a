// Folder reads through the folder's descriptor: getdents, then fstatat and getxattrat relative to
// the open folder.
#include "platform/files/folder_reader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/files/errors.h"
#include "platform/files/folder_entry.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"

namespace vlt {
namespace {

// getxattrat(2) reads an attribute of a name relative to a folder descriptor (Linux 6.13 and
// later). The C library has no wrapper for it, so it is called by number; its argument block is
// laid out as the kernel reads it.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct GetXattrArgs {
  uint64_t value;  // address of the buffer
  uint32_t size;   // its capacity
  uint32_t flags;  // 0: nothing else is asked for
};
static_assert(sizeof(GetXattrArgs) == 16);

// Whether the running kernel knows getxattrat; cleared for good by the first ENOSYS.
std::atomic<bool> g_haveGetXattrAt{true};

constexpr size_t kAttributeCapacity = 4096;

// The attribute's value length, or -1 with errno set.
ssize_t GetAttributeAt(int folder, const std::string& folderPath, const char* name,
                       const char* attribute, char* buffer, size_t capacity) {
  if (g_haveGetXattrAt.load(std::memory_order_relaxed)) {
    GetXattrArgs args{reinterpret_cast<uintptr_t>(buffer), static_cast<uint32_t>(capacity), 0};
    const long n =
        syscall(SYS_getxattrat, folder, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    if (n >= 0 || errno != ENOSYS) return n;
    g_haveGetXattrAt.store(false, std::memory_order_relaxed);
  }
  std::string path = folderPath;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return lgetxattr(path.c_str(), attribute, buffer, capacity);
}

}  // namespace

FolderReader::~FolderReader() {
  Close();
}

void FolderReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
  listing_.Clear();
  linuxNames_.clear();
  linuxOffsets_.clear();
}

DWORD FolderReader::Read(std::u16string_view folder) {
  Close();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  LinuxPath p;
  if (DWORD rc = ResolvePath(folder, &p)) return rc;
  const int fd = open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno, FileOp::Enumerate, &p);
  return ReadOpen(fd, std::move(p.path));
}

DWORD FolderReader::ReadBelow(const FolderReader& parent, size_t index) {
  Close();
  if (parent.fd_ < 0 || index >= parent.listing_.entries.size()) return ERROR_PATH_NOT_FOUND;
  const std::string name(parent.LinuxName(index));
  const int fd = openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Gone, replaced by a link or by a file since the parent was read.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return ERROR_PATH_NOT_FOUND;
    return WinErrorFromErrno(errno, FileOp::Enumerate, nullptr);
  }
  std::string path = parent.path_;
  if (path.back() != '/') path.push_back('/');
  path += name;
  return ReadOpen(fd, std::move(path));
}

DWORD FolderReader::ReadOpen(int fd, std::string path) {
  // The folder is read through a duplicate, which closedir closes; fd_ stays open for the
  // status and attribute reads of the entries and for the folders below.
  const int readFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = readFd >= 0 ? fdopendir(readFd) : nullptr;
  if (!dir) {
    const int e = errno;
    if (readFd >= 0) close(readFd);
    close(fd);
    return WinErrorFromErrno(e, FileOp::Enumerate, nullptr);
  }
  fd_ = fd;
  path_ = std::move(path);
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(dir);
    if (!e) {
      const int err = errno;
      closedir(dir);
      if (!err) break;
      Close();
      return WinErrorFromErrno(err, FileOp::Other, nullptr);
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    FolderListing::Entry entry;
    if (!ClassifyFolderEntry(fd_, name, e->d_type, true, &entry)) continue;
    entry.nameOffset = listing_.names.size();
    const size_t length = std::strlen(name);
    AppendLinuxNameAsWindows(std::string_view(name, length), &listing_.names);
    entry.nameLength = static_cast<uint32_t>(listing_.names.size() - entry.nameOffset);
    listing_.entries.push_back(entry);
    linuxOffsets_.push_back(linuxNames_.size());
    linuxNames_.append(name, length);
  }
  linuxOffsets_.push_back(linuxNames_.size());
  return ERROR_SUCCESS;
}

bool FolderReader::ReadAttributesRelativeForTesting(bool relative) {
  return g_haveGetXattrAt.exchange(relative);
}

std::string_view FolderReader::LinuxName(size_t index) const {
  return std::string_view(linuxNames_)
      .substr(linuxOffsets_[index], linuxOffsets_[index + 1] - linuxOffsets_[index]);
}

bool FolderReader::ReadAttribute(size_t index, const char* attribute, std::string* value,
                                 size_t maxLength) const {
  value->clear();
  if (fd_ < 0 || index >= listing_.entries.size()) return false;
  // Names are kept back to back without terminators; the call needs one.
  char name[NAME_MAX + 1];
  const std::string_view linuxName = LinuxName(index);
  if (linuxName.size() > NAME_MAX) return false;
  std::memcpy(name, linuxName.data(), linuxName.size());
  name[linuxName.size()] = 0;
  char buffer[kAttributeCapacity];
  const size_t capacity = std::min(maxLength, sizeof buffer);
  const ssize_t n = GetAttributeAt(fd_, path_, name, attribute, buffer, capacity);
  if (n <= 0) return false;
  value->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace vlt
