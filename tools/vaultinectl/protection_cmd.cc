// vaultinectl start [X: ...] | stop: protection on and off, as the Control Center's Start and
// Stop do it.
//
// start loads the filter when needed (installing its service from the INF beside the program
// first, as the Control Center does), sends the stored record (the defaults when none is
// stored), start, and the volumes: the drives given, else the stored protected volumes; and
// stores that volume list. stop detaches the filter from every volume and resets it; the filter
// stays loaded. Both need an administrator.
#include <cstdio>

#include "common/qivFilterClient.h"
#include "common/qivInstall.h"
#include "driver/port_messages.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/fltlib/fltlib.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

std::string Hex(vlt::HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return code;
}

int Start(const Args& a) {
  if (!vlt::IsAdministrator()) return Fail("start needs an administrator (root)");
  const auto table = vlt::CurrentVolumeTable();
  std::vector<std::u16string> devices;
  for (const std::string& arg : a) {
    const char16_t letter = arg.size() == 2 ? vlt::ParseDriveLetter(vlt::Utf8ToUtf16(arg)) : 0;
    const vlt::VolumeEntry* drive = letter ? table->FindLetter(letter) : nullptr;
    if (!drive)
      return Fail(letter ? "no such drive: " + arg : "usage: vaultinectl start [X: ...]",
                  letter ? 1 : 2);
    std::u16string device = drive->target;
    if (device.starts_with(u"\\??\\")) return Fail(arg + " is a substitute, not a volume");
    devices.push_back(device);
  }
  if (devices.empty()) (void)qivLoadAttachedVolumes(devices);
  if (devices.empty())
    return Fail(
        "no volumes to protect: name them (vaultinectl start X: ...) or store them "
        "(vaultinectl config default X: ...)");
  vlt::VAULTINE_CONFIG record{};
  if (qivLoadConfig(record) != vlt::ERROR_SUCCESS) {
    record = vlt::BuildConfigRecord(vlt::ConfigInputs{});
    std::printf("no record is stored: starting with the defaults\n");
  }
  qivFilterClientInit();
  if (qivQueryFilterState() == 1) qivInstallDriverInf();
  std::vector<std::u16string> stored;
  (void)qivLoadAttachedVolumes(stored);
  if (vlt::HRESULT hr = qivStartProtection(devices, record, false)) {
    // A start clears the stored list first and stores it again only when it succeeds: a failed
    // start leaves the list as it was.
    (void)qivSaveAttachedVolumes(stored);
    return Fail("could not start protection (" + Hex(hr) + ")");
  }
  const int instances = qivGetInstanceCount();
  std::printf("protecting %d of %zu volumes\n", instances < 0 ? 0 : instances, devices.size());
  return instances > 0 ? 0 : 1;
}

int Stop(const Args& a) {
  if (!a.empty()) return Fail("usage: vaultinectl stop", 2);
  if (!vlt::IsAdministrator()) return Fail("stop needs an administrator (root)");
  if (qivQueryFilterState() == 1) {
    std::printf("the filter is not loaded: nothing to stop\n");
    return 0;
  }
  // The stop message goes over a connection of our own.
  vlt::HANDLE port;
  if (vlt::HRESULT hr =
          vlt::FilterConnectCommunicationPort(vlt::kFilterPortName, 0, nullptr, 0, nullptr, &port))
    return Fail("the filter's port does not answer (" + Hex(hr) + ")");
  uint8_t msg[4] = {static_cast<uint8_t>(vlt::MSG_STOP), 0, 0, 0};
  vlt::DWORD n = 0;
  const vlt::HRESULT hr = vlt::FilterSendMessage(port, msg, 4, nullptr, 0, &n);
  vlt::CloseHandle(port);
  if (hr) return Fail("the filter refused to stop (" + Hex(hr) + ")");
  std::printf("protection stopped; the filter stays loaded\n");
  return 0;
}

const VaultinectlCommand kStart("start", "start [X: ...]  (protect the volumes given or stored)",
                                Start);
const VaultinectlCommand kStop("stop", "stop  (protect no volume; the filter stays loaded)", Stop);

}  // namespace
}  // namespace vaultinectl
