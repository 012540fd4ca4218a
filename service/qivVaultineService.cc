// The autostart service's start sequence.
#include "service/qivVaultineService.h"

#include <vector>

#include "common/qivFilterClient.h"
#include "common/qivInstall.h"

TqivVaultineService::TqivVaultineService() : running(false) {}

void TqivVaultineService::ServiceStart(bool* started) {
  std::vector<std::u16string> volumes;
  vlt::VAULTINE_CONFIG record{};  // all zero when nothing is stored
  (void)qivLoadConfig(record);
  (void)qivLoadAttachedVolumes(volumes);
  qivInstallDriverInf();
  vlt::HRESULT result = qivStartProtection(volumes, record, false);
  errorCode = result;
  running = result == 0;
  *started = running;
}
