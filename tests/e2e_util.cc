// Running built programs for end-to-end tests.
#include "tests/e2e_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/testing/temp_machine.h"

extern char** environ;

namespace vlt::e2e {

// VAULTINE_BIN_DIR must be defined when this file is compiled.
std::string BinPath(const std::string& program) {
  return std::string(VAULTINE_BIN_DIR) + "/" + program;
}

// The input goes through a file in a temporary directory, and standard output and error go to
// files that are read after the child ends; the directory lives until the function returns.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, const std::vector<std::string>& env) {
  testing::TempDir io;
  std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
  io.WriteFile("in", input);
  RunResult r;
  pid_t pid = fork();
  if (pid == 0) {
    int fi = open(in.c_str(), O_RDONLY);
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    // Each entry must be "NAME=value"; putenv keeps the pointer, and the strings stay valid in the
    // child until execve.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    std::string path = BinPath(program);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal leaves exitCode at -1; a failed execve shows as 127.
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = testing::ReadFile(out);
  r.err = testing::ReadFile(err);
  return r;
}

StartedProgram::StartedProgram(const std::string& path, const std::vector<std::string>& args) {
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
}

// Once Wait has reaped the child, pid_ is -1, so a finished child is not killed.
StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Checks 20 times a second, so Wait(60) makes up to 1200 checks.
int StartedProgram::Wait(int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child's status can be collected only once, so pid_ is cleared to stop later waits and
      // the kill in the destructor.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -2;
}

bool StartedProgram::Running() {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Does not wait; Wait must follow to reap the child.
void StartedProgram::Terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

// done is checked before each sleep, so a condition already true returns at once, and a time of 0
// returns false without calling it.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vlt::e2e
