// The listing of protected files on real bins: the fields and the row shown of them, sizes
// padded for sorting, the original folder, the folder-only and subfolder choices, entries whose
// names do not decode, and the progress window.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QRadioButton>
#include <QTest>
#include <QTimeZone>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <filesystem>

#include "common/desktop/Progress.h"
#include "common/desktop/qivFileIcons.h"
#include "common/qivFilterClient.h"
#include "driver/config_record.h"
#include "explorer/binPaths.h"
#include "explorer/explorerTestSupport.h"
#include "explorer/pfxOptions.h"
#include "explorer/qivTreeView.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/names.h"

namespace vlt::testing {
namespace {

using ListingTest = ExplorerTest;

// A locale of known formats for the time column, for the test's duration.
class LocaleScope {
 public:
  explicit LocaleScope(const QLocale& locale) : previous_(QLocale()) {
    QLocale::setDefault(locale);
  }
  ~LocaleScope() { QLocale::setDefault(previous_); }

 private:
  QLocale previous_;
};

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

// The record's value of a field.
QString Field(TRecycleBinForm& form, int record, const char16_t* field) {
  return Q(form.dbViewBin->Get(record, std::u16string_view(field)));
}

TEST_F(ListingTest, AnEntryBecomesARecordOfItsFieldsAndARowOfThem) {
  LocaleScope locale(QLocale(QLocale::English, QLocale::UnitedStates));
  const std::string c = DeclareDrive(u'C');
  const std::u16string entry = EntryName(u"report.doc", u"WINWORD.EXE");
  EXPECT_EQ(entry.substr(0, 13), u"(report.doc)(");
  PutEntry(c, "Users/Bob", entry, 10240);
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));

  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Columns(*form), QStringList({"Filename", "Path", "Size", "Deleted by",
                                         "Date/time deleted", "Name in recycle bin", "Location"}));
  // The original folder as a Linux path, in a column shown only when asked for.
  EXPECT_EQ(Cell(*form, 0, 6).toStdString(), c + "/Users/Bob");
  EXPECT_TRUE(form->listviewBin->header()->isSectionHidden(6));
  form->ActionLocationColumn->trigger();
  EXPECT_FALSE(form->listviewBin->header()->isSectionHidden(6));
  form->ActionLocationColumn->trigger();
  EXPECT_TRUE(form->listviewBin->header()->isSectionHidden(6));
  const QString inBin = QStringLiteral("C:\\_VAULTINE_\\Users\\Bob\\") + Q(entry);
  // The deletion time in local time, worked out here through Qt's own zone rules.
  const QDateTime utc =
      QDateTime(QDate(2010, 9, 1), QTime(12, 34, 56), QTimeZone::utc()).toLocalTime();
  const QString when = utc.toString(QStringLiteral("M/d/yy h:mm:ss AP"));
  EXPECT_EQ(Field(*form, 0, u"Filename"), "report.doc");
  EXPECT_EQ(Field(*form, 0, u"Path"), "C:\\Users\\Bob");
  EXPECT_EQ(Field(*form, 0, u"Size"), "00000010240");
  EXPECT_EQ(Field(*form, 0, u"Deleted by"), "WINWORD.EXE");
  EXPECT_EQ(Field(*form, 0, u"Date/time deleted"), when);
  EXPECT_EQ(Field(*form, 0, u"Name in recycle bin"), inBin);

  EXPECT_EQ(Cell(*form, 0, 0), "report.doc");
  EXPECT_EQ(Cell(*form, 0, 1), "C:\\Users\\Bob");
  EXPECT_EQ(Cell(*form, 0, 2), "10240");
  EXPECT_EQ(Cell(*form, 0, 3), "WINWORD.EXE");
  EXPECT_EQ(Cell(*form, 0, 4), when);
  EXPECT_EQ(Cell(*form, 0, 5), inBin);
  QAbstractItemModel* model = form->listviewBin->model();
  const QIcon icon = model->data(model->index(0, 0), Qt::DecorationRole).value<QIcon>();
  EXPECT_EQ(icon.cacheKey(),
            form->ImageListFileIcons->icon(form->fileIcons->GetStandardFileIcon()).cacheKey());
  EXPECT_EQ(form->lastSelectedPath, "C:\\_VAULTINE_\\Users\\Bob");
  EXPECT_TRUE(form->dbViewBin->isConsistent());
}

TEST_F(ListingTest, SizesArePaddedForSortingAndShownWithoutThePadding) {
  const std::string c = DeclareDrive(u'C');
  struct Case {
    const char16_t* name;
    uint64_t size;
    const char* stored;
    const char* shown;
  } cases[] = {
      {u"seven.txt", 7, "00000000007", "7"},
      {u"empty.txt", 0, "00000000000", "0"},
      {u"twenty.txt", 20, "00000000020", "20"},
      {u"hundred.txt", 100, "00000000100", "100"},
      {u"eleven.bin", 12345678901ull, "12345678901", "12345678901"},  // stays as it is
      {u"large.bin", 5ull << 30, "05368709120", "5368709120"},        // above 4 GiB
  };
  for (const Case& k : cases) PutEntry(c, "Sizes", EntryName(k.name, u"cmd.exe"), k.size);
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Sizes"}));
  ASSERT_EQ(form->dbViewBin->Count(), 6);
  for (const Case& k : cases) {
    SCOPED_TRACE(Utf16ToUtf8(k.name));
    const int record = form->dbViewBin->Find(u"Filename", k.name);
    ASSERT_GE(record, 0);
    EXPECT_EQ(Field(*form, record, u"Size"), k.stored);
  }

  // Sorting on Size orders by value (the view compares the padded texts).
  form->dbViewBin->SortOnColumn(2, true);
  QStringList shown;
  for (int row = 0; row < 6; ++row) shown << Cell(*form, row, 2);
  EXPECT_EQ(shown, QStringList({"0", "7", "20", "100", "5368709120", "12345678901"}));
}

TEST_F(ListingTest, SelectedFolderOnlyOrAlsoItsSubdirectories) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users", EntryName(u"top.txt", u"cmd.exe"));
  PutEntry(c, "Users/Bob", EntryName(u"bob.txt", u"cmd.exe"));
  PutEntry(c, "Users/Bob/Deep", EntryName(u"deep.txt", u"cmd.exe"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Field(*form, 0, u"Filename"), "top.txt");

  form->RadioButtonSubdirectories->click();
  EXPECT_TRUE(form->showAllFiles);
  ASSERT_EQ(form->dbViewBin->Count(), 3);
  QMap<QString, QString> pathOf;
  for (int r = 0; r < 3; ++r) pathOf[Field(*form, r, u"Filename")] = Field(*form, r, u"Path");
  EXPECT_EQ(pathOf["top.txt"], "C:\\Users");
  EXPECT_EQ(pathOf["bob.txt"], "C:\\Users\\Bob");
  EXPECT_EQ(pathOf["deep.txt"], "C:\\Users\\Bob\\Deep");

  form->RadioButtonSelectedFolderOnly->click();
  EXPECT_FALSE(form->showAllFiles);
  EXPECT_EQ(form->dbViewBin->Count(), 1);
}

TEST_F(ListingTest, AnEntryKeptHigherUpShowsTheFolderItsNameStores) {
  const std::string c = DeclareDrive(u'C');
  // Kept in the bin folder of C:\Users, from C:\Users\Bob\Private; then an ordinary entry
  // of the same bin folder, and one whose stored folder lies outside the one its bin folder
  // mirrors (not believed).
  PutEntry(c, "Users", u"(k.txt)(01CB49D5B2A41E00)(rm)(Users)(Bob)(Private)k.txt");
  PutEntry(c, "Users", EntryName(u"u.txt", u"rm"));
  PutEntry(c, "Users", u"(x.txt)(01CB49D5B2A41E00)(rm)(etc)x.txt");
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 3);
  std::map<QString, QString> pathOf;
  for (int r = 0; r < 3; ++r) pathOf[Field(*form, r, u"Filename")] = Field(*form, r, u"Path");
  EXPECT_EQ(pathOf["k.txt"], "C:\\Users\\Bob\\Private");
  EXPECT_EQ(pathOf["u.txt"], "C:\\Users");
  EXPECT_EQ(pathOf["x.txt"], "C:\\Users");
}

TEST_F(ListingTest, TheBinAtTheTopOfAnotherMountJoinsTheVolumesTree) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string c = DeclareDrive(u'C');
  ASSERT_EQ(mkdir((c + "/mnt").c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", (c + "/mnt").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{c + "/mnt"};
  PutEntry(c, "mnt", EntryName(u"here.txt", u"rm"));
  PutEntry(c + "/mnt", "mnt/sub", EntryName(u"there.txt", u"rm"));
  auto form = Create();
  QTreeWidgetItem* sub = Node(*form, {"C:\\", "mnt", "sub"});
  ASSERT_NE(sub, nullptr);
  form->TreeViewDirs->setCurrentItem(sub);
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Field(*form, 0, u"Filename"), "there.txt");
  EXPECT_EQ(Field(*form, 0, u"Path"), "C:\\mnt\\sub");
  EXPECT_EQ(Field(*form, 0, u"Name in recycle bin"),
            "C:\\mnt\\_VAULTINE_\\mnt\\sub\\" + Q(EntryName(u"there.txt", u"rm")));
  // The volume with its subfolders: both bins.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\"}));
  form->RadioButtonSubdirectories->click();
  std::map<QString, QString> pathOf;
  for (int r = 0; r < form->dbViewBin->Count(); ++r)
    pathOf[Field(*form, r, u"Filename")] = Field(*form, r, u"Path");
  EXPECT_EQ(pathOf,
            (std::map<QString, QString>{{"here.txt", "C:\\mnt"}, {"there.txt", "C:\\mnt\\sub"}}));
}

TEST_F(ListingTest, AnEntryDirectlyInTheBinHasTheDriveAsPath) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "", EntryName(u"root.txt", u"cmd.exe"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Field(*form, 0, u"Path"), "C:");
  EXPECT_EQ(form->lastSelectedPath, "C:\\_VAULTINE_");
}

TEST_F(ListingTest, AFolderWithoutFilesShowsAnEmptyListAndKeepsTheColumns) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"cmd.exe"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
  ASSERT_EQ(Columns(*form).size(), 7);
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  EXPECT_EQ(form->dbViewBin->Count(), 0);
  EXPECT_EQ(form->listviewBin->model()->rowCount(), 0);
  EXPECT_EQ(Columns(*form).size(), 7);

  // Nothing selected lists nothing at all.
  form->TreeViewDirs->clearSelection();
  EXPECT_EQ(form->SelectedNode(), nullptr);
  EXPECT_EQ(form->dbViewBin->Count(), 0);
  EXPECT_TRUE(form->lastSelectedPath.isEmpty());
}

TEST_F(ListingTest, AnEntryWhoseNameDoesNotDecodeShowsItsOwnName) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users", u"plain name.txt", 3);
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Field(*form, 0, u"Filename"), "plain name.txt");
  EXPECT_EQ(Field(*form, 0, u"Path"), "C:\\Users");
  EXPECT_EQ(Field(*form, 0, u"Size"), "00000000003");
  EXPECT_EQ(Field(*form, 0, u"Deleted by"), "");
  EXPECT_EQ(Field(*form, 0, u"Date/time deleted"), "");
  EXPECT_EQ(Field(*form, 0, u"Name in recycle bin"), "C:\\_VAULTINE_\\Users\\plain name.txt");
}

TEST_F(ListingTest, AShortenedEntryIsListedUnderTheFullNameKeptWithIt) {
  const std::string c = DeclareDrive(u'C');
  const std::u16string full = std::u16string(200, u'n') + u".txt";
  const std::u16string kept =
      Utf8ToUtf16(PutEntry(c, "Users", EntryName(u"nnnn~1A2B3C4D.txt", u"rm")));
  BinEntryAttributes attributes;
  attributes.fullName = full;
  ASSERT_EQ(WriteBinEntryAttributes(kept, attributes), ERROR_SUCCESS);
  // The same mark without a kept name: the decoded name is all there is.
  PutEntry(c, "Users", EntryName(u"mmmm~99999999.txt", u"rm"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 2);
  QStringList names = {Field(*form, 0, u"Filename"), Field(*form, 1, u"Filename")};
  names.sort();
  EXPECT_EQ(names, QStringList({"mmmm~99999999.txt", Q(full)}));
}

TEST_F(ListingTest, TheStoredBinNameAndSeparatorsAreUsed) {
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  record.undeleteDir.Set(u"\\Keep\\");
  record.separationChar.SetUnits(u"[][][][][][][][]");
  ASSERT_EQ(qivSaveConfig(record), ERROR_SUCCESS);
  const std::string c = DeclareDrive(u'C');
  // Square brackets are no default separators: the name decodes only with the stored ones.
  const std::u16string entry = u"[notes.txt][01CB49D5B2A41E00][notepad.exe]notes.txt";
  PutEntry(c, "Docs/Keep", entry, 5, "Keep");
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Docs", "Keep"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Field(*form, 0, u"Filename"), "notes.txt");
  EXPECT_EQ(Field(*form, 0, u"Deleted by"), "notepad.exe");
  // Only the first occurrence of the bin name leaves the folder.
  EXPECT_EQ(Field(*form, 0, u"Path"), "C:\\Docs\\Keep");
  EXPECT_EQ(Field(*form, 0, u"Name in recycle bin"), "C:\\Keep\\Docs\\Keep\\" + Q(entry));
}

TEST_F(ListingTest, ProgressAdvancesOnEvery17thEntry) {
  const std::string c = DeclareDrive(u'C');
  for (int i = 0; i < 40; ++i)
    PutEntry(c, "Many", EntryName(u"f" + ToU16(i) + u".txt", u"cmd.exe"));
  auto form = Create();
  form->pfxOptionsForm->CheckBoxProgressBar->setChecked(true);
  TProgressForm* progress = TProgressForm::instance();
  ASSERT_NE(progress, nullptr);
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Many"}));
  ASSERT_EQ(form->dbViewBin->Count(), 40);
  EXPECT_EQ(progress->windowTitle(), "Updating view");
  EXPECT_EQ(progress->StepText(0).trimmed(), "scanning files..");
  // Positions 0, 17 and 34 of 0 .. 39: the bar last stood at 34 * 1000 / 39.
  EXPECT_EQ(progress->Position(), 34 * 1000 / 39);
  EXPECT_FALSE(progress->isVisible());
}

// A Linux name may hold characters a Windows name cannot; the list and the recover dialog show
// them as themselves, not as the private-use characters they cross the platform as.
TEST_F(ListingTest, CharactersWindowsNamesCannotHoldShowAsThemselves) {
  const std::string c = DeclareDrive(u'C');
  // "a:b*c?.txt" and the folder "x|y" as the platform gives them.
  std::u16string name = u"a:b*c?<\">|\\.txt";
  for (char16_t& ch : name)
    if (ch != u'a' && ch != u'b' && ch != u'c' && ch != u'.' && ch != u't' && ch != u'x')
      ch = static_cast<char16_t>(0xF000 + ch);
  std::u16string folder = u"x|y";
  folder[1] = static_cast<char16_t>(0xF000 + u'|');
  // On disk the names hold the characters themselves.
  WriteContent(c + "/_VAULTINE_/" + WindowsNameToLinux(folder) + "/" +
                   WindowsNameToLinux(EntryName(name, u"rm")),
               "x");
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", Q(folder)}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Cell(*form, 0, 0), "a:b*c?<\">|\\.txt");
  EXPECT_EQ(Cell(*form, 0, 1), "C:\\x|y");
  // The record keeps the name the file is found under.
  EXPECT_EQ(Field(*form, 0, u"Filename"), Q(name));
  EXPECT_EQ(ShownName(u"tab\uF009"), u"tab\uF009");  // control characters keep their form
}

// The file time of noon UTC of a day.
uint64_t NoonOf(int year, int month, int day) {
  const QDateTime t(QDate(year, month, day), QTime(12, 0), QTimeZone::utc());
  return (static_cast<uint64_t>(t.toSecsSinceEpoch()) + 11644473600ull) * 10000000ull;
}

// A click on a column header with the mouse sorts by that column's values (sizes as numbers,
// deletion times as times, whatever their text) and the header shows the order.
TEST_F(ListingTest, AHeaderClickSortsSizesAndTimesByTheirValues) {
  LocaleScope locale(QLocale(QLocale::English, QLocale::UnitedStates));
  const std::string c = DeclareDrive(u'C');
  // As texts: "1/2/27" < "11/30/26" < "12/15/26"; "100000000000" < "99999999999" < "7".
  PutEntry(c, "x", EntryName(u"dec.txt", u"rm", NoonOf(2026, 12, 15)), 7);
  PutEntry(c, "x", EntryName(u"jan.txt", u"rm", NoonOf(2027, 1, 2)), 100000000000ull);
  PutEntry(c, "x", EntryName(u"nov.txt", u"rm", NoonOf(2026, 11, 30)), 99999999999ull);
  auto form = Create();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "x"}));
  ASSERT_EQ(form->dbViewBin->Count(), 3);
  auto names = [&] {
    QStringList out;
    for (int row = 0; row < 3; ++row) out << Cell(*form, row, 0);
    return out;
  };
  QHeaderView* header = form->listviewBin->header();

  ClickHeader(*form, 4);
  EXPECT_EQ(names(), QStringList({"nov.txt", "dec.txt", "jan.txt"}));
  EXPECT_EQ(header->sortIndicatorSection(), 4);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
  ClickHeader(*form, 4);
  EXPECT_EQ(names(), QStringList({"jan.txt", "dec.txt", "nov.txt"}));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);

  ClickHeader(*form, 2);
  EXPECT_EQ(names(), QStringList({"dec.txt", "nov.txt", "jan.txt"}));
  EXPECT_EQ(Cell(*form, 2, 2), "100000000000");
  EXPECT_EQ(header->sortIndicatorSection(), 2);
}

}  // namespace
}  // namespace vlt::testing
