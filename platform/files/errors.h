// Windows error codes for Linux failures, and the system's error texts.
//
// errno becomes a Windows error code here and nowhere else in the file service. Where Windows
// tells apart cases that Linux does not, the path decides: a missing name whose folder exists
// is ERROR_FILE_NOT_FOUND (2), a missing folder on the way ERROR_PATH_NOT_FOUND (3), a missing
// volume directory ERROR_NOT_READY (21), a missing share ERROR_BAD_NETPATH (53). Thread-safe.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

namespace vlt {

struct LinuxPath;

// Codes this layer reports beyond those of wintypes.h.
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_DIR_NOT_ROOT = 144;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// What was being done, where Windows answers the same Linux failure differently.
enum class FileOp {
  Other,
  CreateFile,       // a new file: "exists" is ERROR_FILE_EXISTS (80)
  CreateDirectory,  // "exists" is ERROR_ALREADY_EXISTS (183)
  Rename,           // "exists" is ERROR_ALREADY_EXISTS (183)
  RemoveDirectory,  // not empty is 145; not a directory is ERROR_DIRECTORY (267)
  DeleteFile,       // a directory is ERROR_ACCESS_DENIED (5)
  Enumerate,        // a missing folder is always ERROR_PATH_NOT_FOUND (3)
};

// The Windows error code of errno value err for an operation on path (may be null; then a
// missing name is ERROR_FILE_NOT_FOUND). Looks at the file system to tell 2, 3 and 21 apart.
DWORD WinErrorFromErrno(int err, FileOp op, const LinuxPath* path);

// The system's text for an error code (also for an HRESULT made of one), as Windows formats
// it: a sentence ending with ".\r\n". ERROR_MR_MID_NOT_FOUND and an empty text for a code
// without a text.
[[nodiscard]] DWORD FormatSystemMessage(DWORD code, std::u16string* text);

}  // namespace vlt
