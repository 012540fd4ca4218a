// The protection pages of the main window: the volume list, the include and exclude masks,
// the size limits, the bin directory and separation characters, and the record built from them.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivSpin.h"
#include "common/qivBinScanner.h"
#include "common/qivErrors.h"
#include "common/qivFilterClient.h"
#include "common/qivVolumes.h"
#include "control/MainForm.h"
#include "control/qivSettingsRules.h"
#include "driver/bin_naming.h"
#include "platform/files/file_system.h"

namespace {

// This text is shown when the chosen bin directory fails IsValidBinDirectory, after which the edit
// box falls back to the default name.
constexpr char kInvalidBinDirectoryText[] =
    "Invalid undelete directory, if the directory already exists it may not contain unrelated "
    "files";
constexpr char kInvalidCharactersText[] =
    "Invalid characters have been removed from directory name";
// The prefix has four characters, which DeviceOfDrive strips from a device target that begins with
// it.
constexpr char16_t kDosPrefix[] = u"\\??\\";

// Splitting keeps empty parts, so an empty memo yields one empty line rather than an empty list.
QStringList MemoLines(const QPlainTextEdit* memo) {
  return memo->toPlainText().split(u'\n');
}

// The device a drive ("C:") stands for; empty when it does not resolve.
std::u16string DeviceOfDrive(const std::u16string& drive) {
  std::u16string target;
  // A failed lookup gives an empty string, which GetSelectedVolumes uses to leave the drive out.
  if (vlt::Fs().QueryDosDevice(drive, &target) != vlt::ERROR_SUCCESS) return {};
  if (target.starts_with(kDosPrefix)) target.erase(0, 4);
  return target;
}

// Puts qivListVolumes' rows into the volume list.
class VolumeListAdapter : public qivListView {
 public:
  // Each item gets the same mayChange check. images may be null, in which case rows get no icon.
  VolumeListAdapter(QTreeWidget* view, TQivImageList* images, std::function<bool()> mayChange)
      : view_(view), images_(images), mayChange_(std::move(mayChange)) {}
  void ClearRows() override { view_->clear(); }
  void AddRow(const qivListRow& row) override {
    QStringList texts{QString::fromStdU16String(row.caption)};
    for (const auto& s : row.subItems) texts.append(QString::fromStdU16String(s));
    auto* item = new TVolumeItem(texts, mayChange_);
    item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
    // An icon is set only for a non-negative image index when an image list was given.
    if (row.imageIndex >= 0 && images_) item->setIcon(0, images_->icon(row.imageIndex));
    view_->addTopLevelItem(item);
  }

 private:
  QTreeWidget* view_;
  TQivImageList* images_;
  std::function<bool()> mayChange_;
};

}  // namespace

TVolumeItem::TVolumeItem(const QStringList& texts, std::function<bool()> mayChangeCheck)
    : QTreeWidgetItem(texts), mayChangeCheck_(std::move(mayChangeCheck)) {
  // Items can be checked and selected but not edited in place.
  setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
}

// The check is vetoed only for column 0's check state, only once the item is in a tree, and only
// when the value actually changes and the callback refuses. AddRow sets the initial check before
// addTopLevelItem, so building rows is never vetoed.
void TVolumeItem::setData(int column, int role, const QVariant& value) {
  // The protected volumes cannot change while the filter protects.
  if (role == Qt::CheckStateRole && column == 0 && treeWidget() && mayChangeCheck_ &&
      value != data(column, role) && !mayChangeCheck_())
    return;
  QTreeWidgetItem::setData(column, role, value);
}

// --- The volume list ---

void TMainForm::MirrorVolumeRows() {
  // GetSelectedVolumes reads only this copy, so a change to the tree is seen there only after this
  // runs again.
  volumeRows_.clear();
  for (int i = 0; i < ListViewVolumes->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = ListViewVolumes->topLevelItem(i);
    volumeRows_.push_back({item->text(0).toStdU16String(), item->checkState(0) == Qt::Checked});
  }
}

void TMainForm::FillVolumes() {
  // The lock is recursive because GetSelectedVolumes takes the same lock, and it may be reached
  // while it is already held.
  std::lock_guard<std::recursive_mutex> lock(volumeListLock);
  VolumeListAdapter adapter(ListViewVolumes, ImageListSmall,
                            [this] { return ButtonStart->isEnabled(); });
  {
    // No item-changed signals are emitted while qivListVolumes clears and refills the rows.
    QSignalBlocker quiet(ListViewVolumes);
    qivListVolumes(&adapter, nullptr);
  }
  MirrorVolumeRows();
}

// With objectPath false the result is the checked captions. With objectPath true it is their
// devices, and any drive whose device does not resolve is dropped. The output vector is cleared
// first.
void TMainForm::GetSelectedVolumes(std::vector<std::u16string>& volumes, bool objectPath) {
  std::lock_guard<std::recursive_mutex> lock(volumeListLock);
  volumes.clear();
  for (const VolumeRow& row : volumeRows_) {
    if (!row.checked) continue;
    if (!objectPath) {
      volumes.push_back(row.caption);
      continue;
    }
    std::u16string device = DeviceOfDrive(row.caption);
    if (!device.empty()) volumes.push_back(device);
  }
}

// The snapshot is built from the controls outside the lock and moved in under appliedMu_, so
// readers through Applied() see either the old set or the new one, never a mix.
void TMainForm::TakeAppliedSettings() {
  AppliedSettings now;
  // A name that would not make a folder of its own is never put in force.
  const QString bin = EditUndeleteDir->text();
  now.inputs.binDirectory =
      (IsSafeBinDirectoryName(bin) ? bin : QString::fromLatin1(kDefaultBinDirectoryText))
          .toStdU16String();
  now.inputs.includeLines = ToWideLines(MemoLines(MemoFilesInclude));
  now.inputs.excludeLines = ToWideLines(MemoLines(MemoFilesExclude));
  now.inputs.separationChars = EditSeparationChars->text().toStdU16String();
  now.inputs.fileSizeMin = static_cast<vlt::DWORD>(spinEditFileSizeMin->value());
  now.inputs.fileSizeMax = static_cast<vlt::DWORD>(spinEditFileSizeMax->value());
  now.inputs.keepDirectoryStructure = CheckBoxMaintainDirectoryStructure->isChecked();
  now.inputs.protectNewVolumes = CheckBoxProtectNewVolumes->isChecked();
  now.protectNetwork = CheckBoxProtectNetwork->isChecked();
  now.keepReplacedFiles = CheckBoxKeepReplacedFiles->isChecked();
  now.sameForAllVolumes = CheckBoxMaintenanceSameForAllVolumes->isChecked();
  std::lock_guard lock(appliedMu_);
  applied_ = std::move(now);
}

// A copy is returned so the caller can use the settings after the lock is released.
TMainForm::AppliedSettings TMainForm::Applied() {
  std::lock_guard lock(appliedMu_);
  return applied_;
}

// An unsafe name gives an empty string. Otherwise the volume is joined to the name with exactly
// one backslash: "C:" and "\Bin" give "C:\Bin", and "C:" and "Bin" give the same.
QString TMainForm::GetUndeleteDirForVolume(const QString& volName) {
  const QString name = QString::fromStdU16String(Applied().inputs.binDirectory);
  if (!IsSafeBinDirectoryName(name)) return QString();
  return name.startsWith(u'\\') ? volName + name : volName + u'\\' + name;
}

// --- The record ---

void TMainForm::GetConfig(std::vector<std::u16string>* volumes, vlt::VAULTINE_CONFIG& record) {
  // One snapshot serves both the volume list and the record, so they come from the same applied
  // set.
  const AppliedSettings applied = Applied();
  if (volumes) {
    GetSelectedVolumes(*volumes, true);
    // The network redirector is added after the drives only when network shares are protected.
    if (applied.protectNetwork) volumes->push_back(kNetworkRedirector);
  }
  record = vlt::BuildConfigRecord(applied.inputs);
  qivSaveConfig(record);
  qivSaveKeepReplacedFiles(applied.keepReplacedFiles);
}

// The include list is checked before the exclude list. The first list that does not fit shows its
// length and the limit, and false is returned without checking the other.
bool TMainForm::CheckMaskLists() {
  const struct {
    QPlainTextEdit* memo;
    const char* name;
  } lists[] = {{MemoFilesInclude, "files to protect (Inclusion page)"},
               {MemoFilesExclude, "files excluded from protection (Exclusion page)"}};
  for (const auto& list : lists) {
    int length = 0;
    if (MaskListFits(MemoLines(list.memo), &length)) continue;
    qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                  QStringLiteral("The list of %1 is too long: its masks take %2 characters, and "
                                 "at most %3 fit. Remove some masks and try again.")
                      .arg(QLatin1String(list.name))
                      .arg(length)
                      .arg(kMaskListMaxLength),
                  QivMessageKind::Error);
    return false;
  }
  return true;
}

void TMainForm::SetDefaultExclusions() {
  QStringList lines;
  for (const auto& line : vlt::DefaultExclusionLines())
    lines.append(QString::fromStdU16String(line));
  // The exclusion memo's whole contents are replaced by the default lines, one per line.
  MemoFilesExclude->setPlainText(lines.join(u'\n'));
}

// --- Validation on leaving the boxes ---

bool TMainForm::IsValidBinDirectory(const QString& name) {
  // Unsafe or reserved names are rejected before any volume is touched.
  if (!IsSafeBinDirectoryName(name) || IsReservedBinDirectoryName(name)) return false;
  // The folder is looked for under the name as given: on this platform folder names are case
  // sensitive.
  QString folder = name;
  // All backslashes are removed, so "\Bin" is searched as "Bin" at each volume root.
  folder.remove(u'\\');
  std::vector<std::u16string> drives;
  GetSelectedVolumes(drives, false);
  bool valid = true;
  // The loop leaves only by break, never by return, so the cursor is always restored below.
  qivCursorHourGlass();
  for (const std::u16string& drive : drives) {
    // A volume that cannot be reached is skipped and does not make the name invalid.
    if (!qivIsVolumeAccessible(drive + u"\\")) continue;
    const std::u16string dir = drive + u"\\" + folder.toStdU16String();
    std::vector<std::u16string> files;
    qivListBinDirectory(dir, &files, false, true, false);
    qivListBinDirectory(dir, &files, false, true, true);
    for (const std::u16string& file : files) {
      // The entry is the part after the last backslash. With no backslash, npos + 1 wraps to 0 and
      // the whole string is taken.
      const std::u16string entry = file.substr(file.find_last_of(u'\\') + 1);
      // Entries are decoded with the default separation characters, not the ones in the edit box.
      // Any entry that does not decode counts as an unrelated file and rejects the name.
      if (!vlt::qivDecodeBinEntryName(entry, vlt::kDefaultSeparationChars, nullptr, nullptr,
                                      nullptr, nullptr)) {
        valid = false;
        break;
      }
    }
    if (!valid) break;
  }
  qivCursorRestore();
  return valid;
}

// The name is cleaned first. A non-blank invalid name shows the error and resets the box to the
// default, skipping the removed-characters notice. Otherwise an empty name or one starting with a
// space becomes the default, and the result always gets a leading backslash.
void TMainForm::EditUndeleteDirExit() {
  const CleanedBinDirectory cleaned = CleanBinDirectoryName(EditUndeleteDir->text());
  QString name = cleaned.name;
  // A blank name becomes the default below; looking for it would search the volume roots.
  if (!name.trimmed().isEmpty() && !IsValidBinDirectory(name)) {
    qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                  QString::fromLatin1(kInvalidBinDirectoryText), QivMessageKind::Error);
    EditUndeleteDir->setText(QString::fromLatin1(kDefaultBinDirectoryText));
    return;
  }
  if (cleaned.removedInvalid)
    qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                  QString::fromLatin1(kInvalidCharactersText), QivMessageKind::Information);
  if (name.isEmpty() || name.startsWith(u' ')) name = QString::fromLatin1(kDefaultBinDirectoryText);
  EditUndeleteDir->setText(name.startsWith(u'\\') ? name : u'\\' + name);
}

void TMainForm::EditSeparationCharsExit() {
  // The box's text is replaced by its normalized form when the user leaves it.
  EditSeparationChars->setText(NormalizeSeparationChars(EditSeparationChars->text()));
}

// When the minimum exceeds a non-zero maximum the two are swapped: 50 and 20 become 20 and 50. A
// maximum of 0 is left alone with any minimum.
void TMainForm::CheckFileSizeRange() {
  const int64_t min = spinEditFileSizeMin->value();
  const int64_t max = spinEditFileSizeMax->value();
  if (min > max && max != 0) {
    spinEditFileSizeMin->setValue(max);
    spinEditFileSizeMax->setValue(min);
  }
}
