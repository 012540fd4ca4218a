// VaultineService: the service application. "/install" and "/uninstall" create and remove its
// service entry; without a switch the service runs (as the boot step starts it): its start
// sequence, then its own stop. The exit code is 0 on success; otherwise the low byte of the
// service's error code (1 when that byte is 0), with the whole code on standard error.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/qivFilterClient.h"
#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/scm/scm.h"
#include "service/qivVaultineService.h"
#include "vaultine_version.h"

namespace {

std::u16string ProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? vlt::Utf8ToUtf16(std::string(buf, static_cast<size_t>(n))) : u"";
}

// "VaultineService: WHAT: WHY (CODE)" on standard error.
void Complain(const char* what, unsigned code) {
  std::u16string why;
  if (vlt::FormatSystemMessage(code, &why) != 0) why.clear();
  while (!why.empty() && (why.back() == u'.' || why.back() == u'\n' || why.back() == u'\r'))
    why.pop_back();
  if (!why.empty() && why[0] >= u'A' && why[0] <= u'Z' && why.size() > 1 && why[1] >= u'a')
    why[0] = static_cast<char16_t>(why[0] - u'A' + u'a');
  char codeText[24];
  std::snprintf(codeText, sizeof codeText, code & 0x80000000u ? "0x%08X" : "error %u", code);
  std::fprintf(stderr, "VaultineService: %s%s%s (%s)\n", what, why.empty() ? "" : ": ",
               vlt::Utf16ToUtf8(why).c_str(), codeText);
}

constexpr char kUsage[] =
    "Usage: VaultineService [/install | /uninstall]\n"
    "The autostart service of Vaultine. Without a switch it runs once, as the boot step starts\n"
    "it: installs the filter from qivVlt64.inf beside it, loads it and replays the stored\n"
    "configuration and volume list, then ends.\n\n"
    "  /install     create the service entry (started on demand until chosen for boot)\n"
    "  /uninstall   remove the service entry\n"
    "  --help       show this help\n"
    "  --version    show the release\n\n"
    "Exit status: 0 success, 2 bad usage, else the low byte of the service's error code.\n"
    "See VaultineService(8).\n";

int Install() {
  vlt::ServiceEntry e;
  e.name = kServiceName;
  e.displayName = kServiceDisplayName;
  e.imagePath = u"\"" + ProgramPath() + u"\"";
  e.type = vlt::SERVICE_WIN32_OWN_PROCESS;
  e.start = vlt::SERVICE_DEMAND_START;
  vlt::LONG rc = vlt::WriteServiceEntry(e, true);
  if (rc) Complain("cannot install the service", static_cast<unsigned>(rc));
  return rc ? 1 : 0;
}

int Uninstall() {
  vlt::LONG rc = vlt::DeleteServiceEntry(kServiceName);
  if (rc) Complain("cannot remove the service", static_cast<unsigned>(rc));
  return rc ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "/install" || arg == "-install") return Install();
  if (arg == "/uninstall" || arg == "-uninstall") return Uninstall();
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arg == "--version") {
    PrintVaultineVersion("VaultineService");
    return 0;
  }
  if (!arg.empty() || argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  qivFilterClientInit();
  TqivVaultineService service;
  bool started = false;
  service.ServiceStart(&started);
  service.ServiceExecute();
  bool stopped = false;
  service.ServiceStop(&stopped);
  if (service.errorCode == 0) return 0;
  Complain("protection did not start", static_cast<unsigned>(service.errorCode));
  int low = service.errorCode & 0xFF;
  return low ? low : 1;
}
