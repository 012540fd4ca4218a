// The autostart service: restores protection at system start. It installs the filter's INF,
// loads the filter and replays the stored record and volume list, then ends; the filter stays
// loaded and protecting.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

inline constexpr char16_t kServiceName[] = u"qivVaultineService";
inline constexpr char16_t kServiceDisplayName[] = u"Vaultine Autostart";

class TqivVaultineService {
 public:
  TqivVaultineService();  // on create: running = false

  // On start: runs the start sequence; *started = running. A damaged or lost machine hive (a
  // copy is kept aside) and a stored record the filter could not honour stop it before anything
  // is loaded or written, with a line on standard error and the status note "service"; without
  // a stored record the filter is loaded and nothing is sent.
  void ServiceStart(bool* started);
  // On execute: the service processes requests until it is terminated; it asks for its own
  // termination at the end of the start sequence, so there is nothing to wait for.
  void ServiceExecute() {}
  // On stop: accepted.
  void ServiceStop(bool* stopped) { *stopped = true; }

  bool running = false;
  // The service's error code: the result of the start, reported when not 0.
  vlt::HRESULT errorCode = 0;
};
