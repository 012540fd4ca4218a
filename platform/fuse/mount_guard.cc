// The mount table, the guard process and stale mounts.
#include "platform/fuse/mount_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/status_notes.h"
#include "platform/fuse/host_process.h"

namespace vlt::fuse {
namespace {

// Moves a mount beneath the one its target path reaches (Linux 6.5).
constexpr unsigned kMoveMountBeneath = 0x00000200;
// How long a dead mount's device is served after its replacement: until quiet for kQuietDrain,
// at most kMostHeldDrain.
constexpr std::chrono::milliseconds kQuietDrain(100);
constexpr std::chrono::milliseconds kMostHeldDrain(1000);
// The FUSE notice that puts every request read but not answered back in the queue (Linux 6.9).
constexpr int kNotifyResend = 7;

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

// The host's end of the guard: a SOCK_SEQPACKET socket, one message per record, its first byte
// the kind:
//   '+' "ID PATH" with the mount's device and root descriptors   a mount made
//   '-' "ID"                                                      a mount ended
//   '=' "ID"                                                      a dead mount replaced
//   'J' a port message, 'R' the port messages forgotten
//   'Y' the host serves, 'S' the host was asked to stop
// Records are small but for port messages (up to the volume list's 64 KiB).
constexpr size_t kMaxRecord = 256 << 10;

std::mutex guardMu;
int guardSocket = -1;  // guarded by guardMu; the host's end

// What the guard handed this host (set before any thread starts, read-only after but for
// ReleaseHandover).
std::vector<HandedOverMount> handover;
std::vector<std::string> handoverMessages;
int hostRestarts = 0;

void SendToGuard(char kind, const std::string& payload, const int* fds = nullptr,
                 size_t fdCount = 0) {
  std::lock_guard lock(guardMu);
  if (guardSocket < 0) return;
  std::string record(1, kind);
  record += payload;
  struct iovec iov = {record.data(), record.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (fdCount > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
    memcpy(CMSG_DATA(c), fds, fdCount * sizeof(int));
  }
  while (sendmsg(guardSocket, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void GuardLog(const std::string& line) {
  HostLog("qivVlt64-guard: " + line);
}

// ---- The guard ---------------------------------------------------------------------------------

// A mount of a host, as the guard keeps it.
struct GuardedMount {
  std::string path;
  int device = -1;  // owned
  int rootFd = -1;  // owned
  int generation = 0;
};

struct GuardState {
  std::map<uint64_t, GuardedMount> mounts;
  std::vector<std::string> messages;  // the port messages that set the filter up, in order
  int generation = 0;                 // how many hosts were started before the current one
  int deathsBeforeReady = 0;          // hosts in a row that died before they served
  bool ready = false;                 // the current host serves
  bool stopping = false;              // the current host was asked to stop
  std::string lastDeath;              // how and when the last host died
  std::chrono::steady_clock::time_point diedAt;
  bool recovering = false;  // a host died and its volumes are not all served again
  long longestWaitMs = 0;
};

// How many hosts in a row may die before serving (their volumes taken over, or their port up)
// until the guard gives up.
constexpr int kMostDeathsBeforeReady = 3;

void Forget(GuardedMount& m) {
  if (m.device >= 0) close(m.device);
  if (m.rootFd >= 0) close(m.rootFd);
  m.device = m.rootFd = -1;
}

void WriteHostNote(const GuardState& st, const std::string& now) {
  std::string text = "host restarts: " + std::to_string(st.generation);
  if (!st.lastDeath.empty()) text += "\nlast: " + st.lastDeath;
  if (!now.empty()) text += "\n" + now;
  if (st.longestWaitMs > 0)
    text +=
        "\nlongest wait of a volume for its new host: " + std::to_string(st.longestWaitMs) + " ms";
  if (int err = WriteStatusNote("host", text))
    GuardLog("cannot write the status note: " + std::string(strerror(err)));
}

// Ends a recovery once no dead mount waits any more.
void MaybeRecovered(GuardState& st) {
  if (!st.recovering) return;
  for (const auto& [id, m] : st.mounts)
    if (m.generation < st.generation) return;
  bool anyNew = false;
  for (const auto& [id, m] : st.mounts) anyNew |= m.generation == st.generation;
  if (!st.ready && !anyNew) return;
  st.recovering = false;
  // The new host serves its volumes: it counts as a host that served, whether or not its port is
  // up yet (a host killed at that point is no start-up crash).
  st.deathsBeforeReady = 0;
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - st.diedAt)
                                        .count());
  if (ms > st.longestWaitMs) st.longestWaitMs = ms;
  GuardLog("the volumes are served again " + std::to_string(ms) + " ms after the host died");
  WriteHostNote(st, "serving again after " + std::to_string(ms) + " ms");
}

// Handles one record from the host. Returns false at the end of the socket (or when nothing is
// waiting and wait is false).
bool ReadRecord(int sock, GuardState& st, std::vector<char>& buffer, bool wait) {
  struct iovec iov = {buffer.data(), buffer.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT))) < 0 &&
         errno == EINTR) {
  }
  if (n <= 0) return false;
  std::vector<int> fds;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const char kind = buffer[0];
  const std::string payload(buffer.data() + 1, static_cast<size_t>(n) - 1);
  char* rest = nullptr;
  const uint64_t id = strtoull(payload.c_str(), &rest, 10);
  if (kind == '+' && rest && *rest == ' ' && fds.size() == 2) {
    GuardedMount& m = st.mounts[id];
    Forget(m);
    m = GuardedMount{rest + 1, fds[0], fds[1], st.generation};
    fds.clear();
    MaybeRecovered(st);
  } else if (kind == '-' || kind == '=') {
    auto it = st.mounts.find(id);
    if (it != st.mounts.end()) {
      GuardedMount m = it->second;
      st.mounts.erase(it);
      // The new mount serves from now on: the wait ends here, before the held requests go.
      MaybeRecovered(st);
      if (kind == '=') {
        const int answered = AnswerHeldRequestsStale(m.device);
        GuardLog("the dead mount over " + m.path + " was replaced; " + std::to_string(answered) +
                 " request(s) held on it were sent to walk their paths again");
      }
      Forget(m);
    } else {
      MaybeRecovered(st);
    }
  } else if (kind == 'J') {
    bool known = false;
    for (const std::string& m : st.messages) known |= m == payload;
    if (!known) st.messages.push_back(payload);
  } else if (kind == 'R') {
    st.messages.clear();
  } else if (kind == 'Y') {
    st.ready = true;
    st.deathsBeforeReady = 0;
    for (auto it = st.mounts.begin(); it != st.mounts.end();) {
      if (it->second.generation == st.generation) {
        ++it;
        continue;
      }
      // Closing the device ends the dead connection: its mount refuses every request (nothing
      // is deleted unprotected) until a host is loaded again and clears it.
      GuardLog("the new host did not take over the volume at " + it->second.path +
               "; its dead mount stays and refuses every request");
      Forget(it->second);
      it = st.mounts.erase(it);
    }
    MaybeRecovered(st);
  } else if (kind == 'S') {
    st.stopping = true;
  }
  for (int fd : fds) close(fd);
  return true;
}

// Serves the host pid through sock until it ends; returns its wait status.
int WatchHost(pid_t pid, int sock, int signals, GuardState& st) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  static std::vector<char>* buffer = new std::vector<char>(kMaxRecord);
  bool sockOpen = true;
  for (;;) {
    struct pollfd fds[3] = {
        {sockOpen ? sock : -1, POLLIN, 0}, {pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 3, pidfd < 0 ? 100 : -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      if (!ReadRecord(sock, st, *buffer, true)) sockOpen = false;
      continue;
    }
    if (fds[2].revents & POLLIN) {
      // A stop signal for the guard is meant for the host it stands for.
      struct signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        st.stopping = true;
        kill(pid, static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].revents || pidfd < 0) {
      int status = 0;
      pid_t done = waitpid(pid, &status, pidfd < 0 ? WNOHANG : 0);
      if (done == pid) {
        while (sockOpen && ReadRecord(sock, st, *buffer, false)) {
        }
        if (pidfd >= 0) close(pidfd);
        return status;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

std::string HowItEnded(pid_t pid, int status) {
  std::string text = "host " + std::to_string(pid);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    text += " killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  } else {
    text += " ended with exit code " + std::to_string(WEXITSTATUS(status)) +
            " without being asked to stop";
  }
  return text + " at " + LogTimestamp();
}

// The host ended after a stop request: whatever is still mounted goes, if it is still the mount
// its path reaches (never another mount made over it since).
void UnmountLeftovers(GuardState& st) {
  std::vector<MountRecord> table = CurrentMounts();
  for (auto& [id, m] : st.mounts) {
    const MountRecord* top = TopMountAt(table, m.path);
    if (top && top->id == id) umount2(m.path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    Forget(m);
  }
  st.mounts.clear();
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
    // A dead mount over a root this host takes over stays until the replacement is beneath it:
    // the one handed over, or one a host made there and died before it told the guard.
    bool handedOver = false;
    for (const HandedOverMount& m : HandedOverMounts())
      handedOver |= m.deadMountId == r.id || m.mountPoint == r.mountPoint;
    if (handedOver) continue;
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
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) return errno;
  char hostName[17] = {};
  prctl(PR_GET_NAME, hostName);
  GuardState st;
  WriteHostNote(st, std::string());
  for (;;) {
    int pair[2];
    pid_t pid = -1;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
      pid = fork();
      if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
      }
    }
    if (pid < 0) {
      const int err = errno;
      if (st.generation == 0) {
        close(signals);
        return err;  // no guard: this process is the host
      }
      GuardLog("cannot start the host again: " + std::string(strerror(err)));
      break;
    }
    if (pid == 0) {
      // The host: it keeps the roots handed over, never the dead devices (the guard's alone, so
      // that closing them ends their connections).
      close(pair[0]);
      close(signals);
      prctl(PR_SET_NAME, hostName);
      for (auto& [id, m] : st.mounts) {
        close(m.device);
        handover.push_back(
            HandedOverMount{id, m.path, m.rootFd, "/proc/self/fd/" + std::to_string(m.rootFd)});
      }
      handoverMessages = st.messages;
      hostRestarts = st.generation;
      guardSocket = pair[1];
      return 0;
    }
    close(pair[1]);
    prctl(PR_SET_NAME, "qivVlt64-guard");
    const int status = WatchHost(pid, pair[0], signals, st);
    close(pair[0]);
    // A host asked to stop, or a first host that never served (its loader hears of it), is
    // not started again.
    if (st.stopping || (!st.ready && st.generation == 0)) {
      UnmountLeftovers(st);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Died unasked: the mounts stay, their requests wait, and a new host takes them over.
    st.lastDeath = HowItEnded(pid, status);
    st.deathsBeforeReady += st.ready ? 0 : 1;
    if (st.ready) st.deathsBeforeReady = 0;
    st.ready = false;
    if (st.deathsBeforeReady >= kMostDeathsBeforeReady) {
      GuardLog(st.lastDeath + "; " + std::to_string(st.deathsBeforeReady) +
               " hosts in a row died before serving: not starting another");
      break;
    }
    ++st.generation;
    if (!st.recovering) st.diedAt = std::chrono::steady_clock::now();
    st.recovering = true;
    GuardLog(st.lastDeath + "; starting it again (restart " + std::to_string(st.generation) +
             "), " + std::to_string(st.mounts.size()) + " volume(s) wait for it");
    WriteHostNote(st, "restarting");
  }
  // Given up: closing the devices ends the dead connections, whose mounts then refuse every
  // request, so that nothing is deleted unprotected until the filter is loaded again.
  for (auto& [id, m] : st.mounts) Forget(m);
  WriteHostNote(st, "not restarted: the filter must be loaded again");
  _exit(1);
}

void StopMountGuard() {
  SendToGuard('S', std::string());
}

void GuardMount(uint64_t mountId, const std::string& mountPoint, int device, int rootFd) {
  const int fds[2] = {device, rootFd};
  SendToGuard('+', std::to_string(mountId) + " " + mountPoint, fds, 2);
}

void UnguardMount(uint64_t mountId) {
  SendToGuard('-', std::to_string(mountId));
}

void GuardReplaced(uint64_t deadMountId) {
  SendToGuard('=', std::to_string(deadMountId));
}

void GuardPortMessage(const std::string& message) {
  SendToGuard('J', message);
}

void GuardPortReset() {
  SendToGuard('R', std::string());
}

void GuardHostReady() {
  SendToGuard('Y', std::string());
}

const std::vector<HandedOverMount>& HandedOverMounts() {
  return handover;
}

const std::vector<std::string>& HandedOverPortMessages() {
  return handoverMessages;
}

int HostRestarts() {
  return hostRestarts;
}

void ReleaseHandover() {
  for (HandedOverMount& m : handover) {
    if (m.rootFd >= 0) close(m.rootFd);
    m.rootFd = -1;
  }
}

int MountReplacing(int device, const std::string& mountPoint, uint64_t deadMountId,
                   unsigned rootMode, unsigned long flags) {
  std::vector<MountRecord> table = CurrentMounts();
  const MountRecord* top = TopMountAt(table, mountPoint);
  // The dead mount handed over, or a dead host's mount made over it since (by a host that died
  // before it could tell the guard).
  const bool beneath =
      top && (top->id == deadMountId || !StaleMounts({*top}, HostProcessAlive).empty());
  const int fs = fsopen("fuse", FSOPEN_CLOEXEC);
  if (fs < 0) return errno;
  auto set = [fs](const char* key, const std::string& value) {
    return fsconfig(fs, FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0;
  };
  auto flag = [fs](const char* key) {
    return fsconfig(fs, FSCONFIG_SET_FLAG, key, nullptr, 0) == 0;
  };
  char mode[16];
  snprintf(mode, sizeof mode, "%o", rootMode);
  int err = 0;
  if (!set("source", OwnMountSource()) || !set("subtype", kMountSubtype) ||
      !set("fd", std::to_string(device)) || !set("rootmode", mode) ||
      !set("user_id", std::to_string(geteuid())) || !set("group_id", std::to_string(getegid())) ||
      !flag("default_permissions") || !flag("allow_other") ||
      fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    err = errno;
  int mnt = -1;
  if (!err) {
    unsigned attributes = 0;
    if (flags & MS_NOSUID) attributes |= MOUNT_ATTR_NOSUID;
    if (flags & MS_NODEV) attributes |= MOUNT_ATTR_NODEV;
    if (flags & MS_NOEXEC) attributes |= MOUNT_ATTR_NOEXEC;
    mnt = fsmount(fs, FSMOUNT_CLOEXEC, attributes);
    if (mnt < 0) err = errno;
  }
  close(fs);
  if (!err && move_mount(mnt, "", AT_FDCWD, mountPoint.c_str(),
                         MOVE_MOUNT_F_EMPTY_PATH | (beneath ? kMoveMountBeneath : 0)) != 0)
    err = errno;
  if (mnt >= 0) close(mnt);
  // The dead mount sits on the new one now: detaching it makes the path reach the new one.
  if (!err && beneath) umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  return err;
}

int AnswerHeldRequestsStale(int device) {
  const int flags = fcntl(device, F_GETFL);
  if (flags < 0 || fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  // The requests the dead host had read but not answered go back to the queue first (Linux
  // 6.9; older kernels refuse the notice and end them with an error when the device closes).
  fuse_out_header resend = {};
  resend.len = sizeof resend;
  resend.error = kNotifyResend;
  (void)!write(device, &resend, sizeof resend);
  // Large enough for any request, writes with their data included.
  static std::vector<char>* buffer = new std::vector<char>((1 << 20) + (64 << 10));
  // A request answered so makes the kernel look a cached name up again on the same mount
  // before it gives up, and a program may be between two requests on it: the device is served
  // until it has been quiet for a moment (or for a few seconds at most, against a program
  // that keeps working inside the dead mount), so that these end in a walk through the new
  // mount too instead of at a closed device.
  const auto until = std::chrono::steady_clock::now() + kMostHeldDrain;
  int answered = 0;
  for (;;) {
    ssize_t n = read(device, buffer->data(), buffer->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd ready = {device, POLLIN, 0};
      if (std::chrono::steady_clock::now() > until ||
          poll(&ready, 1, static_cast<int>(kQuietDrain.count())) <= 0)
        break;
      continue;
    }
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) break;
    fuse_in_header in;
    memcpy(&in, buffer->data(), sizeof in);
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT)
      continue;
    fuse_out_header out = {};
    out.len = sizeof out;
    out.error = -ESTALE;
    out.unique = in.unique;
    if (write(device, &out, sizeof out) == static_cast<ssize_t>(sizeof out)) ++answered;
  }
  return answered;
}

}  // namespace vlt::fuse
