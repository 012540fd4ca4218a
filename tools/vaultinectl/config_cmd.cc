// vaultinectl config show | config set ... (config_rules.cc).
// vaultinectl config default X: ... | --no-volumes: stores the configuration the Control Center
// builds by default (include "*", the default exclusion masks, bin "\_VAULTINE_", default
// separators, folder structure kept) and the given drives as the protected volumes, as the Control
// Center would store them when protection starts. vaultinectl config boot on|off: sets whether the
// filter and the autostart service start at boot.
#include <cstdio>

#include "common/qivFilterClient.h"
#include "common/qivInstall.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"
#include "tools/vaultinectl/config_rules.h"

namespace vaultinectl {
namespace {

const std::string kConfigUsage =
    std::string("config show | ") + kConfigSetUsage +
    " | config default X: ... | config default --no-volumes | config boot on|off";

int Default(const Args& a) {
  auto table = vlt::CurrentVolumeTable();
  std::vector<std::u16string> devices;
  bool noVolumes = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--no-volumes") {
      noVolumes = true;
      continue;
    }
    char16_t letter = vlt::ParseDriveLetter(vlt::Utf8ToUtf16(a[i]));
    const vlt::VolumeEntry* drive = letter ? table->FindLetter(letter) : nullptr;
    if (!drive) return Fail("no such drive: " + a[i]);
    devices.push_back(drive->target);
  }
  // An empty list would leave every volume unprotected at the next start: only on request.
  if (devices.empty() && !noVolumes)
    return Fail(
        "config default needs the drives to protect (config default X: ...); "
        "--no-volumes stores an empty volume list",
        2);
  if (!devices.empty() && noVolumes) return Fail("--no-volumes takes no drives", 2);
  vlt::VAULTINE_CONFIG record = vlt::BuildConfigRecord(vlt::ConfigInputs{});
  if (vlt::LONG rc = qivSaveConfig(record))
    return Fail("cannot store the configuration (error " + std::to_string(rc) + ")");
  if (vlt::LONG rc = qivSaveAttachedVolumes(devices))
    return Fail("cannot store the volumes (error " + std::to_string(rc) + ")");
  for (const auto& d : devices) std::printf("protected volume: %s\n", vlt::Utf16ToUtf8(d).c_str());
  return 0;
}

int Config(const Args& a) {
  if (a.size() == 1 && a[0] == "show") return ConfigShow(a);
  if (!vlt::IsAdministrator()) return Fail("config needs an administrator (root)");
  if (!a.empty() && a[0] == "set") return ConfigSet(a);
  if (!a.empty() && a[0] == "default") return Default(a);
  if (a.size() == 2 && a[0] == "boot" && (a[1] == "on" || a[1] == "off")) {
    vlt::LONG rc = qivConfigureServices(a[1] == "on");
    return rc ? Fail("cannot write the service keys (error " + std::to_string(rc) + ")") : 0;
  }
  return Fail(std::string("usage: vaultinectl ") + kConfigUsage, 2);
}

const VaultinectlCommand kConfig("config", kConfigUsage.c_str(), Config);

}  // namespace
}  // namespace vaultinectl
