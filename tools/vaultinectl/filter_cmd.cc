// vaultinectl filter load NAME | unload NAME | status: the filter host by service name.
// status exits with 0 while the filter is loaded, 3 when it is not (as a stopped unit's status
// does), 1 when it is loaded but its port does not answer; any user gets the same answer.
#include <cstdio>

#include "driver/port_messages.h"
#include "platform/base/status_notes.h"
#include "platform/base/text.h"
#include "platform/fltlib/fltlib.h"
#include "platform/fltlib/loader.h"
#include "platform/scm/scm.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

constexpr char16_t kDefaultFilter[] = u"qivVaultine";
// The exit code of status when the filter is not loaded.
constexpr int kNotLoadedExit = 3;

// What the host, its guard and the boot step left to be said (deletions refused, restarts, ...).
void PrintStatusNotes() {
  for (const auto& [topic, text] : vlt::ReadStatusNotes()) std::fputs(text.c_str(), stdout);
}

int Status() {
  int pid = vlt::LoadedFilterPid(kDefaultFilter);
  if (!pid) {
    std::printf("filter qivVaultine: not loaded\n");
    PrintStatusNotes();
    return kNotLoadedExit;
  }
  std::printf("filter qivVaultine: loaded (host pid %d)\n", pid);
  vlt::HANDLE port;
  if (vlt::FilterConnectCommunicationPort(vlt::kFilterPortName, 0, nullptr, 0, nullptr, &port)) {
    std::printf("port: not answering\n");
    return 1;
  }
  uint8_t msg[4] = {static_cast<uint8_t>(vlt::MSG_GET_INSTANCE_COUNT), 0, 0, 0};
  uint8_t reply[4] = {};
  vlt::DWORD n = 0;
  vlt::HRESULT hr = vlt::FilterSendMessage(port, msg, 4, reply, 4, &n);
  vlt::CloseHandle(port);
  if (hr) {
    std::printf("instances: unknown: %s (0x%08X)\n", ErrorReason(static_cast<uint32_t>(hr)).c_str(),
                static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("instances: %u\n", reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24);
  // The volumes it is mounted on: the host names its mounts "qivVlt64@PID".
  const std::string source = "qivVlt64@" + std::to_string(pid);
  std::FILE* mounts = std::fopen("/proc/self/mounts", "r");
  if (mounts) {
    char dev[4096], dir[4096], type[256];
    while (std::fscanf(mounts, "%4095s %4095s %255s %*[^\n]", dev, dir, type) == 3)
      if (source == dev && std::string(type).rfind("fuse.qivVlt64", 0) == 0)
        std::printf("mounted: %s\n", dir);
    std::fclose(mounts);
  }
  PrintStatusNotes();
  return 0;
}

// Why loading or unloading a filter failed, in the words of the loader's results.
std::string Why(vlt::HRESULT hr, const std::u16string& name) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80070522u:
      return "it needs an administrator (root)";
    case 0x800700B7u:
      return "it is already loaded";
    case 0x801F0013u:
      return "it is not loaded";
    case 0x80070002u: {
      vlt::ServiceEntry entry;
      if (vlt::ReadServiceEntry(name, &entry) != 0)
        return "there is no service key of that name (install it from qivVlt64.inf)";
      if (entry.imagePath.empty()) return "the service key has no ImagePath";
      return "its ImagePath is not the absolute path of a program";
    }
    default:
      return "";
  }
}

int Filter(const Args& a) {
  if (a.size() == 1 && a[0] == "status") return Status();
  if (a.size() == 2 && (a[0] == "load" || a[0] == "unload")) {
    std::u16string name = vlt::Utf8ToUtf16(a[1]);
    vlt::HRESULT hr = a[0] == "load" ? vlt::FilterLoad(name) : vlt::FilterUnload(name);
    if (hr)
      return FailCode("cannot " + a[0] + " " + a[1], static_cast<uint32_t>(hr), Why(hr, name));
    return 0;
  }
  return Fail("usage: vaultinectl filter load NAME | unload NAME | status", 2);
}

const VaultinectlCommand kFilter("filter", "filter load NAME | unload NAME | status", Filter);

}  // namespace
}  // namespace vaultinectl
