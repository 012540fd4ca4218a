// The filter host's log and stop signals.
#include "platform/fuse/host_process.h"

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vlt::fuse {
namespace {

// How long debug lines wait to be written with the next ones, and how many bytes make a write
// at once.
constexpr auto kDebugBatch = std::chrono::milliseconds(20);
constexpr size_t kDebugBatchBytes = 256 << 10;

// The log's state. Never destroyed: threads may log while the process exits.
struct LogState {
  std::mutex mu;     // guards held, flusherStarted; keeps lines whole and in order
  std::string held;  // debug lines not yet written
  bool flusherStarted = false;
  std::condition_variable lines;  // with mu: held became non-empty
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// REQUIRES: State().mu held.
void WriteOut(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// REQUIRES: State().mu held.
void WriteHeld() {
  LogState& s = State();
  if (s.held.empty()) return;
  WriteOut(s.held);
  s.held.clear();
}

void FlushAtExit() {
  FlushHostLog();
}

// The flusher: waits for held lines, lets more gather for a moment, writes them together.
void Flush() {
  LogState& s = State();
  std::unique_lock lock(s.mu);
  for (;;) {
    s.lines.wait(lock, [&] { return !s.held.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(kDebugBatch);
    lock.lock();
    WriteHeld();
  }
}

std::string Stamped(std::string_view text) {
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
  return out;
}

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
  const std::string out = Stamped(text);
  if (out.empty()) return;
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteHeld();
  WriteOut(out);
}

void HostDebugLog(std::string_view text) {
  const std::string out = Stamped(text);
  if (out.empty()) return;
  LogState& s = State();
  std::lock_guard lock(s.mu);
  const bool wasEmpty = s.held.empty();
  s.held += out;
  if (s.held.size() >= kDebugBatchBytes) {
    WriteHeld();
    return;
  }
  if (!s.flusherStarted) {
    s.flusherStarted = true;
    std::atexit(FlushAtExit);
    std::thread(Flush).detach();
  }
  if (wasEmpty) s.lines.notify_one();
}

void FlushHostLog() {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteHeld();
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
