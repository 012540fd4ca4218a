// The service control step of the platform.
//
// Services and drivers are keys below HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services with
// the usual values: "Type" (1 kernel driver, 2 file-system driver, 0x10 own-process service),
// "Start" (0 boot, 1 system, 2 automatic, 3 on demand, 4 disabled), "ImagePath" (the program;
// quoted when it holds spaces), "DisplayName", "Description", "ErrorControl", "Group".
//
// RunBootStep is what system start does (the boot unit runs "vaultinectl boot"): it loads every
// file-system driver whose Start is 0 or 1 through the filter library, then runs every
// own-process service whose Start is 2 and waits for it to end (services here do their work and
// end). Each step's outcome is reported through the callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vlt {

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr char16_t kServicesKeyPath[] = u"SYSTEM\\CurrentControlSet\\Services";

struct ServiceEntry {
  std::u16string name;
  std::u16string displayName;
  std::u16string description;
  std::u16string imagePath;  // stored as given
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = 1;
  std::u16string group;
};

// Creates or updates a service key with the entry's values (empty texts are not written).
// keepStart: an existing "Start" value is left as it is. Needs an administrator.
[[nodiscard]] LONG WriteServiceEntry(const ServiceEntry& entry, bool keepStart);
// Deletes a service key with everything below it; ERROR_SERVICE_DOES_NOT_EXIST without one.
[[nodiscard]] LONG DeleteServiceEntry(std::u16string_view name);
// Reads a service key's Type, Start and ImagePath.
[[nodiscard]] LONG ReadServiceEntry(std::u16string_view name, ServiceEntry* entry);
// Names of all service keys.
std::vector<std::u16string> ListServices();

// The program and its arguments of an image path: a quoted path, or the text up to the first
// space.
std::string ServiceProgram(std::u16string_view imagePath);

struct BootStepResult {
  std::u16string name;
  bool isDriver = false;
  HRESULT result = 0;  // the load's HRESULT, or the service program's exit code
};
// Loads boot drivers and runs automatic services; returns what happened, in order.
std::vector<BootStepResult> RunBootStep();

}  // namespace vlt
