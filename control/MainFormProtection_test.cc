// The protection pages: bin directory validation, separation characters, size limits, the
// record and the volume list handed to the filter, and what survives a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/desktop/qivOptions.h"
#include "common/desktop/qivSpin.h"
#include "common/qivFilterClient.h"
#include "control/MainForm.h"
#include "control/formTestSupport.h"
#include "control/qivMaintenanceSettings.h"
#include "platform/clock/clock.h"

namespace vlt::testing {
namespace {

using ProtectionPagesTest = FormTest;

void Leave(QWidget* w) {
  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(w, &out);
}

void Enter(QWidget* w) {
  QFocusEvent in(QEvent::FocusIn);
  QCoreApplication::sendEvent(w, &in);
}

TEST_F(ProtectionPagesTest, BinDirectoryNameOnLeavingTheBox) {
  const std::string c = DeclareDrive(u'C');
  const std::string d = DeclareDrive(u'D');
  // C:\Notes holds an unrelated file; C:\OldBin holds bin entries only, one in a sub folder.
  mkdir((c + "/Notes").c_str(), 0755);
  std::ofstream(c + "/Notes/todo.txt") << "x";
  mkdir((c + "/OldBin").c_str(), 0755);
  mkdir((c + "/OldBin/Users").c_str(), 0755);
  std::ofstream(c + "/OldBin/(a.txt)(01DB000000000000)(bash)a.txt") << "x";
  std::ofstream(c + "/OldBin/Users/[b.doc][01DB000000000001][rm]b.doc") << "x";
  mkdir((d + "/Other").c_str(), 0755);
  std::ofstream(d + "/Other/plain.txt") << "x";

  constexpr char kError[] =
      "Invalid undelete directory, if the directory already exists it may not contain unrelated "
      "files";
  constexpr char kInvalidChars[] = "Invalid characters have been removed from directory name";
  const struct {
    const char* typed;
    const char* result;
    const char* message;  // null: none
  } cases[] = {
      {"my bin/\\*", "\\my bin", kInvalidChars},
      {"\\_VAULTINE_", "\\_VAULTINE_", nullptr},
      {"Windows", "\\_VAULTINE_", kError},
      {"\\PROGRAM files\\", "\\_VAULTINE_", kError},
      {"\\Notes", "\\_VAULTINE_", kError},
      {"OldBin", "\\OldBin", nullptr},
      {"", "\\_VAULTINE_", nullptr},
      {"*", "\\_VAULTINE_", kInvalidChars},
      {" lead", "\\_VAULTINE_", nullptr},
  };
  auto form = Create();
  // D is not protected: its unrelated folder does not count.
  form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    answers_->messages.clear();
    form->EditUndeleteDir->setText(QString::fromLatin1(c.typed));
    Leave(form->EditUndeleteDir);
    EXPECT_EQ(form->EditUndeleteDir->text(), QLatin1String(c.result));
    if (!c.message) {
      EXPECT_TRUE(answers_->messages.isEmpty());
    } else {
      ASSERT_EQ(answers_->messages.size(), 1);
      EXPECT_EQ(answers_->messages[0].text, QLatin1String(c.message));
      EXPECT_EQ(answers_->messages[0].kind,
                c.message == kError ? QivMessageKind::Error : QivMessageKind::Information);
    }
    form->ButtonApply->click();
    EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:" + QLatin1String(c.result));
  }
  // With D protected its folder with an unrelated file is refused too.
  form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Checked);
  EXPECT_FALSE(form->IsValidBinDirectory("Other"));
  EXPECT_TRUE(form->IsValidBinDirectory("Nowhere"));
  // The box takes no more than the record's field keeps.
  form->EditUndeleteDir->setText("\\" + QString(100, u'a'));
  EXPECT_EQ(form->EditUndeleteDir->text().size(), 62);
}

// The maintenance worker purges the bin it is given, at any moment: only the applied name,
// never one on its way to being typed, and never the volume's root.
TEST_F(ProtectionPagesTest, TheBinInForceIsTheAppliedOne) {
  DeclareDrive(u'C');
  auto form = Create();
  Enter(form->EditUndeleteDir);
  for (const char* typing : {"", "\\", "\\Users", "\\UsersB"}) {
    SCOPED_TRACE(typing);
    form->EditUndeleteDir->setText(QString::fromLatin1(typing));
    EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");
  }
  form->EditUndeleteDir->setText("\\UsersBin");
  Leave(form->EditUndeleteDir);
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");
  form->ButtonApply->click();
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\UsersBin");
  // A name of separators alone, applied without leaving the box, is never put in force.
  form->EditUndeleteDir->setText("\\");
  form->ButtonApply->click();
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");
}

TEST_F(ProtectionPagesTest, SeparationCharsNormalizedOnLeavingTheBox) {
  auto form = Create();
  form->EditSeparationChars->setText("a#b#");
  Leave(form->EditSeparationChars);
  EXPECT_EQ(form->EditSeparationChars->text(), "##()[]{}__!!$$~~");
  form->ButtonApply->click();
  form->GetConfig(nullptr, form->config);
  EXPECT_EQ(form->config.separationChar.Get().substr(0, 16), u"##()[]{}__!!$$~~");
}

TEST_F(ProtectionPagesTest, SizeLimitsKeptInOrder) {
  const struct {
    int64_t min, max;
    bool leaveMax;  // which box is left
    int64_t wantMin, wantMax;
  } cases[] = {
      {1000, 10, false, 10, 1000}, {1000, 10, true, 10, 1000},
      {1000, 0, true, 1000, 0},  // 0: no limit, never exchanged
      {5, 10, false, 5, 10},       {4294967295, 1, false, 1, 4294967295},
  };
  auto form = Create();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " " << c.leaveMax);
    form->spinEditFileSizeMin->setValue(c.min);
    form->spinEditFileSizeMax->setValue(c.max);
    Leave(c.leaveMax ? form->spinEditFileSizeMax : form->spinEditFileSizeMin);
    EXPECT_EQ(form->spinEditFileSizeMin->value(), c.wantMin);
    EXPECT_EQ(form->spinEditFileSizeMax->value(), c.wantMax);
  }
  // Entering a box counts as an edit.
  form->ButtonApply->click();
  ASSERT_FALSE(form->ButtonApply->isEnabled());
  Enter(form->spinEditFileSizeMin);
  EXPECT_TRUE(form->ButtonApply->isEnabled());
}

TEST_F(ProtectionPagesTest, RecordAndVolumeListFromThePages) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  DeclareDrive(u'E');
  auto form = Create();
  ASSERT_EQ(form->ListViewVolumes->topLevelItemCount(), 3);
  EXPECT_EQ(form->ListViewVolumes->topLevelItem(0)->text(0), "C:");
  form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);  // D
  form->MemoFilesInclude->setPlainText("*.doc\n\n*.xls");
  form->spinEditFileSizeMin->setValue(3);
  form->spinEditFileSizeMax->setValue(4000000000);
  form->ButtonApply->click();

  std::vector<std::u16string> volumes{u"stale"};
  VAULTINE_CONFIG record{};
  form->GetConfig(&volumes, record);
  EXPECT_EQ(volumes, (std::vector<std::u16string>{DeviceOf(u'C'), DeviceOf(u'E')}));
  EXPECT_EQ(static_cast<uint32_t>(record.command), 2u);
  EXPECT_EQ(record.undeleteDir.Get(), u"\\_VAULTINE_\\");
  EXPECT_EQ(record.fileFilterInclude.Get(), u"*.DOC;*.XLS");
  EXPECT_EQ(record.fileFilterExclude.Get().substr(0, 22), u"\\*RECYCLE*;*\\TEMP\\*;*\\");
  EXPECT_EQ(static_cast<uint32_t>(record.fileSizeMin), 3u);
  EXPECT_EQ(static_cast<uint32_t>(record.fileSizeMax), 4000000000u);
  EXPECT_EQ(record.keepDirectoryStructure, 1);
  EXPECT_EQ(record.protectNewVolumes, 1);
  EXPECT_EQ(record.processFilterIsExclude, 1);
  EXPECT_EQ(record.storePathName, 0);
  VAULTINE_CONFIG stored{};
  ASSERT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&stored, &record, sizeof record), 0);

  std::vector<std::u16string> drives;
  form->GetSelectedVolumes(drives, false);
  EXPECT_EQ(drives, (std::vector<std::u16string>{u"C:", u"E:"}));
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");
  form->EditUndeleteDir->setText("bin");
  form->ButtonApply->click();
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\bin");

  // Network shares protected: the redirector ends the list, once the option is applied.
  form->CheckBoxProtectNetwork->setChecked(true);
  EXPECT_TRUE(form->ButtonApply->isEnabled());
  form->GetConfig(&volumes, record);
  EXPECT_EQ(volumes.size(), 2u);
  form->ButtonApply->click();
  form->GetConfig(&volumes, record);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes.back(), u"\\device\\lanmanredirector");
}

// The worker thread reads the pages through the window thread.
TEST_F(ProtectionPagesTest, PagesReadFromAnotherThread) {
  DeclareDrive(u'C');
  auto form = Create();
  form->MemoFilesInclude->setPlainText("*.txt");
  form->ButtonApply->click();
  std::vector<std::u16string> volumes;
  VAULTINE_CONFIG record{};
  QString dir;
  TQivVaultineMaintenanceVolume settings;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    form->GetConfig(&volumes, record);
    dir = form->GetUndeleteDirForVolume("C:");
    form->GetMaintenanceSettingsForVolume("C:", settings);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  EXPECT_EQ(volumes, std::vector<std::u16string>{DeviceOf(u'C')});
  EXPECT_EQ(record.fileFilterInclude.Get(), u"*.TXT");
  EXPECT_EQ(dir, "C:\\_VAULTINE_");
  EXPECT_EQ(settings.volName, "C:");
}

TEST_F(ProtectionPagesTest, MaskListThatDoesNotFitIsRefused) {
  auto form = Create();
  QStringList masks;
  for (int i = 0; i < 120; ++i) masks.append(QStringLiteral("*.extension%1").arg(i));
  form->MemoFilesExclude->setPlainText(masks.join(u'\n'));
  form->ButtonApply->click();
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_TRUE(
      answers_->messages[0].text.contains("files excluded from protection (Exclusion page)"))
      << answers_->messages[0].text.toStdString();
  EXPECT_TRUE(form->ButtonApply->isEnabled()) << "nothing was applied";
  QStringList saved;
  EXPECT_FALSE(qivReadStrings("MainForm.MemoFilesExclude", saved));

  // Start is refused the same way: the filter is never loaded.
  UseStandInHost();
  answers_->messages.clear();
  form->ActionStart->trigger();
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_TRUE(answers_->messages[0].text.contains("Exclusion page"));
  EXPECT_FALSE(form->running);
  EXPECT_EQ(qivQueryFilterState(), 1);
}

// The size limits and the separation characters survive a restart; a stored
// "SeparationChars" value still wins over the box's own text.
TEST_F(ProtectionPagesTest, SavedSettingsComeBack) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  {
    auto form = Create();
    form->spinEditFileSizeMin->setValue(10);
    form->spinEditFileSizeMax->setValue(3000000000);
    form->EditSeparationChars->setText("$$");
    Leave(form->EditSeparationChars);
    form->EditUndeleteDir->setText("\\Keep");
    form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    form->ButtonApply->click();
  }
  {
    auto form = Create();
    EXPECT_EQ(form->spinEditFileSizeMin->value(), 10);
    EXPECT_EQ(form->spinEditFileSizeMax->value(), 3000000000);
    EXPECT_EQ(form->EditSeparationChars->text(), "$$()[]{}##__!!~~");
    EXPECT_EQ(form->EditUndeleteDir->text(), "\\Keep");
    EXPECT_EQ(form->ListViewVolumes->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(form->ListViewVolumes->topLevelItem(1)->checkState(0), Qt::Unchecked);
    EXPECT_FALSE(form->ButtonApply->isEnabled());
    EXPECT_EQ(form->config.undeleteDir.Get(), u"\\Keep\\");
    EXPECT_EQ(static_cast<uint32_t>(form->config.fileSizeMax), 3000000000u);
  }
  ASSERT_TRUE(qivWriteString("SeparationChars", "[]{}"));
  auto form = Create();
  EXPECT_EQ(form->EditSeparationChars->text(), "[]");
}

// A bin name typed as "." or ".." (or blank once trimmed) would make the volume's root, or the
// folder above it, the bin: such names are refused on leaving the box, also on an empty volume
// where nothing else would refuse them.
TEST_F(ProtectionPagesTest, BinNamesThatWouldBeTheRootAreRefused) {
  DeclareDrive(u'C');
  auto form = Create();
  ShowActive(*form);
  ClickTab(*form, form->TabSheetAdvanced);
  for (const char* typed : {".", "..", " . ", "\\..\\", "/./"}) {
    SCOPED_TRACE(typed);
    answers_->messages.clear();
    TypeInto(form->EditUndeleteDir, QString::fromLatin1(typed));
    PressTab(*form);
    EXPECT_FALSE(form->EditUndeleteDir->hasFocus());
    EXPECT_EQ(form->EditUndeleteDir->text(), "\\_VAULTINE_");
    ASSERT_EQ(answers_->messages.size(), 1);
    EXPECT_EQ(answers_->messages[0].kind, QivMessageKind::Error);
  }
  // A name of dots that is a folder of its own is fine.
  TypeInto(form->EditUndeleteDir, "...");
  PressTab(*form);
  EXPECT_EQ(form->EditUndeleteDir->text(), "\\...");
}

// A bin name that resolves to the root, restored from the settings, reaches no caller: the
// worker and "Delete ALL" leave the user's files and folders at the root alone.
TEST_F(ProtectionPagesTest, NoCallerEverGetsTheVolumeRootAsBin) {
  const std::string drive = DeclareDrive(u'C');
  const std::string report = PutBinEntry(drive, "", u"report.odt", 30ull << 20);
  mkdir((drive + "/EmptyFolder").c_str(), 0755);
  TQivVaultineMaintenanceVolume all;
  DefaultMaintenanceSettings(all);
  all.volName = kAllVolumesKey;
  all.alwaysDeleteIfDaysOldEnabled = false;
  all.maintainMaximumSize = true;
  all.maximumSize = 1;  // megabyte
  all.maximumSizeAsPercentage = false;
  ASSERT_TRUE(StoreMaintenanceSettings(all));
  FakeDisk disk;
  ScopedFileSystem useDisk(&disk);
  for (const char* stored : {"\\.", "\\..", "\\a\\..", "\\ "}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(qivWriteString("MainForm.EditUndeleteDir", QString::fromLatin1(stored)));
    auto form = Create();
    EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");
    TMThread worker(form.get());
    EXPECT_EQ(worker.DoMaintenance(), 0);
    answers_->messageAnswers = {QMessageBox::Yes};
    form->ActionDeleteALLVaultView->trigger();
    EXPECT_TRUE(PathExists(report));
    EXPECT_TRUE(PathExists(drive + "/EmptyFolder"));
    VAULTINE_CONFIG stored{};
    ASSERT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
    EXPECT_EQ(stored.undeleteDir.Get(), u"\\_VAULTINE_\\");
  }
}

// What the worker stores and hands on is what was applied: a mask list typed without Apply and
// a bin box emptied on the way to a new name never become the record that the next boot
// replays.
TEST_F(ProtectionPagesTest, UnappliedEditsNeverReachTheStoredRecord) {
  const std::string drive = DeclareDrive(u'C');
  PutBinEntry(drive, "_VAULTINE_", BinEntryName(u"young.doc", SystemClock().SystemTime()), 1);
  FakeDisk disk;
  ScopedFileSystem useDisk(&disk);
  auto form = Create();
  ShowActive(*form);
  ClickTab(*form, form->TabSheetFileInclusion);
  TypeInto(form->MemoFilesInclude, "*.doc");
  ClickTab(*form, form->TabSheetAdvanced);
  TypeInto(form->EditUndeleteDir, "");
  ASSERT_TRUE(form->EditUndeleteDir->hasFocus());
  ASSERT_TRUE(form->ButtonApply->isEnabled());

  auto storedRecord = [] {
    VAULTINE_CONFIG stored{};
    EXPECT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
    return stored;
  };
  // A pass of a worker of its own, on its own thread as the window's worker runs.
  TMThread worker(form.get());
  auto pass = [&] {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      worker.DoMaintenance();
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
  };
  pass();
  EXPECT_EQ(storedRecord().fileFilterInclude.Get(), u"*");
  EXPECT_EQ(storedRecord().undeleteDir.Get(), u"\\_VAULTINE_\\");
  EXPECT_EQ(form->GetUndeleteDirForVolume("C:"), "C:\\_VAULTINE_");

  // Apply (the box is left on the way: its empty name becomes the default).
  Click(form->ButtonApply);
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  pass();
  EXPECT_EQ(storedRecord().fileFilterInclude.Get(), u"*.DOC");
  EXPECT_EQ(storedRecord().undeleteDir.Get(), u"\\_VAULTINE_\\");
}

// A list with a blank line keeps every mask after a restart.
TEST_F(ProtectionPagesTest, BlankLinesInAListLoseNoMaskOnRestart) {
  {
    auto form = Create();
    ShowActive(*form);
    ClickTab(*form, form->TabSheetFileInclusion);
    TypeInto(form->MemoFilesInclude, "*.doc\n\n*.xls");
    Click(form->ButtonApply);
    ASSERT_FALSE(form->ButtonApply->isEnabled());
  }
  auto form = Create();
  EXPECT_EQ(form->MemoFilesInclude->toPlainText(), "*.doc\n*.xls");
  EXPECT_EQ(form->config.fileFilterInclude.Get(), u"*.DOC;*.XLS");
}

// The box is kept like the other pages' controls and stored beside the record whenever the
// record is, for the filter to read with it.
TEST_F(ProtectionPagesTest, KeepReplacedFilesIsStoredWithTheRecord) {
  DeclareDrive(u'C');
  {
    auto form = Create();
    EXPECT_TRUE(form->CheckBoxKeepReplacedFiles->isChecked());
    EXPECT_TRUE(qivLoadKeepReplacedFiles());
    form->CheckBoxKeepReplacedFiles->click();
    EXPECT_TRUE(form->ButtonApply->isEnabled());
    form->ButtonApply->click();
    std::vector<std::u16string> volumes;
    VAULTINE_CONFIG record{};
    form->GetConfig(&volumes, record);
    EXPECT_FALSE(qivLoadKeepReplacedFiles());
  }
  ASSERT_EQ(qivSaveKeepReplacedFiles(true), ERROR_SUCCESS);
  auto form = Create();
  EXPECT_FALSE(form->CheckBoxKeepReplacedFiles->isChecked());
  // The form's own record at start carries the box's value again.
  EXPECT_FALSE(qivLoadKeepReplacedFiles());
}

}  // namespace
}  // namespace vlt::testing
