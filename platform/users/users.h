// Users, the computer name and privileges.
//
// The user is the login name of the effective uid. An administrator is effective uid 0.
// Privileges ("SeBackupPrivilege", ...) are held by administrators only, except
// "SeTcbPrivilege" (acting as part of the operating system), which no ordinary user holds,
// administrators included. Enabling a privilege that is not held returns
// ERROR_NOT_ALL_ASSIGNED and changes nothing; an unknown name gives ERROR_NO_SUCH_PRIVILEGE.
// Enabled privileges are per process. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt {

// Login name of the effective user (the uid as digits when it has no passwd entry).
std::u16string CurrentUserName();
// Host name of this computer.
std::u16string ComputerName();
// Effective uid, and whether it is an administrator.
uint32_t CurrentUid();
bool IsAdministrator();
// Login name of a uid (digits when unknown).
std::u16string UserNameOfUid(uint32_t uid);

[[nodiscard]] DWORD EnablePrivilege(std::u16string_view name, bool enable = true);
bool PrivilegeHeld(std::u16string_view name);
bool PrivilegeEnabled(std::u16string_view name);

}  // namespace vlt
