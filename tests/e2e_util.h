// Helpers of the end-to-end tests: running the built programs as processes.
#pragma once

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

}  // namespace vlt::e2e
