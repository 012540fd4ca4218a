// The filter host's log and stop signals.
#include "platform/fuse/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  std::mutex mu;     // guards everything below; keeps lines whole and in order
  std::string held;  // debug lines not yet written
  bool flusherStarted = false;
  std::condition_variable lines;  // with mu: held became non-empty
  HostLogLimits limits;
  // The debug output's budget: bytes it may still write, topped up as time passes.
  double debugBudget = static_cast<double>(HostLogLimits{}.debugBurstBytes);
  std::chrono::steady_clock::time_point budgetTime = std::chrono::steady_clock::now();
  size_t leftOutLines = 0;  // debug lines left out since the last that was written
  size_t leftOutBytes = 0;
  bool rotationFailed = false;  // the log cannot be rotated: it is written on as it is
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// REQUIRES: State().mu held.
void WriteRaw(const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Moves the log file to generation 1 (the older ones one further, the oldest away) and makes a
// new, empty file standard output and error. false when the file cannot be rotated.
// REQUIRES: State().mu held.
bool Rotate() {
  LogState& s = State();
  char target[4096];
  ssize_t n = readlink("/proc/self/fd/2", target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<size_t>(n));
  if (path.empty() || path[0] != '/') return false;  // a pipe or a socket: nothing to rotate
  const int generations = s.limits.generations < 0 ? 0 : s.limits.generations;
  if (generations == 0) {
    // No generations kept: the file starts over.
    return ftruncate(STDERR_FILENO, 0) == 0;
  }

  for (int g = generations - 1; g >= 1; --g)
    (void)rename((path + "." + std::to_string(g)).c_str(),
                 (path + "." + std::to_string(g + 1)).c_str());
  // Standard output follows to the new file when it is the log as well.
  struct stat err, out;
  const bool outputToo = fstat(STDERR_FILENO, &err) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                         err.st_dev == out.st_dev && err.st_ino == out.st_ino;
  if (rename(path.c_str(), (path + ".1").c_str()) != 0) return false;
  // The log names the files users delete: only administrators may read it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (outputToo) dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  return true;
}

// Writes whole lines to standard error. When it is a file, no line takes it past the size
// limit: the file is rotated first; a single line longer than the limit is cut to it.
// REQUIRES: State().mu held.
void WriteOut(const std::string& text) {
  LogState& s = State();
  const size_t limit = s.limits.maxFileBytes;
  size_t pos = 0;
  while (pos < text.size()) {
    struct stat st;
    if (s.rotationFailed || limit == 0 || fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
      WriteRaw(text.data() + pos, text.size() - pos);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t room = size < limit ? limit - size : 0;
    // The whole lines from pos that fit.
    size_t end = pos;
    while (end < text.size()) {
      size_t nl = text.find('\n', end);
      size_t lineEnd = nl == std::string::npos ? text.size() : nl + 1;
      if (lineEnd - pos > room) break;
      end = lineEnd;
    }
    if (end > pos) {
      WriteRaw(text.data() + pos, end - pos);
      pos = end;
    } else if (size == 0) {
      // One line longer than a whole file: its beginning, then the next line.
      size_t nl = text.find('\n', pos);
      WriteRaw(text.data() + pos, limit - 1);
      WriteRaw("\n", 1);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    } else if (!Rotate()) {
      s.rotationFailed = true;
    }
  }
}

// REQUIRES: State().mu held.
void WriteHeld() {
  LogState& s = State();
  if (s.held.empty()) return;
  WriteOut(s.held);
  s.held.clear();
}

std::string Stamped(std::string_view text);

// The line that says how much debug output was left out since the last one written, or "".
// REQUIRES: State().mu held.
std::string LeftOutNote() {
  LogState& s = State();
  if (s.leftOutLines == 0) return "";
  std::string note = Stamped("debug output: " + std::to_string(s.leftOutLines) + " lines (" +
                             std::to_string(s.leftOutBytes) + " bytes) left out, more than " +
                             std::to_string(s.limits.debugBytesPerSecond) + " bytes a second");
  s.leftOutLines = 0;
  s.leftOutBytes = 0;
  return note;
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
  std::string out = Stamped(text);
  if (out.empty()) return;
  LogState& s = State();
  std::lock_guard lock(s.mu);
  // The budget grows with time up to the burst; what does not fit in it is left out.
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - s.budgetTime).count();
  s.budgetTime = now;
  s.debugBudget =
      std::min(static_cast<double>(s.limits.debugBurstBytes),
               s.debugBudget + seconds * static_cast<double>(s.limits.debugBytesPerSecond));
  if (static_cast<double>(out.size()) > s.debugBudget) {
    s.leftOutLines += static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    s.leftOutBytes += out.size();
    return;
  }
  s.debugBudget -= static_cast<double>(out.size());
  out = LeftOutNote() + out;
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

void SetHostLogLimits(const HostLogLimits& limits) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  WriteHeld();
  s.limits = limits;
  s.debugBudget = static_cast<double>(limits.debugBurstBytes);
  s.budgetTime = std::chrono::steady_clock::now();
  s.leftOutLines = 0;
  s.leftOutBytes = 0;
  s.rotationFailed = false;
}

void FlushHostLog() {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.held += LeftOutNote();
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
