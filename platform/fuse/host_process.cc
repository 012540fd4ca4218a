// The filter host's log and stop signals.
#include "platform/fuse/host_process.h"

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace vlt::fuse {
namespace {

std::mutex logMu;  // keeps lines whole

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::string LogTimestamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

void HostLog(std::string_view text) {
  std::string out;
  const std::string stamp = LogTimestamp();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      out += stamp;
      out += ' ';
      out.append(text.substr(start, end - start));
      out += '\n';
    }
    start = end + 1;
  }
  if (out.empty()) return;
  std::lock_guard lock(logMu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void PrepareHostProcess() {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // An administrator may go up to the system's ceiling; anybody else up to the hard limit.
    rlim_t ceiling = files.rlim_max;
    if (FILE* f = fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long most = 0;
      if (fscanf(f, "%lu", &most) == 1 && most > ceiling) ceiling = most;
      fclose(f);
    }
    struct rlimit raised = {ceiling, ceiling};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised = {files.rlim_max, files.rlim_max};
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  sigset_t set = StopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  (void)!chdir("/");
}

int WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace vlt::fuse
