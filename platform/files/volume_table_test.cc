/*
 * Exercises the volume table through the real registry of the test machine. Each test starts and
 * ends with an empty table and works in a temporary directory holding "c", "c/inner" and "d". The
 * tests check that declarations are visible at once through CurrentVolumeTable, that refused
 * declarations give a one-line reason and leave no entry, that device numbers are not reused after
 * removal, and how substitutes, aliases and the network root are stored.
 */
#include "platform/files/volume_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/machine.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::ClearVolumeTable;
using vlt::testing::DeclareVolume;
using vlt::testing::TempDir;

class VolumeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives each test, so it is cleared both before and after.
    ClearVolumeTable();
    mkdir((dir_.path() + "/c").c_str(), 0755);
    mkdir((dir_.path() + "/c/inner").c_str(), 0755);
    mkdir((dir_.path() + "/d").c_str(), 0755);
  }
  void TearDown() override { ClearVolumeTable(); }
  std::string Dir(const std::string& rel) const { return dir_.path() + "/" + rel; }

  TempDir dir_;
};

TEST_F(VolumeTableTest, DeclaredVolumesAreSeenAtOnce) {
  std::u16string c = DeclareVolume(u'C', Dir("c"), u"System");
  ASSERT_FALSE(c.empty());
  auto table = CurrentVolumeTable();
  const VolumeEntry* e = table->FindLetter(u'c');
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->target, c);
  EXPECT_EQ(e->label, u"System");
  EXPECT_EQ(e->driveType, DRIVE_FIXED);
  char real[4096];
  ASSERT_NE(realpath(Dir("c").c_str(), real), nullptr);
  // The stored root is the real path, not the path as passed.
  EXPECT_EQ(e->root, real);
  // The device name is searched in lower case, which checks that FindDevice ignores case.
  EXPECT_EQ(table->FindDevice(Downcase(c)), e);
}

// "c/" still names C's root, which counts as inside it; "relative" fails the absolute-path check,
// so its reason is "does not exist".
TEST_F(VolumeTableTest, RefusesWithAReason) {
  ASSERT_FALSE(DeclareVolume(u'C', Dir("c")).empty());
  struct Case {
    const char* what;
    char16_t letter;
    std::string dir;
    DWORD error;
    const char* reasonHas;
  } cases[] = {
      {"missing directory", u'E', Dir("nope"), ERROR_PATH_NOT_FOUND, "does not exist"},
      {"a file", u'E', Dir("file"), ERROR_PATH_NOT_FOUND, "does not exist"},
      {"letter in use", u'C', Dir("d"), ERROR_ALREADY_EXISTS, "C: is already in use"},
      {"inside a root", u'E', Dir("c/inner"), ERROR_INVALID_PARAMETER, "inside the root of C:"},
      {"the same root", u'E', Dir("c/"), ERROR_INVALID_PARAMETER, "inside the root of C:"},
      {"holding a root", u'E', dir_.path(), ERROR_INVALID_PARAMETER, "holds the root of C:"},
      {"relative", u'E', "c", ERROR_PATH_NOT_FOUND, "does not exist"},
  };
  // The cases hold only path strings; the file must exist before AddVolume runs.
  dir_.WriteFile("file", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewVolume v;
    v.letter = c.letter;
    v.root = c.dir;
    std::u16string device;
    std::string reason;
    EXPECT_EQ(AddVolume(v, &device, &reason), c.error);
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    // Reasons are meant for a single output line.
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  // None of the refused cases left an entry behind.
  EXPECT_EQ(CurrentVolumeTable()->drives.size(), 1u);
}

TEST_F(VolumeTableTest, DeviceNumbersAreNeverHandedOutTwice) {
  std::u16string c = DeclareVolume(u'C', Dir("c"));
  std::u16string d = DeclareVolume(u'D', Dir("d"));
  ASSERT_FALSE(c.empty());
  ASSERT_FALSE(d.empty());
  EXPECT_NE(c, d);
  ASSERT_EQ(RemoveVolume(u'D'), ERROR_SUCCESS);
  // After D is removed, redeclaring it gets a number above both earlier ones.
  std::u16string again = DeclareVolume(u'D', Dir("d"));
  EXPECT_NE(again, d);
  EXPECT_NE(again, c);
  EXPECT_EQ(RemoveVolume(u'Q'), ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumeTableTest, SubstitutesAndAliases) {
  std::u16string c = DeclareVolume(u'C', Dir("c"), u"Sys");
  ASSERT_FALSE(c.empty());
  std::string reason;
  // A lowercase letter and a trailing backslash: the stored target is upper-cased and trimmed, as
  // checked below.
  ASSERT_EQ(AddSubstitute(u'x', u"C:\\inner\\", &reason), ERROR_SUCCESS) << reason;
  ASSERT_EQ(AddAlias(u'F', u'C', &reason), ERROR_SUCCESS) << reason;
  EXPECT_EQ(AddSubstitute(u'Y', u"C:\\missing", &reason), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(AddSubstitute(u'Y', u"relative", &reason), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddSubstitute(u'C', u"C:\\inner", &reason), ERROR_ALREADY_EXISTS);
  // X is a substitute, so it cannot be aliased.
  EXPECT_EQ(AddAlias(u'G', u'X', &reason), ERROR_FILE_NOT_FOUND);  // not of a substitute
  EXPECT_EQ(AddAlias(u'G', u'Q', &reason), ERROR_FILE_NOT_FOUND);

  auto t = CurrentVolumeTable();
  ASSERT_EQ(t->drives.size(), 3u);
  EXPECT_EQ(t->FindLetter(u'X')->target, u"\\??\\C:\\inner");
  EXPECT_TRUE(t->FindLetter(u'X')->IsSubstitute());
  EXPECT_EQ(t->FindLetter(u'F')->target, c);
  EXPECT_EQ(t->FindLetter(u'F')->label, u"Sys");
  // F shares C's target; FindDevice returns C, which comes first.
  EXPECT_EQ(t->FindDevice(c)->letter, u'C');  // the earlier letter
}

TEST_F(VolumeTableTest, NetworkRoot) {
  EXPECT_EQ(CurrentVolumeTable()->networkRoot, VaultineRoot() + "/network");
  std::string reason;
  EXPECT_EQ(SetNetworkRoot(Dir("missing"), &reason), ERROR_PATH_NOT_FOUND);
  // The stored value is the real path of the directory.
  ASSERT_EQ(SetNetworkRoot(Dir("d"), &reason), ERROR_SUCCESS);
  char real[4096];
  ASSERT_NE(realpath(Dir("d").c_str(), real), nullptr);
  EXPECT_EQ(CurrentVolumeTable()->networkRoot, real);
  // An empty argument deletes the value, so the default comes back.
  ASSERT_EQ(SetNetworkRoot("", &reason), ERROR_SUCCESS);
  EXPECT_EQ(CurrentVolumeTable()->networkRoot, VaultineRoot() + "/network");
}

TEST(DriveLetters, Parse) {
  EXPECT_EQ(ParseDriveLetter(u"c"), u'C');
  EXPECT_EQ(ParseDriveLetter(u"C:"), u'C');
  EXPECT_EQ(ParseDriveLetter(u"z:\\"), u'Z');
  // A second character other than ':' is refused.
  EXPECT_EQ(ParseDriveLetter(u"CC"), 0);
  EXPECT_EQ(ParseDriveLetter(u"1:"), 0);
  EXPECT_EQ(ParseDriveLetter(u""), 0);
  DWORD type = 0;
  EXPECT_TRUE(ParseDriveType("cdrom", &type));
  EXPECT_EQ(type, DRIVE_CDROM);
  EXPECT_FALSE(ParseDriveType("floppy", &type));
}

}  // namespace
}  // namespace vlt
