// The processes of this machine, from /proc.
//
// A process is named by its image: the program file it runs (the target of /proc/PID/exe).
// Image paths come in the device form ("\Device\HarddiskVolume1\bin\tool") or the drive form
// ("C:\bin\tool") when the program lies on a declared volume, otherwise as Linux paths; names
// are mapped as everywhere in the layer (platform/files/names.h).
//
// Whether a process may be looked at is the kernel's answer: another user's process gives
// ERROR_ACCESS_DENIED unless the caller is an administrator. A process that does not exist (any
// more) gives ERROR_INVALID_PARAMETER. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vlt {

struct ProcessEntry {
  DWORD processId = 0;
  DWORD parentProcessId = 0;
  // File name of the image ("bash"), or the kernel's short name of a process without one.
  std::u16string exeFile;
};

// Every process, in process-id order. ERROR_NOT_READY when /proc cannot be read.
[[nodiscard]] DWORD CreateProcessSnapshot(std::vector<ProcessEntry>* processes);

// The image path of a process in the device form.
[[nodiscard]] DWORD GetProcessImageFileName(DWORD processId, std::u16string* path);
// The image path in the drive form (the module file name of the process).
[[nodiscard]] DWORD GetModuleFileNameEx(DWORD processId, std::u16string* path);
// The file name of the image.
[[nodiscard]] DWORD GetModuleBaseName(DWORD processId, std::u16string* name);

// The id of the calling process.
DWORD GetCurrentProcessId();

}  // namespace vlt
