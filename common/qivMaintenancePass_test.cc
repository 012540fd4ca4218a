// The shared maintenance pass on a real bin: sizes counted by allocated blocks, dry runs, the
// bin directory a record names, the limits read from the stored settings and those given on a
// command line.
#include "common/qivMaintenancePass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "common/qivMaintenanceStore.h"
#include "driver/bin_entry_testing.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_test_util.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDay = kFileTimeTicksPerDay;

// A volume C: of fixed figures: 100 GiB, half of it free. Other folders (the tops of other file
// systems mounted below it) give their real figures.
class FixedDisk : public ForwardingFileSystem {
 public:
  FixedDisk() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD GetDiskFreeSpaceEx(std::u16string_view directory, uint64_t* available, uint64_t* total,
                           uint64_t* totalFree) override {
    if (directory != u"C:\\")
      return ForwardingFileSystem::GetDiskFreeSpaceEx(directory, available, total, totalFree);
    if (available) *available = free;
    if (total) *total = 100ull << 30;
    if (totalFree) *totalFree = free;
    return ERROR_SUCCESS;
  }
  uint64_t free = 50ull << 30;
};

// The pass's host with fixed limits, keeping what the pass says.
class RecordingHost : public qivMaintenanceHost {
 public:
  std::u16string BinDirectoryOf(const std::u16string& drive) override {
    return drive + u"\\_VAULTINE_";
  }
  qivMaintenanceLimits LimitsOf(const std::u16string&) override { return limits; }
  std::u16string SeparationChars() override { return kDefaultSeparationChars; }
  void Log(const std::u16string& line) override { lines.push_back(Utf16ToUtf8(line)); }
  void Finished(const std::u16string&, double, int count) override { finishedCount = count; }

  qivMaintenanceLimits limits;
  std::vector<std::string> lines;
  int finishedCount = -1;
};

class MaintenancePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root: the volume table";
    testing::ClearVolumeTable();
    ASSERT_FALSE(testing::DeclareVolume(u'C', dir_.path()).empty());
  }
  void TearDown() override {
    if (IsAdministrator()) testing::ClearVolumeTable();
  }
  // An entry deleted `age` ago from \Users\Bob\, taking `allocated` bytes of an apparent size of
  // `apparent` (sparse beyond what is allocated).
  // The bin is the volume's own, or the one at the top folder top of another file system.
  std::string Put(const std::u16string& name, uint64_t age, uint64_t allocated,
                  uint64_t apparent = 0, const std::string& top = "") {
    const std::string folder = (top.empty() ? dir_.path() : top) + "/_VAULTINE_/Users/Bob";
    fs::create_directories(folder);
    const std::string path =
        folder + "/" + Utf16ToUtf8(*testing::FilterEntryName(name, u"rm", now_ - age, true));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    if (allocated) {
      EXPECT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(allocated)), 0);
    }
    if (apparent > allocated) {
      EXPECT_EQ(ftruncate(fd, static_cast<off_t>(apparent)), 0);
    }
    close(fd);
    return path;
  }

  const uint64_t now_ = 133600000000000000ull;  // a day of 2024
  ManualClock clock_{now_};
  testing::TempDir dir_;
  FixedDisk disk_;
  ScopedFileSystem useDisk_{&disk_};
  RecordingHost host_;
};

// One user's huge sparse file takes a few blocks: it must not push the others out of a bin
// limited to 10 MB. An entry that really takes the space does.
TEST_F(MaintenancePassTest, SizeRuleCountsAllocatedBlocks) {
  host_.limits.ageRule = false;
  host_.limits.maximumSize = 10;
  host_.limits.maximumSizeUnit = qivLimitUnit::MegaBytes;
  const std::string a = Put(u"a.doc", 3 * kDay, 4 * kMiB);
  const std::string b = Put(u"b.doc", 2 * kDay, 4 * kMiB);
  const std::string sparse = Put(u"disk.img", 1 * kDay, 4096, 40ull << 30);
  EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_), 0);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(sparse));

  const std::string full = Put(u"full.img", 1 * kDay / 2, 4 * kMiB);  // 12 MiB on disk now
  EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_), 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b) && fs::exists(sparse) && fs::exists(full));
  EXPECT_EQ(host_.finishedCount, 1);
}

// A bin at the top of another file system mounted below the volume is kept within the same
// limits, its sizes taken against that file system (a tmpfs of 4 MiB): against the volume's own
// figures (100 GiB, 80 of them free) every entry would stay, as the volume's own entry does.
TEST_F(MaintenancePassTest, ABinOnAnotherFileSystemBelowTheVolumeIsKeptWithinItsLimits) {
  const std::string mnt = dir_.path() + "/mnt";
  ASSERT_TRUE(fs::create_directory(mnt));
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  disk_.free = 80ull << 30;
  const std::string own = Put(u"own.doc", 2 * kDay, 4096);

  struct Case {
    const char* what;
    bool ageRule, sizeRule;
    int64_t maximumPercent, minimumFreePercent;
    std::vector<bool> kept;  // of the old entry, then those of 3, 2 and 1 days
  };
  const Case cases[] = {
      {"age", true, false, 0, 0, {false, true, true, true}},
      // 3 MiB and 64 KiB above a limit of 2 MiB: the two oldest go.
      {"size", false, true, 50, 0, {false, false, true, true}},
      // Under 1 MiB free of the 2.4 MiB asked for: the three oldest go.
      {"free space", false, false, 0, 60, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mnt + "/_VAULTINE_");
    const std::vector<std::string> entries{
        Put(u"old.txt", 20 * kDay, 64 * 1024, 0, mnt), Put(u"c.img", 3 * kDay, kMiB, 0, mnt),
        Put(u"b.img", 2 * kDay, kMiB, 0, mnt), Put(u"a.img", 1 * kDay, kMiB, 0, mnt)};
    host_.limits.ageRule = c.ageRule;
    host_.limits.days = 10;
    host_.limits.sizeRule = c.sizeRule;
    host_.limits.maximumSize = c.maximumPercent;
    host_.limits.minimumFreeSpace = c.minimumFreePercent;
    host_.lines.clear();
    const int gone = static_cast<int>(std::count(c.kept.begin(), c.kept.end(), false));
    EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_), gone);
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(fs::exists(entries[i]), c.kept[i]) << entries[i];
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(host_.finishedCount, gone);
    EXPECT_NE(std::find(host_.lines.begin(), host_.lines.end(),
                        "..and its bin on the file system mounted at " + Utf16ToUtf8(u"C:\\mnt")),
              host_.lines.end());
  }
  // A pass leaves no empty folder behind in that bin either.
  fs::remove_all(mnt + "/_VAULTINE_");
  fs::create_directories(mnt + "/_VAULTINE_/Users/Bob");
  EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_), 0);
  EXPECT_FALSE(fs::exists(mnt + "/_VAULTINE_/Users"));
}

// A dry run names what a pass would delete and leaves the bin and the records alone.
TEST_F(MaintenancePassTest, DryRunDeletesAndRecordsNothing) {
  host_.limits.maximumSize = 1;
  host_.limits.maximumSizeUnit = qivLimitUnit::Bytes;
  const std::string old = Put(u"old.txt", 11 * kDay, 4096);
  const std::string young = Put(u"young.txt", 1 * kDay, 4096);
  EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_, true), 2);
  EXPECT_TRUE(fs::exists(old) && fs::exists(young));
  EXPECT_EQ(host_.finishedCount, -1);
  ASSERT_EQ(host_.lines.size(), 4u);
  EXPECT_EQ(host_.lines[1], "Would delete file: old.txt (too old)");
  EXPECT_EQ(host_.lines[2], "Would delete file: " + Utf16ToUtf8(u"C:\\_VAULTINE_\\Users\\Bob\\") +
                                fs::path(young).filename().string() +
                                " (reason: bin exceeds size)");

  EXPECT_EQ(qivMaintainVolume(u"C:", host_, clock_), 2);
  EXPECT_FALSE(fs::exists(old) || fs::exists(young));
  EXPECT_EQ(host_.finishedCount, 2);
}

TEST(MaintenanceStoreTest, BinDirectoryOfARecord) {
  const struct {
    const char16_t* field;
    const char16_t* bin;
  } cases[] = {
      {u"\\_VAULTINE_\\", u"C:\\_VAULTINE_"},
      {u"\\my bin\\", u"C:\\my bin"},
      {u"\\a\\b\\", u"C:\\a\\b"},
      {u"\\", u""},
      {u"", u""},
      {u"\\.\\", u""},
      {u"\\..\\", u""},
      {u"\\a\\..\\", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.field));
    VAULTINE_CONFIG record{};
    record.undeleteDir.Set(c.field);
    EXPECT_EQ(qivBinDirectoryOfDrive(u"C:", record), c.bin);
  }
}

TEST(MaintenanceStoreTest, SizeLimitsOfACommandLine) {
  const struct {
    const char* text;
    bool ok;
    int64_t amount;
    qivLimitUnit unit;
  } cases[] = {
      {"1048576", true, 1048576, qivLimitUnit::Bytes},
      {"10%", true, 10, qivLimitUnit::Percent},
      {"0", true, 0, qivLimitUnit::Bytes},
      {"100%", true, 100, qivLimitUnit::Percent},
      {"101%", false, 0, {}},
      {"-5", false, 0, {}},
      {"", false, 0, {}},
      {"%", false, 0, {}},
      {"10MB", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::pair<int64_t, qivLimitUnit> limit{-1, qivLimitUnit::Bytes};
    ASSERT_EQ(qivParseSizeLimit(c.text, &limit), c.ok);
    if (c.ok) {
      EXPECT_EQ(limit, std::make_pair(c.amount, c.unit));
    }
  }
}

// The limits as the Control Center's Apply stores them: shared ones while the same-for-all box
// is checked (also never saved), the drive's own once it is unchecked; a set without its last
// value counts as missing.
TEST(MaintenanceStoreTest, StoredLimits) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: the settings key";
  testing::ScopedMachineRoot machine;
  HKEY key;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, kStoredSettingsKey, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
  auto dword = [&](const std::u16string& name, uint32_t v) {
    ASSERT_EQ(RegSetValueEx(key, name, REG_DWORD, &v, 4), 0);
  };
  auto store = [&](const std::u16string& prefix, uint32_t days, uint32_t size, bool percent) {
    dword(prefix + u"AlwaysDeleteIfDaysOldEnabled", 1);
    dword(prefix + u"AlwaysDeleteIfDaysOld", days);
    dword(prefix + u"MaintainMaximumSize", 1);
    dword(prefix + u"MaximumSizeAsPercentage", percent);
    dword(prefix + u"MaximumSize", size);
    dword(prefix + u"MinimumFreeSpace", 7);
    dword(prefix + u"MinimumFreeSpaceAsPercentage", 0);
  };
  qivMaintenanceLimits limits;
  EXPECT_FALSE(qivLoadStoredMaintenanceLimits(u"C:", &limits));
  EXPECT_EQ(limits, qivMaintenanceLimits{});

  store(u"ALL VOLUMES", 30, 500, false);
  store(u"C:", 3, 20, true);
  ASSERT_TRUE(qivLoadStoredMaintenanceLimits(u"C:", &limits));
  EXPECT_EQ(limits.days, 30);
  EXPECT_EQ(limits.maximumSize, 500);
  EXPECT_EQ(limits.maximumSizeUnit, qivLimitUnit::MegaBytes);
  EXPECT_EQ(limits.minimumFreeSpace, 7);
  EXPECT_EQ(limits.minimumFreeSpaceUnit, qivLimitUnit::MegaBytes);

  dword(kSameForAllVolumesValue, 0);
  ASSERT_TRUE(qivLoadStoredMaintenanceLimits(u"C:", &limits));
  EXPECT_EQ(limits.days, 3);
  EXPECT_EQ(limits.maximumSizeUnit, qivLimitUnit::Percent);

  ASSERT_EQ(RegDeleteValue(key, u"C:MinimumFreeSpaceAsPercentage"), 0);
  EXPECT_FALSE(qivLoadStoredMaintenanceLimits(u"C:", &limits));
  EXPECT_EQ(limits, qivMaintenanceLimits{});
  RegCloseKey(key);
}

}  // namespace
}  // namespace vlt
