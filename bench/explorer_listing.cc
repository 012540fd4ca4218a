// Explorer listing speed: the bin of one volume holding 100,000 protected files in 1,110 nested
// folders, on a temporary machine. Prints the time the explorer's window takes to build the
// folder tree and to list every file of the bin (the volume node with its subdirectories, first
// screen painted), beside `find` listing the same files with their sizes. Two walks of the bin on
// their own are printed for comparison: the shared scanner's and the listing's. Every entry keeps
// its deleting user beside it, as the filter keeps it, so the listing reads it as it does for
// real bins ("Deleted by").
#include <stdlib.h>

#include <QApplication>
#include <QRadioButton>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/desktop/qivOptions.h"
#include "common/qivBinScanner.h"
#include "driver/bin_naming.h"
#include "explorer/binEntries.h"
#include "explorer/qivTreeView.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/process/programs.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;

namespace {

using bench::kFiles;
using bench::Median;
using bench::SecondsSince;
using bench::Shell;
using bench::Steady;

constexpr int kRuns = 5;

// An entry name as the filter builds it: name, deletion time and process between the default
// separators, then the name again. Every file has a deletion time of its own, 7 seconds apart.
std::u16string EntryName(int file, int serial) {
  const std::u16string name = u"report " + ToU16(file) + u".docx";
  return u"(" + name + u")(" + FormatBinTime(129278180960000000ull + serial * 70'000'000ull) +
         u")(WINWORD.EXE)" + name;
}

int CountNodes(QTreeWidgetItem* node) {
  int n = 1;
  for (int c = 0; c < node->childCount(); ++c) n += CountNodes(node->child(c));
  return n;
}

}  // namespace

int main() {
  testing::TempDir machine;
  setenv("VAULTINE_ROOT", (machine.path() + "/root").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (machine.path() + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::TempDir volume;
  volume.WriteFile("seed", std::string(1234, 'x'));

  if (!bench::DeclareBenchDrive(volume.path())) return 1;
  auto t = Steady::now();
  if (!bench::MakeNestedBin(u"V:\\_VAULTINE_", u"V:\\seed",
                            [](int n, int f) { return EntryName(f, n); })) {
    std::fprintf(stderr, "cannot build the bin\n");
    (void)RemoveVolume(u'V');
    return 1;
  }
  {
    BinListing made;
    ListBinEntries(u"V:\\_VAULTINE_", true, &made);
    BinEntryAttributes kept;
    for (const BinListing::Entry& e : made.entries) {
      kept.deleterUid = 1000 + e.folder % 3;
      if (WriteBinEntryAttributes(made.Path(e), kept) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot keep the deleting user with the entries\n");
        (void)RemoveVolume(u'V');
        return 1;
      }
    }
  }
  std::printf("bin: %d files in %d nested folders (built in %.1f s)\n", kFiles, bench::kFolders,
              SecondsSince(t));

  int argc = 1;
  char name[] = "bench_explorer_listing";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey));
  std::vector<double> tree, listing, findSizes, walk, entriesWalk;
  int nodes = 0, listed = 0;
  {
    TRecycleBinForm form;
    form.show();
    form.RadioButtonSubdirectories->setChecked(true);
    form.SetButtons();
    QApplication::processEvents();
    const std::string dir = volume.path() + "/_VAULTINE_";
    for (int run = 0; run <= kRuns; ++run) {  // run 0 warms the caches
      t = Steady::now();
      form.RebuildTree();
      const double treeSec = SecondsSince(t);
      QTreeWidgetItem* root = form.TreeViewDirs->topLevelItem(0);
      nodes = root ? CountNodes(root) : 0;

      t = Steady::now();
      form.TreeViewDirs->setCurrentItem(root);  // lists the volume's whole bin
      form.listviewBin->viewport()->repaint();
      const double listSec = SecondsSince(t);
      listed = form.dbViewBin->Count();

      // One walk of the whole bin by the shared scanner, as the tree's folder listing makes it.
      t = Steady::now();
      std::vector<std::u16string> folders;
      qivListBinDirectory(u"V:\\_VAULTINE_", &folders, true, false, true);
      const double walkSec = SecondsSince(t);

      // The listing's own walk: every entry of the bin with its size, as the listing reads it.
      t = Steady::now();
      BinListing entries;
      ListBinEntries(u"V:\\_VAULTINE_", true, &entries);
      const double entriesSec = SecondsSince(t);

      t = Steady::now();
      const bool ok = Shell("find '" + dir + "' -type f -printf '%s %p\\n' >/dev/null");
      const double findSec = SecondsSince(t);
      if (!ok) {
        std::fprintf(stderr, "find failed\n");
        return 1;
      }
      if (run > 0) {
        tree.push_back(treeSec);
        listing.push_back(listSec);
        findSizes.push_back(findSec);
        walk.push_back(walkSec);
        entriesWalk.push_back(entriesSec);
      }
    }
    form.close();
  }
  qivCloseSettings();
  (void)RemoveVolume(u'V');
  if (listed != kFiles || nodes != 1 + bench::kFolders) {
    std::fprintf(stderr, "listed %d files in %d nodes, expected %d files\n", listed, nodes, kFiles);
    return 1;
  }
  const double tr = Median(tree), li = Median(listing), f = Median(findSizes);
  std::printf("tree (%d nodes)                        %8.1f ms  (median of %d)\n", nodes, tr * 1e3,
              kRuns);
  std::printf("listing (%d files, first screen)   %8.1f ms\n", listed, li * 1e3);
  std::printf("tree plus listing                      %8.1f ms\n", (tr + li) * 1e3);
  std::printf("find -type f -printf '%%s %%p' (same)   %8.1f ms\n", f * 1e3);
  std::printf(
      "(one walk of the bin by qivListBinDirectory: %.1f ms, %.2fx find; the tree and\n"
      " the listing each need one)\n",
      Median(walk) * 1e3, Median(walk) / f);
  std::printf("(the listing's walk with sizes, ListBinEntries: %.1f ms, %.2fx find)\n",
              Median(entriesWalk) * 1e3, Median(entriesWalk) / f);
  std::printf("ratio to find: %.2fx (goal: within 2x)\n", (tr + li) / f);
  return 0;
}
