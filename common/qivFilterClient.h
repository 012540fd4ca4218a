// The configuration store and the filter client.
//
// The configuration record ("VaultineConfig") and the list of protected volumes
// ("AttachedVolumes\AttachedVolumeN") live under the filter's service key in
// HKEY_LOCAL_MACHINE. The client loads the filter, connects to its port and sends it the
// configuration, start, volume-list and stop messages, and tells the programs whether
// protection runs.
//
// Module state (one per program): the filter handle, kept once obtained, and the port handle,
// open from a successful start until the next stop. The client operations are for the
// program's main thread only; qivSaveConfig may be called from any thread.
// Registry operations return Windows error codes, sends HRESULTs; 0 is success.
#pragma once

#include <string>
#include <vector>

#include "driver/config_record.h"
#include "platform/base/wintypes.h"

inline constexpr char16_t kFilterServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine";
inline constexpr char16_t kAttachedVolumesKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine\\AttachedVolumes";
inline constexpr char16_t kFilterName[] = u"qivVaultine";
inline constexpr char16_t kStartErrorText[] = u"Error: could not start undelete filter. ";

// Enables the load-driver privilege for this process (failure ignored). Programs call it once
// at start.
void qivFilterClientInit();

vlt::LONG qivSaveConfig(const vlt::VAULTINE_CONFIG& record);
// Leaves the record as it was when the value is missing (the registry's error), or when it is
// not a record the filter can honour (ERROR_INVALID_DATA: not REG_BINARY, not 6453 bytes, or
// refused by CheckConfigRecord).
vlt::LONG qivLoadConfig(vlt::VAULTINE_CONFIG& record);
// The same; *fault says what is wrong with a value refused with ERROR_INVALID_DATA (kSize also
// for a value that is not REG_BINARY).
vlt::LONG qivLoadConfig(vlt::VAULTINE_CONFIG& record, vlt::ConfigRecordFault* fault);
// Whether a file a rename replaces is kept (a value of its own beside the record; on when
// missing or unreadable). Saved before the record is sent, so the filter reads it with the record.
vlt::LONG qivSaveKeepReplacedFiles(bool keep);
bool qivLoadKeepReplacedFiles();
vlt::LONG qivClearAttachedVolumes();
vlt::LONG qivSaveAttachedVolumes(const std::vector<std::u16string>& names);
// Clears names, then appends the data of every value whose name begins with "AttachedVolume".
vlt::LONG qivLoadAttachedVolumes(std::vector<std::u16string>& names);

// Sets command 2, stores the record, and sends it. A record CheckConfigRecord refuses is
// neither stored nor sent: the HRESULT of STATUS_INVALID_PARAMETER.
vlt::HRESULT qivSendConfig(vlt::VAULTINE_CONFIG& record);
vlt::HRESULT qivSendStart();
vlt::HRESULT qivSendStop();
// Sends the names that fit in a VOLUME_LIST; 14 when its buffer cannot be had.
vlt::HRESULT qivSendVolumeList(const std::vector<std::u16string>& names);

// The filter's instance count: -1 without an open port; when the send fails, 0 if the low 16
// bits of its result are 6 (invalid handle), else -1.
int qivGetInstanceCount();
// 0 unknown, 1 not loaded, 2 loaded and attached nowhere, 3 protecting. *instances (when
// given) receives the number of volumes the filter is attached to (0 when unknown). A held
// connection that died with its filter host is dropped and replaced by a new one.
int qivQueryFilterState(int* instances = nullptr);

// Loads the filter, connects, sends the record, start and volume list, and stores the list.
// The stored list is left as it was when the start fails.
// With showError, a failure is shown as kStartErrorText plus the system's text.
vlt::HRESULT qivStartProtection(const std::vector<std::u16string>& names,
                                vlt::VAULTINE_CONFIG& record, bool showError);
// Sends stop, closes the port and forgets it; returns the send's result.
vlt::HRESULT qivStopProtection();
