// The view export of TQivDbView.
#include "components/qivDBExport.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTreeView>
#include <algorithm>
#include <vector>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivWindows.h"
#include "common/qivErrors.h"
#include "components/qivDBView.h"
#include "platform/base/text.h"

namespace {

constexpr int kNoLimit = 0xfffffff;

QString CellOf(const TQivListItem& item, int column) {
  return column == 0 ? item.Caption : item.SubItems.value(column - 1);
}

// Lets the user choose the file; false when cancelled.
bool AskFileName(QWidget* owner, std::u16string& filename) {
  QString start = QString::fromStdU16String(filename);
  if (!start.isEmpty() && !start.startsWith(QLatin1Char('/'))) {
    const QString resolved = qivLinuxPathOf(start);
    if (!resolved.isEmpty()) start = resolved;
  }
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt separates a filter's patterns by blanks.
  dialog.setNameFilter(QStringLiteral("*.txt *.log"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  if (!start.isEmpty()) dialog.selectFile(start);
  if (qivExecDialog(&dialog) != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return false;
  filename = chosen.front().toStdU16String();
  return true;
}

// Writes a line in the system code page; false when the file refused it.
bool WriteLine(QFile& file, const QString& line) {
  const std::string bytes = vlt::Utf16ToUtf8(line.toStdU16String() + u"\r\n");
  return file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
         static_cast<qint64>(bytes.size());
}

}  // namespace

QString qivExportFitText(const QString& text, int width) {
  if (width <= 0) return QString();
  if (text.size() <= width) return text.leftJustified(width, QLatin1Char(' '));
  int keep = width - 1;
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep).leftJustified(width, QLatin1Char(' '));
}

bool TQivDbView::ExportContents(std::u16string& filename, std::u16string_view separator,
                                int maxCharsPerField, bool saveDialog, bool addHeader,
                                std::u16string_view msg, bool showProgress, bool exportAllitems) {
  if (maxCharsPerField == 0) maxCharsPerField = kNoLimit;
  const int rowCount = _view ? model->rowCount() : 0;
  if (rowCount == 0) {
    if (saveDialog)
      qivMessageBox(_view ? _view->window() : nullptr, QString(),
                    QString::fromLatin1(kExportEmptyMessage), QivMessageKind::Information);
    return false;
  }
  if (saveDialog && !AskFileName(_view->window(), filename)) return false;

  QString path = QString::fromStdU16String(filename);
  if (!path.startsWith(QLatin1Char('/'))) path = qivLinuxPathOf(path);
  if (path.isEmpty()) return false;
  // Linux has no sharing modes: the file is simply created anew, replacing an existing one.
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) return false;

  SetRunning(true);
  qivCursorHourGlass();
  // The table holds still from the measuring pass to the writing pass.
  TQivDb* current = CurrentData();
  if (current) current->Lock();

  std::vector<int> rows;
  if (exportAllitems) {
    rows.resize(rowCount);
    for (int row = 0; row < rowCount; ++row) rows[row] = row;
  } else {
    rows = SelectedRows();
  }

  TQivListItem item;
  auto format = [&](int row) {
    item.Index = row;
    ListViewData(item);
  };

  format(0);
  const int n = std::min(ColumnCount(), 1 + static_cast<int>(item.SubItems.size()));
  std::vector<int> widths(n);
  for (int c = 0; c < n; ++c) widths[c] = static_cast<int>(ColumnCaption(c).size());
  for (int row : rows) {
    format(row);
    for (int c = 0; c < n; ++c)
      widths[c] = std::max(widths[c], static_cast<int>(CellOf(item, c).size()));
  }
  for (int& w : widths) w = std::min(w, kExportMaxColumnWidth);

  const QString sep = QString::fromStdU16String(std::u16string(separator));
  TProgressForm* progress = showProgress ? TProgressForm::instance() : nullptr;
  if (progress) progress->Reactivate(QString::fromStdU16String(std::u16string(msg)));

  bool written = true;
  if (addHeader) {
    QString header;
    for (int c = 0; c < n; ++c) header += qivExportFitText(ColumnCaption(c), widths[c]) + sep;
    written = WriteLine(file, header) && written;
    written = WriteLine(file, QString(header.size(), QLatin1Char('-'))) && written;
  }
  int shownPerMille = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The bar moves in thousandths: it is redrawn only when the figure it shows changes.
    const int perMille = static_cast<int>(static_cast<long long>(i) * 1000 / rowCount);
    if (progress && perMille != shownPerMille) {
      progress->SetProgress(static_cast<int>(i), 0, rowCount);
      shownPerMille = perMille;
    }
    format(rows[i]);
    QString line;
    for (int c = 0; c < n; ++c)
      line += qivExportFitText(CellOf(item, c), std::min(maxCharsPerField, widths[c])) + sep;
    // A row that has fewer cells than the first row gets empty cells: the columns stay aligned.
    if (!line.isEmpty()) written = WriteLine(file, line) && written;
  }

  if (progress) progress->Disappear();
  written = file.flush() && written;
  file.close();
  written = written && file.error() == QFileDevice::NoError;
  if (current) current->UnLock();
  SetRunning(false);
  qivCursorRestore();
  // A file cut short by a failed write is no export: the result says so.
  return written && QFileInfo::exists(path);
}
