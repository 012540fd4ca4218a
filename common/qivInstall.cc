// Driver and service installation.
#include "common/qivInstall.h"

#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "platform/base/osversion.h"
#include "platform/base/text.h"

using namespace vlt;

bool qivIsNtXpOrLater() {
  OsVersion v = GetOsVersion();
  return v.nt && v.major > 4 && v.build > 2599;
}

bool qivIsWow64() {
  // The platform has no 32-bit emulation layer: the query is absent.
  return false;
}

bool qivIs64BitSystem() {
  return SystemIs64Bit();
}

DWORD qivInstallDriverInf() {
  // The 64-bit INF goes with every 64-bit system, whether this program is a 32-bit one under
  // emulation or a native 64-bit one.
  std::u16string inf = qivIsNtXpOrLater() && (qivIsWow64() || qivIs64BitSystem()) ? u"qivVlt64.inf"
                                                                                  : u"qivVlt32.inf";
  // The programs of the system lie side by side in the system directory.
  qivRunInfInstall(qivSystemDirectory() + u"\\" + inf);
  return 0;
}

bool qivRunInfInstall(const std::u16string& path) {
  qivFSRedir().DisableRedir();
  std::u16string dir = qivSystemDirectory();
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  DWORD exitCode = 0;
  (void)qivRunProgram(dir + u"\\rundll32.exe",
                      u"setupapi,InstallHinfSection DefaultInstall 132 " + path, u"", true,
                      &exitCode, 0);
  qivFSRedir().RevertRedir();
  return true;
}

LONG qivConfigureServices(bool bootLoading) {
  std::u16string dir = qivSystemDirectory();
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  (void)qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kServiceKey, REG_SZ, u"Vaultine Autostart",
                             u"Description");
  (void)qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kServiceKey, REG_SZ,
                             u"\"" + dir + u"\\VaultineService.exe\"", u"ImagePath");
  (void)qivRegWriteDword(u"", HKEY_LOCAL_MACHINE, kDriverKey, bootLoading ? 0 : 3, u"Start");
  return qivRegWriteDword(u"", HKEY_LOCAL_MACHINE, kServiceKey, bootLoading ? 2 : 3, u"Start");
}

TFSRedir::TFSRedir() {
  active = true;
  disabled = false;
  // "Wow64DisableWow64FsRedirection" and "Wow64RevertWow64FsRedirection" do not exist here.
  supported = disableFS_ != nullptr && RevertFS != nullptr;
}

TFSRedir::~TFSRedir() = default;

void TFSRedir::DisableRedir() {
  if (active && supported && !disabled) disabled = disableFS_(&p);
}

void TFSRedir::EnableRedir() {}

void TFSRedir::RevertRedir() {
  if (active && supported && disabled) disabled = !RevertFS(p);
}

TFSRedir& qivFSRedir() {
  static TFSRedir guard;
  return guard;
}
