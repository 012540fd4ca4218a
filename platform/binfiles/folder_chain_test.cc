#include "platform/binfiles/folder_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Drive X: over a folder whose bin mirrors a tree of folders of different owners and modes.
class FolderChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root: owners and the volume table";
    testing::ClearVolumeTable();
    drive_ = dir_.path() + "/driveX";
    fs::create_directories(drive_ + "/bin/top/mid/low");
    Own("/bin/top", 1001, 1002, 0750);
    Own("/bin/top/mid", 65534, 65534, 0711);
    Own("/bin/top/mid/low", 1003, 100, 02775);
    ASSERT_FALSE(testing::DeclareVolume(u'X', drive_).empty());
  }
  void TearDown() override {
    if (IsAdministrator()) testing::ClearVolumeTable();
  }
  void Own(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(chown((drive_ + rel).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod((drive_ + rel).c_str(), mode), 0);
  }
  void ExpectOwned(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    SCOPED_TRACE(rel);
    const struct stat st = Stat(drive_ + rel);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }

  testing::TempDir dir_;
  std::string drive_;
};

TEST_F(FolderChainTest, MissingFoldersTakeTheOwnerAndModeOfTheirMirror) {
  fs::create_directories(drive_ + "/top");
  Own("/top", 0, 0, 0755);  // exists: left as it is
  ASSERT_EQ(MakeFolderChain(u"X:\\top\\mid\\low", u"X:\\bin\\top\\mid\\low", false), ERROR_SUCCESS);
  ExpectOwned("/top", 0, 0, 0755);
  ExpectOwned("/top/mid", 65534, 65534, 0711);
  ExpectOwned("/top/mid/low", 1003, 100, 02775);
  // Everything there already: nothing to do.
  EXPECT_EQ(MakeFolderChain(u"X:\\top\\mid\\low", u"X:\\bin\\top\\mid\\low", false), ERROR_SUCCESS);
}

TEST_F(FolderChainTest, FoldersWithoutAMirrorArePlainNewFolders) {
  // Names that differ from the model at the same depth, and no model at all.
  ASSERT_EQ(MakeFolderChain(u"X:\\other\\mid", u"X:\\bin\\top\\mid", false), ERROR_SUCCESS);
  EXPECT_EQ(Stat(drive_ + "/other").st_uid, 0u);
  ExpectOwned("/other/mid", 65534, 65534, 0711);
  ASSERT_EQ(MakeFolderChain(u"X:\\plain\\a", u"", false), ERROR_SUCCESS);
  EXPECT_EQ(Stat(drive_ + "/plain/a").st_uid, 0u);
  // A model that does not exist models nothing.
  ASSERT_EQ(MakeFolderChain(u"X:\\gone\\low", u"X:\\bin\\gone\\low", false), ERROR_SUCCESS);
  EXPECT_EQ(Stat(drive_ + "/gone/low").st_uid, 0u);
}

TEST_F(FolderChainTest, ALinkOnTheWayIsNeverPassedUnlessAsked) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, drive_ + "/linked");
  EXPECT_EQ(MakeFolderChain(u"X:\\linked\\mid", u"X:\\bin\\top\\mid", false), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(outside + "/mid"));
  // A user's own explorer follows the links the user keeps.
  EXPECT_EQ(MakeFolderChain(u"X:\\linked\\mid", u"", true), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(outside + "/mid"));
  // A file on the way.
  dir_.WriteFile("driveX/file", "x");
  EXPECT_EQ(MakeFolderChain(u"X:\\file\\mid", u"", false), ERROR_PATH_NOT_FOUND);
}

TEST_F(FolderChainTest, OwnershipIsReadAndGivenToTheEntryItself) {
  dir_.WriteFile("driveX/f", "x");
  ASSERT_EQ(chmod((drive_ + "/f").c_str(), 04750), 0);
  EntryOwnership o;
  ASSERT_EQ(GetOwnershipNoFollow(u"X:\\bin\\top\\mid", &o), ERROR_SUCCESS);
  EXPECT_EQ(o, (EntryOwnership{65534, 65534, 0711}));
  // A change of owner clears the set-user-ID bit; it is given back.
  ASSERT_EQ(SetOwnershipNoFollow(u"X:\\f", {1001, 1002, 04750}), ERROR_SUCCESS);
  const struct stat st = Stat(drive_ + "/f");
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1002u);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  // A link is changed as itself; what it leads to keeps its owner.
  fs::create_symlink(drive_ + "/f", drive_ + "/link");
  ASSERT_EQ(SetOwnershipNoFollow(u"X:\\link", {1003, 100, 0777}), ERROR_SUCCESS);
  EXPECT_EQ(Stat(drive_ + "/link").st_uid, 1003u);
  EXPECT_EQ(Stat(drive_ + "/f").st_uid, 1001u);
  EXPECT_EQ(GetOwnershipNoFollow(u"X:\\missing", &o), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vlt
