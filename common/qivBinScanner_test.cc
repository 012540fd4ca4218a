/*
 * Exercises the bin scanner on a temporary Linux tree declared as drive C:, with a removable drive
 * R: whose backing folder is deleted so that it has no readable root. Each test builds folders and
 * files below the bin with the fixture's Dir and File helpers, then checks the listing, size,
 * emptiness, deletion, clean-up and origin routines on the Windows-style paths they return. The
 * fixture clears the volume table before and after each test, so declared drives never carry over
 * between tests. Symbolic links placed inside the bin check that no routine walks into, or deletes
 * through, a link.
 */
#include "common/qivBinScanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/qivSysUtils.h"
#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/names.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using List = std::vector<std::u16string>;

// Used where the scanner's order is not under test; duplicates would collapse, so the tests that
// care also compare sizes.
std::set<std::u16string> AsSet(const List& l) {
  return {l.begin(), l.end()};
}

// lstat reports the link itself and not its target, so a link counts as present even when it
// dangles, and a removed link counts as gone even if its target stays.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// C: on a temporary directory with its bin C:\_VAULTINE_; R: a card reader without its card.
class BinScannerTest : public ::testing::Test {
 protected:
  // The first MakeDirs also creates the c folder that serves as C:'s root. R: is declared while
  // its folder exists, and the folder is then removed, so the table holds a removable drive with
  // no root to read.
  void SetUp() override {
    vlt::testing::ClearVolumeTable();
    ASSERT_EQ(MakeDirs(Linux("_VAULTINE_"), 0755), 0);
    ASSERT_EQ(MakeDirs(dir_.path() + "/r", 0755), 0);
    ASSERT_FALSE(vlt::testing::DeclareVolume(u'C', Linux("")).empty());
    ASSERT_FALSE(
        vlt::testing::DeclareVolume(u'R', dir_.path() + "/r", u"", DRIVE_REMOVABLE).empty());
    ASSERT_EQ(rmdir((dir_.path() + "/r").c_str()), 0);
  }
  void TearDown() override { vlt::testing::ClearVolumeTable(); }

  // Linux path of a name below C:.
  std::string Linux(const std::string& rel) const { return dir_.path() + "/c/" + rel; }
  void Dir(const std::string& rel) { ASSERT_EQ(MakeDirs(Linux(rel), 0755), 0); }
  // The path is relative to the temp dir, so the "c/" prefix puts the file at the same place that
  // Linux(rel) names.
  void File(const std::string& rel, const std::string& content = "x") {
    dir_.WriteFile("c/" + rel, content);
  }

  vlt::testing::TempDir dir_;
  // Kept without a trailing backslash; tests append one or more to check that extra separators are
  // ignored.
  const std::u16string bin_ = u"C:\\_VAULTINE_";
};

// An empty bin gives no entries. With a file, a folder and a file inside it, all three come back,
// and one, two or three trailing backslashes give the same list in the same order, without "." or
// ".." entries.
TEST_F(BinScannerTest, TrailingBackslashesAndEmptyBins) {
  List empty;
  // The other calls in these tests show what the three flags choose: folders, files, and descent
  // into subfolders.
  qivListBinDirectory(bin_, &empty, true, true, true);
  EXPECT_TRUE(empty.empty());

  File("_VAULTINE_/f1");
  Dir("_VAULTINE_/d");
  File("_VAULTINE_/d/f2");
  List plain, slashed, twice;
  qivListBinDirectory(bin_, &plain, true, true, true);
  qivListBinDirectory(bin_ + u"\\", &slashed, true, true, true);
  qivListBinDirectory(bin_ + u"\\\\\\", &twice, true, true, true);
  EXPECT_EQ(AsSet(plain),
            (std::set<std::u16string>{bin_ + u"\\f1", bin_ + u"\\d", bin_ + u"\\d\\f2"}));
  EXPECT_EQ(slashed, plain);
  EXPECT_EQ(twice, plain);
  for (const auto& p : plain) {
    EXPECT_FALSE(p.ends_with(u"\\.")) << Utf16ToUtf8(p);
    EXPECT_FALSE(p.ends_with(u"\\..")) << Utf16ToUtf8(p);
  }
}

// R: has no root, Q: was never declared and C:\missing does not exist. Each leaves the caller's
// list as it was (the "kept" entry survives), lists no files or sizes, and removes no folders.
TEST_F(BinScannerTest, AbsentVolumesGiveNothing) {
  for (auto path : {u"R:\\_VAULTINE_", u"Q:\\_VAULTINE_", u"C:\\missing"}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    List list{u"kept"}, sizes;
    qivListBinDirectory(path, &list, true, true, true);
    EXPECT_EQ(list, List{u"kept"});
    list.clear();
    qivListBinFiles(path, &list, &sizes, true);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(sizes.empty());
    EXPECT_EQ(qivRemoveEmptyBinDirectories(path), 0);
  }
  EXPECT_FALSE(qivIsVolumeAccessible(u"R:\\_VAULTINE_"));
  // C: counts as accessible even under folders that do not exist, so this check depends on the
  // volume and not on the whole path.
  EXPECT_TRUE(qivIsVolumeAccessible(u"C:\\anything\\below"));
}

// Folders only, recursive: each folder must be followed at once by its whole subtree, before any
// of its siblings.
TEST_F(BinScannerTest, FoldersComeWithTheirSubtreeRightAfterThem) {
  for (auto d : {"a/b/c", "a/d", "e/f", "g"}) Dir(std::string("_VAULTINE_/") + d);
  File("_VAULTINE_/a/b/file");
  File("_VAULTINE_/top");
  List folders;
  qivListBinDirectory(bin_, &folders, true, false, true);
  std::set<std::u16string> expected;
  for (auto d : {u"a", u"a\\b", u"a\\b\\c", u"a\\d", u"e", u"e\\f", u"g"})
    expected.insert(bin_ + u"\\" + d);
  ASSERT_EQ(AsSet(folders), expected);
  ASSERT_EQ(folders.size(), expected.size());
  // Every folder's descendants form the block right after it.
  for (size_t i = 0; i < folders.size(); ++i) {
    std::u16string prefix = folders[i] + u"\\";
    size_t j = i + 1;
    while (j < folders.size() && folders[j].starts_with(prefix)) ++j;
    for (size_t k = j; k < folders.size(); ++k)
      EXPECT_FALSE(folders[k].starts_with(prefix)) << Utf16ToUtf8(folders[k]);
  }

  List flat;
  // Files only, without descent: only the bin's own file "top" is listed, and a\b\file is left
  // out.
  qivListBinDirectory(bin_, &flat, false, true, false);
  EXPECT_EQ(flat, List{bin_ + u"\\top"});
  List files;
  qivListBinDirectory(bin_, &files, false, true, true);
  EXPECT_EQ(AsSet(files), (std::set<std::u16string>{bin_ + u"\\top", bin_ + u"\\a\\b\\file"}));
}

// The sparse file makes a large size cheap to create. 5000000000 is above 2^32 (4294967296), so a
// size cut to 32 bits would come out as 705032704 instead.
TEST_F(BinScannerTest, FilesWithExactSizes) {
  File("_VAULTINE_/small", "12345");
  Dir("_VAULTINE_/sub");
  int fd = open(Linux("_VAULTINE_/sub/huge").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);  // five thousand million bytes, sparse
  close(fd);
  // Results are appended to what the vectors already hold, so the "kept"/"0" pair stays as the
  // first entry and the two files make three.
  List files{u"kept"}, sizes{u"0"};
  qivListBinFiles(bin_ + u"\\", &files, &sizes, true);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(sizes.size(), 3u);
  std::map<std::u16string, std::u16string> sizeOf;
  for (size_t i = 0; i < files.size(); ++i) sizeOf[files[i]] = sizes[i];
  EXPECT_EQ(sizeOf[bin_ + u"\\small"], u"5");
  EXPECT_EQ(sizeOf[bin_ + u"\\sub\\huge"], u"5000000000");

  files.clear(), sizes.clear();
  // Without descent, sub\huge is dropped and only the top-level file and its size remain.
  qivListBinFiles(bin_, &files, &sizes, false);
  EXPECT_EQ(files, List{bin_ + u"\\small"});
  EXPECT_EQ(sizes, List{u"5"});
}

TEST_F(BinScannerTest, LinksAreNeverWalkedInto) {
  // Outside the bin: a folder with a file and an empty folder a link might lead to.
  Dir("outside/empty");
  File("outside/victim", "keep me");
  Dir("_VAULTINE_/d");
  File("_VAULTINE_/d/own", "bin");
  ASSERT_EQ(symlink(Linux("outside").c_str(), Linux("_VAULTINE_/d/junction").c_str()), 0);
  ASSERT_EQ(symlink(Linux("outside/victim").c_str(), Linux("_VAULTINE_/d/filelink").c_str()), 0);

  List dirs;
  qivListBinDirectory(bin_, &dirs, true, true, true);
  // The full listing names the link to a file as an entry but does not list the link to a folder,
  // and shows nothing from outside the bin.
  EXPECT_EQ(AsSet(dirs),
            (std::set<std::u16string>{bin_ + u"\\d", bin_ + u"\\d\\own", bin_ + u"\\d\\filelink"}));

  List files, sizes;
  qivListBinFiles(bin_, &files, &sizes, true);
  std::set<std::u16string> expected{bin_ + u"\\d\\own", bin_ + u"\\d\\junction",
                                    bin_ + u"\\d\\filelink"};
  EXPECT_EQ(AsSet(files), expected);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(sizes[i], files[i].ends_with(u"own") ? u"3" : u"0") << Utf16ToUtf8(files[i]);

  // Maintenance deletes what was listed: the links go, what they lead to stays.
  for (const auto& f : files) EXPECT_EQ(qivDeleteFile(f), ERROR_SUCCESS) << Utf16ToUtf8(f);
  EXPECT_EQ(vlt::testing::ReadFile(Linux("outside/victim")), "keep me");
  EXPECT_TRUE(Exists(Linux("outside/empty")));
  EXPECT_FALSE(Exists(Linux("_VAULTINE_/d/junction")));

  // Removing empty folders does not follow a link either.
  ASSERT_EQ(symlink(Linux("outside").c_str(), Linux("_VAULTINE_/d/junction").c_str()), 0);
  qivRemoveEmptyBinDirectories(bin_);
  EXPECT_TRUE(Exists(Linux("outside/empty")));
}

// The results show that only files directly inside the folder count. "only" holds a file one level
// down and still holds no files. A missing folder counts as holding none, and so does a folder
// whose only entry is a link to a folder.
TEST_F(BinScannerTest, DirectoryHoldsNoFiles) {
  Dir("_VAULTINE_/only/sub");
  File("_VAULTINE_/only/sub/deeper");
  Dir("_VAULTINE_/mixed/sub");
  File("_VAULTINE_/mixed/file");
  Dir("_VAULTINE_/links/target");
  ASSERT_EQ(symlink("target", Linux("_VAULTINE_/links/dirlink").c_str()), 0);
  struct Case {
    std::u16string folder;
    bool noFiles;
  } cases[] = {
      {bin_ + u"\\only", true},    {bin_ + u"\\only\\", true}, {bin_ + u"\\mixed", false},
      {bin_ + u"\\missing", true}, {bin_ + u"\\links", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.folder));
    EXPECT_EQ(qivDirectoryHoldsNoFiles(c.folder), c.noFiles);
  }
  File("_VAULTINE_/links/file");
  EXPECT_FALSE(qivDirectoryHoldsNoFiles(bin_ + u"\\links"));
}

// The folders-only walk gives the folder listing of qivListBinDirectory, in its order, and
// qivDirectoryHoldsNoFiles of each folder; through the Linux file system and through a wrapper
// (whose listing works by searches).
TEST_F(BinScannerTest, FolderWalkAgreesWithTheListingAndTheEmptinessTest) {
  Dir("outside/empty");
  File("outside/victim");
  for (const char* d : {"a/b/c", "a/only/sub", "a/empty", "x:y/z", "links/target", "dangling"})
    Dir(std::string("_VAULTINE_/") + d);
  File("_VAULTINE_/top");
  File("_VAULTINE_/a/b/c/deep");
  File("_VAULTINE_/a/only/sub/deeper");
  File("_VAULTINE_/x:y/z/mapped");
  ASSERT_EQ(symlink("target", Linux("_VAULTINE_/links/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Linux("outside").c_str(), Linux("_VAULTINE_/a/junction").c_str()), 0);
  ASSERT_EQ(symlink("gone", Linux("_VAULTINE_/dangling/link").c_str()), 0);
  ASSERT_EQ(symlink(Linux("outside/victim").c_str(), Linux("_VAULTINE_/a/b/filelink").c_str()), 0);

  List expected;
  qivListBinDirectory(bin_, &expected, true, false, true);
  // a, a\b, a\b\c, a\only, a\only\sub, a\empty, x:y, x:y\z, links, links\target and dangling: 11
  // folders. No link appears among them.
  ASSERT_EQ(expected.size(), 11u);
  // The wrapper forwards each call to the Linux file system, so the same tree is read through a
  // second path of calls.
  ForwardingFileSystem wrapper(&LinuxFileSystem());
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "through a wrapper" : "Linux");
    std::unique_ptr<ScopedFileSystem> scope;
    if (wrapped) scope = std::make_unique<ScopedFileSystem>(&wrapper);
    List folders{u"kept"};
    std::vector<bool> noFiles;
    // Folders are appended after the caller's "kept" entry, while noFiles receives exactly one
    // flag for each folder found.
    qivListBinFolders(bin_ + u"\\", &folders, &noFiles);
    ASSERT_EQ(folders.size(), expected.size() + 1);
    EXPECT_EQ(folders.front(), u"kept");
    folders.erase(folders.begin());
    EXPECT_EQ(folders, expected);
    ASSERT_EQ(noFiles.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(noFiles[i], qivDirectoryHoldsNoFiles(expected[i])) << Utf16ToUtf8(expected[i]);
    List without;
    // A null flag vector is accepted, and the folder list is still produced.
    qivListBinFolders(bin_, &without, nullptr);
    EXPECT_EQ(without, expected);
  }
  // Missing media, undeclared drives, missing folders and the empty path all give no folders and
  // no flags.
  for (auto path : {u"R:\\_VAULTINE_", u"Q:\\_VAULTINE_", u"C:\\missing", u""}) {
    SCOPED_TRACE(Utf16ToUtf8(path));
    List none;
    std::vector<bool> noFiles;
    qivListBinFolders(path, &none, &noFiles);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noFiles.empty());
  }
}

// The bin is removed together with the chain, but only the three folders below it are counted. The
// volume root stays.
TEST_F(BinScannerTest, RemovesEmptyChainsDeepestFirst) {
  Dir("_VAULTINE_/a/b/c");
  EXPECT_EQ(qivRemoveEmptyBinDirectories(bin_), 3);
  EXPECT_FALSE(Exists(Linux("_VAULTINE_")));  // the bin itself went too (not counted)
  EXPECT_TRUE(Exists(Linux("")));

  Dir("_VAULTINE_/a/b");
  Dir("_VAULTINE_/a/c");
  File("_VAULTINE_/a/b/file");
  // a\c is the only empty folder. a and a\b stay because a\b holds a file, and so the bin stays as
  // well.
  EXPECT_EQ(qivRemoveEmptyBinDirectories(bin_ + u"\\"), 1);
  EXPECT_FALSE(Exists(Linux("_VAULTINE_/a/c")));
  EXPECT_TRUE(Exists(Linux("_VAULTINE_/a/b/file")));
}

// The name holds characters that Windows names do not allow. Listings show it through
// LinuxNameToWindows, and deleting by that listed name must reach the Linux file.
TEST_F(BinScannerTest, MappedNamesAreListedAsNames) {
  std::string odd = "re:port*?<1>|\"x\"\\y";
  Dir("_VAULTINE_/f" + odd);
  File("_VAULTINE_/f" + odd + "/" + odd, "abc");
  List files, sizes;
  qivListBinFiles(bin_, &files, &sizes, true);
  std::u16string win = LinuxNameToWindows(odd);
  ASSERT_EQ(files, List{bin_ + u"\\f" + win + u"\\" + win});
  EXPECT_EQ(sizes, List{u"3"});
  EXPECT_EQ(qivDeleteFile(files[0]), ERROR_SUCCESS);
  // Once the file is gone its folder is empty, and it is the one counted removal.
  EXPECT_EQ(qivRemoveEmptyBinDirectories(bin_), 1);
}

// Records what the scanner asks of the platform.
class RecordingFs : public ForwardingFileSystem {
 public:
  RecordingFs() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD GetVolumeInformation(std::u16string_view root, VolumeInformation* info) override {
    roots.emplace_back(root);
    return target_->GetVolumeInformation(root, info);
  }
  DWORD FindFirstFileEx(std::u16string_view pattern, HFIND* s, FindData* d) override {
    patterns.emplace_back(pattern);
    return target_->FindFirstFileEx(pattern, s, d);
  }
  List roots, patterns;
};

// Shares below \\srv are served from the net folder. The volume is asked about at the share root
// "\\srv\share\", and the searches carry no "\\?\" prefix. A local bin, checked afterwards, is
// searched with that prefix.
TEST_F(BinScannerTest, NetworkBinsUseTheShareRootAndNoLongPrefix) {
  std::string net = dir_.path() + "/net";
  ASSERT_EQ(MakeDirs(net + "/srv/share/_VAULTINE_/sub", 0755), 0);
  dir_.WriteFile("net/srv/share/_VAULTINE_/sub/f", "n");
  std::string reason;
  ASSERT_EQ(SetNetworkRoot(net, &reason), ERROR_SUCCESS) << reason;
  RecordingFs recording;
  {
    ScopedFileSystem scope(&recording);
    List list;
    qivListBinDirectory(u"\\\\srv\\share\\_VAULTINE_\\", &list, false, true, true);
    EXPECT_EQ(list, List{u"\\\\srv\\share\\_VAULTINE_\\sub\\f"});
  }
  (void)SetNetworkRoot("", &reason);
  ASSERT_FALSE(recording.roots.empty());
  for (const auto& r : recording.roots) EXPECT_EQ(r, u"\\\\srv\\share\\");
  EXPECT_EQ(recording.patterns,
            (List{u"\\\\srv\\share\\_VAULTINE_\\*", u"\\\\srv\\share\\_VAULTINE_\\sub\\*"}));

  recording.patterns.clear();
  {
    ScopedFileSystem scope(&recording);
    List list;
    // Files only, without descent: a single search of the bin itself.
    qivListBinDirectory(bin_, &list, true, true, false);
  }
  EXPECT_EQ(recording.patterns, List{u"\\\\?\\C:\\_VAULTINE_\\*"});
}

TEST_F(BinScannerTest, AStoredOriginCountsOnlyBelowTheMirroredFolderOfAFolderNotShared) {
  Dir("_VAULTINE_/home");
  Dir("_VAULTINE_/shared");
  // 01777 makes "shared" world-writable with the sticky bit; the case table expects its stored
  // origin to be ignored.
  ASSERT_EQ(chmod(Linux("_VAULTINE_/shared").c_str(), 01777), 0);
  const std::u16string home = bin_ + u"\\home";
  const std::u16string shared = bin_ + u"\\shared";
  struct Case {
    const char* what;
    std::u16string folder;  // the bin folder holding the entry
    std::u16string mirrored;
    std::u16string stored;
    std::u16string origin;
  };
  const Case cases[] = {
      {"nothing stored", home, u"\\home", u"", u"\\home"},
      {"stored as mirrored", home, u"\\home", u"home", u"\\home"},
      {"stored below the mirrored folder", home, u"\\home", u"home\\u\\private",
       u"\\home\\u\\private"},
      {"stored below the volume root, kept at the bin folder", bin_, u"", u"a\\b", u"\\a\\b"},
      {"stored beside the mirrored folder", home, u"\\home", u"homes\\u", u"\\home"},
      {"stored elsewhere", home, u"\\home", u"etc", u"\\home"},
      {"a dot name on the way", home, u"\\home", u"home\\..\\etc", u"\\home"},
      {"an empty name on the way", home, u"\\home", u"home\\\\x", u"\\home"},
      {"a shared bin folder", shared, u"\\shared", u"shared\\victim", u"\\shared"},
      {"a bin folder that is not there", bin_ + u"\\gone", u"\\gone", u"gone\\x", u"\\gone"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qivEntryOriginFolder(c.folder, c.mirrored, c.stored), c.origin) << c.what;
}

}  // namespace
}  // namespace vlt
