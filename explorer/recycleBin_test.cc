// The explorer's main window on real bins: creation, the folder tree and its images, finding
// and selecting folders, the commands' enabled states, refresh, what is kept between runs, the
// activation message and the window's own commands.
#include "explorer/recycleBin.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolBar>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/desktop/Progress.h"
#include "common/desktop/qivHelp.h"
#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivScreenShot.h"
#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "components/editFilter.h"
#include "driver/config_record.h"
#include "explorer/aboutBox.h"
#include "explorer/explorerTestSupport.h"
#include "explorer/pfxOptions.h"
#include "explorer/qivTreeView.h"
#include "platform/windows/window_messages.h"

namespace vlt::testing {
namespace {

using RecycleBinFormTest = ExplorerTest;

// Returns the current user's name as a QString; the creation test reads the window handle from a
// setting whose key ends with this name.
QString UserName() {
  return QString::fromStdU16String(qivUserName());
}

// Stores a configuration record with the given bin directory and separation characters.
void StoreConfig(const std::u16string& binDirectory, const std::u16string& separators) {
  // Starts from the builder's defaults for empty inputs, so only the bin directory and the
  // separators come from the caller. The ASSERT_EQ at the end leaves only this helper on failure,
  // not the calling test.
  ConfigInputs inputs;
  VAULTINE_CONFIG record = BuildConfigRecord(inputs);
  record.undeleteDir.Set(binDirectory);
  record.separationChar.SetUnits(separators);
  ASSERT_EQ(qivSaveConfig(record), ERROR_SUCCESS);
}

// One declared drive with no stored configuration and no bin directory. The window must still come
// up with its designed size and layout, the default bin directory name, no separators, nothing
// selected and an empty list.
TEST_F(RecycleBinFormTest, CreationWithoutConfigurationOrBins) {
  DeclareDrive(u'C');
  auto form = Create();
  EXPECT_EQ(form->objectName(), "RecycleBinForm");
  EXPECT_EQ(form->windowTitle(), "Vaultine Protected Files Explorer");
  EXPECT_EQ(form->size(), QSize(798, 537));
  EXPECT_FALSE(form->showAllFiles);
  EXPECT_TRUE(form->treeLastTouched);
  EXPECT_TRUE(form->RadioButtonSelectedFolderOnly->isChecked());
  EXPECT_EQ(form->VaultineDir, "_VAULTINE_");
  EXPECT_TRUE(form->sepChars.isEmpty());
  EXPECT_TRUE(form->mainHelpFile.endsWith("/vaultine.chm"));
  EXPECT_FALSE(form->tempDir.isEmpty());
  EXPECT_FALSE(form->tempDir.endsWith('/'));
  EXPECT_FALSE(form->tempDir.endsWith('\\'));
  EXPECT_TRUE(form->lastSelectedPath.isEmpty());
  EXPECT_EQ(form->SelectedNode(), nullptr);
  EXPECT_EQ(form->dbViewBin->Count(), 0);
  EXPECT_EQ(form->SplitterMain->handleWidth(), 5);
  EXPECT_EQ(form->TreeViewDirs->indentation(), 19);
  EXPECT_EQ(form->ToolBarMain->height(), 30);

  // Creation stores the window's handle under a per-user key. Reading it back must give a non-zero
  // value equal to this window's own handle.
  int32_t handle = 0;
  ASSERT_TRUE(qivReadInt(QStringLiteral("qivVaultViewWindowHandle") + UserName(), handle));
  EXPECT_NE(handle, 0);
  EXPECT_EQ(static_cast<HWND>(handle), qivWindowHandle(form.get()));

  // The volume without a bin directory still has its node, with nothing below it.
  ASSERT_EQ(form->TreeViewDirs->topLevelItemCount(), 1);
  // The volume node uses the volume image both when unselected and when selected. Folder nodes
  // switch to the open-folder image when selected (see the folder image test).
  QTreeWidgetItem* c = form->TreeViewDirs->topLevelItem(0);
  EXPECT_EQ(c->text(0), "C:\\");
  EXPECT_EQ(c->childCount(), 0);
  EXPECT_EQ(TQivTreeView::ImageIndex(c), kImageVolume);
  EXPECT_EQ(TQivTreeView::SelectedIndex(c), kImageVolume);

  // The options window is owned by the main window and holds the designed defaults.
  ASSERT_NE(form->pfxOptionsForm, nullptr);
  // The component name is the chain of owners joined with dots. The progress test's setting key is
  // this name with "Checked" appended.
  EXPECT_EQ(qivGetComponentName(form->pfxOptionsForm->CheckBoxProgressBar),
            "RecycleBinForm.pfxOptionsForm.CheckBoxProgressBar");
  EXPECT_FALSE(form->pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->isChecked());
  EXPECT_TRUE(form->pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->isChecked());
  EXPECT_FALSE(form->pfxOptionsForm->CheckBoxProgressBar->isChecked());
  // The fixture recorded no message, so creation raised no message box.
  EXPECT_TRUE(answers_->messages.isEmpty());
}

// Checks the command lists of every menu and popup, and each command's enabled state before
// anything is selected.
TEST_F(RecycleBinFormTest, MenusCarryTheCommandsEnabledAsTheSelectionAllows) {
  DeclareDrive(u'C');
  auto form = Create();
  // Collects the texts of a menu's actions and skips separators, so the comparisons check only the
  // commands and their order.
  auto texts = [](QMenu* menu) {
    QStringList list;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) list << a->text();
    return list;
  };
  EXPECT_EQ(texts(form->MenuFile), QStringList({"&Open", "&Recover", "&Delete", "&Properties",
                                                "&Export list...", "Refresh all", "E&xit"}));
  EXPECT_EQ(texts(form->MenuView), QStringList({"&Filter...", "&Location column"}));
  EXPECT_EQ(texts(form->MenuTools), QStringList({"&Vaultine Control Center", "&Options"}));
  EXPECT_EQ(texts(form->MenuHelp), QStringList({"&Help", "Check for &updates", "&About"}));
  EXPECT_EQ(texts(form->PopupMenuList),
            QStringList({"&Open", "&Recover ..", "&Delete", "&Properties"}));
  EXPECT_EQ(texts(form->PopupMenuTree), QStringList({"&Delete protected files", "E&xpand all"}));
  EXPECT_EQ(form->ActionRefresh->shortcut(), QKeySequence(Qt::Key_F5));

  // Every command has its handler; with nothing selected only Recover and Delete wait for a
  // selection, while the File menu's Open, Delete and Properties stay enabled.
  for (QAction* a :
       {form->ActionRefresh, form->ActionExit, form->ActionHelp, form->ActionCheckForUpdates,
        form->ActionAbout, form->ActionExpandAll, form->ActionUp, form->ActionSelectAll,
        form->ActionOpen, form->ActionProperties, form->ActionControlCenter, form->ActionOptions,
        form->ActionAddVolume, form->MenuFileOpen, form->MenuFileDelete, form->MenuFileProperties,
        form->PopupListOpen, form->PopupListProperties, form->ToolButtonSettings}) {
    // Names the action in any failure message, since the loop checks many actions with one
    // expectation.
    SCOPED_TRACE(a->objectName().toStdString());
    EXPECT_TRUE(a->isEnabled());
  }
  for (QAction* a : {form->ActionRecover, form->ActionDelete, form->MenuFileRecover,
                     form->PopupListRecover, form->PopupListDelete, form->PopupTreeDelete}) {
    SCOPED_TRACE(a->objectName().toStdString());
    EXPECT_FALSE(a->isEnabled());
  }
  // The Add Volume button needs no selection, unlike Recover and Delete.
  EXPECT_TRUE(form->ButtonAddVolume->isEnabled());

  // Once bound, a command runs from every place that offers it.
  int opened = 0;
  // Binding ActionOpen must also reach MenuFileOpen and PopupListOpen. Each trigger below
  // increments the same counter, so three triggers give 3.
  form->BindCommand(form->ActionOpen, [&] { ++opened; });
  EXPECT_TRUE(form->MenuFileOpen->isEnabled());
  EXPECT_TRUE(form->PopupListOpen->isEnabled());
  form->MenuFileOpen->trigger();
  form->PopupListOpen->trigger();
  form->ActionOpen->trigger();
  EXPECT_EQ(opened, 3);
  int added = 0;
  // The button is bound through its action, so a single click counts exactly once.
  form->BindCommand(form->ActionAddVolume, [&] { ++added; });
  EXPECT_TRUE(form->ButtonAddVolume->isEnabled());
  form->ButtonAddVolume->click();
  EXPECT_EQ(added, 1);
}

// A bin holding Users and Users\Bob, where Bob holds protected files and Users only Bob.
TEST_F(RecycleBinFormTest, FolderImagesTellFoldersWithFilesApart) {
  // Only Bob holds an entry; Users exists in the bin only as Bob's parent folder.
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users/Bob", EntryName(u"report.doc", u"WINWORD.EXE"));
  auto form = Create();
  QTreeWidgetItem* volume = Node(*form, {"C:\\"});
  ASSERT_NE(volume, nullptr);
  // The volume node is expanded from the start, so its folders are visible without a click.
  EXPECT_TRUE(volume->isExpanded());
  QTreeWidgetItem* users = Node(*form, {"C:\\", "Users"});
  QTreeWidgetItem* bob = Node(*form, {"C:\\", "Users", "Bob"});
  ASSERT_NE(users, nullptr);
  ASSERT_NE(bob, nullptr);
  // The image depends on whether the folder itself holds entries. Users holds only a subfolder, so
  // it shows the empty-folder image; Bob shows the folder-with-files image.
  EXPECT_EQ(TQivTreeView::ImageIndex(users), kImageEmptyFolder);
  EXPECT_EQ(TQivTreeView::SelectedIndex(users), kImageOpenFolder);
  EXPECT_EQ(TQivTreeView::ImageIndex(bob), kImageFolderWithFiles);
  EXPECT_EQ(TQivTreeView::SelectedIndex(bob), kImageOpenFolder);
  EXPECT_EQ(bob->childCount(), 0);
  // The tree's image list holds exactly four images.
  EXPECT_EQ(form->ImageListTree->count(), 4);
}

TEST_F(RecycleBinFormTest, FoldersAreSortedIgnoringCaseAndVolumesKeepDriveOrder) {
  // D is declared before C, yet the tree lists C first: volumes keep drive order, not the order
  // they were declared in.
  const std::string d = DeclareDrive(u'D');
  const std::string c = DeclareDrive(u'C');
  // The folders are created out of order and, for Alpha, with children of mixed case. Both levels
  // must come back sorted ignoring case.
  for (const char* folder : {"gamma", "Alpha/zeta", "beta", "Alpha/Eta"}) PutFolder(d, folder);
  auto form = Create();
  ASSERT_EQ(form->TreeViewDirs->topLevelItemCount(), 2);
  EXPECT_EQ(form->TreeViewDirs->topLevelItem(0)->text(0), "C:\\");
  EXPECT_EQ(form->TreeViewDirs->topLevelItem(1)->text(0), "D:\\");
  EXPECT_EQ(ChildTexts(Node(*form, {"D:\\"})), QStringList({"Alpha", "beta", "gamma"}));
  EXPECT_EQ(ChildTexts(Node(*form, {"D:\\", "Alpha"})), QStringList({"Eta", "zeta"}));

  // A volume node already in the tree is not added twice.
  form->AddVolumeToTree(QStringLiteral("d:\\_VAULTINE_"));
  EXPECT_EQ(form->TreeViewDirs->topLevelItemCount(), 2);
}

TEST_F(RecycleBinFormTest, NodePathsAndFindingNodes) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"cmd.exe"));
  PutFolder(c, "Users/Alice");
  auto form = Create();
  QTreeWidgetItem* volume = Node(*form, {"C:\\"});
  QTreeWidgetItem* users = Node(*form, {"C:\\", "Users"});
  QTreeWidgetItem* bob = Node(*form, {"C:\\", "Users", "Bob"});
  ASSERT_TRUE(volume && users && bob);

  // Passing true includes the bin directory in the path; passing false gives the folder's original
  // path. The volume gives "C:\_VAULTINE_" or "C:\", and a null node gives an empty string.
  EXPECT_EQ(form->GetNodePath(bob, true), "C:\\_VAULTINE_\\Users\\Bob");
  EXPECT_EQ(form->GetNodePath(bob, false), "C:\\Users\\Bob");
  EXPECT_EQ(form->GetNodePath(volume, true), "C:\\_VAULTINE_");
  EXPECT_EQ(form->GetNodePath(volume, false), "C:\\");
  EXPECT_EQ(form->GetNodePath(nullptr, true), "");
  QStringList names;
  // Returns the node names from the volume down to the node itself.
  form->GetNodeNames(bob, names);
  EXPECT_EQ(names, QStringList({"C:\\", "Users", "Bob"}));

  // FindNodeByPath ignores case and a trailing backslash, and accepts a bare drive. Names that
  // match nothing are skipped while deeper names are still matched, so a path yields the deepest
  // node reached.
  struct Case {
    const char* path;
    QTreeWidgetItem* node;
  } cases[] = {
      {"c:\\users\\BOB", bob},       {"C:\\Users\\Bob\\", bob}, {"c:\\", volume}, {"c:", volume},
      {"c:\\users\\gone", users},     // the deepest node that still matches
      {"c:\\users\\gone\\bob", bob},  // a missing name is passed over
      {"c:\\\\users", users},         // an empty name never matches
      {"x:\\users", nullptr},         // no such volume
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(form->FindNodeByPath(QString::fromLatin1(k.path)), k.node);
  }
  // With no volume nodes left, no path can match.
  form->TreeViewDirs->clear();
  EXPECT_EQ(form->FindNodeByPath(QStringLiteral("c:\\users")), nullptr);
}

TEST_F(RecycleBinFormTest, SelectPathSelectsAndListsTheFolder) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"cmd.exe"));
  auto form = Create();
  // With stripping on, the bin directory name is removed whatever its case. The folder is selected
  // and listed, and lastSelectedPath takes the case of the tree's node names.
  form->SelectPath(QStringLiteral("C:\\_VAULTINE_\\USERS\\bob"), true);
  QTreeWidgetItem* bob = Node(*form, {"C:\\", "Users", "Bob"});
  EXPECT_EQ(form->SelectedNode(), bob);
  EXPECT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(form->lastSelectedPath, "C:\\_VAULTINE_\\Users\\Bob");

  // Without stripping, the bin directory name is a name like any other and is passed over.
  form->SelectPath(QStringLiteral("c:\\users"), false);
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"C:\\", "Users"}));
  // A path on a volume that is not in the tree leaves the current selection as it was.
  form->SelectPath(QStringLiteral("q:\\_VAULTINE_\\users"), true);
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"C:\\", "Users"}));
}

TEST_F(RecycleBinFormTest, DeleteFollowsTheTreeOrTheListWhicheverWasTouchedLast) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users", EntryName(u"a.txt", u"cmd.exe"));
  PutEntry(c, "Users", EntryName(u"b.txt", u"cmd.exe"));
  auto form = Create();
  // The counters prove that the enabled states change while neither command ever runs.
  int deletes = 0, recovers = 0;
  form->BindCommand(form->ActionDelete, [&] { ++deletes; });
  form->BindCommand(form->ActionRecover, [&] { ++recovers; });

  // The volume node, tree touched last: nothing to delete.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\"}));
  // The volume node itself offers nothing to delete. Of the delete entries, only the File menu's
  // stays enabled.
  EXPECT_TRUE(form->treeLastTouched);
  EXPECT_FALSE(form->deleteAllowed);
  EXPECT_FALSE(form->ActionDelete->isEnabled());
  EXPECT_FALSE(form->PopupTreeDelete->isEnabled());
  EXPECT_FALSE(form->PopupListDelete->isEnabled());
  EXPECT_TRUE(form->MenuFileDelete->isEnabled());  // the File menu's entry stays enabled
  EXPECT_FALSE(form->ActionRecover->isEnabled());
  EXPECT_FALSE(form->MenuFileRecover->isEnabled());

  // A folder node.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  EXPECT_TRUE(form->deleteAllowed);
  EXPECT_TRUE(form->ActionDelete->isEnabled());
  EXPECT_TRUE(form->PopupTreeDelete->isEnabled());
  ASSERT_EQ(form->dbViewBin->Count(), 2);

  // Rows selected in the list: the list is touched last; Recover and Delete follow the rows.
  SelectRows(*form, {1});
  EXPECT_FALSE(form->treeLastTouched);
  EXPECT_TRUE(form->recoverAllowed);
  EXPECT_TRUE(form->ActionRecover->isEnabled());
  EXPECT_TRUE(form->PopupListRecover->isEnabled());
  EXPECT_TRUE(form->ActionDelete->isEnabled());
  // Pre-filled with 7 so that the single-element result shows the call replaces the vector's
  // contents instead of appending to them.
  std::vector<int> items{7};
  form->GetSelectedItems(items);
  // The selected row is compared by record index, because the view maps row positions to record
  // positions.
  EXPECT_EQ(items, std::vector<int>{form->dbViewBin->ItemIndex2RecordIndex(1)});
  // With no rows selected and the list touched last, neither command is allowed.
  SelectRows(*form, {});
  EXPECT_FALSE(form->deleteAllowed);
  EXPECT_FALSE(form->recoverAllowed);

  // Selecting the volume node again re-lists it; the refill's own selection change does not
  // count as work in the list.
  SelectRows(*form, {0});
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\"}));
  EXPECT_TRUE(form->treeLastTouched);
  EXPECT_FALSE(form->ActionDelete->isEnabled());

  // Opening the tree's context menu makes the tree the last touched.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  // Selecting and then clearing rows leaves the list touched last with nothing to delete, the
  // state the context menu must change.
  SelectRows(*form, {0});
  SelectRows(*form, {});
  EXPECT_FALSE(form->treeLastTouched);
  EXPECT_FALSE(form->ActionDelete->isEnabled());
  // The signal is emitted directly, as a right-click on the tree would emit it. The popup it opens
  // is hidden afterwards.
  emit form->TreeViewDirs->customContextMenuRequested(QPoint(1, 1));
  EXPECT_TRUE(form->treeLastTouched);
  EXPECT_TRUE(form->ActionDelete->isEnabled());
  form->PopupMenuTree->hide();
  EXPECT_EQ(deletes, 0);
  EXPECT_EQ(recovers, 0);
}

// "Refresh all" with a folder under D:\ selected selects the same folder again, in a tree built
// anew from the disk.
TEST_F(RecycleBinFormTest, RefreshAllSelectsTheSameFolderAgain) {
  // Two volumes hold the same folder path, so the reselection must also find the right volume, D.
  const std::string c = DeclareDrive(u'C');
  const std::string d = DeclareDrive(u'D');
  PutEntry(c, "Users/Bob", EntryName(u"c.txt", u"cmd.exe"));
  PutEntry(d, "Users/Bob", EntryName(u"d1.txt", u"cmd.exe"));
  auto form = Create();
  QTreeWidgetItem* before = Node(*form, {"D:\\", "Users", "Bob"});
  form->TreeViewDirs->setCurrentItem(before);
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  // These are added after the first listing. Two records and a Carol node after the refresh prove
  // that both the tree and the list were read from disk again.
  PutEntry(d, "Users/Bob", EntryName(u"d2.txt", u"cmd.exe"));
  PutFolder(d, "Users/Carol");

  form->ActionRefresh->trigger();
  QTreeWidgetItem* after = form->SelectedNode();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(form->GetNodePath(after, false), "D:\\Users\\Bob");
  EXPECT_NE(Node(*form, {"D:\\", "Users", "Carol"}), nullptr);
  EXPECT_EQ(form->dbViewBin->Count(), 2);
  EXPECT_EQ(form->lastSelectedPath, "D:\\_VAULTINE_\\Users\\Bob");
}

TEST_F(RecycleBinFormTest, F5RefreshesFromTheTreeAndFromTheList) {
  const std::string c = DeclareDrive(u'C');
  PutFolder(c, "One");
  auto form = Create();
  form->show();
  // The window has to be active for the F5 key clicks to reach the focused widget.
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  PutFolder(c, "Two");
  // The same two refreshes are run once with the tree focused and once with the list focused.
  for (QWidget* focus :
       {static_cast<QWidget*>(form->TreeViewDirs), static_cast<QWidget*>(form->listviewBin)}) {
    SCOPED_TRACE(focus->objectName().toStdString());
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_F5);
    EXPECT_EQ(ChildTexts(Node(*form, {"C:\\"})), QStringList({"One", "Two"}));
    // The second F5 must drop the removed folder. PutFolder then restores it so the next iteration
    // starts from the same state.
    std::filesystem::remove(c + "/_VAULTINE_/Two");
    QTest::keyClick(focus, Qt::Key_F5);
    EXPECT_EQ(ChildTexts(Node(*form, {"C:\\"})), QStringList({"One"}));
    PutFolder(c, "Two");
  }
}

// The folder listed last is kept between runs; when it is gone, the deepest folder that still
// matches is selected, and nothing when its volume is gone too.
TEST_F(RecycleBinFormTest, LastSelectedPathIsKeptAndMatchedAsDeepAsItStillExists) {
  const std::string c = DeclareDrive(u'C');
  const std::string d = DeclareDrive(u'D');
  PutEntry(d, "Users/Bob/Deep", EntryName(u"x.txt", u"cmd.exe"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"D:\\", "Users", "Bob", "Deep"}));
  // Closing and destroying the window stores the path that was listed last.
  form->close();
  Destroy(form);
  QString stored;
  ASSERT_TRUE(qivReadString(QStringLiteral("LastSelectedPath"), stored));
  EXPECT_EQ(stored, "D:\\_VAULTINE_\\Users\\Bob\\Deep");

  form = Create();
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"D:\\", "Users", "Bob", "Deep"}));
  EXPECT_EQ(form->dbViewBin->Count(), 1);
  Destroy(form);

  // With Bob's subtree removed, the stored path now matches only as far down as Users.
  std::filesystem::remove_all(d + "/_VAULTINE_/Users/Bob");
  form = Create();
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"D:\\", "Users"}));
  form->close();
  Destroy(form);

  // E is not a declared drive, so no volume matches and nothing is selected.
  ASSERT_TRUE(
      qivWriteString(QStringLiteral("LastSelectedPath"), QStringLiteral("E:\\_VAULTINE_\\Users")));
  form = Create();
  EXPECT_EQ(form->SelectedNode(), nullptr);
}

TEST_F(RecycleBinFormTest, PlacementAndLeftPanelWidthAreKept) {
  DeclareDrive(u'C');
  auto form = Create();
  form->show();
  // The window's geometry and the splitter's sizes are set while the window is shown, and the
  // event loop applies them before the panel width is measured.
  form->setGeometry(40, 50, 900, 640);
  form->SplitterMain->setSizes({310, 585});
  QApplication::processEvents();
  const int panelWidth = form->PanelLeft->width();
  form->close();
  Destroy(form);
  int32_t v = -1;
  ASSERT_TRUE(qivReadInt(QStringLiteral("RecycleBinFormWidth"), v));
  EXPECT_EQ(v, 900);
  ASSERT_TRUE(qivReadInt(QStringLiteral("RecycleBinFormHeight"), v));
  EXPECT_EQ(v, 640);
  ASSERT_TRUE(qivReadInt(QStringLiteral("RecycleBinFormState"), v));
  EXPECT_EQ(v, 0);
  // The stored panel width must equal both the measured width and the 310 given to the splitter.
  ASSERT_TRUE(qivReadInt(QStringLiteral("RecycleBinForm.PanelLeft"), v));
  EXPECT_EQ(v, panelWidth);
  EXPECT_EQ(v, 310);

  // A new window takes the stored size at creation; the panel width holds only once the window is
  // shown.
  form = Create();
  EXPECT_EQ(form->size(), QSize(900, 640));
  form->show();
  QApplication::processEvents();
  EXPECT_EQ(form->PanelLeft->width(), 310);
}

TEST_F(RecycleBinFormTest, BinDirectoryAndSeparatorsComeFromTheStoredRecord) {
  struct Case {
    const char16_t* stored;
    const char* expected;
    // A stored directory with single leading and trailing backslashes is stripped of them, and an
    // inner backslash is kept. Empty, doubled or backslash-only values fall back to the default
    // name.
    const char* separators;  // empty: the record is not one the filter takes, and is not read
  } cases[] = {
      {u"\\Keep\\", "Keep", "[]()##__________"},
      {u"\\Deep\\Bin\\", "Deep\\Bin", "[]()##__________"},
      {u"\\\\Deep\\Bin\\\\", "_VAULTINE_", ""},
      {u"", "_VAULTINE_", ""},
      // Backslashes only would make the volume root the bin.
      {u"\\\\", "_VAULTINE_", ""},
  };
  DeclareDrive(u'C');
  auto form = Create();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    // Every case stores the same complete separator set, so the directory value alone decides
    // whether the record is read.
    StoreConfig(k.stored, CompleteSeparationChars(u"[]()##"));
    EXPECT_EQ(form->GetVaultineDir(), k.expected);
    EXPECT_EQ(form->sepChars, k.separators);
  }
  // Deleting the filter service key removes the stored record, so both values go back to their
  // defaults.
  ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey));
  EXPECT_EQ(form->GetVaultineDir(), "_VAULTINE_");
  EXPECT_TRUE(form->sepChars.isEmpty());
}

TEST_F(RecycleBinFormTest, RefreshRereadsTheBinDirectoryName) {
  const std::string c = DeclareDrive(u'C');
  // Each folder lies in a different bin directory, the default one or Keep, so the tree shows
  // which bin directory is in use.
  PutFolder(c, "InDefault");
  PutFolder(c, "InKeep", "Keep");
  auto form = Create();
  EXPECT_EQ(ChildTexts(Node(*form, {"C:\\"})), QStringList({"InDefault"}));
  StoreConfig(u"\\Keep\\", kDefaultSeparationChars);
  // The stored name is read again on Refresh; the tree follows it without a new window.
  form->Refresh();
  EXPECT_EQ(form->VaultineDir, "Keep");
  EXPECT_EQ(ChildTexts(Node(*form, {"C:\\"})), QStringList({"InKeep"}));
}

TEST_F(RecycleBinFormTest, UpAndExpandAll) {
  const std::string c = DeclareDrive(u'C');
  PutFolder(c, "A/B/C");
  auto form = Create();
  QTreeWidgetItem* a = Node(*form, {"C:\\", "A"});
  QTreeWidgetItem* b = Node(*form, {"C:\\", "A", "B"});
  ASSERT_TRUE(a && b);
  // Nodes below the volume start collapsed. Expand all opens the selected node and everything
  // below it.
  EXPECT_FALSE(a->isExpanded());
  form->TreeViewDirs->setCurrentItem(a);
  form->ActionExpandAll->trigger();
  EXPECT_TRUE(a->isExpanded());
  EXPECT_TRUE(b->isExpanded());

  form->TreeViewDirs->setCurrentItem(b);
  // Up selects the parent node, one level per trigger.
  form->ActionUp->trigger();
  EXPECT_EQ(form->SelectedNode(), a);
  form->ActionUp->trigger();
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"C:\\"}));
  form->ActionUp->trigger();  // a volume node has no parent
  EXPECT_EQ(form->SelectedNode(), Node(*form, {"C:\\"}));
}

TEST_F(RecycleBinFormTest, DoubleClicksResizeAndTheTreeTakesAScreenshot) {
  const std::string c = DeclareDrive(u'C');
  PutFolder(c, "A");
  auto form = Create();
  form->show();
  // The screenshot name comes from the window's object name in lower case. Any earlier file is
  // removed so the checks below start clean.
  const QString shot = qivScreenShotFileName(form.get(), QString(), true);
  EXPECT_TRUE(shot.endsWith("/ScreenShots/recyclebinform.jpg"));
  QFile::remove(shot);

  form->resize(700, 500);
  // A double-click on the toolbar sets the window to 800 by 600 but takes no screenshot.
  QTest::mouseDClick(form->ToolBarMain, Qt::LeftButton, {}, QPoint(300, 10));
  EXPECT_EQ(form->size(), QSize(800, 600));
  EXPECT_FALSE(QFileInfo::exists(shot));

  form->resize(700, 500);
  // A double-click on the tree does the same resize and also writes a non-empty screenshot file.
  QTest::mouseDClick(form->TreeViewDirs->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(form->size(), QSize(800, 600));
  EXPECT_TRUE(QFileInfo(shot).size() > 0);
  QFile::remove(shot);
  QDir().rmdir(QFileInfo(shot).path());  // only when nothing else lies there
}

// Clicks tell the window where the user works; a double-click in the list opens the row, and
// Ctrl+A in the list selects every row.
TEST_F(RecycleBinFormTest, ClicksDoubleClicksAndSelectAllInTheList) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users", EntryName(u"a.txt", u"cmd.exe"));
  PutEntry(c, "Users", EntryName(u"b.txt", u"cmd.exe"));
  auto form = Create();
  form->show();
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // The tree has focus right after activation, before any click.
  EXPECT_TRUE(form->TreeViewDirs->hasFocus());  // an activated window gives the tree the focus
  int opened = 0;
  form->BindCommand(form->ActionOpen, [&] { ++opened; });
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 2);
  QApplication::processEvents();

  QWidget* list = form->listviewBin->viewport();
  const QPoint firstRow =
      form->listviewBin->visualRect(form->listviewBin->model()->index(0, 0)).center();
  // Double-clicking a row both makes the list the last touched and runs the Open command once.
  QTest::mouseDClick(list, Qt::LeftButton, {}, firstRow);
  EXPECT_FALSE(form->treeLastTouched);
  EXPECT_EQ(opened, 1);

  // Single clicks on empty spots switch treeLastTouched between the tree and the list; a click
  // near the list's bottom edge still counts as the list.
  QTest::mouseClick(form->TreeViewDirs->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(form->treeLastTouched);
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(2, list->height() - 2));
  EXPECT_FALSE(form->treeLastTouched);

  // Focusing the tree and then the list makes sure the Ctrl+A key click is delivered to the list.
  form->TreeViewDirs->setFocus();
  form->listviewBin->setFocus();
  QTest::keyClick(form->listviewBin, Qt::Key_A, Qt::ControlModifier);
  std::vector<int> selected;
  form->GetSelectedItems(selected);
  EXPECT_EQ(selected.size(), 2u);
  EXPECT_TRUE(form->listviewBin->hasFocus());
  EXPECT_TRUE(form->recoverAllowed);
}

// The list's grid lines come from a style sheet; the selected rows must still show the
// selection colour (not white text on white).
TEST_F(RecycleBinFormTest, SelectedRowsShowTheSelectionColour) {
  // Two rows are listed and the second is selected, so one row is highlighted and the other is
  // not.
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Users", EntryName(u"a.txt", u"cmd.exe"));
  PutEntry(c, "Users", EntryName(u"b.txt", u"cmd.exe"));
  auto form = Create();
  form->show();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  SelectRows(*form, {1});
  QApplication::processEvents();
  const QImage picture = form->listviewBin->viewport()->grab().toImage();
  const QRect row = form->listviewBin->visualRect(form->listviewBin->model()->index(1, 0));
  const QRect other = form->listviewBin->visualRect(form->listviewBin->model()->index(0, 0));
  // Each sample point lies inside its row's first cell, four pixels in from the cell's right edge.
  const QPoint inRow(row.right() - 4, row.center().y());
  const QPoint inOther(other.right() - 4, other.center().y());
  // The expected colour is the list's own active Highlight colour, so the check holds under
  // whatever palette is in use.
  const QColor highlight =
      form->listviewBin->palette().color(QPalette::Active, QPalette::Highlight);
  EXPECT_EQ(picture.pixelColor(inRow), highlight);
  EXPECT_NE(picture.pixelColor(inOther), highlight);
}

TEST_F(RecycleBinFormTest, ActivationMessageRestoresAndShowsTheWindow) {
  DeclareDrive(u'C');
  auto form = Create();
  form->showMinimized();
  QApplication::processEvents();
  ASSERT_TRUE(form->isMinimized());
  const HWND handle = qivWindowHandle(form.get());
  ASSERT_NE(handle, kNoWindow);
  // The message is sent from another thread while this thread processes events until the send
  // returns. result starts at 1, so a pass means the send itself reported success.
  std::atomic<bool> done{false};
  DWORD result = 1;
  std::thread sender([&] {
    result = SendWindowMessage(handle, kActivateInstanceMessage, 0, 0, nullptr);
    done = true;
  });
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
  sender.join();
  EXPECT_EQ(result, ERROR_SUCCESS);
  EXPECT_FALSE(form->isMinimized());
  EXPECT_TRUE(form->isVisible());
}

TEST_F(RecycleBinFormTest, HelpCommandsOpenTheirTopics) {
  DeclareDrive(u'C');
  auto form = Create();
  // The help location is a folder of topic pages; here it is a temporary one with two topics.
  TempDir help;
  help.WriteFile("explorer.htm", "<html><body>Explorer</body></html>");
  help.WriteFile("update.htm", "<html><body>Updates</body></html>");
  form->mainHelpFile = QString::fromStdString(help.path());
  form->ActionHelp->trigger();
  ASSERT_NE(qivHelpWindow(), nullptr);
  EXPECT_TRUE(qivHelpWindow()->currentPage().endsWith("/explorer.htm"));
  form->ActionCheckForUpdates->trigger();
  EXPECT_TRUE(qivHelpWindow()->currentPage().endsWith("/update.htm"));
  // A topic file that does not exist makes ShowHelp return false.
  EXPECT_FALSE(form->ShowHelp(QStringLiteral("missing.htm")));
}

// The help file the build installs beside the programs holds every topic the explorer and the
// Control Center open, and each page's pictures load.
TEST_F(RecycleBinFormTest, TheInstalledHelpHoldsEveryTopicWithItsPictures) {
  DeclareDrive(u'C');
  auto form = Create();
  // The installed help is a folder. The empty topic name stands for the help's start page.
  ASSERT_TRUE(QFileInfo(form->mainHelpFile).isDir()) << form->mainHelpFile.toStdString();
  for (const char* topic : {"", "explorer.htm", "update.htm", "control.htm", "volumes.htm",
                            "filtering.htm", "maintenance.htm", "startup.htm", "advanced.htm"}) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(form->ShowHelp(QLatin1String(topic)));
    QTextDocument* page = qivHelpWindow()->browser()->document();
    EXPECT_FALSE(page->toPlainText().trimmed().isEmpty());
    // Walks every text fragment on the page; for each image, the picture resource must load as
    // either a QImage or a QPixmap.
    for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextImageFormat image = it.fragment().charFormat().toImageFormat();
        if (!image.isValid()) continue;
        const QVariant picture = page->resource(QTextDocument::ImageResource, QUrl(image.name()));
        EXPECT_FALSE(picture.value<QImage>().isNull() && picture.value<QPixmap>().isNull())
            << image.name().toStdString();
      }
    }
  }
}

TEST_F(RecycleBinFormTest, AboutBoxShowsBesideTheWindow) {
  DeclareDrive(u'C');
  auto form = Create();
  form->ActionAbout->trigger();
  // The About box is shown but not modal, and the fixture records no dialog for it.
  EXPECT_TRUE(form->AboutBox->isVisible());
  EXPECT_FALSE(form->AboutBox->isModal());
  EXPECT_TRUE(answers_->dialogs.isEmpty());
}

TEST_F(RecycleBinFormTest, DestructionDeletesTheTemporaryCopies) {
  DeclareDrive(u'C');
  TempDir temp;
  temp.WriteFile("copy1.txt", "one");
  temp.WriteFile("copy2.txt", "two");
  auto form = Create();
  // A path that was never created is listed as well. Its absence must not stop the two real copies
  // from being deleted.
  form->tmpFileList << QString::fromStdString(temp.path() + "/copy1.txt")
                    << QString::fromStdString(temp.path() + "/copy2.txt")
                    << QString::fromStdString(temp.path() + "/never-made.txt");
  Destroy(form);
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/copy1.txt"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/copy2.txt"));
}

TEST_F(RecycleBinFormTest, ProgressOptionIsRestoredAndShowsTheTreeScan) {
  const std::string c = DeclareDrive(u'C');
  for (const char* folder : {"A", "B", "C", "D", "E"}) PutFolder(c, folder);
  // The setting's key is the checkbox's component name with "Checked" appended, which is how the
  // option is restored at creation.
  ASSERT_TRUE(qivWriteBool(
      QStringLiteral("RecycleBinForm.pfxOptionsForm.CheckBoxProgressBarChecked"), true));
  auto form = Create();
  ASSERT_TRUE(form->pfxOptionsForm->CheckBoxProgressBar->isChecked());
  TProgressForm* progress = TProgressForm::instance();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->windowTitle(), "Scanning deleted files on C:");
  EXPECT_EQ(progress->StepText(0).trimmed(), "Scanning");
  // The bar's scale runs to 1000, as in the listing test's 34 * 1000 / 39. The last of five
  // folders, index 4 of 0 .. 4, gives 4 * 1000 / 4.
  EXPECT_EQ(progress->Position(), 1000);  // the last of the five folders
  EXPECT_FALSE(progress->isVisible());
}

// The Filter box filters the list as one types (masks too) and keeps filtering the next
// listing; Enter opens the selected row, Delete deletes the selection, View > Filter... edits
// both filters and File > Export list... writes the rows as shown.
TEST_F(RecycleBinFormTest, TheFilterBoxMenusAndKeysDriveTheList) {
  const std::string c = DeclareDrive(u'C');
  PutEntry(c, "Docs", EntryName(u"report.txt", u"x"));
  PutEntry(c, "Docs", EntryName(u"photo.jpg", u"x"));
  const std::string notes = PutEntry(c, "Docs", EntryName(u"notes.txt", u"x"));
  PutEntry(c, "Other", EntryName(u"other.txt", u"x"));
  PutEntry(c, "Other", EntryName(u"other.jpg", u"x"));
  auto form = Create();
  form->show();
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Docs"}));
  ASSERT_EQ(form->dbViewBin->Count(), 3);

  // The mask keeps the two .txt entries of the three in Docs.
  QTest::keyClicks(form->ComboBoxFilter->lineEdit(), "*.txt");
  EXPECT_EQ(form->dbViewBin->Count(), 2);
  // The filter still applies after a new listing: Other holds one .txt of its two entries.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Other"}));
  EXPECT_EQ(form->dbViewBin->Count(), 1);
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Docs"}));
  ASSERT_EQ(form->dbViewBin->Count(), 2);

  QStringList opened;
  // Opening is redirected to record the file path instead of launching a program.
  form->openDocument = [&](const std::u16string& file) {
    opened << QString::fromStdU16String(file);
    return true;
  };
  // Sorting by name puts notes.txt before report.txt, the only other row the filter lets through.
  SortByName(*form);
  SelectRows(*form, {0});  // notes.txt
  form->listviewBin->setFocus();
  QTest::keyClick(form->listviewBin, Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_TRUE(opened[0].endsWith("notes.txt")) << opened[0].toStdString();
  // Delete removes the entry's file from disk and its record from the list.
  QTest::keyClick(form->listviewBin, Qt::Key_Delete);
  EXPECT_FALSE(Exists(notes));
  EXPECT_EQ(form->dbViewBin->Count(), 1);

  // The display filter dialog: an exclude filter hides what the include filter let through.
  answers_->dialogAnswer = [](QDialog* dialog) -> int {
    auto* edit = qobject_cast<TeditFilterForm*>(dialog);
    if (!edit) return QDialog::Rejected;
    edit->memoInclude->setPlainText(QStringLiteral("*"));
    edit->MemoExclude->setPlainText(QStringLiteral("photo"));
    edit->ButtonOK->click();
    return edit->result();
  };
  form->ActionFilter->trigger();
  EXPECT_EQ(form->ComboBoxFilter->currentText(), "*");
  EXPECT_EQ(form->dbViewBin->Count(), 1);  // report.txt; photo.jpg is excluded

  TempDir out;
  const QString file = QString::fromStdString(out.path() + "/list.txt");
  // The file dialog's answer picks a file in a temporary folder, so the export writes there.
  answers_->dialogAnswer = [&](QDialog* dialog) -> int {
    auto* save = qobject_cast<QFileDialog*>(dialog);
    if (!save) return QDialog::Rejected;
    save->selectFile(file);
    return QDialog::Accepted;
  };
  form->ActionExportList->trigger();
  const std::string text = ReadFile(file.toStdString());
  EXPECT_NE(text.find("Filename"), std::string::npos) << text;
  EXPECT_NE(text.find("report.txt"), std::string::npos) << text;
  // The export follows the filtered rows: the header and report.txt appear, and the excluded
  // photo.jpg does not.
  EXPECT_EQ(text.find("photo.jpg"), std::string::npos) << text;
}

// The Delete tool button's picture is coloured while the button is enabled and grey while it
// is not, so that the two look apart.
TEST_F(RecycleBinFormTest, TheDeleteToolButtonLooksEnabledWhenItIs) {
  auto form = Create();
  // Counts the pixels that are mostly opaque and strongly saturated, both measured out of 255, in
  // the icon drawn at 24 by 24 in the given mode.
  auto colouredPixels = [](const QIcon& icon, QIcon::Mode mode) {
    const QImage image = icon.pixmap(24, 24, mode).toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() > 128 && c.hsvSaturation() > 120) ++n;
      }
    return n;
  };
  // The enabled picture needs more than ten such pixels and the disabled one none, so the two
  // states look different.
  EXPECT_GT(colouredPixels(form->ActionDelete->icon(), QIcon::Normal), 10);
  EXPECT_EQ(colouredPixels(form->ActionDelete->icon(), QIcon::Disabled), 0);
}

// A user who may not write the machine's settings key keeps the explorer's settings (and the
// window handle a second start reads) in the user's own hive; an administrator keeps using the
// machine's key.
TEST_F(RecycleBinFormTest, AUserWithoutAdministratorRightsKeepsSettingsInTheirOwnHive) {
  char home[] = "/tmp/vaultine-home-XXXXXX";
  // The temporary home is made and given to the unprivileged ids the child switches to. It is
  // removed after the child has finished.
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(chown(home, 65534, 65534), 0);
  // The settings are closed before the fork, so the child opens its own settings afterwards as the
  // other user.
  qivCloseSettings();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_CONFIG_HOME", home, 1);
    // The supplementary groups and the group id are dropped before the user id, because once the
    // user id is unprivileged the group ids can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    // Each failing step exits with its own status from 2 to 5, shown by the parent's expectation.
    // _exit leaves the child without running the parent process's exit handlers.
    if (!qivOpenExplorerSettings() || qivSettingsReadOnly()) _exit(3);
    if (!qivWriteString(QStringLiteral("LastSelectedPath"), QStringLiteral("C:\\kept"))) _exit(4);
    qivCloseSettings();
    QString back;
    // The child reopens its settings and reads the value back, which proves the write was stored
    // and not just cached.
    if (!qivOpenExplorerSettings() || !qivReadString(QStringLiteral("LastSelectedPath"), back) ||
        back != "C:\\kept")
      _exit(5);
    qivCloseSettings();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(home);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // The test process itself may write the machine's key. Opening that key directly afterwards
  // proves the value was written there.
  ASSERT_TRUE(qivOpenExplorerSettings());
  EXPECT_FALSE(qivSettingsReadOnly());
  ASSERT_TRUE(qivWriteString(QStringLiteral("LastSelectedPath"), QStringLiteral("C:\\admin")));
  qivCloseSettings();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
  QString machine;
  EXPECT_TRUE(qivReadString(QStringLiteral("LastSelectedPath"), machine));
  EXPECT_EQ(machine, "C:\\admin");
}

}  // namespace
}  // namespace vlt::testing
