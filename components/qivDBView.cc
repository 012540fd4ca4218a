// The record view: model, list binding, filters, sorting, selection and file actions.
#include "components/qivDBView.h"

#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>

#include "common/desktop/Progress.h"
#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivWindows.h"
#include "common/qivErrors.h"
#include "components/editFilter.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/process/programs.h"

namespace {

// Holds a table's lock for a scope; a null table is not locked.
class DbLock {
 public:
  explicit DbLock(const TQivDb* db) : db_(db) {
    if (db_) db_->Lock();
  }
  ~DbLock() {
    if (db_) db_->UnLock();
  }
  // Copying would unlock the table once more than it was locked.
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  const TQivDb* db_;
};

// A busy period of the hourglass cursor for a scope.
class BusyCursor {
 public:
  BusyCursor() { qivCursorHourGlass(); }
  ~BusyCursor() { qivCursorRestore(); }
  // Each constructed object must restore the cursor exactly once, so copying is not allowed.
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

constexpr char16_t kIncludeCaption[] = u"Include Filter:    ";
constexpr char16_t kExcludeCaption[] = u"Exclude Filter:    ";
constexpr int kCaptionWidth = 120;
constexpr int kPanelBorder = 2;
// Filtering shows the progress window from this many records on.
constexpr int kProgressFromRecords = 100;
// The model keeps at most this many screens of formatted rows before it starts afresh.
constexpr int kCachedScreens = 4;

// The length is passed explicitly, so the view needs no terminating null.
QString Q(std::u16string_view s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

bool IsMask(std::u16string_view term) {
  return term.find_first_of(u"*?") != std::u16string_view::npos;
}

// Whether a whole value matches a mask: "*" stands for any run of characters, "?" for one.
bool MaskMatches(std::u16string_view mask, std::u16string_view value) {
  // Greedy matching with backtracking to the last star. For mask "a*c" and value "abc": "a"
  // matches, the star is recorded with starValue 1, "c" fails against "b", so the star takes "b"
  // and "c" then matches.
  size_t m = 0, v = 0;
  size_t starMask = std::u16string_view::npos, starValue = 0;
  while (v < value.size()) {
    if (m < mask.size() && (mask[m] == u'?' || mask[m] == value[v])) {
      ++m;
      ++v;
    } else if (m < mask.size() && mask[m] == u'*') {
      starMask = m++;
      starValue = v;
    } else if (starMask != std::u16string_view::npos) {
      m = starMask + 1;
      v = ++starValue;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// Whether a term occurs in a record: a mask matches one of its values whole, any other term
// occurs inside one of them. text holds the record's values, each ended by a line break.
bool TermOccurs(const std::u16string& term, const std::u16string& text) {
  // A plain term is searched in the whole joined text, so it only has to occur inside some value.
  if (!IsMask(term)) return text.find(term) != std::u16string::npos;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(u"\r\n", start);
    // On the last value end is npos, and substr then takes the rest of the text. Because the text
    // ends with a line break, the loop stops on start == size without testing an empty piece.
    if (MaskMatches(term, std::u16string_view(text).substr(start, end - start))) return true;
    if (end == std::u16string::npos) break;
    start = end + 2;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TQivDbModel

TQivDbModel::TQivDbModel(TQivDbView* view) : QAbstractTableModel(view), view_(view) {}

int TQivDbModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: no index has children.
  return parent.isValid() ? 0 : rowCount_;
}

int TQivDbModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TQivDbModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return QVariant();
  switch (role) {
    case Qt::DisplayRole:
      // Display text goes through the row cache, so painting formats rows on demand.
      return Cell(Row(index.row()), index.column());
    case Qt::DecorationRole: {
      // Icons appear only in the first column and only when an image list is set; ImageIndex -1,
      // set by ListViewData, means no icon.
      if (index.column() != 0 || !view_->SmallImages()) return QVariant();
      const TQivListItem& item = Row(index.row());
      if (item.ImageIndex < 0) return QVariant();
      return view_->SmallImages()->icon(item.ImageIndex);
    }
    default:
      return QVariant();
  }
}

QVariant TQivDbModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Row headers and sections out of range get no data.
  if (orientation != Qt::Horizontal || section < 0 || section >= columns_.size()) return QVariant();
  switch (role) {
    case Qt::DisplayRole:
      return columns_[section];
    default:
      return QVariant();
  }
}

Qt::ItemFlags TQivDbModel::flags(const QModelIndex& index) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return Qt::NoItemFlags;
  // No ItemIsEditable flag, so cells cannot be edited in the list.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void TQivDbModel::SetRowCount(int count) {
  // A negative count is treated as zero.
  count = std::max(count, 0);
  if (count == rowCount_) return;
  // Rows keep their numbers but may now show other records, so the cached rows are dropped; the
  // change signals that follow make the list repaint.
  Invalidate(false);
  // Growing from 3 to 5 inserts rows 3..4; shrinking from 5 to 3 removes rows 3..4, which lets the
  // list adjust its selection and scroll position.
  if (count > rowCount_) {
    beginInsertRows(QModelIndex(), rowCount_, count - 1);
    rowCount_ = count;
    endInsertRows();
  } else {
    beginRemoveRows(QModelIndex(), count, rowCount_ - 1);
    rowCount_ = count;
    endRemoveRows();
  }
}

void TQivDbModel::SetColumns(const QStringList& captions) {
  // A reset invalidates every index the list holds, including its selection.
  beginResetModel();
  columns_ = captions;
  cache_.clear();
  endResetModel();
}

void TQivDbModel::Invalidate(bool repaint) {
  cache_.clear();
  // Rows are signalled only when at least one cell exists, because index(rowCount_ - 1, ...) on an
  // empty model would be invalid.
  if (repaint && rowCount_ > 0 && !columns_.isEmpty())
    emit dataChanged(index(0, 0), index(rowCount_ - 1, static_cast<int>(columns_.size()) - 1));
}

void TQivDbModel::StoreRow(TQivListItem item) {
  const int bound = kCachedScreens * view_->VisibleRowCapacity();
  // The whole cache is dropped once it is full instead of evicting single rows. With 25 rows per
  // screen it holds up to 100 rows.
  if (static_cast<int>(cache_.size()) >= bound) cache_.clear();
  const int row = item.Index;
  cache_[row] = std::move(item);
}

const TQivListItem& TQivDbModel::Row(int row) const {
  auto it = cache_.find(row);
  if (it != cache_.end()) return it->second;
  // The list asks for the rows it paints from the top down: format the rows that fit in its
  // window from this one on, under one hold of the table's lock.
  const int last = std::min(row + view_->VisibleRowCapacity() - 1, rowCount_ - 1);
  view_->ListViewDataHint(row, last);
  it = cache_.find(row);
  // The cache may have filled and been cleared during the hint, losing this row. It is then
  // formatted once more and stored without the size check, so the cache can hold one row over its
  // bound.
  if (it != cache_.end()) return it->second;
  TQivListItem item;
  item.Index = row;
  view_->ListViewData(item);
  return cache_[row] = std::move(item);
}

QString TQivDbModel::Cell(const TQivListItem& item, int column) const {
  if (column == 0) return item.Caption;
  // A row with fewer values than columns shows empty cells.
  return item.SubItems.value(column - 1);
}

bool TQivDbModel::isConsistent() const {
  if (rowCount_ < 0) return false;
  // One row over the bound is allowed; Row can store one row after the hint has filled the cache.
  if (static_cast<int>(cache_.size()) > kCachedScreens * view_->VisibleRowCapacity() + 1)
    return false;
  for (const auto& [row, item] : cache_)
    if (row < 0 || row >= rowCount_ || item.Index != row) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TQivDbView: creation, binding, properties

TQivDbView::TQivDbView(QObject* AOwner)
    : QObject(AOwner), _fltData(std::make_unique<TQivDb>()), model(new TQivDbModel(this)) {
  // The filter panels must exist before the show setters, which read and change them.
  CreateFilterControls();
  SetShowIncludePanel(false);
  SetShowExcludePanel(false);
}

TQivDbView::~TQivDbView() {
  UnhookListView();
  _view = nullptr;
  // Disconnecting the line edits stops them calling back into the view while the widgets are torn
  // down.
  for (QComboBox* combo : {_includeCombo.data(), _excludeCombo.data()})
    if (combo) combo->lineEdit()->disconnect(this);
  // The panels hold the labels and combo boxes.
  delete _includePanel.data();
  delete _excludePanel.data();
  delete _popupMenuFilter.data();
}

void TQivDbView::CreateFilterControls() {
  auto makePanel = [this](bool include) {
    auto* panel = new QFrame;
    panel->setFrameShape(QFrame::NoFrame);
    panel->hide();
    auto* label = new QLabel(panel);
    label->hide();
    auto* combo = new QComboBox(panel);
    combo->setEditable(true);
    // The view keeps the history itself.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->hide();
    // Leaving the box and Enter in it both end the editing: the text becomes the filter.
    connect(combo->lineEdit(), &QLineEdit::editingFinished, this, [this, include] {
      // The box is chosen when the editing ends, by which box the handler was made for.
      QComboBox* box = include ? _includeCombo : _excludeCombo;
      if (!box) return;
      const std::u16string text = box->currentText().toStdU16String();
      if (include)
        SetincludeFilter(text);
      else
        SetexcludeFilter(text);
    });
    // Only the include box is watched; eventFilter turns a double click in it into the filter
    // editor.
    if (include) combo->lineEdit()->installEventFilter(this);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(kPanelBorder, kPanelBorder, kPanelBorder, kPanelBorder);
    layout->setSpacing(0);
    layout->addWidget(label);
    layout->addWidget(combo, 1);
    panel->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu needs screen coordinates, while the panel reports a point in its own coordinates.
    connect(panel, &QWidget::customContextMenuRequested, this, [this, panel](const QPoint& at) {
      QPoint p = panel->mapToGlobal(at);
      FilterPopup(p.x(), p.y(), false);
    });
    if (include) {
      _includePanel = panel;
      _includePanelLabel = label;
      _includeCombo = combo;
    } else {
      _excludePanel = panel;
      _excludePanelLabel = label;
      _excludeCombo = combo;
    }
  };
  makePanel(true);
  makePanel(false);

  _popupMenuFilter = new QMenu;
  _popupDisplayIncludeFilter =
      _popupMenuFilter->addAction(QStringLiteral("Display include filter"));
  _popupDisplayExcludeFilter =
      _popupMenuFilter->addAction(QStringLiteral("Display exclude filter"));
  _popupDisplayFiltersAtTop = _popupMenuFilter->addAction(QStringLiteral("Filters at top"));
  for (QAction* a :
       {_popupDisplayIncludeFilter, _popupDisplayExcludeFilter, _popupDisplayFiltersAtTop})
    a->setCheckable(true);
  // The check marks are set from the view's state each time, because the setters can change it
  // without the menu.
  connect(_popupMenuFilter, &QMenu::aboutToShow, this, [this] {
    _popupDisplayIncludeFilter->setChecked(_showIncludePanel);
    _popupDisplayExcludeFilter->setChecked(_showExcludePanel);
    _popupDisplayFiltersAtTop->setChecked(_filterAlign == alTop);
  });
  // A click has already flipped the check mark; apply it.
  connect(_popupDisplayIncludeFilter, &QAction::triggered, this,
          [this](bool checked) { SetShowIncludePanel(checked); });
  connect(_popupDisplayExcludeFilter, &QAction::triggered, this,
          [this](bool checked) { SetShowExcludePanel(checked); });
  connect(_popupDisplayFiltersAtTop, &QAction::triggered, this,
          [this](bool checked) { SetFilterAlign(checked ? alTop : alBottom); });
}

void TQivDbView::SetListView(QTreeView* value) {
  // The old list gives up the model and its header connections before the new one is bound.
  UnhookListView();
  _view = value;
  if (_view) {
    const QString name = objectName();
    _includeCombo->setObjectName(name + QStringLiteral("ComboBoxInclude"));
    _excludeCombo->setObjectName(name + QStringLiteral("ComboBoxExclude"));
    _includePanel->setObjectName(name + QStringLiteral("IncludePanel"));
    _excludePanel->setObjectName(name + QStringLiteral("ExcludePanel"));
    _popupMenuFilter->setObjectName(name + QStringLiteral("FilterPopup"));
    PlaceFilterPanels();
  }
  // Applying the stored flags again shows or hides the panels in the new list's window.
  SetShowIncludePanel(_showIncludePanel);
  SetShowExcludePanel(_showExcludePanel);
  // Forces UpdateView to rebuild the order and repaint for the new list.
  dataChanged = true;
  HookListView();
  UpdateView(true, false, false);
}

void TQivDbView::SetData(TQivDb* value) {
  _orgData = value;
  dataChanged = true;
  // The filtered copy must exist before UpdateView reads the row count.
  ApplyFilters();
  HookListView();
  UpdateView(true, false, false);
}

void TQivDbView::HookListView() {
  if (!_view) return;
  if (_view->model() != model) _view->setModel(model);
  // Connections made earlier are dropped first, because SetListView and SetData both hook the
  // list. Two sectionClicked connections would run ListViewColumnClick twice per click, and the
  // second run would flip the order back.
  for (auto& c : listConnections) disconnect(c);
  listConnections.clear();
  // The view sorts, not the list: switching the list's own sorting off also makes its header
  // unclickable, so that comes first and the header is made clickable after it.
  _view->setSortingEnabled(false);
  QHeaderView* header = _view->header();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  listConnections.push_back(
      connect(header, &QHeaderView::sectionClicked, this, &TQivDbView::ListViewColumnClick));
  SyncSortIndicator();
  // Rows of one height let the list find the rows in its window without asking for the others.
  _view->setUniformRowHeights(true);
  _view->setRootIsDecorated(false);
  _view->setItemsExpandable(false);
  _view->setAllColumnsShowFocus(true);
  _view->setSelectionBehavior(QAbstractItemView::SelectRows);
  _view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Qt paints every widget double-buffered; there is nothing to switch on.
}

void TQivDbView::UnhookListView() {
  for (auto& c : listConnections) disconnect(c);
  listConnections.clear();
  // The model is taken away only from a list that still shows it.
  if (_view && _view->model() == model) _view->setModel(nullptr);
}

void TQivDbView::SetRunning(bool value) {
  _running = value;
  // While an export or another run is busy, the filter boxes cannot be edited.
  _includeCombo->setEnabled(!value);
  _excludeCombo->setEnabled(!value);
}

void TQivDbView::SetSmallImages(TQivImageList* value) {
  _smallImages = value;
  // Icons live in the cached rows, so they are dropped and repainted.
  model->Invalidate(true);
}

int TQivDbView::Count() const {
  TQivDb* d = CurrentData();
  return d ? d->Count() : 0;
}

int TQivDbView::FieldCount() const {
  TQivDb* d = CurrentData();
  return d ? d->FieldCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Filter panels

void TQivDbView::PlaceFilterPanels() {
  if (!_view) return;
  QWidget* parent = _view->parentWidget();
  for (QFrame* panel : {_includePanel.data(), _excludePanel.data()}) {
    if (panel->parentWidget() != parent) {
      // Qt hides a widget when it is given a new parent, so its earlier visibility is restored by
      // hand; a panel moved to no parent stays hidden.
      const bool hidden = panel->isHidden();
      panel->setParent(parent);
      panel->setVisible(!hidden && parent);
    }
  }
  // Tab moves from the include box to the exclude box.
  if (parent) QWidget::setTabOrder(_includeCombo, _excludeCombo);
  auto* box = parent ? qobject_cast<QBoxLayout*>(parent->layout()) : nullptr;
  if (!box) return;
  // Taking the panels out first keeps them from being added twice and makes indexOf find the
  // list's own position.
  box->removeWidget(_includePanel);
  box->removeWidget(_excludePanel);
  const int at = box->indexOf(_view);
  if (at < 0) return;
  // The include panel lies above the exclude panel, on either side of the list.
  switch (_filterAlign) {
    // With the list at 2: exclude goes to 2, then include to 2, which gives include, exclude,
    // list.
    case alTop:
      box->insertWidget(at, _excludePanel);
      box->insertWidget(at, _includePanel);
      break;
    // With the list at 2: exclude goes to 3, then include to 3, which gives list, include,
    // exclude.
    case alBottom:
      box->insertWidget(at + 1, _excludePanel);
      box->insertWidget(at + 1, _includePanel);
      break;
    case alNone:
      break;
  }
}

void TQivDbView::SetFilterAlign(TFilterAlign value) {
  _filterAlign = value;
  // With alNone the panels stay where they are.
  if (value == alTop || value == alBottom) PlaceFilterPanels();
}

void TQivDbView::SetShowIncludePanel(bool value) {
  ShowFilterPanel(true, value);
}

void TQivDbView::SetShowExcludePanel(bool value) {
  ShowFilterPanel(false, value);
}

void TQivDbView::ShowFilterPanel(bool include, bool value) {
  (include ? _showIncludePanel : _showExcludePanel) = value;
  QFrame* panel = include ? _includePanel : _excludePanel;
  QLabel* label = include ? _includePanelLabel : _excludePanelLabel;
  QComboBox* combo = include ? _includeCombo : _excludeCombo;
  // Caption, width and height are set each time a panel is shown, and any text being edited is
  // cleared.
  if (value && _view) {
    PlaceFilterPanels();
    label->setText(Q(include ? kIncludeCaption : kExcludeCaption));
    label->setFixedWidth(kCaptionWidth);
    label->show();
    combo->clearEditText();
    combo->show();
    // The combo box's preferred height plus the border above and below it.
    panel->setFixedHeight(combo->sizeHint().height() + 2 * kPanelBorder);
  }
  (include ? _popupDisplayIncludeFilter : _popupDisplayExcludeFilter)->setChecked(value);
  // Without a list the panel has no window to show in.
  panel->setVisible(value && _view && panel->parentWidget());
}

void TQivDbView::ShowDefaultFilters() {
  SetFilterAlign(alBottom);
  SetShowIncludePanel(true);
  SetShowExcludePanel(true);
}

void TQivDbView::ButtonFilterClick() {
  const QPoint p = QCursor::pos();
  // Puts the menu a little left of and below the cursor, never left of the screen edge.
  FilterPopup(std::max(p.x() - 8, 0), p.y() + 20, false);
}

void TQivDbView::FilterPopup(int x, int y, bool filterOnly) {
  (void)filterOnly;  // the menu holds the filter items only
  _popupMenuFilter->popup(QPoint(x, y));
}

bool TQivDbView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick && _includeCombo &&
      watched == _includeCombo->lineEdit())
    includeComboDblClick();
  // The event is passed on, so the line edit still handles the double click itself.
  return QObject::eventFilter(watched, event);
}

void TQivDbView::includeComboDblClick() {
  QWidget* owner = _view ? _view->window() : nullptr;
  const QString caption = owner ? owner->windowTitle() : QString();
  std::u16string include = _includeCombo->currentText().toStdU16String();
  std::u16string exclude = _excludeFilter;
  // Nothing changes unless the editor is accepted; both boxes then show the edited texts and the
  // filters are applied together.
  if (!EditDisplayFilter(TeditFilterForm::instance(owner), caption, include,
                         _excludePanel->isHidden(), exclude))
    return;
  _includeCombo->setEditText(Q(include));
  _excludeCombo->setEditText(Q(exclude));
  SetFilters(include, exclude);
}

void TQivDbView::AddToHistory(QComboBox* combo) {
  const QString text = combo->currentText();
  // Empty text is not stored, and text equal to the newest entry is not repeated; only the top
  // entry is compared, so older duplicates can recur.
  if (text.isEmpty()) return;
  if (combo->count() > 0 && combo->itemText(0) == text) return;
  combo->insertItem(0, text);
  // Inserting may move the current item; the box keeps showing what was typed.
  combo->setEditText(text);
}

// ---------------------------------------------------------------------------------------------
// Filters

void TQivDbView::SetincludeFilter(std::u16string_view value) {
  if (_running) return;
  AddToHistory(_includeCombo);
  // A leading "0x" is dropped, so "0x1F" and "1F" set the same filter.
  if (value.substr(0, 2) == u"0x") value.remove_prefix(2);
  // The history is updated even when the filter stays the same.
  if (value == _includeFilter) return;
  _includeFilter = value;
  ApplyFilters();
  UpdateView(true, false, false);
}

void TQivDbView::SetexcludeFilter(std::u16string_view value) {
  if (_running) return;
  AddToHistory(_excludeCombo);
  if (value.substr(0, 2) == u"0x") value.remove_prefix(2);
  if (value == _excludeFilter) return;
  _excludeFilter = value;
  ApplyFilters();
  UpdateView(true, false, false);
}

void TQivDbView::SetFilters(std::u16string_view includeFilter, std::u16string_view excludeFilter) {
  if (_running) return;
  bool changed = false;
  // Unlike the single setters, this adds nothing to the history and keeps any "0x" prefix.
  if (includeFilter != _includeFilter) {
    _includeFilter = includeFilter;
    changed = true;
  }
  if (excludeFilter != _excludeFilter) {
    _excludeFilter = excludeFilter;
    changed = true;
  }
  if (!changed) return;
  ApplyFilters();
  dataChanged = true;
  UpdateView(true, false, false);
}

void TQivDbView::ResetFilters() {
  const bool wasRunning = _running;
  const bool hadFilter = !_includeFilter.empty() || !_excludeFilter.empty();
  // Lets SetincludeFilter run even during a busy period; the earlier state is restored at the end.
  _running = false;
  AddToHistory(_includeCombo);
  AddToHistory(_excludeCombo);
  _includeCombo->clearEditText();
  _excludeCombo->clearEditText();
  // The exclude filter is cleared first, so clearing the include filter filters the data once for
  // both.
  _excludeFilter.clear();
  if (!_includeFilter.empty()) {
    SetincludeFilter(u"");
  } else if (hadFilter) {
    // Only the exclude filter was set: the rows must come from the whole table again.
    ApplyFilters();
    UpdateView(true, false, false);
  }
  _running = wasRunning;
}

void TQivDbView::ApplyFilters() {
  dataChanged = true;
  model->Invalidate(false);
  // With no filter the filtered copy is left as it was and only the flag drops.
  if (_includeFilter.empty() && _excludeFilter.empty()) {
    _filterActive = false;
    return;
  }
  _filterActive = true;
  _fltData->Clear();
  _fltOrigin.clear();
  // With no bound table, an active filter leaves an empty copy.
  if (!_orgData) return;
  TQivDb* org = _orgData;
  DbLock orgLock(org);
  std::vector<std::u16string> fields;
  org->GetFields(fields);
  _fltData->SetFields(fields);

  BusyCursor busy;
  const int count = org->Count();
  TProgressForm* progress = count >= kProgressFromRecords ? TProgressForm::instance() : nullptr;
  if (progress) progress->Reactivate(QStringLiteral("Filtering data"));

  std::vector<std::u16string> includes, excludes;
  // Terms and record text are both downcased, so matching ignores case.
  for (const auto& t : qivFilterTerms(_includeFilter)) includes.push_back(vlt::Downcase(t));
  for (const auto& t : qivFilterTerms(_excludeFilter)) excludes.push_back(vlt::Downcase(t));

  // The bar is updated about 200 times: 1000 records give a step of 9 (the minimum), 10000 give
  // 50; updates fall on rows 1, 1 + step and so on.
  const int step = std::max(count / 199, 9);
  std::vector<std::u16string> values;
  std::u16string text;
  for (int r = 0; r < count; ++r) {
    if (progress && r % step == 1) progress->SetProgress(r, 0, count - 1);
    values.clear();
    org->Get(r, &values);
    // Each value ends with a line break, which no term holds: a term matches inside one value.
    text.clear();
    for (const auto& v : values) {
      text += v;
      text += u"\r\n";
    }
    text = vlt::Downcase(text);
    // With no include term every record passes; otherwise any one include term lets it in.
    bool pass = includes.empty();
    for (size_t i = 0; !pass && i < includes.size(); ++i) pass = TermOccurs(includes[i], text);
    // Any exclude term that occurs drops a record that passed.
    for (size_t i = 0; pass && i < excludes.size(); ++i) pass = !TermOccurs(excludes[i], text);
    if (pass) {
      _fltData->Add(values);
      // _fltOrigin[i] is the bound table's index of filtered record i; RemoveRecords uses it.
      _fltOrigin.push_back(r);
    }
  }
  if (progress) progress->Disappear();
}

// ---------------------------------------------------------------------------------------------
// Rows, columns, order

int TQivDbView::VisibleRowCapacity() const {
  if (!_view) return 1;
  // The smallest height a row can have is one line of text; rows are never lower.
  const int rowHeight = std::max(_view->fontMetrics().height(), 1);
  // One more row counts a partly shown row at the bottom: a 300-pixel viewport with 15-pixel lines
  // gives 21.
  return std::max(_view->viewport()->height() / rowHeight + 1, 1);
}

void TQivDbView::ListViewData(TQivListItem& item) {
  TQivDb* d = CurrentData();
  DbLock lock(d);
  // Counts every row formatted, whether from the hint or on its own.
  ++formattedRows;
  item.Caption.clear();
  item.SubItems.clear();
  item.ImageIndex = -1;
  // The row is mapped through the sort order to a record.
  const int r = ItemIndex2RecordIndex(item.Index);
  // A row whose record has gone (the table changed after the last UpdateView) stays empty.
  if (!d || r < 0 || r >= d->Count()) return;
  // The callback gets the record index and fills the item completely; the values are not read
  // here.
  if (_onShowItem) {
    _onShowItem(_view, &item, this, r);
    return;
  }
  std::vector<std::u16string> values;
  d->Get(r, &values);
  // The first value is the caption, every further value a sub-item.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == 0)
      item.Caption = Q(values[i]);
    else
      item.SubItems.append(Q(values[i]));
  }
}

void TQivDbView::ListViewDataHint(int first, int last) {
  DbLock lock(CurrentData());
  for (int row = first; row <= last; ++row) {
    TQivListItem item;
    item.Index = row;
    ListViewData(item);
    model->StoreRow(std::move(item));
  }
}

int TQivDbView::ItemIndex2RecordIndex(int index) const {
  // Without an order, row n shows record n; with one, a row outside it maps to -1.
  if (!orderList) return index;
  if (index < 0 || index >= orderList->Count()) return -1;
  return static_cast<int>(orderList->GetObject(index));
}

void TQivDbView::UpdateView(bool refresh, bool scrollToLast, bool updateColumns) {
  if (!_view) return;
  // The order is rebuilt only once a sort has made one and the data changed; rows are read through
  // it, so this comes before the row count.
  if (orderList && dataChanged) UpdateOrder();
  model->SetRowCount(Count());
  if (refresh || dataChanged) {
    model->Invalidate(true);
    _view->viewport()->update();
  }
  if (scrollToLast && Count() > 0) _view->scrollToBottom();
  if (updateColumns) UpdateColumns();
  SyncSortIndicator();
  // Cleared even when nothing was rebuilt, so the next call does not repeat the work.
  dataChanged = false;
}

void TQivDbView::SyncSortIndicator() {
  if (!_view) return;
  QHeaderView* header = _view->header();
  // The header flips its indicator on a click by itself; what it shows is the view's order.
  const int column = orderList && sortColumn >= 0 && sortColumn < ColumnCount() ? sortColumn : -1;
  const Qt::SortOrder order = sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder;
  // The indicator is set only when it differs from what the header already shows.
  if (header->sortIndicatorSection() != column || header->sortIndicatorOrder() != order)
    header->setSortIndicator(column, order);
}

void TQivDbView::SetColumns(const QStringList& captions) {
  model->SetColumns(captions);
  if (!_view) return;
  // Every column starts at the default width.
  for (int i = 0; i < captions.size(); ++i) _view->header()->resizeSection(i, _defaultColWidth);
}

int TQivDbView::ColumnCount() const {
  return static_cast<int>(model->Columns().size());
}

QString TQivDbView::ColumnCaption(int column) const {
  return model->Columns().value(column);
}

void TQivDbView::UpdateColumns() {
  TQivDb* d = CurrentData();
  if (!_autoColumns || !_view || !d) return;
  std::vector<std::u16string> fields;
  d->GetFields(fields);
  QStringList captions;
  for (const auto& f : fields) captions.append(Q(f));
  // Unchanged captions leave the model alone; a reset would drop the list's selection.
  if (model->Columns() == captions) return;
  SetColumns(captions);
}

void TQivDbView::UpdateOrder() {
  // A busy run keeps the old order.
  if (!dataChanged || _running) return;
  if (!orderList) orderList = std::make_unique<TQivFsStringList>();
  orderList->Clear();
  int dataColumn = sortColumn;
  // The callback can move the sort to another data column; for sortColumn -1 it gets an empty
  // caption.
  if (_onGetDataColumn) _onGetDataColumn(this, ColumnCaption(sortColumn), sortColumn, dataColumn);
  TQivDb* d = CurrentData();
  DbLock lock(d);
  const int count = d ? d->Count() : 0;
  if (count > 0) {
    std::vector<std::u16string> values;
    // values[i] becomes the sort key of record i, which is stored as the object beside it.
    d->GetValues(dataColumn, values);
    // A column the table does not have is reported by the table; every record still gets its
    // row, sorted as if its value were empty.
    values.resize(count);
    if (_onGetSortValue)
      for (int i = 0; i < count; ++i) _onGetSortValue(this, dataColumn, i, values[i]);
    for (int i = 0; i < count; ++i) orderList->AddObject(values[i], i);
  }
  orderList->Sort();
  if (!sortAscending) {
    const int n = orderList->Count();
    // Reversal swaps mirror positions: for 4 rows (0,3) and (1,2); for 5 also (2,2), which changes
    // nothing.
    for (int i = 0; n > 0 && i <= (n - 1) / 2; ++i) orderList->Exchange(i, n - 1 - i);
  }
  // Leaves UpdateView with nothing to rebuild.
  dataChanged = false;
}

void TQivDbView::SortOnColumn(int columnIndex, bool ascending) {
  // The header has flipped its indicator on the click, so it is set back to the current order.
  if (_running) {
    SyncSortIndicator();
    return;
  }
  BusyCursor busy;
  DbLock lock(CurrentData());
  // The selection is saved by record and found again after reordering, so it follows the record to
  // its new row.
  SaveSelection();
  sortColumn = columnIndex;
  sortAscending = ascending;
  dataChanged = true;
  UpdateOrder();
  UpdateView(true, false, false);
  RestoreSelection();
}

void TQivDbView::ListViewColumnClick(int column) {
  if (!_sortOnColumnClick) {
    SyncSortIndicator();
    return;
  }
  // Clicking the sorted column reverses it; another column starts ascending.
  const bool ascending = column != sortColumn ? true : !sortAscending;
  sortColumn = column;
  SortOnColumn(column, ascending);
}

// ---------------------------------------------------------------------------------------------
// Table operations

int TQivDbView::Add(std::u16string_view fieldname, std::u16string_view str) {
  TQivDb* d = CurrentData();
  if (!d) {
    // Reports a missing table and returns -1 as no record.
    qivAssert(false, u"TQivDbView.Add");
    return -1;
  }
  dataChanged = true;
  return d->Add(fieldname, str);
}

int TQivDbView::Add(std::vector<std::u16string>& contents) {
  TQivDb* d = CurrentData();
  if (!d) {
    qivAssert(false, u"TQivDbView.Add");
    return -1;
  }
  dataChanged = true;
  return d->Add(contents);
}

void TQivDbView::Delete(int index) {
  if (TQivDb* d = CurrentData()) {
    d->Delete(index);
    dataChanged = true;
  }
}

void TQivDbView::Delete(const std::vector<int>& list) {
  if (TQivDb* d = CurrentData()) {
    d->Delete(list);
    dataChanged = true;
  }
}

void TQivDbView::SetRec(int index, std::u16string_view fieldname, std::u16string_view str) {
  if (TQivDb* d = CurrentData()) {
    d->SetRec(index, fieldname, str);
    dataChanged = true;
  }
}

void TQivDbView::SetRec(int index, int fieldIndex, std::u16string_view str) {
  if (TQivDb* d = CurrentData()) {
    d->SetRec(index, fieldIndex, str);
    dataChanged = true;
  }
}

void TQivDbView::SetFields(const std::vector<std::u16string>& fieldList) {
  // The field list changes even when no table is bound; filtering, columns and rows are then
  // rebuilt from it.
  if (TQivDb* d = CurrentData()) d->SetFields(fieldList);
  dataChanged = true;
  ApplyFilters();
  UpdateColumns();
  UpdateView(true, false, false);
}

bool TQivDbView::FieldExists(std::u16string_view str) const {
  TQivDb* d = CurrentData();
  return d && d->FieldExists(str);
}

std::u16string TQivDbView::Get(int index, int fieldIndex) const {
  TQivDb* d = CurrentData();
  return d ? d->Get(index, fieldIndex) : std::u16string();
}

std::u16string TQivDbView::Get(int index, std::u16string_view fieldname) const {
  TQivDb* d = CurrentData();
  return d ? d->Get(index, fieldname) : std::u16string();
}

void TQivDbView::Get(int index, std::vector<std::u16string>* output) const {
  if (TQivDb* d = CurrentData()) d->Get(index, output);
}

int32_t TQivDbView::GetAsInt(int index, int fieldIndex) const {
  TQivDb* d = CurrentData();
  // Without a table the int getters give -1 and the unsigned getters give all bits set.
  return d ? d->GetAsInt(index, fieldIndex) : -1;
}

int32_t TQivDbView::GetAsInt(int index, std::u16string_view fieldName) const {
  TQivDb* d = CurrentData();
  return d ? d->GetAsInt(index, fieldName) : -1;
}

uint32_t TQivDbView::GetAsULONG(int index, int fieldIndex) const {
  TQivDb* d = CurrentData();
  return d ? d->GetAsULONG(index, fieldIndex) : 0xFFFFFFFFu;
}

uint32_t TQivDbView::GetAsULONG(int index, std::u16string_view fieldName) const {
  TQivDb* d = CurrentData();
  return d ? d->GetAsULONG(index, fieldName) : 0xFFFFFFFFu;
}

void TQivDbView::GetValues(int fieldIndex, std::vector<std::u16string>& output) const {
  if (TQivDb* d = CurrentData()) d->GetValues(fieldIndex, output);
}

void TQivDbView::GetValues(std::u16string_view fieldName,
                           std::vector<std::u16string>& output) const {
  if (TQivDb* d = CurrentData()) d->GetValues(fieldName, output);
}

std::u16string TQivDbView::GetField(int index) const {
  TQivDb* d = CurrentData();
  return d ? d->GetField(index) : std::u16string();
}

int TQivDbView::Find(std::u16string_view fieldname, std::u16string_view value,
                     int startIndex) const {
  TQivDb* d = CurrentData();
  return d ? d->Find(fieldname, value, startIndex) : -1;
}

int TQivDbView::Find(int fieldIndex, std::u16string_view value) const {
  TQivDb* d = CurrentData();
  return d ? d->Find(fieldIndex, value) : -1;
}

int TQivDbView::Find(const std::vector<std::u16string>& fieldNames,
                     const std::vector<std::u16string>& values) const {
  TQivDb* d = CurrentData();
  return d ? d->Find(fieldNames, values) : -1;
}

int TQivDbView::IndexOf(std::u16string_view fieldname, std::u16string_view value) const {
  TQivDb* d = CurrentData();
  return d ? d->IndexOf(fieldname, value) : -1;
}

int TQivDbView::IndexOf(int fieldIndex, std::u16string_view value) const {
  TQivDb* d = CurrentData();
  return d ? d->IndexOf(fieldIndex, value) : -1;
}

// ---------------------------------------------------------------------------------------------
// View operations

void TQivDbView::AddDB(TQivDb* db) {
  LockView();
  if (db) {
    // The source stays locked while its records are copied one by one through Add.
    DbLock lock(db);
    std::vector<std::u16string> values;
    for (int r = 0; r < db->Count(); ++r) {
      values.clear();
      db->Get(r, &values);
      Add(values);
    }
  }
  dataChanged = true;
  UnlockView();
  UpdateView(true, false, false);
}

void TQivDbView::Clear() {
  // The bound table and the current data are both cleared; if they are the same table it is simply
  // cleared twice.
  if (_orgData) _orgData->Clear();
  if (TQivDb* d = CurrentData()) d->Clear();
  _fltData->Clear();
  _fltOrigin.clear();
  // Without an order, rows show records in table order again until the next sort.
  orderList.reset();
  dataChanged = true;
  // Also clears the filter boxes and adds their texts to the history.
  ResetFilters();
  UpdateView(true, false, false);
}

// ---------------------------------------------------------------------------------------------
// Selection

std::vector<int> TQivDbView::SelectedRows() const {
  std::vector<int> rows;
  if (!_view || !_view->selectionModel()) return rows;
  const QItemSelection selection = _view->selectionModel()->selection();
  // A range spans columns too, and ranges can cover the same rows, so duplicates are removed after
  // sorting: ranges for rows 3 and 1 give {1, 3}.
  for (const QItemSelectionRange& range : selection)
    for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

int TQivDbView::GetSelectedRecord() const {
  const std::vector<int> rows = SelectedRows();
  // The topmost selected row decides, not the current row.
  return rows.empty() ? -1 : ItemIndex2RecordIndex(rows.front());
}

void TQivDbView::GetSelectedRecords(std::vector<int>& list) const {
  GetRecords(list, false);
}

void TQivDbView::GetAllRecords(std::vector<int>& list) const {
  GetRecords(list, true);
}

void TQivDbView::GetRecords(std::vector<int>& list, bool allRecords) const {
  // Records are appended to what list already holds.
  DbLock lock(CurrentData());
  if (allRecords) {
    const int rows = model->rowCount();
    for (int row = 0; row < rows; ++row) list.push_back(ItemIndex2RecordIndex(row));
    return;
  }
  for (int row : SelectedRows()) list.push_back(ItemIndex2RecordIndex(row));
}

void TQivDbView::SelectAll() {
  // An empty model has no corner indexes to select between.
  if (!_view || model->rowCount() == 0 || model->columnCount() == 0) return;
  BusyCursor busy;
  const QItemSelection all(model->index(0, 0),
                           model->index(model->rowCount() - 1, model->columnCount() - 1));
  _view->selectionModel()->select(all, QItemSelectionModel::ClearAndSelect);
}

void TQivDbView::RemoveSelected() {
  BusyCursor busy;
  std::vector<int> records;
  GetSelectedRecords(records);
  if (TQivDb* d = CurrentData()) d->Delete(records);
  dataChanged = true;
  UpdateView(true, false, false);
  if (_view && _view->selectionModel()) _view->selectionModel()->clearSelection();
}

void TQivDbView::RemoveRecords(const std::vector<int>& records) {
  if (records.empty()) return;
  // Indexes count from the filtered copy. With _fltOrigin {2, 5, 9}, records {0, 2} delete bound
  // records 2 and 9; indexes outside it are skipped.
  if (_filterActive && _orgData) {
    // The records go from the bound table, and the filtered copy is made again from it.
    std::vector<int> original;
    original.reserve(records.size());
    for (int r : records)
      if (r >= 0 && r < static_cast<int>(_fltOrigin.size())) original.push_back(_fltOrigin[r]);
    _orgData->Delete(original);
    ApplyFilters();
  } else if (TQivDb* d = CurrentData()) {
    d->Delete(records);
  }
  dataChanged = true;
  UpdateView(true, false, false);
  if (_view && _view->selectionModel()) _view->selectionModel()->clearSelection();
}

void TQivDbView::SaveSelection() {
  // -1 when nothing is selected, and then nothing is restored.
  lastSelectedIndex = GetSelectedRecord();
}

void TQivDbView::RestoreSelection() {
  if (lastSelectedIndex == -1 || !_view) return;
  DbLock lock(CurrentData());
  // The row that now shows the saved record; without an order the row and the record are the same.
  const int row = orderList ? orderList->IndexOfObject(lastSelectedIndex) : lastSelectedIndex;
  if (row < 0 || row >= model->rowCount() || model->columnCount() == 0) return;
  const QModelIndex index = model->index(row, 0);
  _view->scrollTo(index);
  _view->selectionModel()->clearSelection();
  _view->viewport()->update();
  // The saved row becomes both the current index and the only selected row.
  _view->selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  _view->scrollTo(index);
  _view->viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Files named by records

TQivFilePresence TQivDbView::GetFilePresence(std::u16string_view str) {
  vlt::FileAttributeData data;
  // An empty name and any failed attribute query both count as missing.
  if (str.empty() || vlt::Fs().GetFileAttributesEx(str, false, &data) != vlt::ERROR_SUCCESS)
    return QIV_FILE_MISSING;
  return (data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY) ? QIV_DIR_EXISTS : QIV_FILE_EXISTS;
}

std::u16string TQivDbView::SelectedFileName() const {
  TQivDb* d = CurrentData();
  if (!_view || !d) return std::u16string();
  DbLock lock(d);
  const int r = GetSelectedRecord();
  // A selection whose record has gone gives no name.
  if (r < 0 || r >= d->Count()) return std::u16string();
  return d->Get(r, u"filename");
}

bool TQivDbView::SelectedFileExists() const {
  const std::u16string name = SelectedFileName();
  return !name.empty() && GetFilePresence(name) != QIV_FILE_MISSING;
}

void TQivDbView::ExploreSelectedFile() {
  std::u16string folder = SelectedFileName();
  if (folder.empty()) return;
  // A file or a missing path is cut back to its folder: "/home/u/a.txt" becomes "/home/u/"; a name
  // without any separator opens nothing.
  if (GetFilePresence(folder) != QIV_DIR_EXISTS) {
    // The directory part, with its trailing separator.
    const size_t cut = folder.find_last_of(u"\\/:");
    if (cut == std::u16string::npos) return;
    folder.resize(cut + 1);
  }
  // The folder goes to the desktop's opener as one argument of its own: no command line is
  // built from a record's text, so no quote or blank in it can add or change arguments.
  vlt::ShellExecuteInfo info;
  info.verb = u"open";
  info.file = folder;
  vlt::ShellExecuteResult result;
  (void)vlt::ShellExecuteEx(info, &result);
}

void TQivDbView::SelectedFileProperties() {
  const std::u16string name = SelectedFileName();
  if (!name.empty()) qivShowProperties(Q(name));
}

// ---------------------------------------------------------------------------------------------
// Consistency

bool TQivDbView::isConsistent() const {
  if (!model->isConsistent()) return false;
  const bool filterSet = !_includeFilter.empty() || !_excludeFilter.empty();
  if (_filterActive != filterSet) return false;
  // Until the next UpdateView the rows lag behind the table, so the count checks are skipped.
  if (dataChanged) return true;
  TQivDb* d = CurrentData();
  DbLock lock(d);
  const int count = d ? d->Count() : 0;
  if (_view && model->rowCount() != count) return false;
  if (orderList) {
    if (orderList->Count() != count) return false;
    std::vector<bool> seen(count, false);
    for (int i = 0; i < count; ++i) {
      const auto r = orderList->GetObject(i);
      // Each record must appear exactly once in the order.
      if (r < 0 || r >= count || seen[r]) return false;
      seen[r] = true;
    }
  }
  return true;
}
