// The Tools page actions on real bins: deleting every protected file, maintenance now with its
// one worker, the default configuration, and the maintenance worker driven by the real window.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <filesystem>

#include "common/desktop/Progress.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivSpin.h"
#include "control/MainForm.h"
#include "control/formTestSupport.h"
#include "platform/autostart/autostart.h"
#include "platform/mutex/named_mutex.h"

namespace vlt::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDay = kFileTimeTicksPerDay;

// Holds the maintenance mutex, so that the window's own worker waits while a test looks at
// the bins.
class HeldMaintenanceMutex {
 public:
  HeldMaintenanceMutex() {
    mutex_ = qivMaintenanceMutex();
    held_ = mutex_ && mutex_->Wait(0) == WAIT_OBJECT_0;
  }
  ~HeldMaintenanceMutex() {
    if (held_) (void)mutex_->Release();
  }
  bool held() const { return held_; }

 private:
  NamedMutex* mutex_ = nullptr;
  bool held_ = false;
};

// Records the title of the progress window each time it appears.
class ShowRecorder : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) titles.append(static_cast<QWidget*>(watched)->windowTitle());
    return false;
  }
  QStringList titles;
};

class ToolsTest : public FormTest {
 protected:
  // A bin with entries in nested folders on a declared drive; returns the bin's folder.
  std::string BinWithEntries(char16_t letter) {
    const std::string drive = DeclareDrive(letter);
    const uint64_t now = SystemClock().SystemTime();
    PutBinEntry(drive, "_VAULTINE_/Users/Bob", BinEntryName(u"a.doc", now - kDay), 100);
    PutBinEntry(drive, "_VAULTINE_/Users/Bob/Deep", BinEntryName(u"b.doc", now - kDay), 100);
    PutBinEntry(drive, "_VAULTINE_", BinEntryName(u"c.doc", now - kDay), 100);
    return drive + "/_VAULTINE_";
  }
};

TEST_F(ToolsTest, DeleteAllRemovesTheCheckedVolumesBinsOnYesOnly) {
  HeldMaintenanceMutex quiet;
  ASSERT_TRUE(quiet.held());
  const std::string c = BinWithEntries(u'C');
  const std::string d = BinWithEntries(u'D');
  const std::string e = BinWithEntries(u'E');
  // A link among the entries goes as itself; what it leads to stays.
  const std::string outside = dir_.path() + "/outside.txt";
  dir_.WriteFile("outside.txt", "kept");
  fs::create_symlink(outside, c + "/Users/link.txt");

  auto form = Create();
  form->ListViewVolumes->topLevelItem(2)->setCheckState(0, Qt::Unchecked);  // E
  TProgressForm* progress = TProgressForm::instance();
  ASSERT_NE(progress, nullptr);
  progress->pause = [](int) {};
  ShowRecorder shows;
  progress->installEventFilter(&shows);

  answers_->messageAnswers = {QMessageBox::No};
  form->ActionDeleteALLVaultView->trigger();
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_EQ(answers_->messages[0].text,
            "NOTE: ALL protected files will be deleted on all drives on your computer. Are you "
            "sure you want to do this ?");
  EXPECT_EQ(answers_->messages[0].kind, QivMessageKind::Warning);
  EXPECT_EQ(answers_->messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
  for (const std::string& bin : {c, d, e}) EXPECT_TRUE(PathExists(bin + "/Users/Bob/Deep"));
  EXPECT_TRUE(shows.titles.isEmpty());

  answers_->messageAnswers = {QMessageBox::Yes};
  form->ActionDeleteALLVaultView->trigger();
  EXPECT_FALSE(PathExists(c));
  EXPECT_FALSE(PathExists(d));
  EXPECT_TRUE(PathExists(e + "/Users/Bob/Deep"));
  EXPECT_EQ(ReadFile(outside), "kept");
  // The progress window shows once per volume (and again for a moment when its bar reaches
  // the end, as it does for every count that completes).
  shows.titles.removeDuplicates();
  EXPECT_EQ(shows.titles, (QStringList{"Deleting all files from C:\\_VAULTINE_",
                                       "Deleting all files from D:\\_VAULTINE_"}));
  EXPECT_FALSE(progress->isVisible());
}

TEST_F(ToolsTest, ResetDefaultConfiguration) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  auto form = Create();
  // Everything away from its default, and the controls the reset leaves alone changed too.
  form->MemoFilesInclude->setPlainText("*.doc\n*.xls");
  form->MemoFilesExclude->setPlainText("*.iso");
  form->spinEditFileSizeMin->setValue(5);
  form->spinEditFileSizeMax->setValue(9);
  for (QCheckBox* box :
       {form->CheckBoxAdminOnly, form->CheckBoxAutoStart, form->CheckBoxRunMinimized,
        form->CheckBoxMinimizeToTray, form->CheckBoxMinimizeWhenClose,
        form->CheckBoxMaintenanceDaysOld, form->CheckBoxMaintenanceSameForAllVolumes})
    box->setChecked(false);
  for (QCheckBox* box :
       {form->CheckBoxBootStart, form->CheckBoxStopWhenExit, form->CheckBoxRemoveFromTaskbar,
        form->CheckBoxMaintainMaximumSize, form->CheckBoxProtectNetwork})
    box->setChecked(true);
  form->EditUndeleteDir->setText("\\other");
  form->EditSeparationChars->setText("##()[]{}__!!$$~~");
  form->SpinEditMaintenanceDaysOld->setValue(30);
  form->RadioButtonMaximumSizeMegaBytes->setChecked(true);
  form->RadioButtonMinimumSizeMegabytes->setChecked(true);
  form->SpinEditMaintenanceMaxBinSize->setValue(500);
  form->SpinEditMinFreeSpace->setValue(700);
  form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);  // D
  answers_->messages.clear();

  form->ActionResetDefaultConfiguration->trigger();

  EXPECT_EQ(form->MemoFilesInclude->toPlainText(), "*");
  QStringList exclusions;
  for (const auto& line : DefaultExclusionLines())
    exclusions.append(QString::fromStdU16String(line));
  EXPECT_EQ(form->MemoFilesExclude->toPlainText(), exclusions.join('\n'));
  // The masks offered are the default record's, unchanged: the record the pages now build holds
  // exactly the masks of a default record.
  VAULTINE_CONFIG built{};
  form->GetConfig(nullptr, built);
  const VAULTINE_CONFIG defaults = BuildConfigRecord(ConfigInputs{});
  EXPECT_EQ(built.fileFilterInclude.Get(), defaults.fileFilterInclude.Get());
  EXPECT_EQ(built.fileFilterExclude.Get(), defaults.fileFilterExclude.Get());
  EXPECT_EQ(form->spinEditFileSizeMin->value(), 0);
  EXPECT_EQ(form->spinEditFileSizeMax->value(), 0);
  const std::pair<QCheckBox*, bool> boxes[] = {
      {form->CheckBoxAdminOnly, true},
      {form->CheckBoxBootStart, false},
      {form->CheckBoxAutoStart, true},
      {form->CheckBoxRunMinimized, true},
      {form->CheckBoxMinimizeToTray, true},
      {form->CheckBoxMinimizeWhenClose, true},
      {form->CheckBoxStopWhenExit, false},
      {form->CheckBoxMaintenanceSameForAllVolumes, true},
      {form->CheckBoxMaintenanceDaysOld, true},
      // left alone
      {form->CheckBoxRemoveFromTaskbar, true},
      {form->CheckBoxMaintainMaximumSize, true},
      {form->CheckBoxProtectNetwork, true},
  };
  for (const auto& [box, checked] : boxes)
    EXPECT_EQ(box->isChecked(), checked) << box->objectName().toStdString();
  EXPECT_EQ(form->EditUndeleteDir->text(), "\\_VAULTINE_");
  EXPECT_EQ(form->EditSeparationChars->text(), "##()[]{}__!!$$~~");
  EXPECT_EQ(form->ListViewVolumes->topLevelItem(1)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(form->SpinEditMaintenanceDaysOld->value(), 10);
  EXPECT_EQ(form->SpinEditMaintenanceMaxBinSize->value(), 10);
  EXPECT_EQ(form->SpinEditMinFreeSpace->value(), 10);
  EXPECT_TRUE(form->RadioButtonMaximumSizePercentage->isChecked());
  EXPECT_TRUE(form->RadioButtonMinimumSizePercentage->isChecked());
  EXPECT_EQ(form->ComboBoxMaintenanceVolume->currentText(), "ALL VOLUMES");

  // Applied: saved, the page stored under "ALL VOLUMES", the startup options written.
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  QStringList include;
  EXPECT_TRUE(qivReadStrings("MainForm.MemoFilesInclude", include));
  EXPECT_EQ(include, QStringList{"*"});
  TQivVaultineMaintenanceVolume all;
  ASSERT_TRUE(LoadMaintenanceSettings("ALL VOLUMES", all));
  EXPECT_EQ(all.alwaysDeleteIfDaysOld, 10);
  EXPECT_EQ(all.maximumSize, 10);
  EXPECT_TRUE(all.maximumSizeAsPercentage);
  EXPECT_EQ(all.minimumFreeSpace, 10);
  EXPECT_TRUE(PathExists(AutostartEntryPath(u"Vaultine")));
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_EQ(answers_->messages[0].text, "The default configuration has been restored");
  EXPECT_EQ(answers_->messages[0].kind, QivMessageKind::Information);
}

// The worker of the window: it reads the window's settings (those of "ALL VOLUMES" for every
// volume) and its log lines reach the Log page.
TEST_F(ToolsTest, WorkerUsesTheSharedSettingsForEveryVolume) {
  HeldMaintenanceMutex quiet;
  ASSERT_TRUE(quiet.held());
  const uint64_t fiveDaysAgo = SystemClock().SystemTime() - 5 * kDay;
  std::string entries[2];
  int i = 0;
  for (char16_t letter : {u'C', u'D'})
    entries[i++] = PutBinEntry(DeclareDrive(letter), "_VAULTINE_/Users",
                               BinEntryName(u"x.doc", fiveDaysAgo), 1);
  TQivVaultineMaintenanceVolume all, c;
  all.volName = "ALL VOLUMES";
  all.alwaysDeleteIfDaysOld = 3;
  c.volName = "C:";
  c.alwaysDeleteIfDaysOld = 30;
  ASSERT_TRUE(StoreMaintenanceSettings(all));
  ASSERT_TRUE(StoreMaintenanceSettings(c));
  FakeDisk disk;
  ScopedFileSystem useDisk(&disk);

  auto form = Create();
  ASSERT_TRUE(form->CheckBoxMaintenanceSameForAllVolumes->isChecked());
  TMThread worker(form.get());
  EXPECT_EQ(worker.DoMaintenance(), 2);
  for (const std::string& entry : entries) EXPECT_FALSE(PathExists(entry));
  const QStringList log = form->MemoLog->toPlainText().split('\n');
  EXPECT_EQ(log.filter("Starting maintenance on volume ").size(), 2);
  EXPECT_EQ(log.filter("Deleting file: x.doc (too old)").size(), 2);
  form.reset();  // its own worker waits for the mutex until the window ends it
}

// Two presses in quick succession leave one worker, and passes never overlap: in the log, every
// pass ends before the next begins.
TEST_F(ToolsTest, MaintenanceNowTwiceLeavesOneWorker) {
  const std::string drive = DeclareDrive(u'C');
  PutBinEntry(drive, "_VAULTINE_", BinEntryName(u"young.doc", SystemClock().SystemTime()), 1);
  FakeDisk disk;
  ScopedFileSystem useDisk(&disk);
  auto form = Create();
  QPointer<TMThread> first = form->mThread;
  ASSERT_FALSE(first.isNull());
  form->ButtonMaintenance->click();
  QPointer<TMThread> second = form->mThread;
  form->ButtonMaintenance->click();
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(second.isNull());
  ASSERT_NE(form->mThread, nullptr);

  // Wait for the last worker's first pass to end.
  auto passes = [&] { return form->MemoLog->toPlainText().count("..execution time: "); };
  const int before = passes();
  QElapsedTimer waited;
  waited.start();
  while (passes() == before && waited.elapsed() < 60'000) QCoreApplication::processEvents();
  ASSERT_GT(passes(), before);
  EXPECT_TRUE(form->mThread->IsRunning());
  bool inPass = false;
  for (const QString& line : form->MemoLog->toPlainText().split('\n')) {
    if (line.contains("  Starting maintenance on volume ")) {
      EXPECT_FALSE(inPass) << "two passes at once";
      inPass = true;
    } else if (line.contains("  ..execution time: ")) {
      EXPECT_TRUE(inPass);
      inPass = false;
    }
  }
  EXPECT_TRUE(PathExists(drive + "/_VAULTINE_"));
}

}  // namespace
}  // namespace vlt::testing
