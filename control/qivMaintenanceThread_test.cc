// The maintenance worker on real bins of crafted entries: the age, size and free space rules,
// the order of deletion, stop requests, the pause schedule, the mutex between passes (also
// between processes), and deletes that a folder swapped for a link cannot lead out of the bin.
#include "control/qivMaintenanceThread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/desktop/qivOptions.h"
#include "control/formTestSupport.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/mutex/named_mutex.h"

namespace vlt::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kHour = 3600 * kFileTimeTicksPerSecond;
constexpr uint64_t kDay = kFileTimeTicksPerDay;

// The window as the worker sees it: fixed volumes, one set of limits for every volume, the
// default record, and the log kept in a list.
class FakeHost : public TMaintenanceHost {
 public:
  std::vector<std::u16string> drives{u"C:"};
  TQivVaultineMaintenanceVolume settings;
  std::function<void(const QString&)> onLog;  // runs on the worker's thread

  void GetSelectedVolumes(std::vector<std::u16string>& volumes, bool) override { volumes = drives; }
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
  void AddLog(const QString& str) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      log_.append(str);
    }
    if (onLog) onLog(str);
  }
  QObject* LogContext() override { return nullptr; }

  QStringList log() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  // The "Deleting file" lines.
  QStringList deletions() { return log().filter(QStringLiteral("Deleting file: ")); }

 private:
  std::mutex lock_;
  QStringList log_;  // guarded by lock_
};

class WorkerTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    if (IsSkipped()) return;
    drive_ = DeclareDrive(u'C');
  }
  // An entry of the bin on drive C, deleted at fileTime, in a folder below the bin.
  std::string Put(const std::u16string& name, uint64_t fileTime, uint64_t size = 10,
                  const std::string& folder = "Users/Bob") {
    return PutBinEntry(drive_, "_VAULTINE_/" + folder, BinEntryName(name, fileTime), size);
  }
  int Pass(TMThread& worker) { return worker.DoMaintenanceOnVolume(QStringLiteral("C:")); }

  const uint64_t now_ = FileTimeOf(2024, 6, 1, 12, 0);
  ManualClock clock_{now_};
  FakeDisk disk_;
  ScopedFileSystem useDisk_{&disk_};
  FakeHost host_;
  std::string drive_;
};

TEST_F(WorkerTest, AgeRuleAtItsBoundary) {
  const std::string old = Put(u"report.doc", now_ - 10 * kDay - kHour);
  const std::string young = Put(u"young.doc", now_ - 10 * kDay + kFileTimeTicksPerSecond);
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 1);
  EXPECT_FALSE(PathExists(old));
  EXPECT_TRUE(PathExists(young));
  const QStringList log = host_.log();
  ASSERT_EQ(log.size(), 3) << log.join('\n').toStdString();
  EXPECT_EQ(log[0], "Starting maintenance on volume C:");
  EXPECT_EQ(log[1], "Deleting file: report.doc (too old)");
  EXPECT_TRUE(log[2].startsWith("..execution time: ") && log[2].endsWith(" ms"))
      << log[2].toStdString();

  int32_t deleted = -1;
  EXPECT_TRUE(qivReadInt("NumberOfDeletedFilesC:", deleted));
  EXPECT_EQ(deleted, 1);
  QString last;
  EXPECT_TRUE(qivReadString("LastMaintenanceC:", last));
  EXPECT_EQ(last, qivFloatText(LocalNow(clock_)));
}

// 12 MiB above a 10 MB limit: the oldest entry goes, then 8 MiB is within it. The entries lie
// in folders listed in another order than their deletion times.
TEST_F(WorkerTest, SizeRuleRemovesTheOldestOnly) {
  host_.settings.alwaysDeleteIfDaysOldEnabled = false;
  host_.settings.maximumSize = 10;
  host_.settings.maximumSizeAsPercentage = false;
  const std::string middle = Put(u"b.doc", now_ - 2 * kDay, 4 * kMiB, "a");
  const std::string oldest = Put(u"a.doc", now_ - 3 * kDay, 4 * kMiB, "b");
  const std::string newest = Put(u"c.doc", now_ - 1 * kDay, 4 * kMiB, "c");
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 1);
  EXPECT_FALSE(PathExists(oldest));
  EXPECT_TRUE(PathExists(middle));
  EXPECT_TRUE(PathExists(newest));
  EXPECT_EQ(host_.deletions(),
            QStringList{"Deleting file: C:\\_VAULTINE_\\b\\" +
                        QString::fromStdU16String(BinEntryName(u"a.doc", now_ - 3 * kDay)) +
                        " (reason: bin exceeds size)"});

  // In percent, the limit is a share of the volume's size.
  host_.settings.maximumSize = 1;
  host_.settings.maximumSizeAsPercentage = true;
  disk_.total = 500 * kMiB;  // 1 % is 5 MiB: one of the two remaining entries goes
  EXPECT_EQ(Pass(worker), 1);
  EXPECT_FALSE(PathExists(middle));
  EXPECT_TRUE(PathExists(newest));
}

// The free space rule takes the oldest first, counting each deleted entry's size as freed;
// entries of one day are ordered by their time of day.
TEST_F(WorkerTest, FreeSpaceRuleOldestFirstWithinADay) {
  host_.settings.alwaysDeleteIfDaysOldEnabled = false;
  host_.settings.maintainMaximumSize = false;
  host_.settings.minimumFreeSpace = 100;  // MB
  host_.settings.minimumFreeSpaceAsPercentage = false;
  disk_.free = 100 * kMiB - 1;
  const std::string noon = Put(u"noon.doc", FileTimeOf(2024, 5, 30, 12, 0), kMiB, "x");
  const std::string early = Put(u"early.doc", FileTimeOf(2024, 5, 30, 0, 30), kMiB, "y");
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 1);
  EXPECT_FALSE(PathExists(early));
  EXPECT_TRUE(PathExists(noon));
  ASSERT_EQ(host_.deletions().size(), 1);
  EXPECT_TRUE(host_.deletions()[0].endsWith(" (reason: disk space)"));
}

TEST(MaintenanceSortKey, TextOrderIsTimeOrder) {
  const struct {
    double time;
    const char* key;
  } cases[] = {
      {45442.0 + 0.5 / 24, "45442.02083333"},  // 00:30
      {45442.5, "45442.50000000"},             // 12:00
      {1.25, "00001.25000000"},
      {123456.75, "123456.75000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(qivMaintenanceSortKey(c.time)), c.key);
  EXPECT_LT(qivMaintenanceSortKey(45442.0 + 0.5 / 24), qivMaintenanceSortKey(45442.5));
  EXPECT_LT(qivMaintenanceSortKey(45441.99), qivMaintenanceSortKey(45442.0));
}

TEST_F(WorkerTest, BinOfEmptyFoldersIsRemoved) {
  fs::create_directories(drive_ + "/_VAULTINE_/Users/Bob/Deep/Deeper");
  fs::create_directories(drive_ + "/_VAULTINE_/Other");
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 0);
  EXPECT_FALSE(PathExists(drive_ + "/_VAULTINE_"));
  EXPECT_TRUE(host_.deletions().isEmpty());
  // A volume without a bin is skipped without a line.
  EXPECT_EQ(Pass(worker), 0);
  EXPECT_EQ(host_.log().size(), 2);
}

// An unreadable disk never empties a bin: the limits that need its figures are skipped, the
// one in megabytes still applies.
TEST_F(WorkerTest, UnreadableDiskSkipsTheLimitsThatNeedIt) {
  disk_.known = false;
  host_.settings.alwaysDeleteIfDaysOldEnabled = false;
  const std::string a = Put(u"a.doc", now_ - 2 * kDay, 3 * kMiB, "a");
  const std::string b = Put(u"b.doc", now_ - 1 * kDay, 3 * kMiB, "b");
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 0);  // 10 % of an unknown size, 5 % free of an unknown disk
  EXPECT_TRUE(PathExists(a));
  EXPECT_TRUE(PathExists(b));
  const QStringList log = host_.log();
  EXPECT_EQ(log.filter("cannot be read").size(), 2) << log.join('\n').toStdString();

  host_.settings.maximumSize = 4;
  host_.settings.maximumSizeAsPercentage = false;
  EXPECT_EQ(Pass(worker), 1);
  EXPECT_FALSE(PathExists(a));
  EXPECT_TRUE(PathExists(b));
}

// An entry whose name does not decode is dated by the time it entered the bin.
TEST_F(WorkerTest, UndecodableEntryDatedByItsChangeTime) {
  host_.settings.maintainMaximumSize = false;
  const std::string path = PutBinEntry(drive_, "_VAULTINE_/Users", u"notes.txt", 10);
  const uint64_t entered = SystemClock().SystemTime();
  ManualClock nineDaysOn(entered + 9 * kDay);
  TMThread early(&host_, nineDaysOn);
  EXPECT_EQ(Pass(early), 0);
  EXPECT_TRUE(PathExists(path));
  ManualClock elevenDaysOn(entered + 11 * kDay);
  TMThread late(&host_, elevenDaysOn);
  EXPECT_EQ(Pass(late), 1);
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(host_.deletions(), QStringList{"Deleting file: notes.txt (too old)"});
}

// A stop request is honoured after the file at hand; the cut pass writes no figures.
TEST_F(WorkerTest, StopBetweenFiles) {
  for (int i = 0; i < 3; ++i) Put(u"old" + ToU16(i) + u".doc", now_ - 20 * kDay);
  TMThread worker(&host_, clock_);
  host_.onLog = [&](const QString& line) {
    if (line.startsWith("Deleting file: ")) worker.RequestStop();
  };
  EXPECT_EQ(Pass(worker), 1);
  int left = 0;
  for (auto& e : fs::recursive_directory_iterator(drive_ + "/_VAULTINE_"))
    left += e.is_regular_file();
  EXPECT_EQ(left, 2);
  EXPECT_TRUE(host_.log().last().startsWith("..execution time: "));
  int32_t deleted = 0;
  EXPECT_FALSE(qivReadInt("NumberOfDeletedFilesC:", deleted));
  QString last;
  EXPECT_FALSE(qivReadString("LastMaintenanceC:", last));
}

// A listed folder swapped for a link before its entries are deleted: nothing outside the bin
// is touched, though the entry counts as deleted.
TEST_F(WorkerTest, FolderSwappedForALinkDuringThePass) {
  host_.settings.maintainMaximumSize = false;
  const std::u16string entryA = BinEntryName(u"a.doc", now_ - 20 * kDay);
  const std::u16string entryB = BinEntryName(u"b.doc", now_ - 20 * kDay);
  Put(u"a.doc", now_ - 20 * kDay, 10, "A");
  Put(u"b.doc", now_ - 20 * kDay, 10, "B");
  const std::string outside = dir_.path() + "/outside";
  for (const auto& [folder, entry] : {std::pair{"A", entryA}, std::pair{"B", entryB}})
    PutBinEntry(outside, folder, entry, 99);
  // At the first deletion, the folder of the other entry becomes a link to the outside copy.
  host_.onLog = [&, swapped = false](const QString& line) mutable {
    if (swapped || !line.startsWith("Deleting file: ")) return;
    swapped = true;
    const std::string other = line.contains("a.doc") ? "B" : "A";
    fs::remove_all(drive_ + "/_VAULTINE_/" + other);
    fs::create_directory_symlink(outside + "/" + other, drive_ + "/_VAULTINE_/" + other);
  };
  TMThread worker(&host_, clock_);
  EXPECT_EQ(Pass(worker), 2);
  EXPECT_TRUE(PathExists(outside + "/A/" + Utf16ToUtf8(entryA)));
  EXPECT_TRUE(PathExists(outside + "/B/" + Utf16ToUtf8(entryB)));
}

// Passes follow each other a minute apart while they delete; then the pauses double up to two
// hours.
TEST(WorkerSchedule, PausesGrowWhileNothingIsDeleted) {
  class Scripted : public TMThread {
   public:
    explicit Scripted(FakeHost* host) : TMThread(host) {}
    int DoMaintenance() override {
      const int n = passes < results.size() ? results[passes] : 0;
      ++passes;
      return n;
    }
    bool Pause(int ms) override {
      pauses.push_back(ms);
      if (pauses.size() == 12) RequestStop();
      return !StopRequested();
    }
    void Run() { Execute(); }
    std::vector<int> results{3, 1, 0, 0, 2, 0};
    size_t passes = 0;
    std::vector<int> pauses;
  };
  FakeHost host;
  Scripted worker(&host);
  EXPECT_FALSE(worker.IsRunning());
  worker.Run();
  EXPECT_TRUE(worker.IsRunning());
  const std::vector<int> expected{60'000,  60'000,  60'000,    120'000,   60'000,    240'000,
                                  480'000, 960'000, 1'920'000, 3'840'000, 7'200'000, 7'200'000};
  EXPECT_EQ(worker.pauses, expected);
  EXPECT_EQ(worker.passes, 12u);
}

// A stop request ends a pause at once, and a wait for the mutex another thread holds.
TEST_F(WorkerTest, StopEndsAPauseAndAWaitForTheMutex) {
  for (bool holdMutex : {false, true}) {
    SCOPED_TRACE(holdMutex ? "waiting for the mutex" : "pausing");
    NamedMutex* mutex = qivMaintenanceMutex();
    ASSERT_NE(mutex, nullptr);
    if (holdMutex) {
      ASSERT_EQ(mutex->Wait(0), WAIT_OBJECT_0);
    }
    TMThread worker(&host_, clock_);
    worker.Start();
    while (!worker.IsRunning()) QThread::msleep(5);
    worker.RequestStop();
    EXPECT_TRUE(worker.wait(QDeadlineTimer(30'000)));  // the pause is a minute
    if (holdMutex) {
      ASSERT_EQ(mutex->Release(), ERROR_SUCCESS);
    }
  }
}

// A pass in another process holds the mutex: this process's pass waits until it is released.
TEST_F(WorkerTest, PassWaitsForAnotherProcesssPass) {
  const std::string old = Put(u"old.doc", now_ - 20 * kDay);
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<NamedMutex> mutex;
    char c = 0;
    const DWORD created = CreateNamedMutex(kMaintenanceMutexName, false, &mutex);
    if ((created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS) || !mutex ||
        mutex->Wait(INFINITE) != WAIT_OBJECT_0)
      _exit(1);
    if (write(up[1], "h", 1) != 1 || read(down[0], &c, 1) != 1) _exit(2);
    _exit(mutex->Release() == ERROR_SUCCESS ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);  // the other process holds the mutex

  TMThread worker(&host_, clock_);
  int deleted = -1;
  std::thread pass([&] { deleted = worker.DoMaintenance(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(host_.log().isEmpty()) << "a pass ran while another held the mutex";
  EXPECT_TRUE(PathExists(old));
  ASSERT_EQ(write(down[1], "r", 1), 1);
  pass.join();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(PathExists(old));
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

}  // namespace
}  // namespace vlt::testing
