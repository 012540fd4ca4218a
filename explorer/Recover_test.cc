// The recover workflow on real bins: the recover dialog's texts and kept choices, moves back to
// the original folder or into a chosen one (also on another file system), every answer of the
// conflict dialog, the ".recovered.NNN" names, and the failures that leave files in the bin.
#include "explorer/Recover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidgetItem>
#include <filesystem>

#include "common/desktop/qivOptions.h"
#include "common/qivRegistry.h"
#include "explorer/explorerTestSupport.h"
#include "explorer/overWrite.h"
#include "explorer/qivTreeView.h"
#include "platform/files/volume_test_util.h"

namespace vlt::testing {
namespace {

// How the test answers the conflict dialog.
struct ConflictAnswer {
  enum Option { kDoNotRecover, kNewName, kOverwrite } option = kDoNotRecover;
  bool forNextConflicts = false;
  bool ok = true;  // else Cancel
};

// What the recover dialog showed when it opened.
struct RecoverDialogSeen {
  QString files, heading, originalDir, question, directory;
  bool directoryEnabled = false;
};

class RecoverTest : public ExplorerTest {
 protected:
  void SetUp() override {
    ExplorerTest::SetUp();
    if (IsSkipped()) return;
    answers_->dialogAnswer = [this](QDialog* dialog) -> int { return Answer(dialog); };
  }

  int Answer(QDialog* dialog) {
    if (auto* recover = qobject_cast<TRecoverForm*>(dialog)) {
      seen_.push_back({recover->MemoFiles->toPlainText(), recover->LabelFiles->text(),
                       recover->radioButtonOriginalDir->text(), recover->LabelQuestion->text(),
                       recover->EditRecoverDirectory->text(),
                       recover->EditRecoverDirectory->isEnabled()});
      if (!restoreTo_.isEmpty()) {
        recover->RadioButtonRestoreTo->click();
        recover->EditRecoverDirectory->setText(restoreTo_);
      }
      (yes_ ? recover->ButtonYes : recover->ButtonNo)->click();
      return recover->result();
    }
    if (auto* conflict = qobject_cast<TOverwriteForm*>(dialog)) {
      ++conflicts_;
      conflictTexts_.push_back(conflict->LabelFile->text() + u'|' +
                               conflict->RadioButtonOverwrite->text());
      QRadioButton* choice[] = {conflict->RadioButtonCancel, conflict->RadioButtonNewName,
                                conflict->RadioButtonOverwrite};
      choice[conflict_.option]->click();
      conflict->CheckBoxForAll->setChecked(conflict_.forNextConflicts);
      (conflict_.ok ? conflict->ButtonOK : conflict->ButtonCancel)->click();
      return conflict->result();
    }
    ADD_FAILURE() << "unexpected dialog " << dialog->objectName().toStdString();
    return QDialog::Rejected;
  }

  // Creates the window, selects the bin folder of the drive (names below the volume node) and
  // every row, in the order of the file names, and runs Recover.
  void Recover(const QStringList& folder) {
    if (!form_) form_ = Create();
    QTreeWidgetItem* node = Node(*form_, folder);
    ASSERT_NE(node, nullptr);
    form_->TreeViewDirs->setCurrentItem(node);
    SortByName(*form_);
    std::vector<int> rows;
    for (int row = 0; row < form_->dbViewBin->Count(); ++row) rows.push_back(row);
    SelectRows(*form_, rows);
    form_->ActionRecover->trigger();
  }

  std::unique_ptr<TRecycleBinForm> form_;
  bool yes_ = true;
  QString restoreTo_;  // typed into the directory box when not empty
  ConflictAnswer conflict_;
  int conflicts_ = 0;
  QStringList conflictTexts_;  // the file named and the overwrite choice, per conflict
  std::vector<RecoverDialogSeen> seen_;
};

TEST_F(RecoverTest, OneFileGoesBackToTheFolderItWasDeletedFrom) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry =
      PutEntryWith(c, "Users/Bob", EntryName(u"report.doc", u"WINWORD.EXE"), "kept content");
  // Only the last folder of the destination is made by the move.
  std::filesystem::create_directories(c + "/Users");
  Recover({"C:\\", "Users", "Bob"});

  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].files, "report.doc");
  EXPECT_EQ(seen_[0].heading, "The following file will be recovered:  ");
  EXPECT_EQ(seen_[0].originalDir, "the directory from which the file was originally deleted  ");
  EXPECT_EQ(seen_[0].question, "Do you want to recover this file now ?  ");
  EXPECT_EQ(seen_[0].directory, "C:\\Users\\Bob");
  EXPECT_FALSE(seen_[0].directoryEnabled);
  EXPECT_EQ(form_->RecoverForm->windowTitle(), "Recovering deleted files...");
  EXPECT_FALSE(form_->RecoverForm->multiple);

  EXPECT_EQ(ReadFile(c + "/Users/Bob/report.doc"), "kept content");
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(conflicts_, 0);
  // The recovered row leaves the list at once; nothing went wrong, so nothing is said.
  EXPECT_EQ(form_->dbViewBin->Count(), 0);
  EXPECT_TRUE(answers_->messages.isEmpty());

  // The dialog's choices are kept when it closes.
  bool original = false, restoreTo = true;
  QString directory;
  int32_t width = 0;
  EXPECT_TRUE(qivReadBool(QStringLiteral("RecoverForm.radioButtonOriginalDir"), original));
  EXPECT_TRUE(qivReadBool(QStringLiteral("RecoverForm.RadioButtonRestoreTo"), restoreTo));
  EXPECT_TRUE(qivReadString(QStringLiteral("RecoverForm.EditRecoverDirectory"), directory));
  EXPECT_TRUE(qivReadInt(QStringLiteral("RecoverFormWidth"), width));
  EXPECT_TRUE(original);
  EXPECT_FALSE(restoreTo);
  EXPECT_EQ(directory, "C:\\Users\\Bob");
}

// Into a folder on another drive that lies on another file system: the move copies.
TEST_F(RecoverTest, SeveralFilesIntoAChosenFolderOnAnotherFileSystem) {
  const std::string c = DeclareDrive(u'C');
  char shm[] = "/dev/shm/vaultine-recover-XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  const std::string d = shm;
  ASSERT_FALSE(DeclareVolume(u'D', d).empty());
  struct stat cs, ds;
  ASSERT_EQ(stat(c.c_str(), &cs), 0);
  ASSERT_EQ(stat(d.c_str(), &ds), 0);
  EXPECT_NE(cs.st_dev, ds.st_dev);

  const std::string a = PutEntryWith(c, "Users", EntryName(u"a.txt", u"cmd.exe"), "alpha");
  const std::string b = PutEntryWith(c, "Users", EntryName(u"b.txt", u"cmd.exe"), "beta");
  // Another user's files: the copy to the other volume is theirs too, with their mode.
  ASSERT_EQ(chown(a.c_str(), 1001, 1002), 0);
  ASSERT_EQ(chmod(a.c_str(), 0604), 0);
  // The choices kept from the last time: the directory box is enabled.
  ASSERT_TRUE(qivWriteBool(QStringLiteral("RecoverForm.radioButtonOriginalDir"), false));
  ASSERT_TRUE(qivWriteBool(QStringLiteral("RecoverForm.RadioButtonRestoreTo"), true));
  restoreTo_ = QStringLiteral("D:\\Restored");
  Recover({"C:\\", "Users"});

  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].files, "a.txt\nb.txt");
  EXPECT_EQ(seen_[0].heading, "The following files will be be recovered:  ");
  EXPECT_EQ(seen_[0].originalDir, "the directory from which the files were originally deleted  ");
  EXPECT_EQ(seen_[0].question, "Do you want to recover these files now ?  ");
  EXPECT_EQ(seen_[0].directory, "C:\\Users");  // the first file's folder replaces the kept text
  EXPECT_TRUE(seen_[0].directoryEnabled);
  EXPECT_TRUE(form_->RecoverForm->multiple);

  EXPECT_EQ(ReadFile(d + "/Restored/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(d + "/Restored/b.txt"), "beta");
  struct stat st;
  ASSERT_EQ(stat((d + "/Restored/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1002u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  QString kept;
  EXPECT_TRUE(qivReadString(QStringLiteral("RecoverForm.EditRecoverDirectory"), kept));
  EXPECT_EQ(kept, "D:\\Restored");
  RemoveTree(d);
}

TEST_F(RecoverTest, TheBrowseButtonPutsTheChosenFolderIntoTheDirectoryBox) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry = PutEntryWith(c, "Users", EntryName(u"a.txt", u"x"), "alpha");
  std::filesystem::create_directories(c + "/Chosen");
  answers_->folderAnswer = QString::fromStdString(c + "/Chosen");
  answers_->dialogAnswer = [this](QDialog* dialog) -> int {
    auto* recover = qobject_cast<TRecoverForm*>(dialog);
    if (!recover) return QDialog::Rejected;
    recover->RadioButtonRestoreTo->click();
    EXPECT_TRUE(recover->EditRecoverDirectory->isEnabled());
    recover->ButtonBrowse->click();
    recover->ButtonYes->click();
    return recover->result();
  };
  Recover({"C:\\", "Users"});
  ASSERT_EQ(answers_->folders.size(), 1);
  EXPECT_EQ(answers_->folders[0].title, "Browse for folder..");
  EXPECT_EQ(form_->RecoverForm->EditRecoverDirectory->text(), "C:\\Chosen");
  EXPECT_EQ(ReadFile(c + "/Chosen/a.txt"), "alpha");
  EXPECT_FALSE(Exists(entry));
}

TEST_F(RecoverTest, NothingSelectedOrNoMovesNothing) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry = PutEntryWith(c, "Users", EntryName(u"a.txt", u"cmd.exe"), "alpha");
  std::filesystem::create_directories(c + "/Users");
  form_ = Create();
  form_->TreeViewDirs->setCurrentItem(Node(*form_, {"C:\\", "Users"}));
  form_->ActionRecover->trigger();  // no row selected
  form_->RecoverForm->Reactivate({});
  EXPECT_TRUE(answers_->dialogs.isEmpty());

  yes_ = false;
  Recover({"C:\\", "Users"});
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(form_->RecoverForm->doRecover);
  EXPECT_TRUE(Exists(entry));
  EXPECT_FALSE(Exists(c + "/Users/a.txt"));
}

TEST_F(RecoverTest, FailedMovesLeaveTheFilesInTheBinAndTheRecoveryGoesOn) {
  const std::string c = DeclareDrive(u'C');
  const struct {
    const char* directory;
    const char* why;
  } cases[] = {
      {"C:\\File\\Deeper", "a file lies where a folder of the destination must be"},
      {"", "an empty directory box gives targets without a folder"},
      {"Recovered", "a relative folder lies nowhere in particular"},
  };
  WriteContent(c + "/File", "in the way");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    answers_->messages.clear();
    const std::string a = PutEntryWith(c, "Users", EntryName(u"a.txt", u"cmd.exe"), "alpha");
    const std::string b = PutEntryWith(c, "Users", EntryName(u"b.txt", u"cmd.exe"), "beta");
    restoreTo_ = QString::fromLatin1(k.directory);
    if (restoreTo_.isEmpty()) restoreTo_ = QStringLiteral(" ");  // typed, then cleared below
    answers_->dialogAnswer = [this](QDialog* dialog) -> int {
      auto* recover = qobject_cast<TRecoverForm*>(dialog);
      if (!recover) return QDialog::Rejected;
      recover->RadioButtonRestoreTo->click();
      recover->EditRecoverDirectory->setText(restoreTo_.trimmed());
      recover->ButtonYes->click();
      return recover->result();
    };
    Recover({"C:\\", "Users"});
    EXPECT_TRUE(Exists(a));
    EXPECT_TRUE(Exists(b));
    // Said out loud, in one window naming both files; their rows stay.
    ASSERT_EQ(answers_->messages.size(), 1);
    const QivMessageRequest& said = answers_->messages[0];
    EXPECT_EQ(said.kind, QivMessageKind::Warning);
    EXPECT_TRUE(said.text.startsWith("2 of 2 files were not recovered")) << said.text.toStdString();
    EXPECT_TRUE(said.text.contains("a.txt") && said.text.contains("b.txt"))
        << said.text.toStdString();
    EXPECT_EQ(form_->dbViewBin->Count(), 2);
    // Nothing lands in the working folder.
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_FALSE(Exists("Recovered"));
  }
}

// An administrator's recovery takes no detour through a folder its owner replaced with a link:
// the file stays in the bin and nothing appears where the link leads.
TEST_F(RecoverTest, AnAdministratorsRecoveryPassesNoLinkedFolder) {
  if (!qivIsAdmin()) GTEST_SKIP() << "an administrator's recovery";
  const std::string c = DeclareDrive(u'C');
  const std::string entry =
      PutEntryWith(c, "Users/Bob", EntryName(u"crontab", u"rm"), "planted content");
  TempDir outside;
  std::filesystem::create_directories(c + "/Users");
  std::filesystem::create_directory_symlink(outside.path(), c + "/Users/Bob");
  Recover({"C:\\", "Users", "Bob"});
  EXPECT_TRUE(Exists(entry));
  EXPECT_FALSE(Exists(outside.path() + "/crontab"));
}

// A folder already holding report.doc, report.doc.recovered.000 and .001.
TEST_F(RecoverTest, ANewNameTakesTheFirstFreeCounter) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry =
      PutEntryWith(c, "Docs", EntryName(u"report.doc", u"WINWORD.EXE"), "recovered");
  for (const char* name : {"report.doc", "report.doc.recovered.000", "report.doc.recovered.001"})
    WriteContent(c + "/Docs/" + name, name);
  conflict_ = {ConflictAnswer::kNewName, false, true};
  Recover({"C:\\", "Docs"});
  EXPECT_EQ(conflicts_, 1);
  EXPECT_EQ(ReadFile(c + "/Docs/report.doc.recovered.002"), "recovered");
  EXPECT_EQ(ReadFile(c + "/Docs/report.doc"), "report.doc");
  EXPECT_EQ(ReadFile(c + "/Docs/report.doc.recovered.001"), "report.doc.recovered.001");
  EXPECT_FALSE(Exists(entry));
}

TEST_F(RecoverTest, OverwriteReplacesTheExistingFileOnce) {
  const std::string c = DeclareDrive(u'C');
  const std::string file = PutEntryWith(c, "Docs", EntryName(u"report.doc", u"x"), "recovered");
  // A folder of the same name cannot be deleted: that file stays in the bin.
  const std::string folder = PutEntryWith(c, "Docs", EntryName(u"sub", u"x"), "kept in bin");
  WriteContent(c + "/Docs/report.doc", "newer");
  WriteContent(c + "/Docs/sub/inside", "inside");
  // The protected report.doc is older than the file in the way; the folder sub is older than
  // the protected file of that name.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (c + "/Docs/sub").c_str(), old, 0), 0);
  conflict_ = {ConflictAnswer::kOverwrite, false, true};
  Recover({"C:\\", "Docs"});
  EXPECT_EQ(conflicts_, 2);
  // The dialog names each file; the existing report.doc was written after the protected one,
  // the folder sub was not (its time is set back below), so only the first one is "newer".
  ASSERT_EQ(conflictTexts_.size(), 2);
  EXPECT_EQ(conflictTexts_[0],
            "\u201Creport.doc\u201D already exists in C:\\Docs.|Recover the file and overwrite "
            "the newer file");
  EXPECT_EQ(conflictTexts_[1],
            "\u201Csub\u201D already exists in C:\\Docs.|Recover the file and overwrite the "
            "older file");
  EXPECT_EQ(ReadFile(c + "/Docs/report.doc"), "recovered");
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(Exists(folder));
  EXPECT_EQ(ReadFile(c + "/Docs/sub/inside"), "inside");
}

TEST_F(RecoverTest, AnAnswerForTheNextConflictsIsAskedOnce) {
  const std::string c = DeclareDrive(u'C');
  const std::string a = PutEntryWith(c, "Docs", EntryName(u"a.txt", u"x"), "alpha");
  const std::string b = PutEntryWith(c, "Docs", EntryName(u"b.txt", u"x"), "beta");
  const std::string z = PutEntryWith(c, "Docs", EntryName(u"z.txt", u"x"), "zulu");
  WriteContent(c + "/Docs/a.txt", "old a");
  WriteContent(c + "/Docs/b.txt", "old b");
  conflict_ = {ConflictAnswer::kNewName, true, true};
  Recover({"C:\\", "Docs"});
  EXPECT_EQ(conflicts_, 1);
  EXPECT_EQ(ReadFile(c + "/Docs/a.txt.recovered.000"), "alpha");
  EXPECT_EQ(ReadFile(c + "/Docs/b.txt.recovered.000"), "beta");
  EXPECT_EQ(ReadFile(c + "/Docs/z.txt"), "zulu");
  EXPECT_EQ(ReadFile(c + "/Docs/a.txt"), "old a");
  for (const std::string& entry : {a, b, z}) EXPECT_FALSE(Exists(entry)) << entry;
}

// The first of three files conflicts; the other two would not.
TEST_F(RecoverTest, DoNotRecoverStopsTheRecoveryOrSkipsOneFile) {
  const struct {
    const char* name;
    ConflictAnswer answer;
    bool othersRecovered;
  } cases[] = {
      {"do not recover, for the next conflicts",
       {ConflictAnswer::kDoNotRecover, true, true},
       false},
      {"do not recover", {ConflictAnswer::kDoNotRecover, false, true}, true},
      {"Cancel", {ConflictAnswer::kOverwrite, true, false}, true},
  };
  const std::string c = DeclareDrive(u'C');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(c + "/Docs");
    const std::string a = PutEntryWith(c, "Docs", EntryName(u"a.txt", u"x"), "alpha");
    const std::string b = PutEntryWith(c, "Docs", EntryName(u"b.txt", u"x"), "beta");
    const std::string d = PutEntryWith(c, "Docs", EntryName(u"d.txt", u"x"), "delta");
    WriteContent(c + "/Docs/a.txt", "old a");
    conflict_ = k.answer;
    conflicts_ = 0;
    if (form_) Destroy(form_);
    Recover({"C:\\", "Docs"});
    EXPECT_EQ(conflicts_, 1);
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(ReadFile(c + "/Docs/a.txt"), "old a");
    EXPECT_EQ(Exists(b), !k.othersRecovered);
    EXPECT_EQ(Exists(d), !k.othersRecovered);
    EXPECT_EQ(Exists(c + "/Docs/d.txt"), k.othersRecovered);
  }
}

TEST_F(RecoverTest, TheConflictDialogAnswersFromItsChoices) {
  const struct {
    ConflictAnswer answer;
    TOverwriteResult result;
  } cases[] = {
      {{ConflictAnswer::kDoNotRecover, false, true}, orCancelThis},
      {{ConflictAnswer::kNewName, false, true}, orNewNameThis},
      {{ConflictAnswer::kOverwrite, false, true}, orOverwriteThis},
      {{ConflictAnswer::kDoNotRecover, true, true}, orCancelAll},
      {{ConflictAnswer::kNewName, true, true}, orNewNameAll},
      {{ConflictAnswer::kOverwrite, true, true}, orOverWriteAll},
      {{ConflictAnswer::kOverwrite, true, false}, orCancelThis},
  };
  TOverwriteForm form;
  EXPECT_EQ(form.windowTitle(), "File already exists ...");
  EXPECT_EQ(form.LabelExists->text(),
            "You are trying to recover a file but the file already exists by the same name.");
  EXPECT_TRUE(form.RadioButtonCancel->isChecked());
  EXPECT_TRUE(form.ButtonOK->isDefault());
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.result));
    conflict_ = k.answer;
    EXPECT_EQ(form.Reactivate(QStringLiteral("C:\\_VAULTINE_\\x"), QStringLiteral("C:\\x")),
              k.result);
  }
  // Closing any other way answers "do not recover"; the choices stay for the next conflict.
  answers_->dialogAnswer = [](QDialog* dialog) {
    dialog->close();
    return dialog->result();
  };
  EXPECT_EQ(form.Reactivate(QString(), QString()), orCancelThis);
  EXPECT_TRUE(form.RadioButtonOverwrite->isChecked());
  EXPECT_TRUE(form.CheckBoxForAll->isChecked());
  int32_t width = 0;
  EXPECT_TRUE(qivReadInt(QStringLiteral("OverwriteFormWidth"), width));
}

}  // namespace
}  // namespace vlt::testing
