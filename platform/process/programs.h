// Starting programs, and the system folders.
//
// The "system directory" is the folder holding the system's installed programs: the folder of
// the running program, since every program of the system is installed side by side. The
// "Windows directory" is its parent, as the system directory lies inside the Windows directory.
//
// A program named with ".exe" ("VaultView.exe") is found without the suffix. A bare name is
// looked for in the system directory, then along PATH. "explorer" (the system's file explorer)
// is the desktop's opener, xdg-open, given the Linux paths of its arguments. Parameters follow
// the Windows command-line rules (blanks separate, double quotes group, backslashes escape a
// quote) and are passed as separate arguments: no shell ever sees them. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/files/errors.h"

namespace vlt {

// Folders, each without a trailing separator except GetTempPath, which ends with "\".
std::u16string GetSystemDirectory();
std::u16string GetWindowsDirectory();
std::u16string GetTempPath();  // $TMPDIR, else /tmp

// Looks for a file of that name (a single name) in the folder of the running program, the
// current folder, then along PATH. 0 and its path, or ERROR_FILE_NOT_FOUND.
[[nodiscard]] DWORD SearchPath(std::u16string_view fileName, std::u16string* found);

// Splits a command line the way Windows programs split theirs.
std::vector<std::u16string> CommandLineToArgv(std::u16string_view commandLine);

// Replaces %NAME% with the environment variable NAME; unknown names stay as they are.
std::u16string ExpandEnvironmentStrings(std::u16string_view text);

inline constexpr DWORD SW_HIDE = 0;
inline constexpr DWORD SW_SHOWNORMAL = 1;
inline constexpr DWORD SW_SHOWMINIMIZED = 2;
inline constexpr DWORD SW_SHOW = 5;

struct ShellExecuteInfo {
  std::u16string verb;             // "" or "open"; other verbs have no handler here
  std::u16string file;             // a program, or a document or folder for the desktop's opener
  std::u16string parameters;       // for a program
  std::u16string directory;        // working folder; empty: the caller's
  DWORD show = SW_SHOWNORMAL;      // accepted; Linux programs choose their own window state
  bool expandEnvironment = false;  // %NAME% in file and parameters
  bool wait = false;               // wait without limit for the process to end
};

struct ShellExecuteResult {
  DWORD processId = 0;
  DWORD exitCode = 0;  // when waited: the exit status, or 128 + the signal that ended it
};

// Starts a program or opens a file. 0, or ERROR_FILE_NOT_FOUND (no such program or file),
// ERROR_ACCESS_DENIED (not executable), ERROR_NO_ASSOCIATION (a verb without handler), or the
// error of the start.
[[nodiscard]] DWORD ShellExecuteEx(const ShellExecuteInfo& info, ShellExecuteResult* result);

// Starts a command line (UTF-8, the system's code page) without waiting. Returns a value
// above 31 on success; otherwise 0 (out of resources), ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND or ERROR_BAD_FORMAT (11, not a program).
DWORD WinExec(std::string_view commandLine, DWORD show);

}  // namespace vlt
