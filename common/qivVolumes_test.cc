/*
 * Checks which drives qivListVolumes keeps, the order of names and rows, the four sub-item columns
 * and the rounding of sizes to whole MiB. Each test uses a volume table rebuilt from a temporary
 * directory. SetUp declares every drive and then deletes the G and R directories, so those volumes
 * are listed but cannot be read. SizedDisks replaces only the free-space query, so sizes and
 * failures can be set exactly while everything else reaches the host file system.
 */
#include "common/qivVolumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::DeclareVolume;

// C: fixed, D: a DVD drive, E: a network drive, F: a second letter of C:'s device, G: a RAM
// disk and R: a card reader, both without their medium, X: a folder of C: substituted.
class ListVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlt::testing::ClearVolumeTable();
    // c/sub must exist for the substituted X: drive to point at.
    for (auto d : {"c/sub", "d", "e", "g", "r"}) ASSERT_EQ(MakeDirs(Dir(d), 0755), 0);
    ASSERT_FALSE(DeclareVolume(u'C', Dir("c"), u"System").empty());
    ASSERT_FALSE(DeclareVolume(u'D', Dir("d"), u"DVD", DRIVE_CDROM).empty());
    ASSERT_FALSE(DeclareVolume(u'E', Dir("e"), u"Net", DRIVE_REMOTE).empty());
    ASSERT_FALSE(DeclareVolume(u'G', Dir("g"), u"Ram", DRIVE_RAMDISK).empty());
    ASSERT_FALSE(DeclareVolume(u'R', Dir("r"), u"Card", DRIVE_REMOVABLE).empty());
    std::string reason;
    // F: gets C:'s device, so it must be dropped as a second name of a listed device.
    ASSERT_EQ(AddAlias(u'F', u'C', &reason), ERROR_SUCCESS) << reason;
    ASSERT_EQ(AddSubstitute(u'X', u"C:\\sub", &reason), ERROR_SUCCESS) << reason;
    // The volumes stay declared after their directories go, so their rows fall back to the drive
    // type with no sizes.
    ASSERT_EQ(rmdir(Dir("g").c_str()), 0);
    ASSERT_EQ(rmdir(Dir("r").c_str()), 0);
  }
  void TearDown() override { vlt::testing::ClearVolumeTable(); }
  std::string Dir(const std::string& rel) const { return dir_.path() + "/" + rel; }

  vlt::testing::TempDir dir_;
};

TEST_F(ListVolumesTest, ListsLocalVolumesOnce) {
  qivListRows view;
  // The stale row must disappear, while "kept" in names must survive, because the view is cleared
  // but names are only appended to. D:, E:, F: and X: are each left out.
  view.rows.push_back({u"stale", {}, false, 3});
  std::vector<std::u16string> names{u"kept"};
  qivListVolumes(&view, &names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"C:", u"G:", u"R:"}));
  ASSERT_EQ(view.rows.size(), 3u);

  const qivListRow& c = view.rows[0];
  EXPECT_EQ(c.caption, u"C:");
  ASSERT_EQ(c.subItems.size(), 4u);
  EXPECT_EQ(c.subItems[0], u"System");
  VolumeInformation info;
  ASSERT_EQ(Fs().GetVolumeInformation(u"C:\\", &info), ERROR_SUCCESS);
  EXPECT_EQ(c.subItems[1], info.fileSystemName);
  uint64_t available, total, free;
  ASSERT_EQ(Fs().GetDiskFreeSpaceEx(u"C:\\", &available, &total, &free), ERROR_SUCCESS);
  // The total is shifted right by 20 bits, so it is rounded down to whole MiB.
  EXPECT_EQ(c.subItems[2], ToU16(total >> 20) + u" MB");
  // Free space changes while tests run, so only the unit is checked.
  EXPECT_TRUE(c.subItems[3].ends_with(u" MB"));

  // Without a medium: the drive type, and no sizes.
  EXPECT_EQ(view.rows[1].subItems,
            (std::vector<std::u16string>{u"", u"Ramdisk", u"Not Available", u"Not Available"}));
  EXPECT_EQ(view.rows[2].subItems,
            (std::vector<std::u16string>{u"", u"Removable", u"Not Available", u"Not Available"}));
  // Every row is added checked, and imageIndex keeps its default of -1.
  for (const auto& row : view.rows) {
    EXPECT_TRUE(row.checked);
    EXPECT_EQ(row.imageIndex, -1);
  }
}

TEST_F(ListVolumesTest, NamesOnlyOrViewOnly) {
  std::vector<std::u16string> names;
  qivListVolumes(nullptr, &names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"C:", u"G:", u"R:"}));
  qivListRows view;
  qivListVolumes(&view, nullptr);
  EXPECT_EQ(view.rows.size(), 3u);
}

// Sizes given by the test: 1 GiB in total, one byte short of 1 MiB available; or no answer.
class SizedDisks : public ForwardingFileSystem {
 public:
  SizedDisks() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD GetDiskFreeSpaceEx(std::u16string_view, uint64_t* available, uint64_t* total,
                           uint64_t* totalFree) override {
    if (fail) return ERROR_NOT_READY;
    *available = 1048575;
    *total = 1073741824;
    *totalFree = 2097152;
    return ERROR_SUCCESS;
  }
  bool fail = false;
};

// 1073741824 >> 20 gives "1024 MB". 1048575 >> 20 gives "0 MB", which shows rounding down, not to
// nearest. totalFree is not shown in any column.
TEST_F(ListVolumesTest, SizesInWholeMegabytes) {
  SizedDisks disks;
  ScopedFileSystem scope(&disks);
  qivListRows view;
  qivListVolumes(&view, nullptr);
  ASSERT_FALSE(view.rows.empty());
  EXPECT_EQ(view.rows[0].subItems[2], u"1024 MB");
  EXPECT_EQ(view.rows[0].subItems[3], u"0 MB");

  // Only the free-space query fails here, so the label still comes from the volume and both size
  // columns read "Not Available".
  disks.fail = true;
  qivListVolumes(&view, nullptr);
  EXPECT_EQ(view.rows[0].subItems[0], u"System");  // the volume itself still reads
  EXPECT_EQ(view.rows[0].subItems[2], u"Not Available");
  EXPECT_EQ(view.rows[0].subItems[3], u"Not Available");
}

// With no drives declared, the view is emptied and names stay empty.
TEST(ListVolumes, NoDrivesGiveAnEmptyView) {
  vlt::testing::ClearVolumeTable();
  qivListRows view;
  view.rows.push_back({u"stale", {}, true, -1});
  std::vector<std::u16string> names;
  qivListVolumes(&view, &names);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace vlt
