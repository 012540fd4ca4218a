#include "platform/binfiles/bin_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// Recovering out of the bin: the file and a link as themselves, the last folder made, an
// existing target kept.
TEST_F(BinFilesTest, MovesEntriesOutOfTheBin) {
  fs::create_symlink("entry", drive_ + "/bin/Users/Bob/link");
  dir_.WriteFile("driveX/Bob/taken", "there before");
  dir_.WriteFile("driveX/bin/Users/Bob/taken", "from the bin");
  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\entry", u"X:\\Bob\\Docs\\entry"),
            ERROR_SUCCESS);
  EXPECT_EQ(testing::ReadFile(drive_ + "/Bob/Docs/entry"), "bin");
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Bob/entry"));
  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\link", u"X:\\link"), ERROR_SUCCESS);
  char target[16] = {};
  EXPECT_EQ(readlink((drive_ + "/link").c_str(), target, sizeof target), 5);

  const struct {
    const char16_t* source;
    const char16_t* target;
    DWORD expected;
  } refused[] = {
      {u"X:\\bin\\Users\\Bob\\taken", u"X:\\Bob\\taken", ERROR_ALREADY_EXISTS},
      {u"X:\\bin\\Users\\Bob\\missing", u"X:\\Bob\\missing", ERROR_FILE_NOT_FOUND},
      {u"X:\\bin\\Users\\Bob\\taken", u"X:\\No\\Such\\taken", ERROR_PATH_NOT_FOUND},
      {u"X:\\", u"X:\\Bob\\root", ERROR_ACCESS_DENIED},
      {u"X:\\bin\\Users\\Bob\\taken", u"X:\\", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(Utf16ToUtf8(c.source) + " -> " + Utf16ToUtf8(c.target));
    EXPECT_EQ(MoveFileNoFollow(c.source, c.target), c.expected);
  }
  EXPECT_EQ(testing::ReadFile(drive_ + "/Bob/taken"), "there before");
  EXPECT_EQ(testing::ReadFile(drive_ + "/bin/Users/Bob/taken"), "from the bin");
}

// A folder on either path that somebody replaced with a link is never passed: a privileged
// recovery cannot be led to put a file, or take one, outside where it was pointed.
TEST_F(BinFilesTest, AMoveNeverPassesALinkedFolder) {
  fs::create_directories(drive_ + "/Bob");
  fs::create_directory_symlink(outside_, drive_ + "/Bob/Docs");
  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\entry", u"X:\\Bob\\Docs\\Bob\\planted"),
            ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(Exists(outside_ + "/Bob/planted"));
  EXPECT_TRUE(Exists(drive_ + "/bin/Users/Bob/entry"));
  SwapUsersForLink();
  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\entry", u"X:\\taken"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(testing::ReadFile(outside_ + "/Bob/entry"), "precious");
  EXPECT_FALSE(Exists(drive_ + "/taken"));
}

// To another file system: copied with its mode and times, then removed; a link made again.
TEST_F(BinFilesTest, MovesAcrossFileSystems) {
  // A folder on /dev/shm (a memory file system), removed again whatever happens.
  struct ShmDir {
    std::string path_;
    ShmDir() {
      char name[] = "/dev/shm/vlt-binfiles-XXXXXX";
      if (mkdtemp(name)) path_ = name;
    }
    ~ShmDir() {
      if (!path_.empty()) fs::remove_all(path_);
    }
    const std::string& path() const { return path_; }
  } other;
  ASSERT_FALSE(other.path().empty());
  struct stat onShm, here;
  ASSERT_EQ(stat(other.path().c_str(), &onShm), 0);
  ASSERT_EQ(stat(drive_.c_str(), &here), 0);
  if (onShm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is no file system of its own";
  ASSERT_FALSE(testing::DeclareVolume(u'Y', other.path()).empty());
  ASSERT_EQ(chmod((drive_ + "/bin/Users/Bob/entry").c_str(), 0640), 0);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (drive_ + "/bin/Users/Bob/entry").c_str(), old, 0), 0);
  fs::create_symlink("entry", drive_ + "/bin/Users/Bob/link");

  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\entry", u"Y:\\restored\\entry"), ERROR_SUCCESS);
  EXPECT_EQ(MoveFileNoFollow(u"X:\\bin\\Users\\Bob\\link", u"Y:\\restored\\link"), ERROR_SUCCESS);
  EXPECT_EQ(testing::ReadFile(other.path() + "/restored/entry"), "bin");
  struct stat st;
  ASSERT_EQ(stat((other.path() + "/restored/entry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  char target[16] = {};
  EXPECT_EQ(readlink((other.path() + "/restored/link").c_str(), target, sizeof target), 5);
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Bob/entry"));
  EXPECT_FALSE(Exists(drive_ + "/bin/Users/Bob/link"));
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

// A sparse file counts by the blocks it holds, not by its apparent size; a link is itself.
TEST_F(BinFilesTest, EntryStatCountsAllocatedBlocks) {
  const std::string sparse = drive_ + "/bin/Users/Bob/sparse";
  int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1ll << 30), 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
  close(fd);
  ASSERT_EQ(chown(sparse.c_str(), 4242, 4242), 0);
  EntryStat stat;
  ASSERT_EQ(GetEntryStatNoFollow(u"X:\\bin\\Users\\Bob\\sparse", &stat), ERROR_SUCCESS);
  EXPECT_EQ(stat.size, 1ull << 30);
  EXPECT_GT(stat.allocated, 0u);
  EXPECT_LT(stat.allocated, 1ull << 20);
  EXPECT_EQ(stat.ownerUid, 4242u);

  fs::create_symlink(outside_ + "/Bob/entry", drive_ + "/bin/Users/Bob/link");
  ASSERT_EQ(GetEntryStatNoFollow(u"X:\\bin\\Users\\Bob\\link", &stat), ERROR_SUCCESS);
  EXPECT_EQ(stat.size, (outside_ + "/Bob/entry").size());
  SwapUsersForLink();
  EXPECT_EQ(GetEntryStatNoFollow(u"X:\\bin\\Users\\Bob\\entry", &stat), ERROR_PATH_NOT_FOUND);
}

TEST_F(BinFilesTest, EntryAttributesAreWrittenAndReadBackAndAbsentOnesAreDefaults) {
  BinEntryAttributes read;
  // None written yet: both defaults, and no error.
  ASSERT_EQ(ReadBinEntryAttributes(u"X:\\bin\\Users\\Bob\\entry", &read), ERROR_SUCCESS);
  EXPECT_TRUE(read.fullName.empty());
  EXPECT_EQ(read.deleterUid, kUnknownDeleter);

  BinEntryAttributes written;
  written.fullName = u"a name with a colon \xF03A and \x6587 in it.txt";  // U+F03A is ':'
  written.deleterUid = 1000;
  ASSERT_EQ(WriteBinEntryAttributes(u"X:\\bin\\Users\\Bob\\entry", written), ERROR_SUCCESS);
  ASSERT_EQ(ReadBinEntryAttributes(u"X:\\bin\\Users\\Bob\\entry", &read), ERROR_SUCCESS);
  EXPECT_EQ(read.fullName, written.fullName);
  EXPECT_EQ(read.deleterUid, 1000u);

  // A folder on the way that is a link is never passed, for reading as for writing.
  fs::rename(drive_ + "/bin/Users/Bob", drive_ + "/bin/Users/Moved");
  fs::create_directory_symlink(outside_ + "/Bob", drive_ + "/bin/Users/Bob");
  EXPECT_EQ(ReadBinEntryAttributes(u"X:\\bin\\Users\\Bob\\entry", &read), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(WriteBinEntryAttributes(u"X:\\bin\\Users\\Bob\\entry", written), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadBinEntryAttributes(u"X:\\bin\\Users\\Moved\\missing", &read), ERROR_FILE_NOT_FOUND);

  // What the entry's owner wrote by hand: only one single name is ever taken as the full name,
  // and only a number as the deleter.
  const std::string entry = drive_ + "/bin/Users/Moved/entry";
  for (const char* bad : {"../../etc/passwd", "a/b", "..", "."}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(lsetxattr(entry.c_str(), kBinEntryFullNameAttribute, bad, strlen(bad), 0), 0);
    ASSERT_EQ(lsetxattr(entry.c_str(), kBinEntryDeleterAttribute, "12x", 3, 0), 0);
    ASSERT_EQ(ReadBinEntryAttributes(u"X:\\bin\\Users\\Moved\\entry", &read), ERROR_SUCCESS);
    EXPECT_TRUE(read.fullName.empty());
    EXPECT_EQ(read.deleterUid, kUnknownDeleter);
    EXPECT_EQ(ReadBinEntryDeleter(entry), kUnknownDeleter);
  }
  ASSERT_EQ(lsetxattr(entry.c_str(), kBinEntryDeleterAttribute, "65534", 5, 0), 0);
  EXPECT_EQ(ReadBinEntryDeleter(entry), 65534u);
}

}  // namespace
}  // namespace vlt
