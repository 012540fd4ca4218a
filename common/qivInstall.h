// Driver and service installation: the system's bitness, the INF run, the service settings
// and the file-system redirection guard.
//
// This platform is a 64-bit NT system on which programs run natively: there is no 32-bit
// redirection layer, so the redirection functions do not exist and the guard does nothing.
// Main thread only.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

inline constexpr char16_t kServiceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\qivVaultineService";
inline constexpr char16_t kDriverKey[] = u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine";

// True on an NT system of major version above 4 and build above 2599.
bool qivIsNtXpOrLater();
// Whether this process is a 32-bit one on a 64-bit system: false here (the query does not
// exist, so the answer is false as on a system without it).
bool qivIsWow64();
// True on a 64-bit system.
bool qivIs64BitSystem();

// Installs the INF for this system's bitness from the running program's folder: "qivVlt64.inf"
// on every 64-bit system, "qivVlt32.inf" otherwise. Always 0.
vlt::DWORD qivInstallDriverInf();
// Runs "rundll32 setupapi,InstallHinfSection DefaultInstall 132 PATH" from the system directory
// and waits for it; always true (failures show at the next filter load).
bool qivRunInfInstall(const std::u16string& path);
// Writes the service's description and quoted image path, then the driver's and the service's
// start types (boot loading: 0 and 2; otherwise 3 and 3). Returns the last write's result.
vlt::LONG qivConfigureServices(bool bootLoading);

using TRevertFSProc = bool (*)(void* oldValue);

// Switches the file-system redirection of 32-bit processes off and back on around an action.
class TFSRedir {
 public:
  TFSRedir();   // Create
  ~TFSRedir();  // Destroy: nothing
  void DisableRedir();
  void EnableRedir();  // nothing
  void RevertRedir();

  void* p = nullptr;
  TRevertFSProc RevertFS = nullptr;
  bool disabled = false;
  bool enabled = false;  // not used
  bool supported = false;
  bool active = false;

 private:
  using DisableProc = bool (*)(void** oldValue);
  DisableProc disableFS_ = nullptr;
};

// The program's one guard.
TFSRedir& qivFSRedir();
