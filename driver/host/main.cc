// qivVlt64: the filter host. See host.h.
#include <cstdio>
#include <cstring>

#include "driver/host/host.h"
#include "vaultine_version.h"

namespace {

constexpr char kUsage[] =
    "Usage: qivVlt64 \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\NAME\n"
    "The host of the Vaultine protection filter. The filter library starts it (vaultinectl\n"
    "filter load NAME, or the boot step) with the registry path of the filter's service key;\n"
    "it mounts itself over each protected volume and runs until SIGTERM unloads it. Its log is\n"
    "VAULTINE_ROOT/log/NAME.log; each diverted or refused deletion also goes to the system log.\n\n"
    "  --help      show this help\n"
    "  --version   show the release\n\n"
    "See qivVlt64(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // Only a lone --help or -h prints the usage and exits 0; any other argument count goes on to the
  // checks below and, failing them, to RunHost.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A lone --version prints the release and exits 0 without starting the host.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    PrintVaultineVersion("qivVlt64");
    return 0;
  }
  // Everything else, including no argument at all, goes to the host, and its result is the
  // process's exit code.
  return vlt::host::RunHost(argc, argv);
}
