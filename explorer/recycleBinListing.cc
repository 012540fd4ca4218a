// The explorer's listing: the protected files of the selected folder as records of the record
// view, and the rows the list shows of them.
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>
#include <QTreeWidgetItem>

#include "common/desktop/Progress.h"
#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivWindows.h"
#include "common/qivBinEntries.h"
#include "common/qivBinScanner.h"
#include "components/qivDB.h"
#include "driver/bin_naming.h"
#include "explorer/binEntries.h"
#include "explorer/binPaths.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"

namespace {

// Listing fields, in the order of the table's fields and of the list's columns.
// The last, "Location", is the original folder as a Linux path; its column is hidden unless the
// user asks for it (View > Location column).
const std::vector<std::u16string> kListingFields = {
    u"Filename", u"Path", u"Size", u"Deleted by", u"Date/time deleted", u"Name in recycle bin",
    u"Location"};
enum ListingField {
  kFilename,
  kPath,
  kSize,
  kDeletedBy,
  kDeleted,
  kNameInBin,
  kLocation,
  kFieldCount
};

// The progress window advances on every 17th entry only.
constexpr int kProgressStep = 17;

// Holds a table's lock for a scope.
class TableLock {
 public:
  explicit TableLock(TQivDb* db) : db_(db) { db_->Lock(); }
  ~TableLock() { db_->UnLock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  TQivDb* db_;
};

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

// Appends to view (whose current table is table) a record of the listing's fields for every
// entry, advancing the progress window when one is given. The record's texts are reused from
// entry to entry, and what all entries of a folder share (the original folder) is worked out
// once per folder.
void AppendRecords(const BinListing& entries, const std::u16string& binName,
                   const std::vector<std::u16string>& mountBins, const std::u16string& separators,
                   TQivDb* table, TQivDbView* view, TProgressForm* window) {
  if (entries.entries.empty()) return;
  const DateTimeFormatter timeText{QLocale()};
  // The table's lock is taken once for all the records rather than once for each.
  const TableLock lock(table);
  const int n = static_cast<int>(entries.entries.size());
  std::vector<std::u16string> record(kFieldCount);
  uint32_t recordFolder = UINT32_MAX;
  std::u16string folderPrefix;  // the entries' folder and a backslash
  bool entryOwnPath = false;    // the record's path is the last entry's own, not its folder's
  std::u16string stored;        // the original folders an entry's name stores
  for (int i = 0; i < n; ++i) {
    if (window && i % kProgressStep == 0) window->SetProgress(i, 0, n - 1);
    const BinListing::Entry& entry = entries.entries[i];
    if (entry.folder != recordFolder || entryOwnPath) {
      recordFolder = entry.folder;
      entryOwnPath = false;
      folderPrefix = entries.folders[entry.folder];
      folderPrefix += u'\\';
      record[kPath] = OriginalFolder(folderPrefix, binName);
      // A bin folder at the top of another mount mirrors folders from the volume root.
      for (const std::u16string& bin : mountBins) {
        if (folderPrefix.size() > bin.size() && folderPrefix.starts_with(bin) &&
            folderPrefix[bin.size()] == u'\\')
          record[kPath] = DrivePart(bin) +
                          folderPrefix.substr(bin.size(), folderPrefix.size() - bin.size() - 1);
      }
      // A drive alone ("C:") is its root.
      record[kLocation] =
          qivLinuxPathOf(QString::fromStdU16String(record[kPath]) + u'\\').toStdU16String();
    }
    const std::u16string_view entryName = entries.Name(entry);
    // An entry whose name does not decode shows its own name, and no process or time.
    record[kFilename] = entryName;
    record[kDeletedBy].clear();
    record[kDeleted].clear();
    double time = 0;
    stored.clear();
    if (vlt::qivDecodeBinEntryName(entryName, separators, &record[kFilename], &time,
                                   &record[kDeletedBy], &stored))
      timeText.Append(time, &record[kDeleted]);
    // An entry kept higher up in the bin than the folder it came from stores that folder.
    if (!stored.empty()) {
      const std::u16string drive = DrivePart(record[kPath]);
      const std::u16string mirrored = record[kPath].substr(drive.size());
      const std::u16string origin = qivEntryOriginFolder(
          std::u16string_view(folderPrefix).substr(0, folderPrefix.size() - 1), mirrored, stored);
      if (origin != mirrored) {
        record[kPath] = drive + origin;
        record[kLocation] =
            qivLinuxPathOf(QString::fromStdU16String(record[kPath]) + u'\\').toStdU16String();
        entryOwnPath = true;
      }
    }
    // A name the filter had to shorten is listed, and recovered, under the full one it kept.
    if (qivMayBeShortenedName(record[kFilename]))
      record[kFilename] =
          qivBinEntryFullName(folderPrefix + std::u16string(entryName), record[kFilename]);
    AssignPaddedSize(entry.size, &record[kSize]);
    record[kNameInBin] = folderPrefix;
    record[kNameInBin] += entryName;
    (void)view->Add(record);  // -1 only when out of memory, which the table reports
  }
}

}  // namespace

void TRecycleBinForm::FillFileListing() {
  TProgressForm* window = ProgressOption() ? TProgressForm::instance() : nullptr;
  if (window)
    window->Reactivate(QStringLiteral("Updating view"), QStringLiteral("scanning files.."));

  const QString folder = GetNodePath(SelectedNode(), true);
  BinListing entries;
  // Without a selected folder there is nothing to list (an empty path would name a root).
  std::vector<std::u16string> mountBins;
  if (!folder.isEmpty()) {
    const std::u16string path = folder.toStdU16String();
    ListBinEntries(path, showAllFiles, &entries);
    // The same folder in the bin folders at the tops of other mounts below the volume.
    QTreeWidgetItem* volume = SelectedNode();
    while (volume->parent()) volume = volume->parent();
    const std::u16string bin = GetNodePath(volume, true).toStdU16String();
    if (path.starts_with(bin)) {
      mountBins = qivMountBinDirectories(DrivePart(bin), bin);
      for (const std::u16string& other : mountBins)
        ListBinEntries(other + path.substr(bin.size()), showAllFiles, &entries);
    }
  }

  const std::u16string binName = vlt::Downcase(VaultineDir.toStdU16String());
  const std::u16string separators = sepChars.toStdU16String();
  fillingList = true;
  dbViewBin->Clear();
  const int n = static_cast<int>(entries.entries.size());
  // The fields are laid out once and each record is appended whole: the same table as adding
  // the file name and setting the other fields one by one, at a fraction of the cost.
  if (n > 0) dataBin->SetFields(kListingFields);
  AppendRecords(entries, binName, mountBins, separators, dataBin, dbViewBin, window);
  // A new listing starts unfiltered; the Filter box and the exclude filter still hold.
  if (!ComboBoxFilter->currentText().isEmpty() || !filterExclude.isEmpty())
    dbViewBin->SetFilters(ComboBoxFilter->currentText().toStdU16String(),
                          filterExclude.toStdU16String());
  dbViewBin->UpdateView(true, false, n > 0);
  ShowLocationColumn(ActionLocationColumn->isChecked());
  fillingList = false;
  lastSelectedPath = folder;
  if (window) window->Disappear();
}

void TRecycleBinForm::dbViewBinShowItem(QObject* sender, TQivListItem* item, TQivDbView* view,
                                        int recordIndex) {
  (void)sender;
  std::vector<std::u16string> values;
  view->Get(recordIndex, &values);
  if (values.size() <= 3) return;
  values.resize(kFieldCount);
  item->Caption = Q(ShownName(values[0]));
  item->SubItems =
      QStringList{Q(ShownName(values[1])), Q(UnpaddedSize(values[2])), Q(values[3]), Q(values[4]),
                  Q(ShownName(values[5])), Q(values[kLocation])};
  item->ImageIndex = fileIcons ? fileIcons->GetStandardFileIcon() : -1;
}

void TRecycleBinForm::dbViewBinSortValue(TQivDbView* view, int dataColumn, int recordIndex,
                                         std::u16string& value) {
  switch (dataColumn) {
    case kSize:
      value = SizeSortKey(value);
      return;
    case kDeleted: {
      // The shown text follows the locale; the time itself comes from the entry's name.
      const std::u16string inBin = view->Get(recordIndex, static_cast<int>(kNameInBin));
      double time = 0;
      if (vlt::qivDecodeBinEntryName(EntryFileName(inBin), sepChars.toStdU16String(), nullptr,
                                     &time, nullptr, nullptr))
        value = TimeSortKey(time);
      else
        value.clear();  // names that do not decode come first
      return;
    }
    default:
      return;
  }
}

void TRecycleBinForm::ShowLocationColumn(bool show) {
  if (dbViewBin->ColumnCount() > kLocation)
    listviewBin->header()->setSectionHidden(kLocation, !show);
}
