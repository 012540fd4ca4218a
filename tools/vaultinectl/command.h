// The command table of vaultinectl.
//
// Each command group ("reg", "volume", "filter", ...) lives in its own file and registers a
// handler with a static VaultinectlCommand object. A handler gets the arguments after the group
// name and returns the process exit code (0 success, 1 refused or failed, 2 bad usage).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vaultinectl {

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args& args)>;

struct VaultinectlCommand {
  VaultinectlCommand(const char* group, const char* usage, Handler handler);
};

// Prints "vaultinectl: " + message to standard error and returns the exit code given.
int Fail(const std::string& message, int code = 1);

}  // namespace vaultinectl
