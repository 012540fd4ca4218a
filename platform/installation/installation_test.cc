// Removing installed files: trees go whole, links go without what they point at.
#include "platform/installation/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

TEST(InstallationTest, RemoveTreeTakesLinksButNeverWhatTheyPointAt) {
  testing::TempDir dir;
  dir.WriteFile("prefix/lib/vaultine/vaultinectl", "program");
  dir.WriteFile("prefix/lib/vaultine/vaultine.chm/index.htm", "page");
  dir.WriteFile("elsewhere/keep.txt", "not ours");
  const std::string program = dir.path() + "/prefix/lib/vaultine";
  // A link to a folder outside the tree: removing the tree must unlink it and leave keep.txt where
  // it points.
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (program + "/link").c_str()), 0);
  // A relative link to the program file inside the tree, which dangles once that file is gone and
  // must still be removed.
  ASSERT_EQ(symlink("vaultinectl", (program + "/dangling-later").c_str()), 0);

  EXPECT_EQ(RemoveTree(program), 0);
  EXPECT_FALSE(PathExists(program));
  // Only the named folder goes; its parent stays.
  EXPECT_TRUE(PathExists(dir.path() + "/prefix/lib"));
  EXPECT_EQ(testing::ReadFile(dir.path() + "/elsewhere/keep.txt"), "not ours");
  // Nothing there is no failure.
  EXPECT_EQ(RemoveTree(program), 0);
  // RemovePath on a file that is already gone also gives 0.
  EXPECT_EQ(RemovePath(program + "/vaultinectl"), 0);
}

TEST(InstallationTest, RemovePathRefusesAFolderThatIsNotEmpty) {
  testing::TempDir dir;
  dir.WriteFile("a/b.txt", "b");
  // The errno from rmdir comes back as it is, and the file inside stays.
  EXPECT_EQ(RemovePath(dir.path() + "/a"), ENOTEMPTY);
  EXPECT_TRUE(PathExists(dir.path() + "/a/b.txt"));
}

TEST(InstallationTest, LinkTargetAndFolderNames) {
  testing::TempDir dir;
  dir.WriteFile("one", "1");
  ASSERT_EQ(symlink("../lib/vaultine/vaultinectl", (dir.path() + "/two").c_str()), 0);
  // The stored link text comes back unresolved: a relative target stays relative.
  EXPECT_EQ(LinkTarget(dir.path() + "/two"), "../lib/vaultine/vaultinectl");
  EXPECT_EQ(LinkTarget(dir.path() + "/one"), "");
  std::vector<std::string> names = FolderNames(dir.path());
  // FolderNames returns no particular order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace vlt
