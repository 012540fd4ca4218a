// The system log: datagrams to the local syslog socket.
#include "platform/syslog/syslog.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vlt {
namespace {

constexpr int kFacilityDaemon = 3 << 3;

struct LogState {
  std::mutex mu;  // guards ident, and fd until it is made
  std::string ident = "vaultine";
  int fd = -1;  // a datagram socket, not connected: each message names the log's path
  // The process's id for the lines, asked once (0: not yet); a forked child asks again.
  std::atomic<int> pid{0};
};

LogState& State() {
  static LogState* state = [] {
    auto* s = new LogState;  // never destroyed: threads may log during exit
    pthread_atfork(nullptr, nullptr, [] { State().pid.store(0); });
    return s;
  }();
  return *state;
}

int ProcessId(LogState& s) {
  int pid = s.pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    s.pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::string Timestamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%b %e %H:%M:%S", &local);
  return text;
}

}  // namespace

void SetSystemLogIdent(std::string_view ident) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.ident = std::string(ident);
}

std::string SystemLogSocketPath() {
  const char* path = getenv("VAULTINE_SYSLOG_SOCKET");
  return path && *path ? path : "/dev/log";
}

std::string SystemLogDatagram(LogPriority priority, std::string_view ident, int pid,
                              std::string_view timestamp, std::string_view message) {
  std::string out = "<" + std::to_string(kFacilityDaemon | static_cast<int>(priority)) + ">";
  out.append(timestamp);
  out += ' ';
  out.append(ident);
  out += "[" + std::to_string(pid) + "]: ";
  for (char c : message) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

int WriteSystemLog(LogPriority priority, std::string_view message) {
  const std::string path = SystemLogSocketPath();
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // The lock only covers the name and the socket's creation: the line is made and sent
  // outside it, so that threads logging at once do not wait for each other's sends. The socket
  // is never closed once made.
  LogState& s = State();
  std::string ident;
  int fd;
  {
    std::lock_guard lock(s.mu);
    if (s.fd < 0) {
      s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s.fd < 0) return errno;
    }
    ident = s.ident;
    fd = s.fd;
  }
  const std::string datagram =
      SystemLogDatagram(priority, ident, ProcessId(s), Timestamp(), message);
  ssize_t n = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
  return n < 0 ? errno : 0;
}

}  // namespace vlt
