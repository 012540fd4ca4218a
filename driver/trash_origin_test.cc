/*
 * Tests recognising trash paths, parsing descriptions and confining their paths to the volume,
 * then deletes trashed files through the filter on a harness volume. The pure checks
 * (FindTrashPlace, TrashInfoPath, IsTrashInfoPath, ParseTrashInfo, TrashedFromOnVolume) run from
 * tables of cases. The fixture tests set up ownership and modes with chown and chmod, delete
 * through the harness and look at where the entry landed in the bin. An entry under the bin's docs
 * folder means the description was followed. An entry under the trash's files folder means the
 * file was kept where it was.
 */
#include "driver/trash_origin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "driver/filter_test_support.h"

namespace vlt {
namespace {

using testing::FilterHarness;

TEST(TrashPlaceTest, FilesFoldersOfTheThreeKindsOfTrash) {
  // Defaults let a negative case give only its path and false; the other fields are compared only
  // when found is true.
  struct Case {
    const char16_t* relative;
    bool found;
    const char16_t* top = u"";
    std::optional<uint32_t> uid = std::nullopt;
    bool volumeTrash = false;
    const char16_t* item = u"";
    const char16_t* below = u"";
  } cases[] = {
      {u"\\.Trash-1000\\files\\a.txt", true, u"\\.Trash-1000", 1000, true, u"a.txt", u""},
      {u"\\.Trash\\0\\files\\d\\s\\f", true, u"\\.Trash\\0", 0, true, u"d", u"\\s\\f"},
      {u"\\home\\al\\.local\\share\\Trash\\files\\a", true, u"\\home\\al\\.local\\share\\Trash",
       std::nullopt, false, u"a", u""},
      {u"\\.local\\share\\Trash\\files\\a", true, u"\\.local\\share\\Trash", std::nullopt, false,
       u"a", u""},
      // Not a trash's files: a trash that is not at the volume's top, a name that is no user
      // id, the info folder, the files folder itself, other spellings.
      {u"\\x\\.Trash-1000\\files\\a", false},
      {u"\\.Trash-\\files\\a", false},
      {u"\\.Trash-10a\\files\\a", false},
      {u"\\.Trash-99999999999\\files\\a", false},
      {u"\\.Trash\\al\\files\\a", false},
      {u"\\.Trash-0\\info\\a.trashinfo", false},
      {u"\\.Trash-0\\files", false},
      {u"\\.Trash-0\\Files\\a", false},
      {u"\\home\\.local\\Share\\Trash\\files\\a", false},
      {u"\\docs\\a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.relative));
    const auto place = FindTrashPlace(c.relative);
    // ASSERT rather than EXPECT: a wrong found flag ends the test, so place is never dereferenced
    // when it is empty.
    ASSERT_EQ(place.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(place->top, c.top);
    EXPECT_EQ(place->uid, c.uid);
    EXPECT_EQ(place->volumeTrash, c.volumeTrash);
    EXPECT_EQ(place->item, c.item);
    EXPECT_EQ(place->below, c.below);
  }
  // Only the item picks the description: in "\.Trash\7\files\d\f" the item is "d", so one
  // description covers every file below a trashed folder.
  EXPECT_EQ(TrashInfoPath(*FindTrashPlace(u"\\.Trash\\7\\files\\d\\f")),
            u"\\.Trash\\7\\info\\d.trashinfo");

  struct InfoCase {
    const char16_t* relative;
    bool description;
  } infoCases[] = {
      {u"\\.Trash-0\\info\\a.txt.trashinfo", true},
      {u"\\.Trash\\5\\info\\a.trashinfo", true},
      {u"\\h\\.local\\share\\Trash\\info\\a.trashinfo", true},
      {u"\\.Trash-0\\info\\.trashinfo", false},
      {u"\\.Trash-0\\info\\a.txt", false},
      {u"\\.Trash-0\\info\\d\\a.trashinfo", false},
      {u"\\.Trash-0\\files\\a.trashinfo", false},
      {u"\\docs\\info\\a.trashinfo", false},
  };
  for (const InfoCase& c : infoCases) {
    SCOPED_TRACE(Utf16ToUtf8(c.relative));
    // A fresh place for each case; only the answer is compared here, not the top or uid written
    // into place.
    TrashPlace place;
    EXPECT_EQ(IsTrashInfoPath(c.relative, &place), c.description);
  }
}

TEST(TrashInfoTest, OnlyAWellFormedDescriptionGivesItsPath) {
  // The second case shows comment and blank lines before the group, CRLF endings, keys in either
  // order and an unknown key taken, and a Path in a later group not counted as a repeat. %25
  // yields a plain % that is not decoded again, and escapes become raw bytes. The third shows that
  // ".." from escapes is left to TrashedFromOnVolume.
  struct Case {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"[Trash Info]\nPath=/v/docs/a.txt\nDeletionDate=2026-12-15T12:00:00\n", "/v/docs/a.txt"},
      {"# made by hand\r\n\r\n[Trash Info]\r\nDeletionDate=2026-12-15T12:00:00\r\n"
       "Path=docs/a%20b%25%C3%A9.txt\r\nOther=1\r\n[Later]\r\nPath=/elsewhere\r\n",
       "docs/a b%\xC3\xA9.txt"},
      {"[Trash Info]\nPath=/v/%2e%2E/x\nDeletionDate=2026-12-15T12:00:00", "/v/../x"},
      // Malformed: no group or another first, a key before it, a line that is no key, a
      // missing or repeated path, a broken or NUL escape, an empty path, a bad date.
      {"Path=/v/a\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Other]\n[Trash Info]\nPath=/v/a\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"Path=/v/a\n[Trash Info]\nPath=/v/a\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a\nnonsense\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a\nPath=/v/b\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a%2\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a%zz\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a%00b\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=\nDeletionDate=2026-12-15T12:00:00\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a\n", std::nullopt},
      {"[Trash Info]\nPath=/v/a\nDeletionDate=yesterday\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTrashInfo(c.text), c.path);
  }
}

TEST(TrashInfoTest, ThePathIsConfinedToTheVolumeAndKeptOutOfTheBin) {
  // "/mnt/vx" must not pass as below "/mnt/v/" by prefix alone. The colon, not allowed in a
  // Windows name, comes out as U+F03A (0xF000 plus its code 0x3A). The bin matches whole
  // components only, in any case, so "_VAULTINE_x" is an ordinary folder.
  struct Case {
    const char* path;
    bool relativeAllowed;
    std::optional<WString> relative;
  } cases[] = {
      {"/mnt/v/docs/a.txt", true, u"\\docs\\a.txt"},
      {"/mnt/v//docs/./a.txt", false, u"\\docs\\a.txt"},
      {"/mnt/v/docs/x/../a.txt", true, u"\\docs\\a.txt"},
      {"docs/a.txt", true, u"\\docs\\a.txt"},
      {"docs/a:b.txt", true, u"\\docs\\a\uF03Ab.txt"},
      {"a.txt", true, u"\\a.txt"},
      // Leaving the volume, the volume itself, relative where only absolute paths are taken,
      // a neighbour whose name starts like the volume, the bin in any case.
      {"/mnt/v/../w/a.txt", true, std::nullopt},
      {"/mnt/v/docs/../../v2/a.txt", true, std::nullopt},
      {"/etc/passwd", true, std::nullopt},
      {"/mnt/v", true, std::nullopt},
      {"/mnt/v/.", true, std::nullopt},
      {"/mnt/vx/a.txt", true, std::nullopt},
      {"docs/a.txt", false, std::nullopt},
      {"../a.txt", true, std::nullopt},
      {"docs/../../a.txt", true, std::nullopt},
      {"/mnt/v/_VAULTINE_/docs/a.txt", true, std::nullopt},
      {"_vaultine_/a.txt", true, std::nullopt},
      {"_VAULTINE_", true, std::nullopt},
      {"/mnt/v/_VAULTINE_x/a.txt", true, u"\\_VAULTINE_x\\a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TrashedFromOnVolume(c.path, "/mnt/v/", c.relativeAllowed, u"\\_VAULTINE_\\"),
              c.relative);
  }
}

// A trash on a harness volume, deleted from through the filter.
class TrashEntryTest : public ::testing::Test {
 public:
  void SetUp() override {
    h.Load();
    h.Protect();
    // Makes docs exist, the folder that the descriptions in the tests below name.
    h.Write(1, "docs/keep", "");
  }
  std::string Root() const { return h.Root(1); }
  // chown gives uid and gid the same number. An ASSERT here returns only from this helper, but the
  // test is still marked failed.
  void Own(const std::string& rel, uid_t uid, mode_t mode) {
    ASSERT_EQ(chown((Root() + "/" + rel).c_str(), uid, uid), 0) << rel;
    ASSERT_EQ(chmod((Root() + "/" + rel).c_str(), mode), 0) << rel;
  }
  // Trashes content as the item NAME of trash top (".Trash-0"), described by info.
  void Trash(const std::string& top, const std::string& item, const std::string& content,
             const std::string& info) {
    h.Write(1, top + "/files/" + item, content);
    h.Write(1, top + "/info/" + item + ".trashinfo", info);
  }
  // The DeletionDate has the YYYY-MM-DDThh:mm:ss form that ParseTrashInfo requires; only the path
  // varies.
  static std::string Info(const std::string& path) {
    return "[Trash Info]\nPath=" + path + "\nDeletionDate=2026-12-15T12:00:00\n";
  }

  FilterHarness h;
};

// An entry under "docs/" means the description was followed. One under ".Trash-0/files/" means the
// file was kept in the trash. "a_1.txt" shows the entry takes its name from the description's
// path, not from the trashed item.
TEST_F(TrashEntryTest, AFileIsKeptWhereItWasTrashedFromOnlyWhenItsDescriptionVouchesForIt) {
  const std::string root = Root();
  struct Case {
    const char* what;
    std::string item;
    std::string info;
    std::string bin;  // where the entry is expected, relative to the bin
  } cases[] = {
      {"absolute path", "a.txt", Info(root + "/docs/a.txt"),
       "docs/" + FilterHarness::EntryName("a.txt")},
      {"relative path, a renamed item", "a_1.txt", Info("docs/a%20b.txt"),
       "docs/" + FilterHarness::EntryName("a b.txt")},
      {"malformed", "m.txt", "[Trash Info]\nPath=docs/m.txt\n",
       ".Trash-0/files/" + FilterHarness::EntryName("m.txt")},
      {"missing", "n.txt", "", ".Trash-0/files/" + FilterHarness::EntryName("n.txt")},
      {"another volume", "o.txt", Info(h.Root(2) + "/docs/o.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("o.txt")},
      {"leaving the volume", "p.txt", Info("docs/../../p.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("p.txt")},
      {"a folder that is gone", "q.txt", Info("gone/q.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("q.txt")},
      {"a folder of another user", "r.txt", Info("theirs/r.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("r.txt")},
      {"through a link", "s.txt", Info("linked/s.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("s.txt")},
      {"a bin folder that is not the filter's", "t.txt", Info("docs2/t.txt"),
       ".Trash-0/files/" + FilterHarness::EntryName("t.txt")},
  };
  // "theirs" is user 1000's while the trash is user 0's, so a description naming it is refused.
  // "linked" is a link to docs, refused because no folder is opened through a link.
  h.Write(1, "theirs/x", "");
  Own("theirs", 1000, 0700);
  ASSERT_EQ(symlink("docs", (root + "/linked").c_str()), 0);
  // Somebody else made the bin folder of docs2: it is never used.
  h.Write(1, "docs2/x", "");
  std::filesystem::create_directories(root + "/_VAULTINE_/docs2");
  Own("_VAULTINE_/docs2", 1234, 0755);
  for (const Case& c : cases) {
    // The "missing" case gets no description at all, only the trashed file.
    if (c.info.empty()) {
      h.Write(1, ".Trash-0/files/" + c.item, c.what);
    } else {
      Trash(".Trash-0", c.item, c.what, c.info);
    }
  }
  // Done after every case is written, once the folders exist. This makes the trash root's and
  // writable by nobody else, as the uid 0 in its name requires.
  Own(".Trash-0", 0, 0700);
  Own(".Trash-0/info", 0, 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(h.Delete(1, u"\\.Trash-0\\files\\" + Utf8ToUtf16(c.item)), STATUS_SUCCESS);
    // Each file holds its case's name, so reading it at the expected place proves which entry
    // landed there.
    EXPECT_EQ(testing::ReadFile(root + "/_VAULTINE_/" + c.bin), c.what);
  }
  // The descriptions go without an entry.
  for (const Case& c : cases) {
    // A case without a description has nothing more to delete.
    if (c.info.empty()) continue;
    SCOPED_TRACE(c.what);
    ASSERT_EQ(h.Delete(1, Utf8ToUtf16("\\.Trash-0\\info\\" + c.item + ".trashinfo")),
              STATUS_SUCCESS);
    EXPECT_FALSE(h.Exists(1, ".Trash-0/info/" + c.item + ".trashinfo"));
  }
  // One entry per trashed file and none for the descriptions.
  EXPECT_EQ(h.BinFiles(1).size(), std::size(cases));
  EXPECT_TRUE(h.runtime->Faults().empty());
}

TEST_F(TrashEntryTest, ATrashThatIsNotItsUsersOwnRedirectsNothing) {
  // Each case: the trash of user 1000 with one thing wrong, deleting a.txt that its
  // description says came from docs (user 1000's folder).
  Own("docs", 1000, 0755);
  struct Case {
    const char* what;
    std::function<void(TrashEntryTest*)> spoil;
  } cases[] = {
      {"the trash folder is another user's",
       [](TrashEntryTest* t) { t->Own(".Trash-1000", 0, 0700); }},
      {"others may write the trash folder",
       [](TrashEntryTest* t) { t->Own(".Trash-1000", 1000, 0777); }},
      {"the info folder is another user's",
       [](TrashEntryTest* t) { t->Own(".Trash-1000/info", 1001, 0700); }},
      {"the description is another user's",
       [](TrashEntryTest* t) { t->Own(".Trash-1000/info/a.txt.trashinfo", 1001, 0644); }},
      {"the file is another user's",
       [](TrashEntryTest* t) { t->Own(".Trash-1000/files/a.txt", 1001, 0644); }},
      {"the description is a link to a good one",
       [](TrashEntryTest* t) {
         // The real description is renamed and a relative link to it takes its place, so the text
         // it leads to is good and only the link is wrong.
         const std::string info = t->Root() + "/.Trash-1000/info/a.txt.trashinfo";
         std::filesystem::rename(info, info + ".real");
         ASSERT_EQ(symlink("a.txt.trashinfo.real", info.c_str()), 0);
       }},
      {"the description is too long",
       [](TrashEntryTest* t) {
         // A comment line of kTrashInfoMaxBytes characters keeps the text well formed but makes
         // the file longer than the limit, so size alone fails it.
         t->h.Write(1, ".Trash-1000/info/a.txt.trashinfo",
                    Info("docs/a.txt") + "#" + std::string(kTrashInfoMaxBytes, 'x') + "\n");
         // Sets the base owner and mode again, so that only the length differs from the good case.
         t->Own(".Trash-1000/info/a.txt.trashinfo", 1000, 0600);
       }},
      {"nothing is wrong", [](TrashEntryTest*) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing: the trash and both places its entry could land in the bin are
    // removed, so BinFiles shows only this case's entry.
    std::filesystem::remove_all(Root() + "/.Trash-1000");
    std::filesystem::remove_all(Root() + "/_VAULTINE_/.Trash-1000");
    std::filesystem::remove_all(Root() + "/_VAULTINE_/docs");
    Trash(".Trash-1000", "a.txt", "a", Info("docs/a.txt"));
    // The base state keeps every rule; spoil then breaks exactly one, or none in the last case.
    for (const char* rel : {".Trash-1000", ".Trash-1000/info", ".Trash-1000/files"})
      Own(rel, 1000, 0700);
    Own(".Trash-1000/files/a.txt", 1000, 0644);
    Own(".Trash-1000/info/a.txt.trashinfo", 1000, 0600);
    c.spoil(this);
    ASSERT_EQ(h.Delete(1, u"\\.Trash-1000\\files\\a.txt"), STATUS_SUCCESS);
    // Only the unspoiled trash sends the entry to docs; every spoiled one keeps it under the
    // trash's files folder.
    const bool good = std::string(c.what) == "nothing is wrong";
    EXPECT_EQ(h.BinFiles(1), std::vector<std::string>{(good ? "docs/" : ".Trash-1000/files/") +
                                                      FilterHarness::EntryName("a.txt")});
  }
}

TEST_F(TrashEntryTest, FilesInATrashedFolderGoBackBelowItsPlace) {
  // The folder was trashed from docs\d; its sub-folder is back (made again), so the file can be
  // kept there; a file whose folder is not back stays in the trash.
  h.Write(1, ".Trash/0/files/d/sub/f.txt", "f");
  h.Write(1, ".Trash/0/files/d/gone/g.txt", "g");
  h.Write(1, ".Trash/0/info/d.trashinfo", Info("docs/d"));
  // Makes docs\d\sub exist again; docs\d\gone is never made.
  h.Write(1, "docs/d/sub/other", "");
  // The shared \.Trash must be sticky (01777), and \.Trash\0 must be user 0's own and closed to
  // others.
  Own(".Trash", 0, 01777);
  Own(".Trash/0", 0, 0700);
  Own(".Trash/0/info", 0, 0700);
  ASSERT_EQ(h.Delete(1, u"\\.Trash\\0\\files\\d\\sub\\f.txt"), STATUS_SUCCESS);
  ASSERT_EQ(h.Delete(1, u"\\.Trash\\0\\files\\d\\gone\\g.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.BinFiles(1),
            (std::vector<std::string>{".Trash/0/files/d/gone/" + FilterHarness::EntryName("g.txt"),
                                      "docs/d/sub/" + FilterHarness::EntryName("f.txt")}));

  // Without the sticky bit the shared trash is nobody's own: nothing is redirected.
  h.Write(1, ".Trash/0/files/d/sub/h.txt", "h");
  // World-writable without the sticky bit, so \.Trash\0 no longer counts as its user's own.
  Own(".Trash", 0, 0777);
  ASSERT_EQ(h.Delete(1, u"\\.Trash\\0\\files\\d\\sub\\h.txt"), STATUS_SUCCESS);
  // Checks the single new entry rather than BinFiles, since the entries from the first half are
  // still in the bin.
  EXPECT_TRUE(std::filesystem::exists(Root() + "/_VAULTINE_/.Trash/0/files/d/sub/" +
                                      FilterHarness::EntryName("h.txt")));
}

}  // namespace
}  // namespace vlt
