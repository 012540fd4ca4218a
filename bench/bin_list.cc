// `vaultinectl bin list --json` over a bin of 10,000 protected files (100 folders of 100
// entries, named as the filter names them), beside `find` over the same bin, both run as
// processes on a temporary machine. Prints the medians and their ratio.
//
//   bench_bin_list [ENTRIES_PER_FOLDER]   (run as root: it declares a drive)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;

namespace {

constexpr int kRuns = 7;
constexpr int kFolders = 100;

std::string SelfDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

double TimeCommand(const std::string& command) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = bench::Steady::now();
    if (!bench::Shell(command)) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      return -1;
    }
    runs.push_back(bench::SecondsSince(t));
  }
  return bench::Median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int perFolder = argc > 1 ? atoi(argv[1]) : 100;
  testing::TempDir machine;
  setenv("VAULTINE_ROOT", (machine.path() + "/root").c_str(), 1);
  testing::TempDir volume;
  if (!bench::DeclareBenchDrive(volume.path())) return 1;
  const std::u16string bin = u"V:\\_VAULTINE_";
  if (Fs().CreateDirectory(bin) != ERROR_SUCCESS) return 1;
  const uint64_t time = 133500000000000000ull;
  int entries = 0;
  for (int d = 0; d < kFolders; ++d) {
    const std::u16string folder = bin + u"\\Users" + ToU16(d);
    if (Fs().CreateDirectory(folder) != ERROR_SUCCESS) return 1;
    for (int f = 0; f < perFolder; ++f, ++entries) {
      const std::u16string name = u"report " + ToU16(f) + u".docx";
      volume.WriteFile("_VAULTINE_/Users" + std::to_string(d) + "/" +
                           Utf16ToUtf8(u"(" + name + u")(" + FormatBinTime(time + entries) +
                                       u")(WINWORD.EXE)" + name),
                       std::string(100 + f, 'x'));
    }
  }
  const std::string ctl = SelfDir() + "/vaultinectl";
  const std::string binDir = volume.path() + "/_VAULTINE_";
  std::printf("bin: %d entries in %d folders\n", entries, kFolders);
  const double find = TimeCommand("find '" + binDir + "' > /dev/null");
  const double findSizes = TimeCommand("find '" + binDir + "' -printf '%s %p\\n' > /dev/null");
  const double list = TimeCommand("'" + ctl + "' bin list --json V: > /dev/null");
  std::printf("find over the bin                     %8.1f ms  (median of %d)\n", find * 1e3,
              kRuns);
  std::printf("find with sizes (-printf '%%s %%p')     %8.1f ms\n", findSizes * 1e3);
  std::printf("vaultinectl bin list --json V:        %8.1f ms\n", list * 1e3);
  std::printf("ratio bin list / find                 %8.2f\n", list / find);
  std::printf("ratio bin list / find with sizes      %8.2f\n", list / findSizes);
  (void)RemoveVolume(u'V');
  return 0;
}
