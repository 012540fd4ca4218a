// Record view benchmark: 100,000 records of the explorer's six fields shown in a virtual list
// on an offscreen window. Prints the time to fill the view (records added through the view,
// then the first screen painted), to apply an include filter, to sort on Size and on Filename,
// and to export every row; and how many rows the view formatted to paint its first screen
// beside how many rows that screen holds.
#include <stdlib.h>

#include <QApplication>
#include <QFileInfo>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "components/qivDB.h"
#include "components/qivDBView.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

namespace {

using vlt::U;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100000;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One record of a bin listing: repeated folders, processes and deletion times, as the explorer
// lists them (sizes zero-padded to 11 digits).
std::vector<std::u16string> MakeRecord(int i, std::mt19937& rng) {
  static const char* const kNames[] = {"report", "notes",  "setup", "main",   "index",
                                       "photo",  "budget", "draft", "readme", "invoice"};
  static const char* const kExtensions[] = {".docx", ".txt", ".log", ".cc", ".jpg", ".xlsx"};
  static const char* const kProcesses[] = {"WINWORD.EXE", "explorer.exe", "cmd.exe",
                                           "msbuild.exe", "git.exe",      "python.exe"};
  const std::string name =
      std::string(kNames[rng() % 10]) + std::to_string(i % 997) + kExtensions[rng() % 6];
  const std::string path = "C:\\Users\\Bob\\Projects\\p" + std::to_string(rng() % 300) + "\\src";
  char size[16];
  snprintf(size, sizeof size, "%011u", static_cast<unsigned>(rng() % 50000000));
  const int burst = i / 250;
  char when[32];
  snprintf(when, sizeof when, "%02d.%02d.2024 %02d:%02d:%02d", 1 + burst % 28, 1 + burst % 12,
           burst % 24, burst % 60, i % 60);
  const std::string process = kProcesses[rng() % 6];
  const std::string inBin = "C:\\_VAULTINE_\\" + path.substr(3) + "\\(" + name + ")(01DA" +
                            std::to_string(100000 + i) + ")(" + process + ")" + name;
  return {U(name), U(path), U(size), U(process), U(when), U(inBin)};
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "bench_record_view";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new QTreeView(&window);
  layout->addWidget(list);
  TQivDb dataBin;
  TQivDbView view;
  view.SetAutoColumns(true);
  view.SetListView(list);
  view.SetData(&dataBin);
  window.resize(1000, 700);
  window.show();
  QApplication::processEvents();

  std::mt19937 rng(12);
  std::vector<std::vector<std::u16string>> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) records.push_back(MakeRecord(i, rng));
  const char16_t* const fields[] = {
      u"Filename", u"Path", u"Size", u"Deleted by", u"Date/time deleted", u"Name in recycle bin"};

  // Fill as the explorer does: Add of the first field, SetRec of the others, then one update.
  auto start = Clock::now();
  view.Clear();
  for (const auto& r : records) {
    const int index = view.Add(fields[0], r[0]);
    for (int f = 1; f < 6; ++f) view.SetRec(index, fields[f], r[f]);
  }
  view.ResetFormattedRows();
  view.UpdateView(true, false, true);
  list->viewport()->repaint();
  const double fill = MillisecondsSince(start);
  const int firstScreen = view.FormattedRows();
  const int rowHeight = list->sizeHintForRow(0);
  const int screenRows =
      rowHeight > 0 ? (list->viewport()->height() + rowHeight - 1) / rowHeight : 0;

  auto timed = [&](auto&& step) {
    auto t = Clock::now();
    step();
    list->viewport()->repaint();
    return MillisecondsSince(t);
  };
  int filtered = 0;
  const double filter = timed([&] {
    view.SetincludeFilter(u"report");
    filtered = view.Count();
  });
  view.SetincludeFilter(u"");
  view.ResetFormattedRows();
  const double sortSize = timed([&] { view.SortOnColumn(2, true); });
  const int sortRows = view.FormattedRows();
  const double sortName = timed([&] { view.SortOnColumn(0, true); });

  vlt::testing::TempDir dir;
  std::u16string file = U(dir.path() + "/export.txt");
  bool exported = false;
  const double exportTime = timed(
      [&] { exported = view.ExportContents(file, u"|", 0, false, true, u"Export", false, true); });
  const qint64 bytes = QFileInfo(QString::fromStdU16String(file)).size();

  printf("record view, %d records of 6 fields, list %dx%d\n", kRecords, list->viewport()->width(),
         list->viewport()->height());
  printf("  fill the view (add + update + first screen)  %9.1f ms\n", fill);
  printf("  rows formatted for the first screen          %9d (screen holds %d rows)\n", firstScreen,
         screenRows);
  printf("  include filter \"report\" (%d rows pass)      %9.1f ms\n", filtered, filter);
  printf("  sort on Size                                 %9.1f ms (%d rows formatted)\n", sortSize,
         sortRows);
  printf("  sort on Filename                             %9.1f ms\n", sortName);
  printf("  export all rows with header                  %9.1f ms (%s, %lld bytes)\n", exportTime,
         exported ? "written" : "FAILED", static_cast<long long>(bytes));
  return exported ? 0 : 1;
}
