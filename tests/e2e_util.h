// Helpers of the end-to-end tests: running the built programs as processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vlt::e2e {

struct RunResult {
  int exitCode = -1;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};

// Runs a program from the build's bin directory with arguments, an optional standard input,
// and extra environment entries ("NAME=value"), and waits for it.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", const std::vector<std::string>& env = {});

// Full path of a built program.
std::string BinPath(const std::string& program);

// A program started in the background, its standard input and output on /dev/null and its
// windows on no screen; killed when it goes out of scope without having ended.
class StartedProgram {
 public:
  explicit StartedProgram(const std::string& path, const std::vector<std::string>& args = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  // The exit code, -1 for an abnormal end, -2 when it still runs after the time given.
  int Wait(int seconds);
  bool Running();
  // Asks it to end (SIGTERM).
  void Terminate();

 private:
  int pid_ = -1;
};

// Asks done every 50 ms for up to the seconds given; whether it came true.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60);

}  // namespace vlt::e2e
