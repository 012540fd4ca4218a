// The walk of a bin: every entry once, links never entered, and the listing order (a folder's
// entries, then each folder in it, depth first) kept while several threads read the folders.
#include "common/qivBinEntries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

class BinWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root: the volume table";
    testing::ClearVolumeTable();
    ASSERT_FALSE(testing::DeclareVolume(u'C', dir_.path()).empty());
    bin_ = dir_.path() + "/_VAULTINE_";
    fs::create_directories(bin_);
  }
  void TearDown() override {
    if (IsAdministrator()) testing::ClearVolumeTable();
  }
  // Makes a file at path below the bin, with its folders; returns its full path.
  std::string Put(const std::string& path) {
    const std::string full = bin_ + "/" + path;
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full) << path;
    made_.insert(full);
    return full;
  }
  std::vector<std::string> Walk() {
    std::vector<std::string> seen;
    qivForEachBinEntry(u"C:", u"C:\\_VAULTINE_", u"C:\\_VAULTINE_", u"()",
                       [&](qivBinEntry& e) { seen.push_back(e.linuxEntryPath); });
    return seen;
  }

  testing::TempDir dir_;
  std::string bin_;
  std::set<std::string> made_;
};

TEST_F(BinWalkTest, EveryEntryOnceInListingOrderWhateverThreadReadsItsFolder) {
  Put("top.txt");
  // Enough folders, nested and of uneven sizes, that several are read at once.
  for (int a = 0; a < 24; ++a) {
    const std::string folder = "Users" + std::to_string(a);
    for (int f = 0; f < a % 5; ++f) Put(folder + "/f" + std::to_string(f) + ".txt");
    for (int b = 0; b < a % 3; ++b) {
      const std::string below = folder + "/Sub" + std::to_string(b);
      Put(below + "/deep/deeper/d.txt");
      for (int f = 0; f < 3; ++f) Put(below + "/s" + std::to_string(f) + ".txt");
    }
  }
  fs::create_directories(bin_ + "/Empty/AlsoEmpty");
  // A link to a folder is an entry of its own and is never entered.
  fs::create_directory_symlink(bin_ + "/Users4", bin_ + "/Users7/link");
  made_.insert(bin_ + "/Users7/link");

  const std::vector<std::string> seen = Walk();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made_);
  EXPECT_EQ(seen.size(), made_.size()) << "an entry was visited twice";

  // Depth first: the entries below any folder form one run, and the folder's own entries come
  // before those of the folders in it.
  std::set<std::string> folders;
  for (const std::string& path : seen)
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > bin_.size();
         p = p.parent_path())
      folders.insert(p.string());
  for (const std::string& folder : folders) {
    const std::string prefix = folder + "/";
    std::vector<size_t> at;
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].starts_with(prefix)) at.push_back(i);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << folder << " is not listed in one run";
    bool deeperSeen = false;
    for (size_t i : at) {
      const bool own = seen[i].find('/', prefix.size()) == std::string::npos;
      EXPECT_FALSE(own && deeperSeen) << seen[i] << " comes after a folder below " << folder;
      deeperSeen = deeperSeen || !own;
    }
  }
  // The order is the file system's, not the threads': a second walk gives the same.
  EXPECT_EQ(Walk(), seen);
}

TEST_F(BinWalkTest, AFolderGivenBelowTheBinListsOnlyWhatIsBelowIt) {
  Put("other/x.txt");
  const std::string a = Put("Users/Bob/a.txt");
  const std::string b = Put("Users/Bob/Docs/b.txt");
  std::vector<std::string> seen;
  qivForEachBinEntry(
      u"C:", u"C:\\_VAULTINE_", u"C:\\_VAULTINE_\\Users\\Bob", u"()", [&](qivBinEntry& e) {
        seen.push_back(e.linuxEntryPath);
        EXPECT_EQ(e.linuxOriginalPath, dir_.path() + e.linuxEntryPath.substr(bin_.size()));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace vlt
