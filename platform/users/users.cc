// Users, computer name and privileges over the effective uid.
#include "platform/users/users.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/base/text.h"

namespace vlt {
namespace {

// Privileges this platform knows. Administrators hold all of them but kTcb.
constexpr const char16_t* kPrivileges[] = {
    u"SeBackupPrivilege",
    u"SeRestorePrivilege",
    u"SeLoadDriverPrivilege",
    u"SeTakeOwnershipPrivilege",
    u"SeSecurityPrivilege",
    u"SeDebugPrivilege",
    u"SeShutdownPrivilege",
    u"SeSystemtimePrivilege",
    u"SeChangeNotifyPrivilege",
    u"SeIncreaseQuotaPrivilege",
    u"SeCreateSymbolicLinkPrivilege",
    u"SeTcbPrivilege",
};
// Known accepts this name, so EnablePrivilege passes the first check and returns
// ERROR_NOT_ALL_ASSIGNED from PrivilegeHeld rather than ERROR_NO_SUCH_PRIVILEGE.
constexpr char16_t kTcb[] = u"SeTcbPrivilege";

std::mutex g_mutex;                  // guards g_enabled
// Keys go through Upcase, so "SeBackupPrivilege" and "sebackupprivilege" are one entry; enabling
// twice keeps one entry and disabling an absent name does nothing.
std::set<std::u16string> g_enabled;  // upper-cased names of enabled privileges

// A linear scan that ignores letter case; it returns the table's spelling or nullptr.
const char16_t* Known(std::u16string_view name) {
  for (const char16_t* p : kPrivileges)
    if (EqualsNoCase(name, p)) return p;
  return nullptr;
}

}  // namespace

uint32_t CurrentUid() {
  return geteuid();
}

bool IsAdministrator() {
  return geteuid() == 0;
}

std::u16string UserNameOfUid(uint32_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    return Utf8ToUtf16(res->pw_name);
  // With no passwd entry, or a lookup failure such as a buffer too small, the uid comes back as
  // text.
  return ToU16(uid);
}

std::u16string CurrentUserName() {
  return UserNameOfUid(geteuid());
}

std::u16string ComputerName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is
  // truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return u"localhost";
  return Utf8ToUtf16(buf);
}

bool PrivilegeHeld(std::u16string_view name) {
  // Decided anew from the effective uid on each call, so a process that changes uid sees the
  // change at once.
  return Known(name) && IsAdministrator() && !EqualsNoCase(name, kTcb);
}

DWORD EnablePrivilege(std::u16string_view name, bool enable) {
  if (!Known(name)) return ERROR_NO_SUCH_PRIVILEGE;
  // Both refusals return before the lock, so g_enabled is never touched for them.
  if (!PrivilegeHeld(name)) return ERROR_NOT_ALL_ASSIGNED;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (enable) {
    g_enabled.insert(Upcase(name));
  } else {
    g_enabled.erase(Upcase(name));
  }
  return ERROR_SUCCESS;
}

bool PrivilegeEnabled(std::u16string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // No Known check: an unknown name was never inserted and reads as false.
  return g_enabled.count(Upcase(name)) != 0;
}

}  // namespace vlt
