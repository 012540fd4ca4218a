// Configuration store and filter client over the registry utilities and the filter library.
#include "common/qivFilterClient.h"

#include <cstring>

#include "common/qivErrors.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "driver/port_messages.h"
#include "platform/base/text.h"
#include "platform/fltlib/fltlib.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"

using namespace vlt;

namespace {

constexpr char16_t kConfigValue[] = u"VaultineConfig";
constexpr char16_t kVolumePrefix[] = u"AttachedVolume";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;

// Module state; main thread only.
HANDLE g_filter = INVALID_HANDLE_VALUE;
HANDLE g_port = INVALID_HANDLE_VALUE;
// Protection was started by this program and not stopped since: its connection is kept, and
// renewed when it died with the filter host that served it.
bool g_started = false;

HRESULT SendCode(DWORD code) {
  uint8_t msg[4] = {static_cast<uint8_t>(code), 0, 0, 0};
  DWORD returned = 0;
  return FilterSendMessage(g_port, msg, sizeof msg, nullptr, 0, &returned);
}

int InstanceCountOn(HANDLE port) {
  if (port == INVALID_HANDLE_VALUE) return -1;
  uint8_t msg[4] = {static_cast<uint8_t>(MSG_GET_INSTANCE_COUNT), 0, 0, 0};
  uint8_t reply[4] = {};
  DWORD returned = 0;
  HRESULT hr = FilterSendMessage(port, msg, sizeof msg, reply, sizeof reply, &returned);
  if (hr != S_OK) return (hr & 0xFFFF) == ERROR_INVALID_HANDLE ? 0 : -1;
  return static_cast<int>(static_cast<uint32_t>(reply[0]) | reply[1] << 8 | reply[2] << 16 |
                          static_cast<uint32_t>(reply[3]) << 24);
}

}  // namespace

void qivFilterClientInit() {
  (void)qivEnablePrivilege(u"SeLoadDriverPrivilege");
}

LONG qivSaveConfig(const VAULTINE_CONFIG& record) {
  HKEY key;
  LONG rc = qivRegCreateKey(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey, nullptr, kReadWrite,
                            REG_OPTION_NON_VOLATILE, u"", &key);
  if (rc) return rc;
  rc = qivRegSetValue(key, kConfigValue, &record, sizeof record, REG_BINARY);
  RegCloseKey(key);
  return rc;
}

LONG qivSaveKeepReplacedFiles(bool keep) {
  HKEY key;
  LONG rc = qivRegCreateKey(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey, nullptr, kReadWrite,
                            REG_OPTION_NON_VOLATILE, u"", &key);
  if (rc) return rc;
  const DWORD value = keep ? 1 : 0;
  rc = qivRegSetValue(key, kKeepReplacedFilesValue, &value, sizeof value, REG_DWORD);
  RegCloseKey(key);
  return rc;
}

bool qivLoadKeepReplacedFiles() {
  HKEY key;
  if (qivRegOpenKey(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey, true, false, KEY_READ, 0, &key))
    return true;
  std::string bytes;
  DWORD type = 0;
  const LONG rc = RegQueryValueBytes(key, kKeepReplacedFilesValue, &type, &bytes);
  RegCloseKey(key);
  if (rc || type != REG_DWORD || bytes.size() != sizeof(DWORD)) return true;
  DWORD value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value != 0;
}

LONG qivLoadConfig(VAULTINE_CONFIG& record) {
  return qivLoadConfig(record, nullptr);
}

LONG qivLoadConfig(VAULTINE_CONFIG& record, ConfigRecordFault* fault) {
  if (fault) *fault = ConfigRecordFault::kNone;
  HKEY key;
  LONG rc =
      qivRegOpenKey(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey, true, false, KEY_READ, 0, &key);
  if (rc) return rc;
  std::string bytes;
  DWORD type = 0;
  rc = RegQueryValueBytes(key, kConfigValue, &type, &bytes);
  RegCloseKey(key);
  if (rc) return rc;
  const ConfigRecordFault found = type != REG_BINARY
                                      ? ConfigRecordFault::kSize
                                      : CheckConfigRecordBytes(bytes.data(), bytes.size());
  if (found != ConfigRecordFault::kNone) {
    if (fault) *fault = found;
    return ERROR_INVALID_DATA;
  }
  std::memcpy(&record, bytes.data(), sizeof record);
  return ERROR_SUCCESS;
}

LONG qivClearAttachedVolumes() {
  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  if (!qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, false, false, names, texts,
                        types, sizes))
    return ERROR_SUCCESS;  // no key: nothing to clear
  LONG result = ERROR_SUCCESS;
  for (const auto& name : names) {
    LONG rc = qivRegDeleteValue(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, false, name);
    if (rc) result = rc;
  }
  return result;
}

LONG qivSaveAttachedVolumes(const std::vector<std::u16string>& names) {
  // One transaction: the stored list is the old one or the new one, never a part of either.
  return RegTransaction(HKEY_LOCAL_MACHINE, [&]() -> LONG {
    if (LONG rc = qivClearAttachedVolumes()) return rc;
    HKEY key;
    LONG rc = qivRegCreateKey(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, nullptr, kReadWrite,
                              REG_OPTION_NON_VOLATILE, u"", &key);
    if (rc) return rc;
    for (size_t i = 0; i < names.size() && rc == ERROR_SUCCESS; ++i)
      rc = qivRegWriteText(key, kVolumePrefix + ToU16(i), names[i], REG_SZ);
    RegCloseKey(key);
    return rc;
  });
}

LONG qivLoadAttachedVolumes(std::vector<std::u16string>& names) {
  names.clear();
  std::vector<std::u16string> valueNames, texts;
  std::vector<DWORD> types, sizes;
  if (!qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, false, false, valueNames,
                        texts, types, sizes))
    return ERROR_SUCCESS;  // a missing key is an empty list
  for (size_t i = 0; i < valueNames.size(); ++i)
    if (valueNames[i].rfind(kVolumePrefix, 0) == 0) names.push_back(texts[i]);
  return ERROR_SUCCESS;
}

HRESULT qivSendConfig(VAULTINE_CONFIG& record) {
  record.command = MSG_SET_CONFIG;
  // A record the filter would refuse is neither stored nor sent.
  if (CheckConfigRecord(record) != ConfigRecordFault::kNone)
    return HResultFromNtStatus(STATUS_INVALID_PARAMETER);
  (void)qivSaveConfig(record);
  DWORD returned = 0;
  return FilterSendMessage(g_port, &record, sizeof record, nullptr, 0, &returned);
}

HRESULT qivSendStart() {
  return SendCode(MSG_START);
}

HRESULT qivSendStop() {
  return SendCode(MSG_STOP);
}

HRESULT qivSendVolumeList(const std::vector<std::u16string>& names) {
  void* block = qivAllocLarge(sizeof(VOLUME_LIST));
  if (!block) return ERROR_OUTOFMEMORY;
  auto* list = static_cast<VOLUME_LIST*>(block);
  WriteVolumeList(names, list);
  DWORD returned = 0;
  HRESULT hr = FilterSendMessage(g_port, list, sizeof(VOLUME_LIST), nullptr, 0, &returned);
  qivFreeLarge(block);
  return hr;
}

int qivGetInstanceCount() {
  return InstanceCountOn(g_port);
}

int qivQueryFilterState(int* instances) {
  if (instances) *instances = 0;
  if (g_started) {
    if (g_port != INVALID_HANDLE_VALUE) {
      int n = qivGetInstanceCount();
      if (instances) *instances = n > 0 ? n : 0;
      if (n > 0) return 3;
      if (n < 0) return 0;
      // No instance, or a connection that died with its filter host (the filter was unloaded
      // and maybe loaded again since): a live one answers a second time.
      uint8_t msg[4] = {static_cast<uint8_t>(MSG_GET_INSTANCE_COUNT), 0, 0, 0};
      uint8_t reply[4] = {};
      DWORD returned = 0;
      if (FilterSendMessage(g_port, msg, sizeof msg, reply, sizeof reply, &returned) == S_OK)
        return 2;
      CloseHandle(g_port);
      g_port = INVALID_HANDLE_VALUE;
    }
    // A new connection for the later sends (stop), when the filter is there again.
    if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &g_port) != S_OK) {
      g_port = INVALID_HANDLE_VALUE;
      return 1;
    }
    int n = qivGetInstanceCount();
    if (instances) *instances = n > 0 ? n : 0;
    return n > 0 ? 3 : n == 0 ? 2 : 0;
  }
  HANDLE temp;
  if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &temp) != S_OK)
    return 1;
  int n = InstanceCountOn(temp);
  CloseHandle(temp);
  if (instances) *instances = n > 0 ? n : 0;
  return n > 0 ? 3 : 2;
}

HRESULT qivStartProtection(const std::vector<std::u16string>& names, VAULTINE_CONFIG& record,
                           bool showError) {
  // The stored list changes only when the start succeeded (below): a failed start must leave
  // the next boot what it had.
  (void)FilterLoad(kFilterName);
  if (g_filter == INVALID_HANDLE_VALUE && FilterCreate(kFilterName, &g_filter) != S_OK)
    (void)FilterCreate(kFilterName, &g_filter);
  // A start replaces a connection still held from an earlier one.
  if (g_port != INVALID_HANDLE_VALUE) {
    CloseHandle(g_port);
    g_port = INVALID_HANDLE_VALUE;
  }
  HRESULT result = FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &g_port);
  if (result == S_OK) result = qivSendConfig(record);
  if (result == S_OK) (void)qivSendStart();
  if (result == S_OK) {
    g_started = true;
    (void)qivSendVolumeList(names);
    (void)qivSaveAttachedVolumes(names);
  }
  if (result != S_OK && showError) {
    DWORD code = static_cast<DWORD>(result);
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;  // a Windows error as HRESULT
    qivShowErrorMessage(kStartErrorText + qivSystemErrorText(code));
  }
  return result;
}

HRESULT qivStopProtection() {
  HRESULT result = qivSendStop();
  g_started = false;
  if (g_port != INVALID_HANDLE_VALUE) CloseHandle(g_port);
  g_port = INVALID_HANDLE_VALUE;
  return result;
}
