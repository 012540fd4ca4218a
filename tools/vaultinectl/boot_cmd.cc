// vaultinectl boot: the service control step of system start (also run by hand to simulate a
// boot): switches FUSE over io_uring on where the kernel has it (the kernel forgets it at every
// shutdown), loads the filter drivers set to start at boot and runs the automatic services.
#include <cstdio>
#include <string>

#include "platform/base/status_notes.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"
#include "tools/vaultinectl/kernel_ring.h"

namespace vaultinectl {
namespace {

// The topic of the status note about the last boot.
constexpr char kNoteTopic[] = "boot";

int Boot(const Args& a) {
  if (!a.empty()) return Fail("usage: vaultinectl boot", 2);
  if (!vlt::IsAdministrator()) return Fail("boot needs an administrator (root)");
  // Before any driver starts, so that the filter host's first mounts can use it.
  SwitchKernelRingOn();
  // Every service and driver is found in the machine hive: a damaged or lost one would start
  // nothing and look like a quiet boot. It is said, a copy is kept, and nothing is started.
  std::string hive;
  if (vlt::LONG rc = vlt::RegCheckHive(vlt::HKEY_LOCAL_MACHINE, &hive)) {
    std::string copy;
    std::string kept = vlt::RegKeepDamagedHive(vlt::HKEY_LOCAL_MACHINE, &copy) == 0
                           ? "; a copy is kept at " + copy
                           : "";
    const std::string text = "the machine registry hive " + hive +
                             " is damaged or missing (error " + std::to_string(rc) + ")" + kept +
                             "; no driver or service was started";
    (void)vlt::WriteStatusNote(kNoteTopic, "boot: " + text);
    return Fail(text);
  }
  std::string failed;
  for (const auto& r : vlt::RunBootStep()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r.result));
    const std::string what = std::string(r.isDriver ? "driver " : "service ") +
                             vlt::Utf16ToUtf8(r.name) + ": " +
                             (r.result == 0 ? "started" : "failed") + " (" + code + ")";
    std::printf("%s\n", what.c_str());
    if (r.result != 0) failed += (failed.empty() ? "" : ", ") + what;
  }
  if (failed.empty()) {
    (void)vlt::RemoveStatusNote(kNoteTopic);
    return 0;
  }
  std::fprintf(stderr, "vaultinectl: boot: %s\n", failed.c_str());
  (void)vlt::WriteStatusNote(kNoteTopic, "boot: " + failed);
  return 1;
}

const VaultinectlCommand kBoot("boot", "boot  (load boot drivers, run automatic services)", Boot);

}  // namespace
}  // namespace vaultinectl
