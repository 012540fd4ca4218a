// The explorer's file workflows on real bins: Delete with its questions, folder deletions and
// the link-safe delete; Add network drive; Open and Properties through copies; the start of the
// Control Center.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidgetItem>
#include <filesystem>
#include <functional>

#include "common/desktop/Progress.h"
#include "common/desktop/qivWindows.h"
#include "explorer/explorerTestSupport.h"
#include "explorer/pfxOptions.h"
#include "explorer/qivTreeView.h"
#include "platform/files/file_system.h"
#include "platform/files/paths.h"
#include "platform/files/volume_test_util.h"

namespace vlt::testing {
namespace {

using CommandsTest = ExplorerTest;

QString Message(const char* noun) {
  return QStringLiteral("Do you want to permanently delete the selected ") +
         QString::fromLatin1(noun) + QStringLiteral(" ? ");
}

// Makes the tree the last touched, as opening its context menu does.
void TouchTree(TRecycleBinForm& form) {
  emit form.TreeViewDirs->customContextMenuRequested(QPoint(1, 1));
  form.PopupMenuTree->hide();
}

TEST_F(CommandsTest, DeleteAsksByOptionAndNoun) {
  const struct {
    const char* name;
    bool filesPrompt, directoriesPrompt;
    int rows;          // selected rows; -1: the folder from the tree
    const char* noun;  // nullptr: no question
  } cases[] = {
      {"one row", true, true, 1, "file"},
      {"two rows", true, true, 2, "files"},
      {"rows, file prompt off (the default)", false, true, 2, nullptr},
      {"folder", false, true, -1, "directory"},
      {"folder, folder prompt off", true, false, -1, nullptr},
  };
  const std::string c = DeclareDrive(u'C');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(c + "/_VAULTINE_");
    const std::string a = PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"x"));
    const std::string b = PutEntry(c, "Users/Bob", EntryName(u"b.txt", u"x"));
    const std::string kept = PutEntry(c, "Users/Bob", EntryName(u"kept.txt", u"x"));
    answers_->messages.clear();
    auto form = Create();
    form->pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->setChecked(k.filesPrompt);
    form->pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->setChecked(k.directoriesPrompt);
    form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
    if (k.rows < 0) {
      TouchTree(*form);
      form->PopupTreeDelete->trigger();
    } else {
      SortByName(*form);
      SelectRows(*form, k.rows == 1 ? std::vector<int>{0} : std::vector<int>{0, 1});
      form->PopupListDelete->trigger();
    }
    if (k.noun) {
      ASSERT_EQ(answers_->messages.size(), 1);
      EXPECT_EQ(answers_->messages[0].text, Message(k.noun));
      EXPECT_EQ(answers_->messages[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    } else {
      EXPECT_TRUE(answers_->messages.isEmpty());
    }
    EXPECT_FALSE(Exists(a));
    EXPECT_EQ(Exists(b), k.rows == 1);
    EXPECT_EQ(Exists(kept), k.rows >= 0);
    Destroy(form);
  }
}

// The selected rows go; the folder is listed again, and the tree stays as it was even where a
// folder was emptied on disk.
TEST_F(CommandsTest, DeletingRowsListsTheFolderAgain) {
  const std::string c = DeclareDrive(u'C');
  const std::string a = PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"x"));
  const std::string b = PutEntry(c, "Users/Bob", EntryName(u"b.txt", u"x"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
  SelectRows(*form, {0, 1});
  form->ActionDelete->trigger();
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(c + "/_VAULTINE_/Users/Bob"));  // emptied folders go on disk
  EXPECT_EQ(form->dbViewBin->Count(), 0);
  EXPECT_NE(Node(*form, {"C:\\", "Users", "Bob"}), nullptr);
  EXPECT_FALSE(form->ActionDelete->isEnabled());
}

TEST_F(CommandsTest, CancelChangesNothingOnDiskAndListsTheFolderAgain) {
  const std::string c = DeclareDrive(u'C');
  const std::string a = PutEntry(c, "Users", EntryName(u"a.txt", u"x"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  const std::string later = PutEntry(c, "Users", EntryName(u"later.txt", u"x"));
  answers_->messageAnswers = {QMessageBox::Cancel, QMessageBox::Cancel};

  TouchTree(*form);
  form->PopupTreeDelete->trigger();
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(later));
  EXPECT_NE(Node(*form, {"C:\\", "Users"}), nullptr);
  EXPECT_EQ(form->dbViewBin->Count(), 2);  // listed again

  form->pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->setChecked(true);
  SelectRows(*form, {0});
  form->ActionDelete->trigger();
  EXPECT_EQ(answers_->messages.size(), 2);
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(later));
}

TEST_F(CommandsTest, AFolderDeletionTakesItsSubfoldersTheEmptiedFoldersAndItsNode) {
  const std::string c = DeclareDrive(u'C');
  const std::string bob = PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"x"));
  const std::string deep = PutEntry(c, "Users/Bob/Deep/Deeper", EntryName(u"b.txt", u"x"));
  PutFolder(c, "Users/Bob/Empty");
  const std::string alice = PutEntry(c, "Users/Alice", EntryName(u"c.txt", u"x"));
  const std::string users = PutEntry(c, "Users", EntryName(u"d.txt", u"x"));
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
  TouchTree(*form);
  form->PopupTreeDelete->trigger();

  EXPECT_FALSE(Exists(bob));
  EXPECT_FALSE(Exists(deep));
  EXPECT_FALSE(Exists(c + "/_VAULTINE_/Users/Bob"));
  EXPECT_TRUE(Exists(alice));
  EXPECT_TRUE(Exists(users));
  EXPECT_EQ(Node(*form, {"C:\\", "Users", "Bob"}), nullptr);
  EXPECT_EQ(ChildTexts(Node(*form, {"C:\\", "Users"})), QStringList({"Alice"}));
}

// The File menu's Delete stays enabled with a volume node selected: with the tree touched last it
// asks, naming the volume and the number of its files, with No as the answer given by default
// (whatever the options say), and on Yes empties that volume's bin; the volume keeps its node.
TEST_F(CommandsTest, DeletingAVolumeNodeAsksNamingTheVolumeAndEmptiesItsBin) {
  const std::string c = DeclareDrive(u'C');
  const std::string d = DeclareDrive(u'D');
  const std::string a = PutEntry(c, "Users/Bob", EntryName(u"a.txt", u"x"));
  PutEntry(c, "", EntryName(u"b.txt", u"x"));
  const std::string other = PutEntry(d, "Users", EntryName(u"c.txt", u"x"));
  auto form = Create();
  form->pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->setChecked(false);
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\"}));
  ASSERT_TRUE(form->MenuFileDelete->isEnabled());

  form->MenuFileDelete->trigger();  // answered with the default button
  ASSERT_EQ(answers_->messages.size(), 1);
  const QivMessageRequest& asked = answers_->messages[0];
  EXPECT_EQ(asked.text, "Do you want to permanently delete all 2 protected files of volume C:\\ ?");
  EXPECT_EQ(asked.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(asked.defaultButton, QMessageBox::No);
  EXPECT_TRUE(Exists(a));

  answers_->messageAnswers = {QMessageBox::Yes};
  form->MenuFileDelete->trigger();
  EXPECT_FALSE(Exists(c + "/_VAULTINE_"));
  EXPECT_TRUE(Exists(other));
  ASSERT_NE(Node(*form, {"C:\\"}), nullptr);
  EXPECT_TRUE(ChildTexts(Node(*form, {"C:\\"})).isEmpty());
  EXPECT_EQ(answers_->messages.size(), 2);  // nothing failed, nothing more to say
}

// Files that stay in the bin are said, in one window, with the reason; a folder whose files
// stayed keeps its node and lists them, and a row that stayed keeps its place in the list.
TEST_F(CommandsTest, FilesThatCouldNotBeDeletedAreSaidAndStayListed) {
  const std::string c = DeclareDrive(u'C');
  const std::u16string name = EntryName(u"a.txt", u"x");
  const std::string entry = PutEntry(c, "Users/Bob", name);
  const std::string loose = PutEntry(c, "Users", EntryName(u"b.txt", u"x"));
  const std::string elsewhere = dir_.path() + "/elsewhere";
  WriteContent(elsewhere + "/" + Utf16ToUtf8(name), "not in the bin");
  // Swaps the folder Bob for a link once the question is asked, that is after the listing: the
  // delete refuses to pass the link, so a.txt stays.
  struct SwappingResponder : QivScriptedResponder {
    std::function<void()> onQuestion;
    QMessageBox::StandardButton message(const QivMessageRequest& request) override {
      if (onQuestion && request.kind == QivMessageKind::Confirmation) onQuestion();
      return QivScriptedResponder::message(request);
    }
  } responder;
  const std::string bob = c + "/_VAULTINE_/Users/Bob";
  responder.onQuestion = [&] {
    std::filesystem::rename(bob, bob + ".real");
    std::filesystem::create_directory_symlink(elsewhere, bob);
  };
  auto form = Create();
  form->RadioButtonSubdirectories->click();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 2);
  TouchTree(*form);
  form->PopupTreeDelete->trigger();

  EXPECT_FALSE(Exists(loose));
  EXPECT_EQ(ReadFile(elsewhere + "/" + Utf16ToUtf8(name)), "not in the bin");
  ASSERT_EQ(responder.messages.size(), 2);
  const QivMessageRequest& said = responder.messages[1];
  EXPECT_EQ(said.kind, QivMessageKind::Warning);
  EXPECT_TRUE(said.text.startsWith("1 of 2 files could not be deleted")) << said.text.toStdString();
  EXPECT_TRUE(said.text.contains("a.txt: ")) << said.text.toStdString();
  EXPECT_NE(Node(*form, {"C:\\", "Users"}), nullptr);

  // Rows: the one deleted leaves the list, the one refused stays.
  std::filesystem::remove(bob);
  std::filesystem::rename(bob + ".real", bob);
  PutEntry(c, "Users", EntryName(u"c.txt", u"x"));
  form->RadioButtonSelectedFolderOnly->click();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  responder.onQuestion = nullptr;
  SelectRows(*form, {0});
  std::filesystem::rename(c + "/_VAULTINE_/Users", c + "/_VAULTINE_/Users.real");
  form->ActionDelete->trigger();
  EXPECT_EQ(form->dbViewBin->Count(), 1);
  ASSERT_EQ(responder.messages.size(), 3);
  EXPECT_TRUE(responder.messages[2].text.contains("c.txt: "))
      << responder.messages[2].text.toStdString();
}

// A file system that refuses, and records, every search, delete and removal outside the test's
// directory.
class ConfinedFileSystem : public ForwardingFileSystem {
 public:
  explicit ConfinedFileSystem(std::string inside)
      : ForwardingFileSystem(&LinuxFileSystem()), inside_(std::move(inside)) {}
  DWORD GetVolumeInformation(std::u16string_view root, VolumeInformation* info) override {
    return Allowed(root) ? ForwardingFileSystem::GetVolumeInformation(root, info)
                         : ERROR_ACCESS_DENIED;
  }
  DWORD FindFirstFileEx(std::u16string_view pattern, HFIND* search, FindData* data) override {
    return Allowed(pattern) ? ForwardingFileSystem::FindFirstFileEx(pattern, search, data)
                            : ERROR_ACCESS_DENIED;
  }
  DWORD DeleteFile(std::u16string_view path) override {
    return Allowed(path) ? ForwardingFileSystem::DeleteFile(path) : ERROR_ACCESS_DENIED;
  }
  DWORD RemoveDirectory(std::u16string_view path) override {
    return Allowed(path) ? ForwardingFileSystem::RemoveDirectory(path) : ERROR_ACCESS_DENIED;
  }
  std::vector<std::u16string> outside;

 private:
  bool Allowed(std::u16string_view path) {
    LinuxPath p;
    if (ResolvePath(path, &p) == ERROR_SUCCESS && p.path.rfind(inside_, 0) == 0) return true;
    outside.emplace_back(path);
    return false;
  }
  std::string inside_;
};

// With no folder selected there is nothing to delete: an empty folder path must never become
// the root of the machine.
TEST_F(CommandsTest, DeleteWithoutASelectedFolderTouchesNothing) {
  const std::string c = DeclareDrive(u'C');
  const std::string a = PutEntry(c, "Users", EntryName(u"a.txt", u"x"));
  auto form = Create();
  ASSERT_EQ(form->SelectedNode(), nullptr);
  form->pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->setChecked(false);
  ConfinedFileSystem confined(dir_.path());
  {
    ScopedFileSystem scope(&confined);
    for (bool tree : {true, false}) {
      form->treeLastTouched = tree;
      form->MenuFileDelete->trigger();
    }
  }
  EXPECT_TRUE(confined.outside.empty()) << Utf16ToUtf8(confined.outside.front());
  EXPECT_TRUE(Exists(a));
}

// Between listing and deleting, a folder of the bin is swapped for a link to another folder
// holding a file of the same name: the delete does not pass the link.
TEST_F(CommandsTest, DeleteNeverPassesALinkPutInPlaceOfABinFolder) {
  const std::string c = DeclareDrive(u'C');
  const std::u16string name = EntryName(u"a.txt", u"x");
  const std::string entry = PutEntry(c, "Users/Bob", name);
  auto form = Create();
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users", "Bob"}));
  SelectRows(*form, {0});
  const std::string elsewhere = dir_.path() + "/elsewhere";
  WriteContent(elsewhere + "/" + Utf16ToUtf8(name), "not in the bin");
  std::filesystem::rename(c + "/_VAULTINE_/Users/Bob", c + "/_VAULTINE_/Users/Bob.real");
  std::filesystem::create_directory_symlink(elsewhere, c + "/_VAULTINE_/Users/Bob");
  form->ActionDelete->trigger();
  EXPECT_EQ(ReadFile(elsewhere + "/" + Utf16ToUtf8(name)), "not in the bin");
}

TEST_F(CommandsTest, DeletingShowsProgressWhenTheOptionIsOn) {
  const std::string c = DeclareDrive(u'C');
  for (const char16_t* n : {u"a", u"b", u"c"}) PutEntry(c, "Users", EntryName(n, u"x"));
  auto form = Create();
  form->pfxOptionsForm->CheckBoxProgressBar->setChecked(true);
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  TProgressForm* progress = TProgressForm::instance();
  ASSERT_NE(progress, nullptr);
  // The window pauses when its bar is full: the title then tells which task finished.
  QStringList finished;
  progress->pause = [&](int) { finished << progress->windowTitle(); };
  form->pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->setChecked(false);
  TouchTree(*form);
  form->ActionDelete->trigger();
  EXPECT_EQ(finished, QStringList({"Deleting files"}));
  EXPECT_FALSE(progress->isVisible());
}

// --- Add network drive ---

TEST_F(CommandsTest, AddNetworkDriveAddsTheBinOfTheChosenFolder) {
  const std::string c = DeclareDrive(u'C');
  const std::string z = dir_.path() + "/share";
  mkdir(z.c_str(), 0755);
  ASSERT_FALSE(DeclareVolume(u'Z', z, u"", DRIVE_REMOTE).empty());
  PutEntry(z, "Projects/Old", EntryName(u"plan.txt", u"x"));
  const struct {
    const char* name;
    std::optional<std::string> chosen;
    QStringList volumes;
  } cases[] = {
      {"the drive root", z, {"C:\\", "Z:\\"}},
      {"the bin directory itself", z + "/_VAULTINE_", {"C:\\", "Z:\\"}},
      {"a drive already in the tree", c, {"C:\\"}},
      {"cancelled", std::nullopt, {"C:\\"}},
      {"a folder on no drive", dir_.path(), {"C:\\"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto form = Create();
    answers_->folderAnswer =
        k.chosen ? std::optional<QString>(QString::fromStdString(*k.chosen)) : std::nullopt;
    answers_->folders.clear();
    form->ButtonAddVolume->click();
    ASSERT_EQ(answers_->folders.size(), 1);
    EXPECT_EQ(answers_->folders[0].title, "Select a protected files directory..");
    EXPECT_TRUE(answers_->folders[0].fileSystemOnly);
    QStringList volumes;
    for (int i = 0; i < form->TreeViewDirs->topLevelItemCount(); ++i)
      volumes << form->TreeViewDirs->topLevelItem(i)->text(0);
    EXPECT_EQ(volumes, k.volumes);
    if (k.volumes.contains("Z:\\")) {
      QTreeWidgetItem* old = Node(*form, {"Z:\\", "Projects", "Old"});
      ASSERT_NE(old, nullptr);
      EXPECT_EQ(TQivTreeView::ImageIndex(Node(*form, {"Z:\\"})), kImageVolume);
      form->TreeViewDirs->setCurrentItem(old);
      EXPECT_EQ(form->dbViewBin->Count(), 1);
      // Not kept: "Refresh all" builds the tree from the local volumes.
      form->ActionRefresh->trigger();
      EXPECT_EQ(Node(*form, {"Z:\\"}), nullptr);
    }
    Destroy(form);
  }
}

// A share whose name is written in lower case: the node shows it upper-cased, but its files are
// looked up under the share's own spelling.
TEST_F(CommandsTest, AShareNamedInLowerCaseListsItsFiles) {
  const std::string network = dir_.path() + "/network";
  std::filesystem::create_directories(network + "/fileserver/projects");
  std::string reason;
  ASSERT_EQ(SetNetworkRoot(network, &reason), 0u) << reason;
  PutEntry(network + "/fileserver/projects", "Plans", EntryName(u"plan.txt", u"x"));
  auto form = Create();
  answers_->folderAnswer = QString::fromStdString(network + "/fileserver/projects/_VAULTINE_");
  form->ButtonAddVolume->click();
  QTreeWidgetItem* plans = Node(*form, {"\\\\FILESERVER\\PROJECTS\\", "Plans"});
  ASSERT_NE(plans, nullptr);
  form->TreeViewDirs->setCurrentItem(plans);
  ASSERT_EQ(form->dbViewBin->Count(), 1);
  EXPECT_EQ(Cell(*form, 0, 0), "plan.txt");
  EXPECT_EQ(form->GetNodePath(plans, true), "\\\\fileserver\\projects\\_VAULTINE_\\Plans");
}

// --- Open, Properties, Control Center ---

class OpenTest : public ExplorerTest {
 protected:
  void SetUp() override {
    ExplorerTest::SetUp();
    if (IsSkipped()) return;
    drive_ = DeclareDrive(u'C');
    entry_ = PutEntryWith(drive_, "Users", EntryName(u"report.doc", u"x"), "report content");
    form_ = Create();
    form_->tempDir = QString::fromStdString(temp_.path());
    form_->openDocument = [this](const std::u16string& file) {
      opened_.push_back(QString::fromStdU16String(file));
      return true;
    };
    form_->TreeViewDirs->setCurrentItem(Node(*form_, {"C:\\", "Users"}));
  }
  void TearDown() override {
    // The properties windows are windows of their own that delete themselves once closed.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TqivPropertiesForm*>(w)) w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ExplorerTest::TearDown();
  }
  // The Linux path of a copy the window names.
  static std::string LinuxOf(const QString& copy) { return qivLinuxPathOf(copy).toStdString(); }

  TempDir temp_;
  std::string drive_, entry_;
  std::unique_ptr<TRecycleBinForm> form_;
  QStringList opened_;
};

TEST_F(OpenTest, NoSelectedRowOpensNothing) {
  form_->ActionOpen->trigger();
  form_->ActionProperties->trigger();
  EXPECT_TRUE(opened_.isEmpty());
  EXPECT_TRUE(form_->tmpFileList.isEmpty());
  EXPECT_EQ(form_->GetSelectedFileField(true), "");
}

TEST_F(OpenTest, OpenCopiesTheEntryUnderItsOwnNameAndTheCopiesGoWithTheWindow) {
  SelectRows(*form_, {0});
  EXPECT_EQ(form_->GetSelectedFileField(false), "report.doc");
  EXPECT_EQ(form_->GetSelectedFileField(true).toStdString(),
            "C:\\_VAULTINE_\\Users\\" + Utf16ToUtf8(EntryName(u"report.doc", u"x")));
  form_->ActionOpen->trigger();
  ASSERT_EQ(opened_.size(), 1);
  ASSERT_EQ(form_->tmpFileList, opened_);
  const std::string copy = LinuxOf(opened_[0]);
  EXPECT_EQ(std::filesystem::path(copy).filename(), "report.doc");
  // In a folder of the user's own below the temporary folder.
  const std::string folder = std::filesystem::path(copy).parent_path();
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), temp_.path());
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ReadFile(copy), "report content");
  EXPECT_EQ(ReadFile(entry_), "report content");  // the bin entry stays as it is

  // A second open of a file of that name replaces the copy.
  WriteContent(copy, "changed by the user");
  form_->ButtonOpenClick();
  EXPECT_EQ(ReadFile(copy), "report content");
  EXPECT_EQ(form_->tmpFileList.size(), 2);
  Destroy(form_);
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(folder));
  EXPECT_TRUE(Exists(entry_));
}

// A name taken in the shared temporary folder by somebody else's link is never written through.
TEST_F(OpenTest, ALinkInTheTemporaryFolderIsNotWrittenThrough) {
  const std::string victim = dir_.path() + "/victim.txt";
  WriteContent(victim, "victim");
  std::filesystem::create_symlink(victim, temp_.path() + "/report.doc");
  SelectRows(*form_, {0});
  form_->ActionOpen->trigger();
  form_->ActionProperties->trigger();
  EXPECT_EQ(ReadFile(victim), "victim");
  Destroy(form_);
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_TRUE(Exists(temp_.path() + "/report.doc"));
}

TEST_F(OpenTest, PropertiesShowTheCopy) {
  SelectRows(*form_, {0});
  form_->PopupListProperties->trigger();
  ASSERT_EQ(form_->tmpFileList.size(), 1);
  EXPECT_TRUE(opened_.isEmpty());
  TqivPropertiesForm* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = qobject_cast<TqivPropertiesForm*>(w); p && p->isVisible()) shown = p;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->field(QStringLiteral("Name")), "report.doc");
  EXPECT_EQ(shown->field(QStringLiteral("Size")).contains("14"), true);
  shown->close();
  EXPECT_EQ(ReadFile(LinuxOf(form_->tmpFileList[0])), "report content");
}

// Without a replacement, Open hands the copy to the desktop's opener.
TEST_F(OpenTest, OpenReachesTheDesktopsOpener) {
  TempDir bin;
  const std::string record = bin.path() + "/opened";
  bin.WriteFile("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + record + ".part && mv " + record +
                                ".part " + record + "\n");
  chmod((bin.path() + "/xdg-open").c_str(), 0755);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  auto form = Create();
  form->tempDir = QString::fromStdString(temp_.path());
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  SelectRows(*form, {0});
  form->ActionOpen->trigger();
  for (int i = 0; i < 200 && !Exists(record); ++i) usleep(20000);
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(form->tmpFileList.size(), 1);
  EXPECT_EQ(ReadFile(record), LinuxOf(form->tmpFileList[0]));
}

TEST_F(OpenTest, TheControlCenterIsStartedByItsBareName) {
  QStringList started;
  form_->startProgram = [&](const std::u16string& commandLine) {
    started << QString::fromStdU16String(commandLine);
    return false;  // a failed start is silent
  };
  form_->ActionControlCenter->trigger();
  EXPECT_EQ(started, QStringList({"vaultine.exe"}));
  EXPECT_TRUE(answers_->messages.isEmpty());
}

}  // namespace
}  // namespace vlt::testing
