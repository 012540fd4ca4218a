// `vaultinectl bin list --json` over a bin of 10,000 protected files (100 folders of 100
// entries, named as the filter names them, each with the deleting user kept beside it as the
// filter keeps it), beside `find` over the same bin, all run as processes on a temporary
// machine. The commands take turns in every round, so that a load that comes and goes weighs on
// each alike. Prints the medians and their ratios. Given another build's vaultinectl, it takes
// its turn too, so that a change is measured against the build before it in the same run.
//
//   bench_bin_list [ENTRIES_PER_FOLDER [OTHER_VAULTINECTL]]   (run as root: it declares a drive)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;

namespace {

constexpr int kRuns = 15;
constexpr int kFolders = 100;

std::string SelfDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// The median time of each command, run in turns: each round runs every command once.
std::vector<double> TimeInTurns(const std::vector<std::string>& commands) {
  std::vector<std::vector<double>> runs(commands.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      const auto t = bench::Steady::now();
      if (!bench::Shell(commands[c])) {
        std::fprintf(stderr, "failed: %s\n", commands[c].c_str());
        return {};
      }
      runs[c].push_back(bench::SecondsSince(t));
    }
  }
  std::vector<double> medians;
  for (auto& r : runs) medians.push_back(bench::Median(r));
  return medians;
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
      const std::u16string entry =
          u"(" + name + u")(" + FormatBinTime(time + entries) + u")(WINWORD.EXE)" + name;
      volume.WriteFile("_VAULTINE_/Users" + std::to_string(d) + "/" + Utf16ToUtf8(entry),
                       std::string(100 + f, 'x'));
      BinEntryAttributes kept;
      kept.deleterUid = 1000 + uint32_t(d % 3);
      if (WriteBinEntryAttributes(folder + u"\\" + entry, kept) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot keep the deleting user with the entries\n");
        return 1;
      }
    }
  }
  const std::string ctl = SelfDir() + "/vaultinectl";
  const std::string binDir = volume.path() + "/_VAULTINE_";
  std::printf("bin: %d entries in %d folders\n", entries, kFolders);
  std::vector<std::string> commands{"find '" + binDir + "' > /dev/null",
                                    "find '" + binDir + "' -printf '%s %p\\n' > /dev/null",
                                    "'" + ctl + "' bin list --json V: > /dev/null"};
  const std::string other = argc > 2 ? argv[2] : "";
  if (!other.empty()) commands.push_back("'" + other + "' bin list --json V: > /dev/null");
  const std::vector<double> t = TimeInTurns(commands);
  if (t.size() != commands.size()) return 1;
  const double find = t[0], findSizes = t[1], list = t[2];
  std::printf("find over the bin                     %8.1f ms  (median of %d, in turns)\n",
              find * 1e3, kRuns);
  std::printf("find with sizes (-printf '%%s %%p')     %8.1f ms\n", findSizes * 1e3);
  std::printf("vaultinectl bin list --json V:        %8.1f ms\n", list * 1e3);
  std::printf("ratio bin list / find                 %8.2f\n", list / find);
  std::printf("ratio bin list / find with sizes      %8.2f\n", list / findSizes);
  if (!other.empty()) {
    std::printf("%s bin list --json V:  %8.1f ms\n", other.c_str(), t[3] * 1e3);
    std::printf("ratio other build / find              %8.2f\n", t[3] / find);
    std::printf("ratio this build / other build        %8.2f\n", list / t[3]);
  }
  (void)RemoveVolume(u'V');
  return 0;
}
