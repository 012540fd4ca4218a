// Protection rule benchmark: how many protection decisions per second the filter makes with the
// Control Center's default record (include "*", the default exclusion masks plus the bin
// pattern) over a mix of realistic deletion paths, how many bin entry names it builds per second,
// and the time the mask matcher needs for the worst pattern a user could write against a
// 4,000-character name, which must stay under a millisecond.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "driver/protection_rules.h"
#include "driver/protection_state.h"
#include "platform/base/text.h"
#include "platform/clock/clock.h"

namespace {

using vlt::U;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Open names as programs delete them: documents, build trees, browser caches, temporary files,
// application data, and entries inside the bin itself.
std::vector<vlt::WString> RealisticPaths() {
  const char* const paths[] = {
      "\\Users\\Bob\\Documents\\Quarterly report 2024 (final).docx",
      "\\Users\\Bob\\Documents\\Projects\\Vaultine\\notes\\meeting-03-14.txt",
      "\\Users\\Bob\\Pictures\\Holidays\\2023\\IMG_20230812_141502.jpg",
      "\\Users\\Bob\\AppData\\Local\\Temp\\~DF3A1C2B7E9D.TMP",
      "\\Users\\Bob\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\x1y2\\cache2\\entries\\A1B2",
      "\\Users\\Bob\\AppData\\Local\\Microsoft\\Windows\\INetCache\\IE\\ABCD1234\\logo[1].png",
      "\\Windows\\Temp\\MpCmdRun.log",
      "\\Windows\\Prefetch\\NOTEPAD.EXE-D8414F97.pf",
      "\\Windows\\SoftwareDistribution\\Download\\a1b2c3\\update.cab",
      "\\$Recycle.Bin\\S-1-5-21-1004\\$R8F2KQ1.txt",
      "\\src\\vaultine\\build\\driver\\CMakeFiles\\vlt_driver.dir\\protection_rules.cc.o",
      "\\src\\vaultine\\build\\.ninja_log",
      "\\src\\vaultine\\.git\\objects\\3f\\9c1e2d4b5a6f7e8d9c0b1a2f3e4d5c6b7a8f9e0d",
      "\\Data\\VirtualMachines\\Debian 12\\Debian 12-Snapshot1.vmem",
      "\\Data\\Databases\\inventory.db",
      "\\Data\\Backups\\inventory.db.bak",
      "\\Users\\Alice\\Desktop\\Budget.xlsx",
      "\\Users\\Alice\\Downloads\\setup-x64-v2.3.1.exe",
      "\\_VAULTINE_\\Users\\Bob\\(a.txt)(01DA1B2C3D4E5F60)(explorer.exe)a.txt",
      "\\Data\\_VAULTINE_\\kept.txt",
  };
  std::vector<vlt::WString> out;
  for (const char* p : paths) out.push_back(U(p));
  return out;
}

}  // namespace

int main() {
  vlt::ProtectionState state;
  {
    auto lock = state.LockExclusive();
    state.Apply(vlt::BuildConfigRecord(vlt::ConfigInputs{}));
  }
  auto lock = state.LockShared();
  const vlt::ConfigViews& views = state.views();
  const std::vector<vlt::WString> paths = RealisticPaths();

  // Decisions: the name tests and, for the names that pass, the size limits.
  constexpr int kRounds = 20000;
  int passed = 0;
  Steady::time_point t0 = Steady::now();
  for (int r = 0; r < kRounds; ++r)
    for (const vlt::WString& p : paths) passed += vlt::PassesFilters(p, int64_t{4096}, views);
  double decideSeconds = Seconds(Steady::now() - t0);
  double decisions = static_cast<double>(kRounds) * static_cast<double>(paths.size());
  std::printf("exclude view: %zu code units (default masks + bin pattern)\n",
              views.fileFilterExclude.size());
  std::printf("decisions: %.0f in %.3f s = %.0f per second (%d of %zu paths protected)\n",
              decisions, decideSeconds, decisions / decideSeconds, passed / kRounds, paths.size());

  // Bin entry names for the protected paths.
  const vlt::ManualClock clock(0x01DA1B2C3D4E5F60ull);
  const vlt::WString volume = u"\\Device\\HarddiskVolume2";
  std::vector<vlt::WString> fulls, parents, finals;
  for (const vlt::WString& p : paths) {
    size_t cut = p.rfind(u'\\') + 1;
    fulls.push_back(volume + p);
    parents.push_back(p.substr(0, cut));
    finals.push_back(p.substr(cut));
  }
  constexpr int kNameRounds = 5000;
  size_t units = 0;
  t0 = Steady::now();
  for (int r = 0; r < kNameRounds; ++r)
    for (size_t i = 0; i < paths.size(); ++i) {
      vlt::FileNameInfo info{volume, u"", parents[i], finals[i], fulls[i]};
      units += vlt::BuildBinName(info, u"explorer.exe", views, clock)->size();
    }
  double nameSeconds = Seconds(Steady::now() - t0);
  double names = static_cast<double>(kNameRounds) * static_cast<double>(paths.size());
  std::printf("bin names: %.0f in %.3f s = %.0f per second (%.0f code units on average)\n", names,
              nameSeconds, names / nameSeconds, static_cast<double>(units) / names);

  // Worst case for a backtracking matcher, best of several runs. The pattern as written is
  // refused by the quick test of the literal tail ("b"); with a "*" appended the automaton has
  // to run over the whole name with every state alive.
  const vlt::WString longName(4000, u'a');
  bool allUnder = true;
  for (const char16_t* pattern : {u"*a*a*a*a*a*a*b", u"*a*a*a*a*a*a*b*"}) {
    double best = 1e9;
    bool matched = true;
    for (int r = 0; r < 20; ++r) {
      t0 = Steady::now();
      matched = vlt::MatchMask(longName, pattern);
      best = std::min(best, Seconds(Steady::now() - t0));
    }
    allUnder = allUnder && best < 1e-3;
    std::printf("worst case: \"%s\" against 4000 x \"a\": %.1f us (%s), limit 1000 us: %s\n",
                vlt::Utf16ToUtf8(pattern).c_str(), best * 1e6, matched ? "match" : "no match",
                best < 1e-3 ? "OK" : "OVER");
  }
  return allUnder ? 0 : 1;
}
