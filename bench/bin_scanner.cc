// Bin scanner speed: qivListBinFiles over a bin of 100,000 protected files in nested folders,
// beside `find` listing the same files with their sizes, on a temporary machine.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/qivBinScanner.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/process/programs.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;
using Clock = std::chrono::steady_clock;

namespace {

// Each count is timed kRuns times after one warm-up run, and the median of 5 sorted times is the
// third.
constexpr int kRuns = 5;

}  // namespace

int main() {
  testing::TempDir machine;
  setenv("VAULTINE_ROOT", (machine.path() + "/root").c_str(), 1);
  testing::TempDir volume;
  // Every bin entry is a copy of this 1,234-byte seed, so each file that find and the scanner size
  // reports the same size.
  volume.WriteFile("seed", std::string(1234, 'x'));

  // The bin lies on a declared drive when this user may declare one, else on its Linux path.
  std::u16string root = Utf8ToUtf16(volume.path());
  NewVolume v;
  v.letter = u'V';
  v.root = volume.path();
  std::u16string device;
  std::string reason;
  // When AddVolume fails, root stays the volume's Linux path, so bin and seed below are built from
  // it with backslash separators, and the run goes on instead of exiting.
  if (AddVolume(v, &device, &reason) == ERROR_SUCCESS) {
    root = u"V:";
  } else {
    std::printf("(no drive declared: %s; scanning the Linux path)\n", reason.c_str());
  }
  std::u16string bin = root + u"\\_VAULTINE_";
  auto t = Clock::now();
  // Entry names as the filter builds them: name, separators, time and process.
  const bool built = bench::MakeNestedBin(bin, root + u"\\seed", [](int, int f) {
    // The name uses only f, so the same 100 names, each with its time offset by f, repeat in every
    // one of the 1,000 leaf folders.
    return u"report " + ToU16(f) + u".docx$" + ToU16(133500000000000000ull + f) + u"$WINWORD.EXE";
  });
  if (!built) {
    std::fprintf(stderr, "cannot build the bin\n");
    return 1;
  }
  double buildSec = std::chrono::duration<double>(Clock::now() - t).count();
  const int files = bench::kFiles;
  std::printf("bin: %d files in %d nested folders (built in %.1f s)\n", files, bench::kFolders,
              buildSec);

  // find always walks the Linux path, which is the same folder whether the scanner reached it
  // through V: or through the Linux path.
  std::string dir = volume.path() + "/_VAULTINE_";
  std::vector<double> scanner, findSizes, findPlain;
  size_t listed = 0;
  for (int run = 0; run <= kRuns; ++run) {  // run 0 warms the caches
    std::vector<std::u16string> list, sizes;
    list.reserve(files);
    sizes.reserve(files);
    t = Clock::now();
    qivListBinFiles(bin, &list, &sizes, true);
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    // Overwritten each run, so only the last run's count is checked after the loop.
    listed = list.size();

    t = Clock::now();
    bool ok = bench::Shell("find '" + dir + "' -type f -printf '%s %p\\n' >/dev/null");
    double f1 = std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    // The second find runs even when the first failed, and ok stays false if either fails.
    ok = bench::Shell("find '" + dir + "' >/dev/null") && ok;
    double f2 = std::chrono::duration<double>(Clock::now() - t).count();
    if (!ok) {
      std::fprintf(stderr, "find failed\n");
      return 1;
    }
    if (run > 0) {
      scanner.push_back(s);
      findSizes.push_back(f1);
      findPlain.push_back(f2);
    }
  }
  // Expected count is 10 x 10 x 10 x 100 = 100,000.
  if (listed != size_t(files)) {
    std::fprintf(stderr, "listed %zu files, expected %d\n", listed, files);
    return 1;
  }
  double s = bench::Median(scanner), f1 = bench::Median(findSizes), f2 = bench::Median(findPlain);
  std::printf("qivListBinFiles (paths and sizes)     %8.1f ms  (median of %d)\n", s * 1e3, kRuns);
  std::printf("find -type f -printf '%%s %%p' (same)  %8.1f ms\n", f1 * 1e3);
  std::printf("find (names only)                     %8.1f ms\n", f2 * 1e3);
  std::printf("ratio to find with sizes: %.2fx (goal: within 2x); to plain find: %.2fx\n", s / f1,
              s / f2);
  (void)RemoveVolume(u'V');
  return 0;
}
