// rundll32: runs "setupapi,InstallHinfSection SECTION MODE PATH", the one entry this platform
// carries: it installs the services of an INF file's section (see platform/inf/inf.h).
// Exit code 0 on success, 1 on failure (with a line on standard error), 2 for anything else.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/text.h"
#include "platform/files/paths.h"
#include "platform/inf/inf.h"
#include "platform/registry/regfile.h"
#include "vaultine_version.h"

namespace {

// The folder of this program: the system directory.
std::u16string SystemDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return u"/";
  std::string p(buf, static_cast<size_t>(n));
  return vlt::Utf8ToUtf16(p.substr(0, p.find_last_of('/')));
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "rundll32: %s\n", message.c_str());
  return 1;
}

}  // namespace

constexpr char kUsage[] =
    "Usage: rundll32 setupapi,InstallHinfSection SECTION MODE INF-FILE\n"
    "Installs the services of SECTION of an INF file (Vaultine installs its filter's service\n"
    "key from qivVlt64.inf: rundll32 setupapi,InstallHinfSection DefaultInstall 132 FILE).\n"
    "%12% in the file is the folder of this program.\n\n"
    "  --help      show this help\n"
    "  --version   show the release\n\n"
    "Exit status: 0 installed, 1 failed, 2 bad usage. See rundll32(8).\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    PrintVaultineVersion("rundll32");
    return 0;
  }
  // The command may arrive as separate words or as one string.
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::istringstream words(line);
  std::string entry, section, mode;
  words >> entry >> section >> mode;
  std::string path;
  std::getline(words, path);
  size_t start = path.find_first_not_of(' ');
  path = start == std::string::npos ? "" : path.substr(start);
  if (vlt::Downcase(vlt::Utf8ToUtf16(entry)) != u"setupapi,installhinfsection" || section.empty() ||
      mode.empty() || path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  vlt::LinuxPath file;
  if (vlt::ResolvePath(vlt::Utf8ToUtf16(path), &file) != 0)
    return Fail("cannot install " + path + ": it is not a path of this machine");
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return Fail("cannot install " + path + ": it cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  vlt::InfFile inf;
  std::string error;
  if (!vlt::ParseInf(vlt::RegFileText(ss.str()), SystemDirectory(), &inf, &error))
    return Fail(path + ": " + error);
  if (vlt::InstallInfSection(inf, vlt::Utf8ToUtf16(section), &error) != 0)
    return Fail(path + ": " + error);
  return 0;
}
