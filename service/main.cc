// VaultineService: the service application. "/install" and "/uninstall" create and remove its
// service entry; without a switch the service runs (as the boot step starts it): its start
// sequence, then its own stop. The exit code is 0 on success; otherwise the low byte of the
// service's error code (1 when that byte is 0), with the whole code on standard error.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/qivFilterClient.h"
#include "platform/base/text.h"
#include "platform/scm/scm.h"
#include "service/qivVaultineService.h"

namespace {

std::u16string ProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? vlt::Utf8ToUtf16(std::string(buf, static_cast<size_t>(n))) : u"";
}

int Install() {
  vlt::ServiceEntry e;
  e.name = kServiceName;
  e.displayName = kServiceDisplayName;
  e.imagePath = u"\"" + ProgramPath() + u"\"";
  e.type = vlt::SERVICE_WIN32_OWN_PROCESS;
  e.start = vlt::SERVICE_DEMAND_START;
  vlt::LONG rc = vlt::WriteServiceEntry(e, true);
  if (rc) std::fprintf(stderr, "VaultineService: cannot install the service (error %d)\n", rc);
  return rc ? 1 : 0;
}

int Uninstall() {
  vlt::LONG rc = vlt::DeleteServiceEntry(kServiceName);
  if (rc) std::fprintf(stderr, "VaultineService: cannot remove the service (error %d)\n", rc);
  return rc ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "/install" || arg == "-install") return Install();
  if (arg == "/uninstall" || arg == "-uninstall") return Uninstall();
  if (!arg.empty()) {
    std::fprintf(stderr, "usage: VaultineService [/install | /uninstall]\n");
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
  std::fprintf(stderr, "VaultineService: protection did not start (error 0x%08X)\n",
               static_cast<unsigned>(service.errorCode));
  int low = service.errorCode & 0xFF;
  return low ? low : 1;
}
