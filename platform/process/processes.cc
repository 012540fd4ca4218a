// Process snapshot and image paths from /proc.
#include "platform/process/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"
#include "platform/process/process_errors.h"

namespace vlt {
namespace {

// The marker the kernel appends to the /proc/PID/exe target once the image file is gone.
constexpr char kDeletedSuffix[] = " (deleted)";

// Reads a small /proc file. 0 or errno.
int ReadSmallFile(const std::string& path, std::string* out) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; reads run until end of file
  // and are retried on EINTR.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// The Linux path of a process's image. 0 or a Windows error.
DWORD ImagePath(DWORD pid, std::string* path) {
  std::string proc = "/proc/" + std::to_string(pid);
  // A missing /proc entry means there is no such process, reported as ERROR_INVALID_PARAMETER
  // before readlink can give another code.
  if (access(proc.c_str(), F_OK) != 0) return ERROR_INVALID_PARAMETER;
  std::string link = proc + "/exe";
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      // A kernel thread has no image: like a protected process, it cannot be looked into.
      if (errno == ENOENT && access(proc.c_str(), F_OK) == 0) return ERROR_ACCESS_DENIED;
      return ProcessErrorFromErrno(errno, ProcessOp::Lookup);
    }
    // readlink neither terminates nor reports truncation; a result that fills the whole buffer may
    // be cut, so the buffer doubles (4096, 8192, ...) and the read repeats.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The image was deleted or replaced since the start: the kernel marks the name.
  size_t suffix = sizeof kDeletedSuffix - 1;
  // Strips the suffix only when something precedes it: "/bin/x (deleted)" becomes "/bin/x".
  if (buf.size() > suffix && buf.compare(buf.size() - suffix, suffix, kDeletedSuffix) == 0)
    buf.resize(buf.size() - suffix);
  *path = std::move(buf);
  return ERROR_SUCCESS;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ESRCH, and for a lookup ENOENT or ENOTDIR, mean the process is gone; for a start those two name
// the program file or its folder, and other codes fall through to the file layer's mapping.
DWORD ProcessErrorFromErrno(int err, ProcessOp op) {
  switch (err) {
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case ENOENT:
      return op == ProcessOp::Lookup ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return op == ProcessOp::Lookup ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return WinErrorFromErrno(err, FileOp::Other, nullptr);
  }
}

DWORD CreateProcessSnapshot(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (!proc) return ERROR_NOT_READY;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    // Skips names that are not wholly decimal, such as self, as well as pid 0 and ids wider than a
    // DWORD.
    if (!end || *end || pid == 0 || pid > 0xFFFFFFFFul) continue;
    std::string stat;
    // A process that exits between readdir and this read is left out rather than failing the
    // snapshot.
    if (ReadSmallFile("/proc/" + std::string(e->d_name) + "/stat", &stat) != 0) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses; it ends at the last ')'.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry p;
    p.processId = static_cast<DWORD>(pid);
    // close + 4 skips ") S " to reach the parent id: in "123 (bash) S 1 ..." the ')' is at 9, so
    // parsing starts at 13 and yields 1.
    p.parentProcessId = static_cast<DWORD>(strtoul(stat.c_str() + close + 4, nullptr, 10));
    std::string image;
    // The image's file name is preferred; a process whose image cannot be read, such as a kernel
    // thread or another user's process, falls back to the comm field between the parentheses.
    std::string name = ImagePath(p.processId, &image) == ERROR_SUCCESS
                           ? BaseName(image)
                           : stat.substr(open + 1, close - open - 1);
    p.exeFile = LinuxNameToWindows(name);
    processes->push_back(std::move(p));
  }
  closedir(proc);
  // readdir gives no order, so the entries are sorted by id.
  std::sort(processes->begin(), processes->end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
  return ERROR_SUCCESS;
}

// The three getters share ImagePath and differ only in how the path is rendered; on failure the
// output stays cleared.
DWORD GetProcessImageFileName(DWORD processId, std::u16string* path) {
  path->clear();
  std::string image;
  DWORD rc = ImagePath(processId, &image);
  if (rc == ERROR_SUCCESS) *path = WindowsPathOf(image, WindowsPathStyle::Device);
  return rc;
}

DWORD GetModuleFileNameEx(DWORD processId, std::u16string* path) {
  path->clear();
  std::string image;
  DWORD rc = ImagePath(processId, &image);
  if (rc == ERROR_SUCCESS) *path = WindowsPathOf(image, WindowsPathStyle::Drive);
  return rc;
}

DWORD GetModuleBaseName(DWORD processId, std::u16string* name) {
  name->clear();
  std::string image;
  DWORD rc = ImagePath(processId, &image);
  if (rc == ERROR_SUCCESS) *name = LinuxNameToWindows(BaseName(image));
  return rc;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(getpid());
}

}  // namespace vlt
