// The shared trash folder made at a volume root: made the way desktops accept it, never when the
// root's owner opted out, and never over anything already holding the name.
#include "platform/fuse/shared_trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/testing/temp_machine.h"

namespace vlt::fuse {
namespace {

// A uid other than root that owns each temporary root, so the opt-out rule compares the opt-out
// file's owner against it.
constexpr uid_t kUser = 4321;

TEST(SharedTrashTest, MadeOnlyWhereNothingHoldsTheNameAndNobodyOptedOut) {
  // Giving files to other users and making a root-owned trash both need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Row {
    const char* what;
    std::function<void(const std::string& root)> setUp;
    SharedTrash expected;
  };
  const std::vector<Row> rows = {
      {"nothing there", nullptr, SharedTrash::kMade},
      {"opted out by the root's owner",
       [](const std::string& root) {
         // Root makes the file here, so it is handed to kUser; left owned by root it would count
         // as an opt-out in every row, since root's own opt-out is honoured too.
         close(open((root + "/" + kNoSharedTrashName).c_str(), O_CREAT | O_WRONLY, 0644));
         ASSERT_EQ(chown((root + "/" + kNoSharedTrashName).c_str(), kUser, kUser), 0);
       },
       SharedTrash::kOptedOut},
      {"an opt-out file of another user does not count",
       [](const std::string& root) {
         close(open((root + "/" + kNoSharedTrashName).c_str(), O_CREAT | O_WRONLY, 0644));
         // Owned neither by the root's owner (kUser) nor by root, so PrepareSharedTrash ignores it
         // and makes the trash.
         ASSERT_EQ(chown((root + "/" + kNoSharedTrashName).c_str(), kUser + 1, kUser + 1), 0);
       },
       SharedTrash::kMade},
      {"a shared trash already there",
       [](const std::string& root) {
         // mkdir's mode is cut by the umask, so the exact sticky, all-writable mode is set by
         // chmod next.
         ASSERT_EQ(mkdir((root + "/.Trash").c_str(), 0700), 0);
         ASSERT_EQ(chmod((root + "/.Trash").c_str(), 01777), 0);
       },
       SharedTrash::kPresent},
      {"a link in its place",
       [](const std::string& root) { ASSERT_EQ(symlink("/tmp", (root + "/.Trash").c_str()), 0); },
       SharedTrash::kUnusable},
      {"a private folder of that name",
       [](const std::string& root) { ASSERT_EQ(mkdir((root + "/.Trash").c_str(), 0700), 0); },
       SharedTrash::kUnusable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    const std::string root = dir.path();
    // The root's owner is the uid the opt-out file's owner is compared against.
    ASSERT_EQ(chown(root.c_str(), kUser, kUser), 0);
    if (row.setUp) {
      ASSERT_NO_FATAL_FAILURE(row.setUp(root));
    }
    struct stat before;
    // Taken before the call, so a name already held can be proven unchanged afterwards.
    const bool existed = lstat((root + "/.Trash").c_str(), &before) == 0;
    int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    // Starts at -1, so a 0 afterwards shows that every outcome, even kPresent and kOptedOut,
    // clears it.
    int error = -1;
    EXPECT_EQ(PrepareSharedTrash(rootFd, &error), row.expected);
    EXPECT_EQ(error, 0);
    close(rootFd);
    struct stat st;
    const bool exists = lstat((root + "/.Trash").c_str(), &st) == 0;
    if (row.expected == SharedTrash::kMade) {
      ASSERT_TRUE(exists);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 01777u);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
    } else if (existed) {
      // What was there stays exactly as it was.
      ASSERT_TRUE(exists);
      // Same inode and mode: the entry was neither replaced nor changed in place.
      EXPECT_EQ(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_mode, before.st_mode);
    } else {
      // Only the opt-out row reaches here: nothing held the name and nothing may be made.
      EXPECT_FALSE(exists);
    }
  }
}

}  // namespace
}  // namespace vlt::fuse
