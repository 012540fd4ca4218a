// Record table benchmark: 100,000 records of the explorer's six fields, with the repetition of
// a real bin listing (a few hundred folders, a few dozen processes, deletions in bursts, common
// file names), built, searched and thinned out the way the explorer does it. Prints the times
// and the heap taken by the table beside a plain vector of strings holding the same values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "components/qivDB.h"
#include "platform/base/text.h"

// Live heap bytes of this program, counted by a replaced operator new: the figure for memory
// used is what the data structures asked for, independent of the allocator's own slack.
namespace {
size_t g_liveBytes = 0;
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = size;
  g_liveBytes += size;
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  g_liveBytes -= *reinterpret_cast<size_t*>(base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace {

using vlt::U;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100000;
constexpr int kDeleted = 10000;
const char16_t* const kFields[] = {
    u"Filename", u"Path", u"Size", u"Deleted by", u"Date/time deleted", u"Name in recycle bin"};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Pad11(uint64_t n) {
  std::string s = std::to_string(n);
  while (s.size() <= 10) s.insert(s.begin(), '0');
  return s;
}

// The six values of every record, in field order.
std::vector<std::vector<std::u16string>> MakeRecords() {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };

  std::vector<std::string> folders;
  const char* tops[] = {"Users\\bob\\Documents", "Users\\bob\\Downloads",
                        "Users\\alice\\Desktop", "Projects\\build",
                        "Windows\\Temp",         "Users\\bob\\AppData\\Local\\Temp"};
  for (int i = 0; i < 400; ++i)
    folders.push_back(std::string(1, "CDE"[i % 3]) + ":\\" + tops[i % 6] + "\\folder" +
                      std::to_string(i / 6) + (i % 4 ? "\\sub" + std::to_string(i % 7) : ""));
  const char* processes[] = {
      "explorer.exe", "WINWORD.EXE", "EXCEL.EXE",  "cmd.exe",        "msbuild.exe",
      "cl.exe",       "link.exe",    "chrome.exe", "firefox.exe",    "7zFM.exe",
      "Code.exe",     "python.exe",  "git.exe",    "svchost.exe",    "TrustedInstaller.exe",
      "setup.exe",    "OUTLOOK.EXE", "Teams.exe",  "powershell.exe", "robocopy.exe"};
  const char* common[] = {"desktop.ini",   "Thumbs.db", "index.html", "README.md",
                          "~$report.docx", "main.obj",  "vc140.pdb",  "setup.log"};
  const char* exts[] = {".docx", ".xlsx", ".pdf", ".jpg", ".obj", ".tmp", ".txt", ".cpp"};

  std::vector<std::vector<std::u16string>> records;
  records.reserve(kRecords);
  int second = 0;
  for (int i = 0; i < kRecords; ++i) {
    if (pick(12) == 0) second += 1 + pick(600);  // deletions come in bursts
    std::string name =
        pick(10) == 0 ? common[pick(8)] : "file_" + std::to_string(i) + exts[pick(8)];
    std::string folder = folders[std::min(pick(400), pick(400))];  // some folders far busier
    std::string process = processes[std::min({pick(20), pick(20), pick(20)})];
    uint64_t size = pick(5) == 0 ? 4096 * (1 + pick(4)) : (uint64_t(1) << pick(30)) + pick(1000);
    char when[32];
    std::snprintf(when, sizeof when, "%02d.06.2024 %02d:%02d:%02d", 1 + second / 86400 % 28,
                  second / 3600 % 24, second / 60 % 60, second % 60);
    std::string entry = folder.substr(0, 3) + "_VAULTINE_\\" + folder.substr(3) + "\\(" + name +
                        ")(01DABC" + std::to_string(100000 + i) + ")(" + process + ")" + name;
    records.push_back({U(name), U(folder), U(Pad11(size)), U(process), U(when), U(entry)});
  }
  return records;
}

}  // namespace

int main() {
  auto records = MakeRecords();
  std::printf("record table: %d records of %zu fields\n", kRecords, std::size(kFields));

  // The plain layout: one vector of strings, six per record.
  size_t before = g_liveBytes;
  std::vector<std::u16string> plain;
  plain.reserve(records.size() * 6);
  for (const auto& rec : records) plain.insert(plain.end(), rec.begin(), rec.end());
  size_t plainBytes = g_liveBytes - before;

  // Filled as the explorer fills its listing: Add of the file name, then SetRec of the rest.
  before = g_liveBytes;
  auto t0 = Clock::now();
  auto* table = new TQivDb();
  for (const auto& rec : records) {
    int r = table->Add(kFields[0], rec[0]);
    for (int j = 1; j < 6; ++j) table->SetRec(r, kFields[j], rec[j]);
  }
  auto addTime = Clock::now() - t0;
  size_t tableBytes = g_liveBytes - before;

  // Filled from whole records.
  TQivDb byContents;
  byContents.SetFields(std::vector<std::u16string>(std::begin(kFields), std::end(kFields)));
  t0 = Clock::now();
  for (auto rec : records) byContents.Add(rec);
  auto addContentsTime = Clock::now() - t0;

  std::printf("  add (Add + 5 SetRec per record):  %8.1f ms  (%.2f us per record)\n", Ms(addTime),
              Ms(addTime) * 1000 / kRecords);
  std::printf("  add (Add of whole records):       %8.1f ms  (%.2f us per record)\n",
              Ms(addContentsTime), Ms(addContentsTime) * 1000 / kRecords);

  // Finds of existing file names spread over the table, and of a name that is not there.
  std::mt19937 rng(7);
  const int kFinds = 200;
  int found = 0;
  t0 = Clock::now();
  for (int i = 0; i < kFinds; ++i) {
    int want = static_cast<int>(rng() % kRecords);
    found += table->Find(u"filename", records[want][0]) >= 0;
  }
  auto findTime = Clock::now() - t0;
  t0 = Clock::now();
  int missing = 0;
  for (int i = 0; i < kFinds; ++i) missing += table->Find(u"filename", u"no such file.txt") < 0;
  auto missTime = Clock::now() - t0;
  t0 = Clock::now();
  int byPair =
      table->Find({u"Path", u"Filename"}, {records[kRecords - 1][1], records[kRecords - 1][0]});
  auto pairTime = Clock::now() - t0;
  std::printf("  find a file name (present):       %8.3f ms per search (%d of %d found)\n",
              Ms(findTime) / kFinds, found, kFinds);
  std::printf("  find a file name (absent):        %8.3f ms per search (%d of %d absent)\n",
              Ms(missTime) / kFinds, missing, kFinds);
  std::printf("  find by two fields, last record:  %8.3f ms (record %d)\n", Ms(pairTime), byPair);

  // 10,000 records removed by index list, as the view removes a selection.
  std::vector<int> all(kRecords);
  for (int i = 0; i < kRecords; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  std::vector<int> doomed(all.begin(), all.begin() + kDeleted);
  t0 = Clock::now();
  table->Delete(doomed);
  auto deleteTime = Clock::now() - t0;
  std::printf("  delete %d records by list:     %8.1f ms  (%d records left)\n", kDeleted,
              Ms(deleteTime), table->Count());

  std::printf("  memory, record table:             %8.1f MB\n", tableBytes / 1e6);
  std::printf("  memory, vector of strings:        %8.1f MB  (table uses %.0f%% of it)\n",
              plainBytes / 1e6, 100.0 * tableBytes / plainBytes);
  delete table;
  return 0;
}
