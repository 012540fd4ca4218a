// The command table of vaultinectl.
//
// Each command group ("reg", "volume", "filter", ...) lives in its own file and registers a
// handler with a static VaultinectlCommand object. A handler gets the arguments after the group
// name and returns the process exit code (0 success, 1 refused or failed, 2 bad usage).
// "vaultinectl GROUP --help" prints the group's usage line on standard output without calling
// the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vaultinectl {

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args& args)>;

struct VaultinectlCommand {
  VaultinectlCommand(const char* group, const char* usage, Handler handler);
};

// Prints "vaultinectl: " + message to standard error and returns the exit code given. A message
// is a sentence without a final period: what could not be done, and why.
int Fail(const std::string& message, int code = 1);

// The same for a failure with an error code: "vaultinectl: WHAT: WHY (CODE)", WHY being the
// system's text for the code (or why, when given), CODE the code as "0x80070002" for
// HRESULTs and other values with the top bit set, "error N" for Windows error codes.
int FailCode(const std::string& what, uint32_t code, const std::string& why = "", int exit = 1);

// The system's text of an error code as the middle of a sentence ("access is denied"); empty
// when the code has none.
std::string ErrorReason(uint32_t code);
// "0x80070002" or "error 5", as FailCode writes codes.
std::string ErrorCodeText(uint32_t code);

}  // namespace vaultinectl
