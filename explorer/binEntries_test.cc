// The listing's walk lists what the bin scanner lists, in its order, with each entry's size.
#include "explorer/binEntries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/qivBinScanner.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

namespace vlt::testing {
namespace {

class BinEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string bin = dir_.path() + "/bin";
    dir_.WriteFile("bin/top.txt", "12345");
    dir_.WriteFile("bin/Users/Bob/a.txt", "");
    dir_.WriteFile("bin/Users/Bob/b.txt", std::string(70000, 'b'));
    dir_.WriteFile("bin/Users/c.txt", "c");
    fs::create_directories(bin + "/Empty/Deeper");
    dir_.WriteFile("elsewhere/hidden.txt", "never listed through a link");
    // A link to a folder is neither listed nor entered; a link to a file is an entry.
    fs::create_directory_symlink(dir_.path() + "/elsewhere", bin + "/Users/link-to-folder");
    fs::create_symlink(bin + "/top.txt", bin + "/link-to-file");
    bin_ = Utf8ToUtf16(bin);
  }

  TempDir dir_;
  std::u16string bin_;
};

TEST_F(BinEntriesTest, ListsWhatTheScannerListsWithSizes) {
  for (bool recurse : {false, true}) {
    SCOPED_TRACE(recurse ? "recursive" : "folder only");
    std::vector<std::u16string> expected;
    qivListBinDirectory(bin_ + u"\\", &expected, false, true, recurse);
    BinListing listing;
    ListBinEntries(bin_ + u"\\", recurse, &listing);
    std::vector<std::u16string> paths;
    // A link's size is its own, 0.
    const std::map<std::u16string, uint64_t> sizes = {
        {u"top.txt", 5}, {u"a.txt", 0}, {u"b.txt", 70000}, {u"c.txt", 1}, {u"link-to-file", 0}};
    for (const BinListing::Entry& e : listing.entries) {
      const std::u16string path = listing.Path(e);
      paths.push_back(path);
      const std::u16string name = path.substr(path.rfind(u'\\') + 1);
      SCOPED_TRACE(Utf16ToUtf8(name));
      EXPECT_EQ(listing.Name(e), name);
      ASSERT_TRUE(sizes.count(name));
      EXPECT_EQ(e.size, sizes.at(name));
    }
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(listing.entries.size(), recurse ? 5u : 2u);
    // Each folder that holds entries is named once.
    EXPECT_EQ(listing.folders.size(), recurse ? 3u : 1u);
  }
}

TEST_F(BinEntriesTest, NothingFromAMissingFolderOrAVolumeThatDoesNotAnswer) {
  BinListing listing;
  ListBinEntries(bin_ + u"\\missing", true, &listing);
  ListBinEntries(u"Q:\\_VAULTINE_", true, &listing);
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_TRUE(listing.folders.empty());
}

}  // namespace
}  // namespace vlt::testing
