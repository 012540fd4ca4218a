// Maintenance pass speed: one pass of the maintenance worker over a bin of 100,000 protected
// files in nested folders on a temporary machine: a pass that finds nothing to delete (the
// listing, the decoding of every name and the sort), beside the bin listing alone, and a pass
// whose age rule deletes one entry in ten.
#include <stdlib.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/qivBinScanner.h"
#include "control/qivMaintenanceThread.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;

namespace {

using bench::kFiles;
using bench::Median;
using bench::Steady;

constexpr int kRuns = 3;

// The window as the worker sees it: one volume, fixed limits, lines counted.
class BenchHost : public TMaintenanceHost {
 public:
  std::u16string drive;
  TQivVaultineMaintenanceVolume settings;
  int lines = 0;
  void GetSelectedVolumes(std::vector<std::u16string>& volumes, bool) override {
    volumes = {drive};
  }
  QString GetUndeleteDirForVolume(const QString& volName) override {
    return volName + QStringLiteral("\\_VAULTINE_");
  }
  bool GetMaintenanceSettingsForVolume(const QString& volName,
                                       TQivVaultineMaintenanceVolume& s) override {
    s = settings;
    s.volName = volName;
    return true;
  }
  void GetConfig(std::vector<std::u16string>* volumes, VAULTINE_CONFIG& config) override {
    if (volumes) volumes->clear();
    config = BuildConfigRecord(ConfigInputs{});
  }
  void AddLog(const QString&) override { ++lines; }
  QObject* LogContext() override { return nullptr; }
};

// Entry names as the filter builds them; every tenth entry deleted 30 days ago, the others
// within the last day, in an order unrelated to the listing.
std::u16string EntryName(int n, uint64_t now) {
  const uint64_t age = (n % 10 == 0) ? 30 * kFileTimeTicksPerDay
                                     : uint64_t(n * 7919 % 86400) * kFileTimeTicksPerSecond;
  const std::u16string name = u"report " + ToU16(n) + u".docx";
  const std::u16string full = u"\\Device\\HarddiskVolume1\\Users\\" + name;
  FileNameInfo file;
  file.volume = u"\\Device\\HarddiskVolume1";
  file.parentDir = u"\\Users\\";
  file.finalComponent = name;
  file.fullPath = full;
  ConfigViews views;
  views.undeleteDir = u"\\_VAULTINE_\\";
  views.separationChar = kDefaultSeparationChars;
  views.storeFileName = views.storeDeletionTime = views.storeProcess = true;
  std::optional<WString> target = BuildBinName(file, u"WINWORD.EXE", views, ManualClock(now - age));
  return target ? target->substr(target->rfind(u'\\') + 1) : name;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::TempDir machine;
  setenv("VAULTINE_ROOT", (machine.path() + "/root").c_str(), 1);
  testing::TempDir volume;
  volume.WriteFile("seed", std::string(1234, 'x'));

  if (!bench::DeclareBenchDrive(volume.path())) return 1;
  const std::u16string bin = u"V:\\_VAULTINE_";
  auto t = Steady::now();
  const uint64_t now = SystemClock().SystemTime();
  if (!bench::MakeNestedBin(bin, u"V:\\seed", [now](int n, int) { return EntryName(n, now); })) {
    std::fprintf(stderr, "cannot build the bin\n");
    (void)RemoveVolume(u'V');
    return 1;
  }
  std::printf("bin: %d entries in %d nested folders (built in %.1f s)\n", kFiles, bench::kFolders,
              bench::SecondsSince(t));

  BenchHost host;
  host.drive = u"V:";
  // Limits far above this bin and this disk's figures: the pass deletes nothing.
  host.settings.maximumSize = 10000;
  host.settings.maximumSizeAsPercentage = false;
  host.settings.minimumFreeSpace = 0;
  host.settings.minimumFreeSpaceAsPercentage = false;
  host.settings.alwaysDeleteIfDaysOld = 365;
  TMThread worker(&host);

  std::vector<double> listing, idle;
  for (int run = 0; run <= kRuns; ++run) {  // run 0 warms the caches
    std::vector<std::u16string> files, sizes;
    t = Steady::now();
    qivListBinFiles(bin, &files, &sizes, true);
    const double l = bench::SecondsSince(t);
    t = Steady::now();
    const int deleted = worker.DoMaintenanceOnVolume(QStringLiteral("V:"));
    const double p = bench::SecondsSince(t);
    if (files.size() != size_t(kFiles) || deleted != 0) {
      std::fprintf(stderr, "listed %zu entries, deleted %d: expected %d and 0\n", files.size(),
                   deleted, kFiles);
      (void)RemoveVolume(u'V');
      return 1;
    }
    if (run > 0) {
      listing.push_back(l);
      idle.push_back(p);
    }
  }
  const double l = Median(listing), p = Median(idle);
  std::printf("bin listing alone (qivListBinFiles)           %8.1f ms  (median of %d)\n", l * 1e3,
              kRuns);
  std::printf(
      "pass deleting nothing (list, decode, sort)    %8.1f ms  (%.2f us per entry, "
      "%.2fx the listing)\n",
      p * 1e3, p * 1e6 / kFiles, p / l);

  host.settings.alwaysDeleteIfDaysOld = 10;
  host.lines = 0;
  t = Steady::now();
  const int deleted = worker.DoMaintenanceOnVolume(QStringLiteral("V:"));
  const double d = bench::SecondsSince(t);
  std::printf("pass whose age rule deletes %d entries        %8.1f ms  (%d log lines)\n", deleted,
              d * 1e3, host.lines);
  (void)RemoveVolume(u'V');
  return deleted == kFiles / 10 ? 0 : 1;
}
