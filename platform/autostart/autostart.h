// Log-on start of the current user's programs.
//
// Programs ask to be started at log-on by a string value in the current user's Run key, its
// data a command line (a program path, quoted when it holds blanks, then its arguments). The
// desktop starts programs at log-on from the autostart entries in the user's configuration
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). SyncAutostartEntry makes the
// entry of one Run value say what the value says: the same program (its Linux path) and
// arguments, or no entry when the value is gone.
//
// The entry of value NAME is the file "vaultine-run-" NAME ".desktop", NAME lower-cased (value
// names ignore case) with every character but ASCII letters, digits, "-" and "_" written as
// "%" and two hexadecimal digits per UTF-8 byte. It is written whole or not at all (a new file
// renamed into place), readable by the user only.
//
// Results are 0 or Windows error codes. Thread-safe; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt {

inline constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The file of the autostart entry of a Run value.
std::string AutostartEntryPath(std::u16string_view valueName);

// Reads the Run value valueName of HKEY_CURRENT_USER and writes its entry, or removes the
// entry when the key or the value does not exist. A value that is not a string, or whose command
// line cannot be expressed (an empty one, a program path that does not resolve, a control
// character other than tab, line feed and carriage return), removes the entry as well and gives
// ERROR_INVALID_DATA (or the path's resolution error). A failure to read the value leaves the
// entry as it is and gives the registry's error.
[[nodiscard]] DWORD SyncAutostartEntry(std::u16string_view valueName);

// The Exec line of a desktop entry for a Windows command line (split by the Windows rules,
// REG_EXPAND_SZ data already expanded): every argument double-quoted, with the escapes desktop
// entries need, the program as a Linux path (a bare program name stays bare, for the desktop's
// search along PATH). ERROR_INVALID_DATA or the path's resolution error when it cannot be made.
[[nodiscard]] DWORD DesktopExecLine(std::u16string_view commandLine, std::string* exec);

// The desktop user a program started through pkexec acts for: the uid pkexec leaves in
// PKEXEC_UID, when this process runs as root and that uid is another user's with a passwd
// entry; 0 (none) otherwise.
uint32_t PkexecDesktopUid();

// Sets the Run value valueName of user uid to commandLine (removes it when commandLine is
// empty) and makes that user's autostart entry follow it, acting as the user: a child process
// takes the user's ids and home (and keeps XDG_CONFIG_HOME when set), so that the hive and the
// entry it creates belong to the user. REQUIRES: root. Returns the result of the work (as
// SyncAutostartEntry), ERROR_ACCESS_DENIED when the child could not become the user, and
// ERROR_WAIT_TIMEOUT when it did not end within a few seconds (it is then ended).
[[nodiscard]] DWORD SetRunValueAsUser(uint32_t uid, std::u16string_view valueName,
                                      std::u16string_view commandLine);

}  // namespace vlt
