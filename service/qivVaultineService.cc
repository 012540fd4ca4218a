// The autostart service's start sequence.
#include "service/qivVaultineService.h"

#include <cstdio>
#include <vector>

#include "common/qivFilterClient.h"
#include "common/qivInstall.h"
#include "platform/base/status_notes.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"

namespace {

// The topic of the note `vaultinectl filter status` shows about the last start.
constexpr char kNoteTopic[] = "service";

// One line on standard error (the system log when started by the boot unit) and the same text as
// the status note.
void Report(const std::string& text) {
  std::fprintf(stderr, "VaultineService: %s\n", text.c_str());
  (void)vlt::WriteStatusNote(kNoteTopic, "VaultineService: " + text);
}

std::string Hex(vlt::HRESULT code) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(code));
  return b;
}

}  // namespace

TqivVaultineService::TqivVaultineService() : running(false) {}

void TqivVaultineService::ServiceStart(bool* started) {
  running = false;
  *started = false;

  // A damaged or lost machine hive holds no record and no volumes: starting from it would
  // protect nothing and look like a clean start. Say so and keep a copy for recovery.
  std::string hive;
  if (vlt::LONG rc = vlt::RegCheckHive(vlt::HKEY_LOCAL_MACHINE, &hive)) {
    std::string copy;
    std::string kept = vlt::RegKeepDamagedHive(vlt::HKEY_LOCAL_MACHINE, &copy) == 0
                           ? "; a copy is kept at " + copy
                           : "";
    Report("the machine registry hive " + hive + " is damaged or missing (error " +
           std::to_string(rc) + ")" + kept + "; protection was not started");
    errorCode = vlt::HRESULT_FROM_WIN32(static_cast<vlt::DWORD>(rc));
    return;
  }

  std::vector<std::u16string> volumes;
  vlt::VAULTINE_CONFIG record{};
  vlt::ConfigRecordFault fault = vlt::ConfigRecordFault::kNone;
  const vlt::LONG loaded = qivLoadConfig(record, &fault);
  if (loaded != vlt::ERROR_SUCCESS && loaded != vlt::ERROR_FILE_NOT_FOUND) {
    // The stored record stays as it is: only the Control Center replaces it.
    Report(std::string("the stored configuration record cannot be used (") +
           (loaded == vlt::ERROR_INVALID_DATA ? vlt::ConfigRecordFaultText(fault)
                                              : "error " + std::to_string(loaded)) +
           "); protection was not started; apply the configuration again in the Control Center");
    errorCode = vlt::HRESULT_FROM_WIN32(static_cast<vlt::DWORD>(loaded));
    return;
  }
  (void)qivLoadAttachedVolumes(volumes);
  qivInstallDriverInf();

  if (loaded == vlt::ERROR_FILE_NOT_FOUND) {
    // Nothing stored yet: the filter is loaded and waits for the Control Center's first
    // configuration; there is no record to send and the stored list is left alone.
    vlt::HRESULT hr = vlt::FilterLoad(kFilterName);
    if (hr == vlt::HRESULT_FROM_WIN32(vlt::ERROR_ALREADY_EXISTS)) hr = vlt::S_OK;
    errorCode = hr;
    running = hr == 0;
    *started = running;
    if (running)
      Report(
          "no configuration record is stored: the filter is loaded and protects nothing until "
          "the Control Center applies a configuration");
    else
      Report("the filter could not be loaded (error " + Hex(hr) + ")");
    return;
  }

  vlt::HRESULT result = qivStartProtection(volumes, record, false);
  errorCode = result;
  running = result == 0;
  *started = running;
  if (running)
    (void)vlt::RemoveStatusNote(kNoteTopic);
  else
    Report("protection did not start (error " + Hex(result) + ")");
}
