// The mount table, the guard process and stale mounts.
#include "platform/fuse/mount_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace vlt::fuse {
namespace {

// "\040" and the like in mountinfo fields.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

std::string ReadAll(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = ReadAll(("/proc/" + std::to_string(pid) + "/stat").c_str());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The guard's end of the host: one socket, records "+ID PATH" and "-ID", each ending in NUL.
std::mutex guardMu;
int guardSocket = -1;  // guarded by guardMu
pid_t guardPid = 0;    // guarded by guardMu

void SendToGuard(const std::string& record) {
  std::lock_guard lock(guardMu);
  if (guardSocket < 0) return;
  const char* p = record.data();
  size_t left = record.size() + 1;  // with its NUL
  while (left > 0) {
    ssize_t n = send(guardSocket, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void GuardMain(int fd) {
  std::map<uint64_t, std::string> mounts;
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      std::string record = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (record.size() < 2) continue;
      char* rest = nullptr;
      uint64_t id = strtoull(record.c_str() + 1, &rest, 10);
      if (record[0] == '+' && rest && *rest == ' ') mounts[id] = rest + 1;
      if (record[0] == '-') mounts.erase(id);
    }
  }
  // The host is gone: whatever it still had mounted goes, if it is still the mount its path
  // reaches (never another mount made over it since).
  std::vector<MountRecord> table = CurrentMounts();
  for (const auto& [id, path] : mounts) {
    const MountRecord* top = TopMountAt(table, path);
    if (top && top->id == id) umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  _exit(0);
}

}  // namespace

std::string OwnMountSource() {
  return std::string(kMountSubtype) + "@" + std::to_string(getpid());
}

std::vector<MountRecord> ParseMountInfo(std::string_view text) {
  std::vector<MountRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = Fields(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 2 >= f.size()) continue;
    MountRecord r;
    r.id = strtoull(std::string(f[0]).c_str(), nullptr, 10);
    std::string devices(f[2]);
    if (sscanf(devices.c_str(), "%u:%u", &r.major, &r.minor) != 2) continue;
    r.mountPoint = Unescape(f[4]);
    r.type = Unescape(f[dash + 1]);
    r.source = Unescape(f[dash + 2]);
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<MountRecord> CurrentMounts() {
  return ParseMountInfo(ReadAll("/proc/self/mountinfo"));
}

const MountRecord* TopMountAt(const std::vector<MountRecord>& mounts, const std::string& path) {
  const MountRecord* top = nullptr;
  for (const MountRecord& r : mounts)
    if (r.mountPoint == path) top = &r;
  return top;
}

std::vector<MountRecord> StaleMounts(const std::vector<MountRecord>& mounts,
                                     const std::function<bool(pid_t)>& hostAlive) {
  std::vector<MountRecord> stale;
  const std::string prefix = std::string(kMountSubtype) + "@";
  for (const MountRecord& r : mounts) {
    if (r.type != kMountType) continue;
    pid_t pid = 0;
    if (r.source.compare(0, prefix.size(), prefix) == 0)
      pid = static_cast<pid_t>(atoi(r.source.c_str() + prefix.size()));
    if (pid <= 0 || !hostAlive(pid)) stale.push_back(r);
  }
  return stale;
}

bool HostProcessAlive(pid_t pid) {
  return ProcessAlive(pid);
}

int ClearStaleMounts(const std::function<void(const std::string&)>& log) {
  std::vector<MountRecord> table = CurrentMounts();
  int cleared = 0;
  for (const MountRecord& r : StaleMounts(table, HostProcessAlive)) {
    const MountRecord* top = TopMountAt(table, r.mountPoint);
    if (!top || top->id != r.id) continue;
    if (umount2(r.mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
      ++cleared;
      if (log)
        log("cleared the mount " + r.source + " over " + r.mountPoint + ", its host is gone");
    } else if (log) {
      log("could not clear the mount " + r.source + " over " + r.mountPoint + ": " +
          strerror(errno));
    }
  }
  return cleared;
}

int StartMountGuard() {
  std::lock_guard lock(guardMu);
  if (guardSocket >= 0) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(pair[0]);
    close(pair[1]);
    return err;
  }
  if (pid == 0) {
    // The guard: keeps nothing of the host open but its end of the socket (and the log).
    prctl(PR_SET_NAME, "qivVlt64-guard");
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)!chdir("/");
    close(pair[0]);
    dup2(pair[1], 3);
    close_range(4, ~0u, 0);
    GuardMain(3);
  }
  close(pair[1]);
  guardSocket = pair[0];
  guardPid = pid;
  return 0;
}

void StopMountGuard() {
  pid_t pid;
  {
    std::lock_guard lock(guardMu);
    if (guardSocket < 0) return;
    close(guardSocket);
    guardSocket = -1;
    pid = guardPid;
    guardPid = 0;
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void GuardMount(uint64_t mountId, const std::string& mountPoint) {
  SendToGuard("+" + std::to_string(mountId) + " " + mountPoint);
}

void UnguardMount(uint64_t mountId) {
  SendToGuard("-" + std::to_string(mountId));
}

}  // namespace vlt::fuse
