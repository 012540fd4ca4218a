// The explorer's file workflows: Recover, Delete, the options window, Add network drive, Open,
// Properties and the start of the Control Center.
#include <QCheckBox>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTreeWidgetItem>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivWindows.h"
#include "common/qivBinScanner.h"
#include "common/qivErrors.h"
#include "common/qivSysUtils.h"
#include "components/qivDB.h"
#include "explorer/Recover.h"
#include "explorer/binPaths.h"
#include "explorer/pfxOptions.h"
#include "explorer/recycleBin.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/process/programs.h"

namespace {

constexpr char16_t kFieldNameInBin[] = u"Name in recycle bin";
constexpr char16_t kFieldFilename[] = u"Filename";

bool FolderExists(const std::u16string& path) {
  vlt::FileAttributeData data;
  return vlt::Fs().GetFileAttributesEx(qivLongPath(path), true, &data) == vlt::ERROR_SUCCESS &&
         (data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void TRecycleBinForm::bindWorkflows() {
  openDocument = [](const std::u16string& file) {
    return qivRunProgram(file, u"", u"open", false, nullptr, vlt::SW_SHOWNORMAL);
  };
  startProgram = [](const std::u16string& commandLine) { return qivExecCommand(commandLine); };
  BindCommand(ActionRecover, [this] { ActionRecoverExecute(); });
  BindCommand(ActionDelete, [this] { ActionDeleteExecute(); });
  BindCommand(ActionOpen, [this] { ActionOpenExecute(); });
  BindCommand(ActionProperties, [this] { ActionPropertiesExecute(); });
  BindCommand(ActionControlCenter, [this] { ActionControlCenterExecute(); });
  BindCommand(ActionOptions, [this] { pfxOptionsForm->Reactivate(); });
  BindCommand(ActionAddVolume, [this] { ButtonAddVolumeClick(); });
}

// --- Recover ---

void TRecycleBinForm::ActionRecoverExecute() {
  std::vector<int> records;
  GetSelectedItems(records);
  // The listing is not read again: recovered entries stay listed until the next listing.
  RecoverForm->Reactivate(records);
}

// --- Delete ---

void TRecycleBinForm::ActionDeleteExecute() {
  std::vector<int> records;
  GetSelectedItems(records);
  QTreeWidgetItem* node = SelectedNode();
  const QString folder = GetNodePath(node, true);
  const bool ask = treeLastTouched
                       ? pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->isChecked()
                       : pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->isChecked();
  bool cancelled = false;
  if (ask) {
    QString noun = records.size() < 2 ? QStringLiteral("file") : QStringLiteral("files");
    if (treeLastTouched) noun = QStringLiteral("directory");
    cancelled = qivMessageBox(this, QString::fromLatin1(kExplorerTitle),
                              QStringLiteral("Do you want to permanently delete the selected ") +
                                  noun + QStringLiteral(" ? "),
                              QivMessageKind::Confirmation, QMessageBox::Ok | QMessageBox::Cancel,
                              QMessageBox::Ok) != QMessageBox::Ok;
  }
  if (!cancelled) {
    qivCursorHourGlass();
    std::vector<std::u16string> entries;
    if (treeLastTouched) {
      // Without a selected folder there is nothing below it (an empty path would name a root).
      if (!folder.isEmpty())
        qivListBinDirectory(folder.toStdU16String(), &entries, false, true, true);
    } else {
      entries.reserve(records.size());
      for (int record : records) entries.push_back(dbViewBin->Get(record, kFieldNameInBin));
    }
    (void)DeleteBinFiles(folder, entries);
    qivCursorRestore();
  }
  if (treeLastTouched && !cancelled) {
    // The folder's node goes with everything below it; the tree is not built again.
    delete node;
  } else {
    FillFileListing();
  }
  SetButtons();
}

int TRecycleBinForm::DeleteBinFiles(const QString& folder,
                                    const std::vector<std::u16string>& entries) {
  TProgressForm* window = ProgressOption() ? TProgressForm::instance() : nullptr;
  if (window) window->Reactivate(QStringLiteral("Deleting files"));
  const int n = static_cast<int>(entries.size());
  int deleted = 0;
  for (int i = 0; i < n; ++i) {
    if (window) window->SetProgress(i, 0, n - 1);
    // The explorer may run with an administrator's rights over folders other users can change:
    // the delete never passes a link put in place of a listed folder. An entry that cannot be
    // deleted stays in the bin.
    if (vlt::DeleteFileNoFollow(entries[i]) == vlt::ERROR_SUCCESS) ++deleted;
  }
  if (!folder.isEmpty()) (void)qivRemoveEmptyBinDirectories(folder.toStdU16String());
  if (window) window->Disappear();
  return deleted;
}

// --- Network volumes ---

void TRecycleBinForm::ButtonAddVolumeClick() {
  QString chosen;
  if (!qivBrowseForFolder(this, QStringLiteral("Select a protected files directory.."), true,
                          &chosen))
    return;
  std::u16string path = chosen.toStdU16String();
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  if (path.size() > 1 && path.back() == u':') {
    const std::u16string bin = path + u"\\" + GetVaultineDir().toStdU16String();
    if (FolderExists(bin)) path = bin;
  }
  // A folder on no declared drive and no share has no volume text to show it under.
  if (DrivePart(path).empty()) return;
  AddVolumeToTree(QString::fromStdU16String(path));
}

// --- Open, Properties, Control Center ---

QString TRecycleBinForm::GetSelectedFileField(bool inBin) const {
  const int record = dbViewBin->GetSelectedRecord();
  if (record < 0) return QString();
  return QString::fromStdU16String(
      dbViewBin->Get(record, inBin ? kFieldNameInBin : kFieldFilename));
}

QString TRecycleBinForm::CopyFolder() {
  if (copyFolder.isEmpty()) {
    const QString linuxTemp = qivLinuxPathOf(tempDir);
    if (linuxTemp.isEmpty()) return QString();
    // Made with owner-only access under a name nobody can take in advance.
    QTemporaryDir folder(linuxTemp + QStringLiteral("/VaultView-XXXXXX"));
    if (!folder.isValid()) return QString();
    folder.setAutoRemove(false);
    copyFolder = tempDir + u'\\' + QFileInfo(folder.path()).fileName();
  }
  return copyFolder;
}

void TRecycleBinForm::ActionOpenExecute() {
  const QString source = GetSelectedFileField(true);
  if (source.isEmpty()) return;
  qivCursorHourGlass();
  const QString folder = CopyFolder();
  if (folder.isEmpty()) {
    qivCursorRestore();
    return;
  }
  const QString copy = folder + u'\\' + GetSelectedFileField(false);
  // A failed copy is not reported; the opener then finds nothing to open.
  (void)qivCopyFile(source.toStdU16String(), copy.toStdU16String(), false);
  qivCursorRestore();
  (void)openDocument(copy.toStdU16String());
  tmpFileList.append(copy);
}

void TRecycleBinForm::ActionPropertiesExecute() {
  const QString source = GetSelectedFileField(true);
  if (source.isEmpty()) return;
  const QString folder = CopyFolder();
  if (folder.isEmpty()) return;
  const QString copy = folder + u'\\' + GetSelectedFileField(false);
  (void)qivCopyFile(source.toStdU16String(), copy.toStdU16String(), false);
  (void)qivShowProperties(copy);
  tmpFileList.append(copy);
}

void TRecycleBinForm::ActionControlCenterExecute() {
  // A failed start is silent.
  (void)startProgram(u"vaultine.exe");
}
