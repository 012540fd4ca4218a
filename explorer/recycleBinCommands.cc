// The explorer's file workflows: Recover, Delete, the options window, Add network drive, Open,
// Properties and the start of the Control Center.
#include <QCheckBox>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTreeWidgetItem>
#include <algorithm>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivWindows.h"
#include "common/qivBinScanner.h"
#include "common/qivErrors.h"
#include "common/qivSysUtils.h"
#include "components/qivDB.h"
#include "driver/bin_naming.h"
#include "explorer/Recover.h"
#include "explorer/binPaths.h"
#include "explorer/pfxOptions.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/process/programs.h"

namespace {

constexpr char16_t kFieldNameInBin[] = u"Name in recycle bin";
constexpr char16_t kFieldFilename[] = u"Filename";

QString Q(std::u16string_view s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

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
  RecoverForm->Reactivate(records);
  const std::vector<int>& done = RecoverForm->lastRecords;
  const std::vector<RecoverOutcome>& outcomes = RecoverForm->lastOutcomes;
  if (outcomes.size() != done.size() || outcomes.empty()) return;
  // Rows whose files left the bin leave the list; the others stay, and the summary says why.
  std::vector<int> gone;
  QStringList problems;
  int kept = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const RecoverOutcome& outcome = outcomes[i];
    if (outcome.kind == RecoverOutcome::kRecovered)
      gone.push_back(done[i]);
    else
      ++kept;
    const std::u16string reason = OutcomeReason(outcome);
    if (!reason.empty())
      problems << Q(ShownName(dbViewBin->Get(done[i], kFieldFilename))) + QStringLiteral(" (to ") +
                      Q(ShownName(outcome.target)) + QStringLiteral("): ") + Q(reason);
  }
  dbViewBin->RemoveRecords(gone);
  SetButtons();
  if (problems.isEmpty()) return;
  const QString heading =
      kept == 0 ? QStringLiteral("Every file was recovered, with these remarks:")
                : QStringLiteral("%1 of %2 files were not recovered and stay in the bin:")
                      .arg(kept)
                      .arg(outcomes.size());
  ReportProblems(heading, problems);
}

void TRecycleBinForm::ReportProblems(const QString& heading, const QStringList& lines) {
  // One window for the whole command; a long list is cut, with the count of the rest.
  constexpr int kShownLines = 25;
  QString text = heading + QStringLiteral("\n\n") + lines.mid(0, kShownLines).join(u'\n');
  if (lines.size() > kShownLines)
    text += QStringLiteral("\n... and %1 more").arg(lines.size() - kShownLines);
  qivMessageBox(this, QString::fromLatin1(kExplorerTitle), text, QivMessageKind::Warning);
}

// --- Delete ---

void TRecycleBinForm::ActionDeleteExecute() {
  std::vector<int> records;
  GetSelectedItems(records);
  QTreeWidgetItem* node = SelectedNode();
  const QString folder = GetNodePath(node, true);
  const bool wholeVolume = treeLastTouched && node && !node->parent();
  // Without a selected folder there is nothing below it (an empty path would name a root).
  std::vector<std::u16string> entries;
  if (treeLastTouched && !folder.isEmpty())
    qivListBinDirectory(folder.toStdU16String(), &entries, false, true, true);

  bool cancelled = false;
  if (wholeVolume) {
    // Every protected file of a volume goes at once: the question names the volume and the
    // number of files, and is asked whatever the options say, with No as the default.
    if (entries.empty()) {
      qivMessageBox(this, QString::fromLatin1(kExplorerTitle),
                    QStringLiteral("There are no protected files on volume %1.").arg(node->text(0)),
                    QivMessageKind::Information);
      return;
    }
    cancelled = qivMessageBox(this, QString::fromLatin1(kExplorerTitle),
                              QStringLiteral("Do you want to permanently delete all %1 protected "
                                             "files of volume %2 ?")
                                  .arg(entries.size())
                                  .arg(node->text(0)),
                              QivMessageKind::Confirmation, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes;
  } else if (treeLastTouched ? pfxOptionsForm->CheckBoxPromptBeforeDeletingDirectories->isChecked()
                             : pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->isChecked()) {
    QString noun = records.size() < 2 ? QStringLiteral("file") : QStringLiteral("files");
    if (treeLastTouched) noun = QStringLiteral("directory");
    cancelled = qivMessageBox(this, QString::fromLatin1(kExplorerTitle),
                              QStringLiteral("Do you want to permanently delete the selected ") +
                                  noun + QStringLiteral(" ? "),
                              QivMessageKind::Confirmation, QMessageBox::Ok | QMessageBox::Cancel,
                              QMessageBox::Ok) != QMessageBox::Ok;
  }
  if (cancelled) {
    FillFileListing();
    SetButtons();
    return;
  }

  qivCursorHourGlass();
  if (!treeLastTouched) {
    entries.reserve(records.size());
    for (int record : records) entries.push_back(dbViewBin->Get(record, kFieldNameInBin));
  }
  std::vector<DeleteFailure> failures;
  (void)DeleteBinFiles(folder, entries, &failures);
  qivCursorRestore();

  if (treeLastTouched) {
    if (failures.empty()) {
      // The folder's node goes with everything below it (a volume keeps its own node); the
      // tree is not built again.
      if (wholeVolume)
        qDeleteAll(node->takeChildren());
      else
        delete node;
    } else {
      // Files stayed: the folder stays in the tree and its listing shows them.
      FillFileListing();
    }
  } else {
    std::vector<int> gone;
    for (size_t i = 0; i < records.size(); ++i) {
      const bool failed = std::any_of(failures.begin(), failures.end(),
                                      [&](const DeleteFailure& f) { return f.index == i; });
      if (!failed) gone.push_back(records[i]);
    }
    dbViewBin->RemoveRecords(gone);
  }
  SetButtons();
  if (failures.empty()) return;
  QStringList lines;
  for (const DeleteFailure& f : failures) {
    std::u16string name;
    if (!vlt::qivDecodeBinEntryName(EntryFileName(entries[f.index]), sepChars.toStdU16String(),
                                    &name, nullptr, nullptr, nullptr))
      name = EntryFileName(entries[f.index]);
    std::u16string reason = qivSystemErrorText(f.error);
    if (reason.empty()) reason = vlt::U("error " + std::to_string(f.error));
    lines << Q(ShownName(name)) + QStringLiteral(": ") + Q(reason);
  }
  ReportProblems(QStringLiteral("%1 of %2 files could not be deleted and stay in the bin:")
                     .arg(failures.size())
                     .arg(entries.size()),
                 lines);
}

int TRecycleBinForm::DeleteBinFiles(const QString& folder,
                                    const std::vector<std::u16string>& entries,
                                    std::vector<DeleteFailure>* failures) {
  TProgressForm* window = ProgressOption() ? TProgressForm::instance() : nullptr;
  if (window) window->Reactivate(QStringLiteral("Deleting files"));
  const int n = static_cast<int>(entries.size());
  int deleted = 0;
  for (int i = 0; i < n; ++i) {
    if (window) window->SetProgress(i, 0, n - 1);
    // The explorer may run with an administrator's rights over folders other users can change:
    // the delete never passes a link put in place of a listed folder. An entry that cannot be
    // deleted stays in the bin.
    const vlt::DWORD rc = vlt::DeleteFileNoFollow(entries[i]);
    if (rc == vlt::ERROR_SUCCESS)
      ++deleted;
    else if (failures)
      failures->push_back({static_cast<size_t>(i), rc});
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
