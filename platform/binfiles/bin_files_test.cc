#include "platform/binfiles/bin_files.h"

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

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Drive X: over a folder holding a bin; "outside" lies beside the drive's folder.
class BinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root: the volume table";
    testing::ClearVolumeTable();
    drive_ = dir_.path() + "/driveX";
    outside_ = dir_.path() + "/outside";
    dir_.WriteFile("driveX/bin/Users/Bob/entry", "bin");
    dir_.WriteFile("outside/Bob/entry", "precious");
    fs::create_directories(drive_ + "/bin/Users/Empty");
    fs::create_directories(outside_ + "/Bob/Empty");
    ASSERT_FALSE(testing::DeclareVolume(u'X', drive_).empty());
  }
  void TearDown() override {
    if (IsAdministrator()) testing::ClearVolumeTable();
  }
  // Puts a link to the outside folder in place of the bin's "Users" folder.
  void SwapUsersForLink() {
    fs::remove_all(drive_ + "/bin/Users");
    fs::create_directory_symlink(outside_, drive_ + "/bin/Users");
  }

  testing::TempDir dir_;
  std::string drive_, outside_;
};

TEST_F(BinFilesTest, DeletesFilesAndLinksAsThemselves) {
  EXPECT_EQ(DeleteFileNoFollow(u"X:\\bin\\Users\\Bob\\entry"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Bob/entry"));

  // A link as the last name is removed; what it leads to stays.
  fs::create_symlink(outside_ + "/Bob/entry", drive_ + "/bin/Users/Bob/link");
  EXPECT_EQ(DeleteFileNoFollow(u"\\\\?\\X:\\bin\\Users\\Bob\\link"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Bob/link"));
  EXPECT_EQ(testing::ReadFile(outside_ + "/Bob/entry"), "precious");

  const struct {
    const char16_t* path;
    DWORD expected;
  } refused[] = {
      {u"X:\\bin\\Users\\Bob", ERROR_ACCESS_DENIED},  // a folder
      {u"X:\\", ERROR_ACCESS_DENIED},                 // the volume root
      {u"X:\\bin\\Users\\Bob\\missing", ERROR_FILE_NOT_FOUND},
      {u"X:\\bin\\Nobody\\entry", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(DeleteFileNoFollow(c.path), c.expected);
  }
}

// A listed folder swapped for a link between listing and delete: nothing outside is touched.
TEST_F(BinFilesTest, AFolderSwappedForALinkIsNeverPassed) {
  SwapUsersForLink();
  EXPECT_EQ(DeleteFileNoFollow(u"X:\\bin\\Users\\Bob\\entry"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RemoveDirectoryNoFollow(u"X:\\bin\\Users\\Bob\\Empty"), ERROR_PATH_NOT_FOUND);
  FILETIME t = 0;
  EXPECT_EQ(GetChangeTimeNoFollow(u"X:\\bin\\Users\\Bob\\entry", &t), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(testing::ReadFile(outside_ + "/Bob/entry"), "precious");
  EXPECT_TRUE(Exists(outside_ + "/Bob/Empty"));
  // The link itself is an entry of the bin and can go.
  EXPECT_EQ(DeleteFileNoFollow(u"X:\\bin\\Users"), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(outside_ + "/Bob/entry"));
}

TEST_F(BinFilesTest, RemovesEmptyFoldersOnly) {
  fs::create_directory_symlink(outside_ + "/Bob/Empty", drive_ + "/bin/Users/Linked");
  const struct {
    const char16_t* path;
    DWORD expected;
    const char* stays;  // null when the path is gone afterwards
  } cases[] = {
      {u"X:\\bin\\Users\\Empty", ERROR_SUCCESS, nullptr},
      {u"X:\\bin\\Users\\Bob", ERROR_DIR_NOT_EMPTY, "/bin/Users/Bob"},
      {u"X:\\bin\\Users\\Linked", ERROR_DIRECTORY, "/bin/Users/Linked"},
      {u"X:\\bin\\Users\\Bob\\entry", ERROR_DIRECTORY, "/bin/Users/Bob/entry"},
      {u"X:", ERROR_ACCESS_DENIED, "/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(RemoveDirectoryNoFollow(c.path), c.expected);
    if (c.stays) {
      EXPECT_TRUE(Exists(drive_ + c.stays));
    }
  }
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Empty"));
  EXPECT_TRUE(Exists(outside_ + "/Bob/Empty"));
}

// The change time is the entry's own, also for a link, on the file-time scale.
TEST_F(BinFilesTest, ChangeTimeOfTheEntryItself) {
  fs::create_symlink(outside_ + "/Bob/entry", drive_ + "/bin/Users/Bob/link");
  for (const char* name : {"entry", "link"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(lstat((drive_ + "/bin/Users/Bob/" + name).c_str(), &st), 0);
    const FILETIME expected = (uint64_t(st.st_ctim.tv_sec) + 11644473600ull) * 10000000ull +
                              uint64_t(st.st_ctim.tv_nsec) / 100;
    FILETIME t = 0;
    ASSERT_EQ(GetChangeTimeNoFollow(u"X:\\bin\\Users\\Bob\\" + Utf8ToUtf16(name), &t),
              ERROR_SUCCESS);
    EXPECT_EQ(t, expected);
  }
}

}  // namespace
}  // namespace vlt
