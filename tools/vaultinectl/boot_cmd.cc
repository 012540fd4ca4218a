// vaultinectl boot: the service control step of system start (also run by hand to simulate a
// boot): loads the filter drivers set to start at boot and runs the automatic services.
#include <cstdio>

#include "platform/base/text.h"
#include "platform/scm/scm.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

int Boot(const Args& a) {
  if (!a.empty()) return Fail("usage: vaultinectl boot", 2);
  if (!vlt::IsAdministrator()) return Fail("boot needs an administrator (root)");
  int failures = 0;
  for (const auto& r : vlt::RunBootStep()) {
    std::printf("%s %s: %s (0x%08X)\n", r.isDriver ? "driver" : "service",
                vlt::Utf16ToUtf8(r.name).c_str(), r.result == 0 ? "started" : "failed",
                static_cast<unsigned>(r.result));
    failures += r.result != 0;
  }
  return failures ? 1 : 0;
}

const VaultinectlCommand kBoot("boot", "boot  (load boot drivers, run automatic services)", Boot);

}  // namespace
}  // namespace vaultinectl
