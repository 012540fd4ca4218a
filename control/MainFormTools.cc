// The Tools page of the main window: the explorer, deleting every protected file, maintenance
// now, the default configuration and the update check.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivSpin.h"
#include "common/qivBinScanner.h"
#include "common/qivErrors.h"
#include "common/qivSysUtils.h"
#include "control/MainForm.h"
#include "control/qivSettingsRules.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/process/programs.h"

namespace {

constexpr char kDeleteAllWarning[] =
    "NOTE: ALL protected files will be deleted on all drives on your computer. Are you sure you "
    "want to do this ?";
constexpr char kDefaultsRestoredText[] = "The default configuration has been restored";
constexpr char kDeletingAllTitle[] = "Deleting all files from ";

// Whether path is a folder of its own: a link in place of a bin is never followed.
bool IsRealFolder(const std::u16string& path) {
  vlt::FileAttributeData data;
  return vlt::Fs().GetFileAttributesEx(path, false, &data) == vlt::ERROR_SUCCESS &&
         (data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY) &&
         !(data.dwFileAttributes & vlt::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

void TMainForm::ActionExploreExecute() {
  // The explorer keeps to one instance itself; a failed start is not reported.
  (void)qivRunProgram(u"VaultView.exe", u"", u"open", false, nullptr, vlt::SW_SHOWNORMAL);
}

void TMainForm::ActionDeleteALLVaultViewExecute() {
  if (qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                    QString::fromLatin1(kDeleteAllWarning), QivMessageKind::Warning,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  qivCursorHourGlass();
  std::vector<std::u16string> drives;
  GetSelectedVolumes(drives, false);
  for (const std::u16string& drive : drives)
    DeleteAllBinFilesOnVolume(QString::fromStdU16String(drive));
  qivCursorRestore();
}

void TMainForm::DeleteAllBinFilesOnVolume(const QString& volName) {
  if (!qivIsVolumeAccessible(volName.toStdU16String())) return;
  QString drive = volName;
  if (drive.endsWith(u'\\')) drive.chop(1);
  const std::u16string dir = GetUndeleteDirForVolume(drive).toStdU16String();
  if (!IsRealFolder(dir)) return;

  TProgressForm* progress = TProgressForm::instance();
  if (progress)
    progress->Reactivate(QString::fromLatin1(kDeletingAllTitle) + QString::fromStdU16String(dir));
  // Every entry that is not a folder, links among them (removed as themselves), so that a bin
  // holding only deletable entries is gone afterwards.
  std::vector<std::u16string> files, sizes;
  qivListBinFiles(dir, &files, &sizes, true);
  const int last = static_cast<int>(files.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    // A file in use or protected stays; nothing is reported.
    (void)vlt::DeleteFileNoFollow(files[i]);
    if (progress) progress->SetProgress(i, 0, last);
  }
  if (progress) progress->Disappear(true);
  qivRemoveEmptyBinFolders(dir);
}

void TMainForm::ActionMaintenanceNowExecute() {
  // A replacement already under way (its wait lets events run) starts a fresh worker itself.
  if (replacingWorker_) return;
  replacingWorker_ = true;
  StopMaintenance();
  mThread = new TMThread(this);
  mThread->Start();
  replacingWorker_ = false;
}

void TMainForm::ActionResetDefaultConfigurationExecute() {
  // Each control is set as a click would set it, so that its events run.
  MemoFilesInclude->setPlainText(QStringLiteral("*"));
  SetDefaultExclusions();
  spinEditFileSizeMin->setValue(0);
  spinEditFileSizeMax->setValue(0);
  MarkChanged();
  CheckBoxAdminOnly->setChecked(true);
  CheckBoxBootStart->setChecked(false);
  CheckBoxAutoStart->setChecked(true);
  CheckBoxRunMinimized->setChecked(true);
  CheckBoxMinimizeToTray->setChecked(true);
  CheckBoxMinimizeWhenClose->setChecked(true);
  CheckBoxStopWhenExit->setChecked(false);
  EditUndeleteDir->setText(QString::fromLatin1(kDefaultBinDirectoryText));
  CheckBoxMaintenanceSameForAllVolumes->setChecked(true);
  CheckBoxMaintenanceDaysOld->setChecked(true);
  SpinEditMaintenanceDaysOld->setValue(10);
  SpinEditMaintenanceMaxBinSize->setValue(10);
  SpinEditMinFreeSpace->setValue(10);
  RadioButtonMaximumSizePercentage->setChecked(true);
  RadioButtonMinimumSizePercentage->setChecked(true);
  ButtonApplyClick();
  qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                QString::fromLatin1(kDefaultsRestoredText), QivMessageKind::Information);
}

void TMainForm::ActionCheckForUpdatesExecute() {
  ShowHelp(QStringLiteral("update.htm"));
}
