// TQivDbView: a record table (TQivDb) shown in a virtual list, with display filters, sorting,
// selection operations and actions on the file a record names.
//
// The list is a QTreeView in report style over the view's own model (TQivDbModel). The model
// holds no rows: it knows a row count and asks the view to format a row only when the list
// paints it, so tens of thousands of records show without formatting them all. A formatted row
// (TQivListItem) is kept until the next refresh of the view.
//
// The view shows the current table: the bound table (`Data`), or, while an include or exclude
// filter is set, a private copy holding the records that pass the filters. A filter term
// matches a record when it occurs inside one of its values, ignoring case; a term holding "*"
// or "?" is a mask instead ("*.txt"), which matches when one value matches it whole. Every record
// index the view takes or hands out refers to the current table. Row k of the list shows record
// ItemIndex2RecordIndex(k): k itself while unsorted, else the record at place k of the sort
// order (kept in a TQivFsStringList of the sort column's values with the record indexes as
// objects; descending is the exact reverse of ascending).
//
// Changes made through the table operations only mark the view's data as changed; UpdateView
// brings the list's row count, sort order and columns up to date and repaints.
//
// The filter panels (caption, combo box with history, popup menu) are created by the view and
// become children of the list's parent when the list is bound; a QBoxLayout of that parent
// places them above or below the list (without one they keep the place they are given).
//
// Threads: window thread only. The view takes the current table's lock while it formats rows,
// sorts, restores the selection and collects record indexes; any thread may fill the bound
// table meanwhile.
#pragma once

#include <QAbstractTableModel>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTreeView>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/desktop/qivFileIcons.h"
#include "components/QivFsStringList.h"
#include "components/qivDB.h"

class QAction;
class TQivDbView;

enum TQivFilePresence {
  QIV_PRESENCE_UNKNOWN,
  QIV_FILE_MISSING,
  QIV_FILE_EXISTS,
  QIV_DIR_EXISTS,
  QIV_FILE_REMOVABLE
};

// One row of the list as the view fills it, for display and for export.
struct TQivListItem {
  int Index = -1;        // the row
  QString Caption;       // column 0
  QStringList SubItems;  // columns 1, 2, ...
  int ImageIndex = -1;   // image of column 0 in the view's SmallImages; -1 for none
};

// Maps list column lvColumnIndex (captioned columnCaption) to a table field: may change
// dataColumnIndex, which comes in as lvColumnIndex.
using TQivGetDataColumnEvent = std::function<void(QObject* Sender, const QString& columnCaption,
                                                  int lvColumnIndex, int& dataColumnIndex)>;

// The list's model: a row count, the column captions and the rows formatted so far.
// Gives the text a record sorts by in table field dataColumn: value comes in as the field's
// text and may be replaced (a time or a number as a text of fixed width, so that the ordinal
// comparison of the sort order follows the value). Called under the table's lock.
using TQivGetSortValueEvent =
    std::function<void(TQivDbView* Sender, int dataColumn, int recordIndex, std::u16string& value)>;

class TQivDbModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TQivDbModel(TQivDbView* view);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Rows are added or removed at the end, in one batch.
  void SetRowCount(int count);
  // Replaces the columns (a model reset: the list's selection goes).
  void SetColumns(const QStringList& captions);
  QStringList Columns() const { return columns_; }
  // Forgets the formatted rows; with repaint, the list paints every row anew.
  void Invalidate(bool repaint);
  // Keeps a formatted row (the view calls it while it fills a range of rows).
  void StoreRow(TQivListItem item);
  int CachedRows() const { return static_cast<int>(cache_.size()); }

  // The row count is not negative, every formatted row lies below it and knows its own row,
  // and the cache stays within its bound.
  bool isConsistent() const;

 private:
  // The formatted row; asks the view for it (and the rows after it that fit in the list's
  // window) when it is not kept.
  const TQivListItem& Row(int row) const;
  QString Cell(const TQivListItem& item, int column) const;

  TQivDbView* view_;
  int rowCount_ = 0;
  QStringList columns_;
  mutable std::unordered_map<int, TQivListItem> cache_;  // formatted rows by row number
};

class TQivDbView : public QObject {
  Q_OBJECT

 public:
  // Fills one row of the list for record recordIndex of the current table; Sender is the list.
  using TQivShowItemEvent =
      std::function<void(QObject* Sender, TQivListItem* item, TQivDbView* view, int recordIndex)>;

  // Alignment of the filter panels.
  enum TFilterAlign { alNone, alTop, alBottom };

  explicit TQivDbView(QObject* AOwner = nullptr);
  ~TQivDbView() override;

  // ---- properties ----

  QTreeView* ListView() const { return _view; }
  // Binds the list: places the filter panels beside it, hooks it and shows the data.
  void SetListView(QTreeView* value);
  TQivDb* Data() const { return _orgData; }
  // Binds the table (not owned): applies the filters and shows it.
  void SetData(TQivDb* value);
  // The table the rows show: the bound table, or the filtered copy while a filter is set.
  // Null while no table is bound.
  TQivDb* CurrentData() const {
    return _orgData ? (_filterActive ? _fltData.get() : _orgData.data()) : nullptr;
  }
  bool AutoColumns() const { return _autoColumns; }
  void SetAutoColumns(bool value) { _autoColumns = value; }
  bool Running() const { return _running; }
  // Also disables the filter combo boxes while running.
  void SetRunning(bool value);
  const std::u16string& includeFilter() const { return _includeFilter; }
  const std::u16string& excludeFilter() const { return _excludeFilter; }
  // Ignored while running. Puts the combo box's text into its history, drops a leading "0x"
  // and, when the text changed (case counts), filters again and repaints.
  void SetincludeFilter(std::u16string_view value);
  void SetexcludeFilter(std::u16string_view value);
  TFilterAlign FilterAlign() const { return _filterAlign; }
  void SetFilterAlign(TFilterAlign value);
  bool ShowIncludePanel() const { return _showIncludePanel; }
  void SetShowIncludePanel(bool value);
  bool ShowExcludePanel() const { return _showExcludePanel; }
  void SetShowExcludePanel(bool value);
  bool SortOnColumnClick() const { return _sortOnColumnClick; }
  void SetSortOnColumnClick(bool value) { _sortOnColumnClick = value; }
  void SetOnShowItem(TQivShowItemEvent value) { _onShowItem = std::move(value); }
  void SetOnGetDataColumn(TQivGetDataColumnEvent value) { _onGetDataColumn = std::move(value); }
  void SetOnGetSortValue(TQivGetSortValueEvent value) { _onGetSortValue = std::move(value); }
  // The list column the rows are sorted on, -1 while unsorted; and the direction.
  int SortColumn() const { return orderList ? sortColumn : -1; }
  bool SortAscending() const { return sortAscending; }
  int DefaultColWidth() const { return _defaultColWidth; }
  void SetDefaultColWidth(int value) { _defaultColWidth = value; }
  // The images the rows' ImageIndex refers to (not owned); none by default.
  TQivImageList* SmallImages() const { return _smallImages; }
  void SetSmallImages(TQivImageList* value);
  // Of the current table; 0 without one.
  int Count() const;
  int FieldCount() const;

  // ---- table operations, on the current table; the changing ones mark the data changed ----

  // Without a table: the assertion "TQivDbView.Add" and -1.
  int Add(std::u16string_view fieldname, std::u16string_view str);
  int Add(std::vector<std::u16string>& contents);
  void Delete(int index);
  void Delete(const std::vector<int>& list);
  void SetRec(int index, std::u16string_view fieldname, std::u16string_view str);
  void SetRec(int index, int fieldIndex, std::u16string_view str);
  // Also rebuilds the automatic columns, filters again and repaints.
  void SetFields(const std::vector<std::u16string>& fieldList);
  bool FieldExists(std::u16string_view str) const;
  std::u16string Get(int index, int fieldIndex) const;
  std::u16string Get(int index, std::u16string_view fieldname) const;
  void Get(int index, std::vector<std::u16string>* output) const;
  int32_t GetAsInt(int index, int fieldIndex) const;
  int32_t GetAsInt(int index, std::u16string_view fieldName) const;
  uint32_t GetAsULONG(int index, int fieldIndex) const;
  uint32_t GetAsULONG(int index, std::u16string_view fieldName) const;
  void GetValues(int fieldIndex, std::vector<std::u16string>& output) const;
  void GetValues(std::u16string_view fieldName, std::vector<std::u16string>& output) const;
  std::u16string GetField(int index) const;
  [[nodiscard]] int Find(std::u16string_view fieldname, std::u16string_view value,
                         int startIndex = 0) const;
  [[nodiscard]] int Find(int fieldIndex, std::u16string_view value) const;
  [[nodiscard]] int Find(const std::vector<std::u16string>& fieldNames,
                         const std::vector<std::u16string>& values) const;
  [[nodiscard]] int IndexOf(std::u16string_view fieldname, std::u16string_view value) const;
  [[nodiscard]] int IndexOf(int fieldIndex, std::u16string_view value) const;

  // ---- view operations ----

  // Appends a copy of every record of db to the current table, then refreshes.
  void AddDB(TQivDb* db);
  // Brings the list up to date: sort order (when sorted and changed), row count, repaint (when
  // refresh or changed), scroll to the last row, automatic columns.
  void UpdateView(bool refresh, bool scrollToLast, bool updateColumns);
  // Sorts on list column columnIndex and keeps the selected record selected. Ignored while
  // running.
  void SortOnColumn(int columnIndex, bool ascending);
  // The record shown in row `index`; -1 for a row the sort order does not cover.
  int ItemIndex2RecordIndex(int index) const;
  void SetDataChanged() { dataChanged = true; }
  // Sets both filter texts as they are (no history, no "0x" rule). Ignored while running.
  void SetFilters(std::u16string_view includeFilter, std::u16string_view excludeFilter);
  // Shows both filter panels at the bottom.
  void ShowDefaultFilters();
  // Opens the filter menu near the mouse.
  void ButtonFilterClick();
  // Opens the filter menu at screen point (x, y).
  void FilterPopup(int x, int y, bool filterOnly);
  // Empties the tables (the bound one included) and the filters; the view is unsorted again.
  void Clear();
  // Puts both combo box texts into their histories, empties them and both filters.
  void ResetFilters();

  // Record index of the (first) selected row; -1 when none.
  int GetSelectedRecord() const;
  // Appends the record index of every selected row, in row order.
  void GetSelectedRecords(std::vector<int>& list) const;
  // Appends the record index of every row, in row order.
  void GetAllRecords(std::vector<int>& list) const;
  void GetRecords(std::vector<int>& list, bool allRecords) const;
  // Deletes the selected rows' records from the current table (while a filter is set, from
  // the filtered copy only), updates the list and clears its selection.
  void RemoveSelected();
  // Deletes records of the current table for good: while a filter is set, from the bound table
  // as well (unlike RemoveSelected), so that they do not come back with the next filtering.
  // Updates the list and clears its selection.
  void RemoveRecords(const std::vector<int>& records);
  void SelectAll();
  // Remembers the selected row's record; RestoreSelection selects the row that shows it now.
  void SaveSelection();
  void RestoreSelection();

  // Opens the folder of the selected record's "filename" (the name itself when it is a folder)
  // with the desktop's file manager. Nothing without a list, a table or a selected row.
  void ExploreSelectedFile();
  // Shows the properties window of the selected record's "filename".
  void SelectedFileProperties();
  // QIV_DIR_EXISTS, QIV_FILE_EXISTS or QIV_FILE_MISSING.
  static TQivFilePresence GetFilePresence(std::u16string_view str);
  // The selected record's file is present; false without a selected row.
  bool SelectedFileExists() const;

  // Set and clear the running state only.
  void LockView() { _running = true; }
  void UnlockView() { _running = false; }

  // Writes the rows as the list shows them into a text file in columns; see qivDBExport.cc.
  // True when the file exists and every write succeeded.
  bool ExportContents(std::u16string& filename, std::u16string_view separator, int maxCharsPerField,
                      bool saveDialog, bool addHeader, std::u16string_view msg, bool showProgress,
                      bool exportAllitems);

  // The list's columns (without AutoColumns the caller sets them); each DefaultColWidth wide.
  void SetColumns(const QStringList& captions);
  int ColumnCount() const;
  QString ColumnCaption(int column) const;

  // Rows formatted (ListViewData) since creation or the last reset: the list asks only for
  // the rows it paints.
  int FormattedRows() const { return formattedRows; }
  void ResetFormattedRows() { formattedRows = 0; }
  TQivDbModel* Model() const { return model; }

  // The current table is the filtered copy exactly while a filter text is set; once the data
  // is up to date, the sort order (when sorted) is a permutation of the current table's records
  // and the list's row count is the record count; the model is consistent.
  bool isConsistent() const;

  // The filter controls, created by the view.
  QFrame* includePanel() const { return _includePanel; }
  QFrame* excludePanel() const { return _excludePanel; }
  QComboBox* includeCombo() const { return _includeCombo; }
  QComboBox* excludeCombo() const { return _excludeCombo; }
  QLabel* includePanelLabel() const { return _includePanelLabel; }
  QLabel* excludePanelLabel() const { return _excludePanelLabel; }
  QMenu* popupMenuFilter() const { return _popupMenuFilter; }
  QAction* popupDisplayIncludeFilter() const { return _popupDisplayIncludeFilter; }
  QAction* popupDisplayExcludeFilter() const { return _popupDisplayExcludeFilter; }
  QAction* popupDisplayFiltersAtTop() const { return _popupDisplayFiltersAtTop; }

  // Handlers of the list and of the include combo box (public so that tests can drive them).
  void ListViewColumnClick(int column);
  void includeComboDblClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TQivDbModel;

  // Fills one row (item.Index) from its record; the current table's lock is taken.
  void ListViewData(TQivListItem& item);
  // Fills rows first to last into the model under one hold of the lock.
  void ListViewDataHint(int first, int last);
  // Rows the list's window holds at most (at least 1).
  int VisibleRowCapacity() const;

  void HookListView();
  void UnhookListView();
  void CreateFilterControls();
  void PlaceFilterPanels();
  void ShowFilterPanel(bool include, bool value);
  void UpdateColumns();
  // Shows the sort order in the list's header: the sorted column and its direction, none while
  // unsorted.
  void SyncSortIndicator();
  void ApplyFilters();
  void UpdateOrder();
  static void AddToHistory(QComboBox* combo);
  // The list's selected rows, in row order.
  std::vector<int> SelectedRows() const;
  // The selected record's "filename", or empty when there is no list, table or selected row.
  std::u16string SelectedFileName() const;

  QPointer<TQivDb> _orgData;
  bool _filterActive = false;  // the current table is _fltData
  std::unique_ptr<TQivDb> _fltData;
  std::vector<int> _fltOrigin;  // record k of _fltData is record _fltOrigin[k] of _orgData
  std::u16string _includeFilter, _excludeFilter;
  bool _running = false;
  TFilterAlign _filterAlign = alBottom;
  bool _showIncludePanel = false, _showExcludePanel = false;
  bool _sortOnColumnClick = true;
  bool dataChanged = false;
  bool _autoColumns = false;
  std::unique_ptr<TQivFsStringList> orderList;  // null while unsorted
  QPointer<QTreeView> _view;
  TQivShowItemEvent _onShowItem;
  TQivGetDataColumnEvent _onGetDataColumn;
  TQivGetSortValueEvent _onGetSortValue;
  int _defaultColWidth = 200;
  int lastSelectedIndex = -1;
  bool sortAscending = true;
  int sortColumn = -1;
  QPointer<TQivImageList> _smallImages;

  // The filter controls live in the list's parent once a list is bound; the view frees them.
  QPointer<QFrame> _includePanel, _excludePanel;
  QPointer<QComboBox> _includeCombo, _excludeCombo;
  QPointer<QLabel> _includePanelLabel, _excludePanelLabel;
  QPointer<QMenu> _popupMenuFilter;
  QAction* _popupDisplayIncludeFilter = nullptr;
  QAction* _popupDisplayExcludeFilter = nullptr;
  QAction* _popupDisplayFiltersAtTop = nullptr;

  TQivDbModel* model;  // child of the view
  std::vector<QMetaObject::Connection> listConnections;
  int formattedRows = 0;
};
