#include "platform/files/folder_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::TempDir;

// What a read gives of one entry.
struct Seen {
  EntryKind kind;
  bool leadsToFolder;
  uint64_t size;
  std::string linuxName;
  std::string tag;  // the entry's "user.test.tag" attribute, "" when it has none
};

std::map<std::u16string, Seen> Entries(const FolderReader& reader) {
  std::map<std::u16string, Seen> seen;
  const FolderListing& l = reader.listing();
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const FolderListing::Entry& e = l.entries[i];
    Seen s{e.kind, e.leadsToFolder, e.size, std::string(reader.LinuxName(i)), {}};
    (void)reader.ReadAttribute(i, "user.test.tag", &s.tag);
    seen.emplace(std::u16string(l.Name(e)), s);
  }
  return seen;
}

// A folder with a file carrying an attribute, one without, an empty file, a name Windows names
// cannot hold, a subfolder, and links to a file and to a folder.
class FolderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = dir_.path() + "/top";
    ASSERT_EQ(mkdir(top_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top_ + "/sub").c_str(), 0755), 0);
    Write("tagged.txt", "12345");
    Write("plain.txt", "abc");
    Write("empty", "");
    Write("a:b", "xy");
    Write("sub/inner", "1");
    ASSERT_EQ(symlink("tagged.txt", (top_ + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (top_ + "/to-folder").c_str()), 0);
    ASSERT_EQ(setxattr((top_ + "/tagged.txt").c_str(), "user.test.tag", "1000", 4, 0), 0)
        << "the temporary folder's file system keeps no user attributes";
    ASSERT_EQ(setxattr((top_ + "/sub/inner").c_str(), "user.test.tag", "inner", 5, 0), 0);
  }
  void Write(const std::string& rel, const std::string& content) {
    FILE* f = fopen((top_ + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }

  TempDir dir_;
  std::string top_;
};

TEST_F(FolderReaderTest, EachEntryWithItsKindSizeAndAttributeByEitherCall) {
  for (const bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "relative to the folder" : "by path");
    const bool before = FolderReader::ReadAttributesRelativeForTesting(relative);
    FolderReader reader;
    ASSERT_EQ(reader.Read(Utf8ToUtf16(top_)), ERROR_SUCCESS);
    const auto seen = Entries(reader);
    (void)FolderReader::ReadAttributesRelativeForTesting(before);
    ASSERT_EQ(seen.size(), 7u);
    const struct {
      std::u16string name;
      EntryKind kind;
      bool leadsToFolder;
      uint64_t size;
      std::string tag;
    } expected[] = {
        {u"tagged.txt", EntryKind::kOther, false, 5, "1000"},
        {u"plain.txt", EntryKind::kOther, false, 3, ""},
        {u"empty", EntryKind::kOther, false, 0, ""},
        {LinuxNameToWindows("a:b"), EntryKind::kOther, false, 2, ""},
        {u"sub", EntryKind::kFolder, false, 0, ""},
        // A link is itself: no size, and never the attribute of what it leads to.
        {u"to-file", EntryKind::kLink, false, 0, ""},
        {u"to-folder", EntryKind::kLink, true, 0, ""},
    };
    for (const auto& x : expected) {
      SCOPED_TRACE(Utf16ToUtf8(x.name));
      auto it = seen.find(x.name);
      ASSERT_NE(it, seen.end());
      EXPECT_EQ(it->second.kind, x.kind);
      EXPECT_EQ(it->second.leadsToFolder, x.leadsToFolder);
      EXPECT_EQ(it->second.size, x.size);
      EXPECT_EQ(it->second.tag, x.tag);
    }
    EXPECT_EQ(seen.at(LinuxNameToWindows("a:b")).linuxName, "a:b");
  }
}

TEST_F(FolderReaderTest, AFolderBelowIsReadRelativeToItsParentAndNeverThroughALink) {
  FolderReader top;
  ASSERT_EQ(top.Read(Utf8ToUtf16(top_)), ERROR_SUCCESS);
  size_t sub = SIZE_MAX, link = SIZE_MAX;
  for (size_t i = 0; i < top.listing().entries.size(); ++i) {
    if (top.LinuxName(i) == "sub") sub = i;
    if (top.LinuxName(i) == "to-folder") link = i;
  }
  ASSERT_NE(sub, SIZE_MAX);
  ASSERT_NE(link, SIZE_MAX);

  FolderReader below;
  ASSERT_EQ(below.ReadBelow(top, sub), ERROR_SUCCESS);
  EXPECT_EQ(below.linuxPath(), top.linuxPath() + "/sub");
  auto seen = Entries(below);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at(u"inner").tag, "inner");
  // A value longer than the read allows is not cut: it is no value.
  std::string cut;
  EXPECT_FALSE(below.ReadAttribute(0, "user.test.tag", &cut, 4));
  EXPECT_EQ(cut, "");
  EXPECT_TRUE(below.ReadAttribute(0, "user.test.tag", &cut, 5));
  // The same read by path, where the kernel cannot read relative to a folder.
  const bool before = FolderReader::ReadAttributesRelativeForTesting(false);
  seen = Entries(below);
  (void)FolderReader::ReadAttributesRelativeForTesting(before);
  EXPECT_EQ(seen.at(u"inner").tag, "inner");

  EXPECT_EQ(below.ReadBelow(top, link), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(below.listing().entries.empty());
  // A folder replaced by a link after its parent was read is not entered either.
  ASSERT_EQ(rename((top_ + "/sub").c_str(), (top_ + "/moved").c_str()), 0);
  ASSERT_EQ(symlink("moved", (top_ + "/sub").c_str()), 0);
  EXPECT_EQ(below.ReadBelow(top, sub), ERROR_PATH_NOT_FOUND);
}

TEST_F(FolderReaderTest, AMissingFolderOrAFileIsNoFolder) {
  FolderReader reader;
  EXPECT_EQ(reader.Read(u""), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(reader.Read(Utf8ToUtf16(top_ + "/missing")), ERROR_PATH_NOT_FOUND);
  EXPECT_NE(reader.Read(Utf8ToUtf16(top_ + "/plain.txt")), ERROR_SUCCESS);
  EXPECT_TRUE(reader.listing().entries.empty());
  std::string value = "stale";
  EXPECT_FALSE(reader.ReadAttribute(0, "user.test.tag", &value));
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace vlt
