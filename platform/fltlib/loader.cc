// Filter hosts as processes: start, announce, stop.
#include "platform/fltlib/loader.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

constexpr HRESULT kPrivilegeNotHeld = static_cast<HRESULT>(0x80070522);
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\";

bool ValidName(std::u16string_view name) {
  return !name.empty() && name.find_first_of(u"\\/") == std::u16string_view::npos &&
         name.find_first_not_of(u'.') != std::u16string_view::npos;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The host program of a filter from its service key, or an error.
HRESULT ImagePath(std::u16string_view name, std::string* path) {
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::u16string(kServicesKey) + std::u16string(name), 0,
                         KEY_READ, &key);
  if (rc) return HRESULT_FROM_WIN32(rc == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc);
  std::string bytes;
  DWORD type = 0;
  rc = RegQueryValueBytes(key, u"ImagePath", &type, &bytes);
  RegCloseKey(key);
  if (rc) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (!c) break;
    text.push_back(c);
  }
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text[0] != u'/') return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *path = Utf16ToUtf8(text);
  return S_OK;
}

class FilterObject : public HandleObject {};

// A process that exists and is not a zombie waiting for its parent. A process of another user
// answers the signal test with EPERM: it exists all the same.
bool ProcessAlive(int pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The parent of a process, or 0.
int ParentOf(int pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  return sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 ? parent : 0;
}

}  // namespace

std::string FilterPidFile(std::u16string_view filterName) {
  return VaultineRoot() + "/run/filters/" + Utf16ToUtf8(Downcase(filterName)) + ".pid";
}

std::u16string FilterRegistryPath(std::u16string_view filterName) {
  return u"\\Registry\\Machine\\" + std::u16string(kServicesKey) + std::u16string(filterName);
}

int AnnounceFilterLoaded(std::u16string_view filterName) {
  std::string file = FilterPidFile(filterName);
  if (int e = MakeDirs(file.substr(0, file.find_last_of('/')), 0755)) return e;
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << getpid() << "\n";
    if (!out.flush()) return EIO;
  }
  return rename(tmp.c_str(), file.c_str()) == 0 ? 0 : errno;
}

void AnnounceFilterUnloaded(std::u16string_view filterName) {
  std::string file = FilterPidFile(filterName);
  if (std::atoi(ReadSmallFile(file).c_str()) == getpid()) unlink(file.c_str());
}

int LoadedFilterPid(std::u16string_view filterName) {
  if (!ValidName(filterName)) return 0;
  int pid = std::atoi(ReadSmallFile(FilterPidFile(filterName)).c_str());
  if (!ProcessAlive(pid)) return 0;
  // A recycled pid runs another program: compare the program with the one announced.
  std::string image;
  if (ImagePath(filterName, &image) == S_OK) {
    std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string base = image.substr(image.find_last_of('/') + 1).substr(0, 15);
    if (comm != base) return 0;
  }
  return pid;
}

HRESULT FilterLoad(std::u16string_view filterName) {
  if (!IsAdministrator()) return kPrivilegeNotHeld;
  if (!ValidName(filterName)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  std::string image;
  if (HRESULT hr = ImagePath(filterName, &image)) return hr;
  if (LoadedFilterPid(filterName)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  std::string log = VaultineRoot() + "/log";
  MakeDirs(log, 0755);
  log += "/" + Utf16ToUtf8(Downcase(filterName)) + ".log";
  std::string arg = Utf16ToUtf8(FilterRegistryPath(filterName));

  // Double fork: the host is nobody's child and outlives the loading program.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return E_FAIL;
  pid_t first = fork();
  if (first < 0) return E_FAIL;
  if (first == 0) {
    setsid();
    pid_t host = fork();
    if (host != 0) {
      (void)!write(ready[1], &host, sizeof host);
      _exit(host > 0 ? 0 : 1);
    }
    int devnull = open("/dev/null", O_RDONLY);
    // The log names the files users delete: only administrators may read it.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      (void)fchmod(out, 0600);
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(image.c_str(), image.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  pid_t host = 0;
  ssize_t got = read(ready[0], &host, sizeof host);
  close(ready[0]);
  waitpid(first, nullptr, 0);
  if (got != sizeof host || host <= 0) return E_FAIL;

  std::string pidFile = FilterPidFile(filterName);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The process started stays as the host's guard; the host is its child (mount_guard.h).
    const int announced = std::atoi(ReadSmallFile(pidFile).c_str());
    if (announced > 0 && (announced == host || ParentOf(announced) == host)) return S_OK;
    if (!ProcessAlive(host)) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);  // ended early
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(host, SIGKILL);
  return HRESULT_FROM_WIN32(ERROR_WAIT_TIMEOUT);
}

HRESULT FilterUnload(std::u16string_view filterName) {
  if (!IsAdministrator()) return kPrivilegeNotHeld;
  int pid = LoadedFilterPid(filterName);
  if (!pid) return kFilterNotFound;
  // The host's guard ends with a host that was asked to stop; it is waited for too, so that
  // whatever it still unmounts is gone when the unload returns.
  const int guard = ParentOf(pid);
  const std::string guardName = ReadSmallFile("/proc/" + std::to_string(guard) + "/comm");
  const bool guarded = guard > 1 && guardName.rfind("qivVlt64-guard", 0) == 0;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (guarded && ProcessAlive(guard) && std::chrono::steady_clock::now() < deadline &&
         ReadSmallFile("/proc/" + std::to_string(guard) + "/comm") == guardName)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A host that was killed leaves its announcement behind.
  std::string file = FilterPidFile(filterName);
  if (std::atoi(ReadSmallFile(file).c_str()) == pid) unlink(file.c_str());
  return S_OK;
}

HRESULT FilterCreate(std::u16string_view filterName, HANDLE* filter) {
  *filter = INVALID_HANDLE_VALUE;
  if (!LoadedFilterPid(filterName)) return kFilterNotFound;
  *filter = RegisterHandle(std::make_shared<FilterObject>());
  return S_OK;
}

}  // namespace vlt
