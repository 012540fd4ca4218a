// vaultinectl setup: lays out a machine root (VAULTINE_ROOT) with its registry, and lets the
// kernel carry the in-place mounts' requests over io_uring where it can (for hosts that ask for
// it). Running it again keeps what is there.
#include <cstring>
#include <iostream>

#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"
#include "tools/vaultinectl/kernel_ring.h"

namespace vaultinectl {
namespace {

// Keys every machine has.
constexpr const char16_t* kBaseKeys[] = {
    u"SYSTEM\\CurrentControlSet\\Services",
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
};

int Setup(const Args& a) {
  if (!a.empty()) return Fail("usage: vaultinectl setup", 2);
  if (!vlt::IsAdministrator()) return Fail("setup needs an administrator (root)");
  std::string root = vlt::VaultineRoot();
  if (int e = vlt::MakeDirs(root + "/run", 0755))
    return Fail("cannot create " + root + "/run: " + std::strerror(e) + " (errno " +
                std::to_string(e) + ")");
  for (const char16_t* k : kBaseKeys) {
    vlt::HKEY key;
    vlt::LONG rc =
        vlt::RegCreateKeyEx(vlt::HKEY_LOCAL_MACHINE, k, 0, vlt::KEY_ALL_ACCESS, &key, nullptr);
    if (rc) return FailCode("cannot create the registry", static_cast<uint32_t>(rc));
    vlt::RegCloseKey(key);
  }
  SwitchKernelRingOn();
  return 0;
}

const VaultinectlCommand kSetup("setup", "setup  (lay out the machine root and its registry)",
                                Setup);

}  // namespace
}  // namespace vaultinectl
