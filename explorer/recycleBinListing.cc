// The explorer's listing: the protected files of the selected folder as records of the record
// view, and the rows the list shows of them.
#include <QLocale>
#include <QTreeView>

#include "common/desktop/Progress.h"
#include "common/desktop/qivFileIcons.h"
#include "common/qivBinScanner.h"
#include "common/qivSysUtils.h"
#include "driver/bin_naming.h"
#include "explorer/binPaths.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"

namespace {

// Listing fields, in the order the records create them (which is also the column order).
constexpr char16_t kFieldFilename[] = u"Filename";
constexpr char16_t kFieldPath[] = u"Path";
constexpr char16_t kFieldSize[] = u"Size";
constexpr char16_t kFieldDeletedBy[] = u"Deleted by";
constexpr char16_t kFieldDeleted[] = u"Date/time deleted";
constexpr char16_t kFieldNameInBin[] = u"Name in recycle bin";

// The progress window advances on every 17th entry only.
constexpr int kProgressStep = 17;

// The entry's size from its directory entry; 0 when it cannot be read.
uint64_t EntrySize(const std::u16string& entry) {
  vlt::HFIND search = nullptr;
  vlt::FindData data;
  if (vlt::Fs().FindFirstFileEx(qivLongPath(entry), &search, &data) != vlt::ERROR_SUCCESS) return 0;
  vlt::Fs().FindClose(search);
  return data.size();
}

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

}  // namespace

void TRecycleBinForm::FillFileListing() {
  TProgressForm* window = ProgressOption() ? TProgressForm::instance() : nullptr;
  if (window)
    window->Reactivate(QStringLiteral("Updating view"), QStringLiteral("scanning files.."));

  const QString folder = GetNodePath(SelectedNode(), true);
  std::vector<std::u16string> entries;
  // Without a selected folder there is nothing to list (an empty path would name a root).
  if (!folder.isEmpty())
    qivListBinDirectory(folder.toStdU16String(), &entries, false, true, showAllFiles);

  const std::u16string binName = vlt::Downcase(VaultineDir.toStdU16String());
  const std::u16string separators = sepChars.toStdU16String();
  const DateTimeFormatter timeText{QLocale()};
  fillingList = true;
  dbViewBin->Clear();
  const int n = static_cast<int>(entries.size());
  for (int i = 0; i < n; ++i) {
    if (window && i % kProgressStep == 0) window->SetProgress(i, 0, n - 1);
    const std::u16string& entry = entries[i];
    const std::u16string_view entryName = EntryFileName(entry);
    // An entry whose name does not decode shows its own name, and no process or time.
    std::u16string name(entryName), process, deleted;
    double time = 0;
    if (vlt::qivDecodeBinEntryName(entryName, separators, &name, &time, &process, nullptr))
      deleted = timeText(time).toStdU16String();
    const int index = dbViewBin->Add(kFieldFilename, name);
    if (index < 0) continue;  // out of memory, reported by the table
    dbViewBin->SetRec(index, kFieldPath, OriginalFolder(entry, binName));
    dbViewBin->SetRec(index, kFieldSize, PaddedSize(EntrySize(entry)));
    dbViewBin->SetRec(index, kFieldDeletedBy, process);
    dbViewBin->SetRec(index, kFieldDeleted, deleted);
    dbViewBin->SetRec(index, kFieldNameInBin, entry);
  }
  dbViewBin->UpdateView(true, false, n > 0);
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
  values.resize(6);
  item->Caption = Q(values[0]);
  item->SubItems = QStringList{Q(values[1]), Q(UnpaddedSize(values[2])), Q(values[3]), Q(values[4]),
                               Q(values[5])};
  item->ImageIndex = fileIcons ? fileIcons->GetStandardFileIcon() : -1;
}
