/*
 * Tests TQivDbView bound to a QTreeView and a TQivDb table. They cover sorting by header clicks,
 * include and exclude filters, the mapping between list rows and record indexes, on-demand row
 * formatting, automatic columns, callbacks, the filter panels and actions on the selected file.
 * The ViewTest fixture builds a shown window whose vertical layout holds the list, binds the view
 * to that list and to a table, and collects assertion captions. Its helpers fill records and read
 * back what the model displays and which record each row maps to. OpenerTest also puts a script
 * named xdg-open first on PATH, so the folder that gets opened can be read back from a file.
 */
#include "components/qivDBView.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/desktop/Progress.h"
#include "common/desktop/offscreenApplication.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivWindows.h"
#include "common/qivErrors.h"
#include "components/editFilter.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

namespace {

// Registers the offscreen application as a global environment for the whole test binary; the
// variable exists only so that the registration runs during static initialization.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vlt::testing::OffscreenApplication("components_test"));

using Strings = std::vector<std::u16string>;
using vlt::U;

// A window holding a list bound to a view and a table, laid out like the explorer's listing.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each reported assertion's caption is appended to asserts and the message is dropped;
    // TearDown clears the reporter because this lambda captures the fixture.
    qivSetAssertReporter([this](const std::u16string& caption, const std::u16string&) {
      asserts.push_back(caption);
    });
    window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Records"));
    // The list is the layout's first item, so with the filter panels at the bottom it stays at
    // index 0, as the panel test expects.
    layout = new QVBoxLayout(window.get());
    list = new QTreeView(window.get());
    list->setObjectName(QStringLiteral("listviewBin"));
    layout->addWidget(list);
    view = new TQivDbView(window.get());
    // The filter panel test expects the panel, combo box and menu names to start with this object
    // name.
    view->setObjectName(QStringLiteral("dbViewBin"));
    // With auto columns the view builds its columns from the table's field names, as
    // AutomaticColumnsFollowTheFields checks.
    view->SetAutoColumns(true);
    data = new TQivDb(window.get());
    view->SetListView(list);
    view->SetData(data);
    // The window is shown and exposed so the header has real section geometry for ClickColumn and
    // the viewport can paint rows.
    window->resize(640, 400);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // Destroying the window deletes the list, the view and the table, which are all its Qt
    // children; the raw pointers are invalid from here on.
    window.reset();
    qivSetAssertReporter(nullptr);
  }

  // Puts records of the fields "Filename" and "Path" into the bound table and shows them.
  void Fill(const std::vector<Strings>& records) {
    data->SetFields({u"Filename", u"Path"});
    // Each record's values are given in field order, so the first is the Filename and the second
    // the Path.
    for (Strings r : records) data->Add(r);
    view->SetDataChanged();
    view->UpdateView(true, false, true);
  }
  // Records "f<i>" / "p<i>" for i from 0.
  void FillNumbered(int n) {
    std::vector<Strings> records;
    for (int i = 0; i < n; ++i)
      records.push_back({U("f" + std::to_string(i)), U("p" + std::to_string(i))});
    Fill(records);
  }
  // What the list shows in a column, row by row, as the list asks for it.
  std::vector<QString> Column(int column = 0) {
    std::vector<QString> out;
    // Reads through the view's model, so only the rows passing the current filters are listed, in
    // their sorted order.
    TQivDbModel* m = view->Model();
    for (int row = 0; row < m->rowCount(); ++row)
      out.push_back(m->data(m->index(row, column), Qt::DisplayRole).toString());
    return out;
  }
  std::vector<int> Mapping() {
    std::vector<int> out;
    for (int row = 0; row < view->Model()->rowCount(); ++row)
      out.push_back(view->ItemIndex2RecordIndex(row));
    return out;
  }
  void SelectRow(int row) {
    // Select | Rows selects the whole row and keeps any earlier selection, so tests call
    // clearSelection first when they want a single row.
    list->selectionModel()->select(view->Model()->index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Clicks a column's header with the mouse, as the user does.
  void ClickColumn(int column) {
    QHeaderView* header = list->header();
    // Aims at the middle of the section in viewport coordinates, which is what
    // sectionViewportPosition returns and what the header viewport receives.
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  // The column and direction the header's sort indicator shows (-1: none).
  std::pair<int, Qt::SortOrder> Indicator() {
    QHeaderView* header = list->header();
    // With no indicator shown the order is fixed at ascending, so a caller can compare the pair
    // without checking the column first.
    if (!header->isSortIndicatorShown()) return {-1, Qt::AscendingOrder};
    return {header->sortIndicatorSection(), header->sortIndicatorOrder()};
  }

  // Captions of assertion failures reported during the current test, in the order they were
  // reported.
  Strings asserts;
  std::unique_ptr<QWidget> window;
  QVBoxLayout* layout;
  QTreeView* list;
  TQivDbView* view;
  TQivDb* data;
};

TEST_F(ViewTest, RowsMapToRecordsBeforeAndAfterColumnClicks) {
  // Records are 0 "b", 1 "C", 2 "a" and 3 "B", with Path values 3, 1, 4 and 2.
  Fill({{u"b", u"3"}, {u"C", u"1"}, {u"a", u"4"}, {u"B", u"2"}});
  EXPECT_EQ(Mapping(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Column(), (std::vector<QString>{"b", "C", "a", "B"}));
  EXPECT_EQ(view->ColumnCount(), 2);

  // First click: ascending, letters compared without case, equal values in record order.
  ClickColumn(0);
  // Ascending without case: a (2), b (0), B (3), C (1); "b" stays ahead of "B" because record 0
  // precedes record 3.
  EXPECT_EQ(Mapping(), (std::vector<int>{2, 0, 3, 1}));
  EXPECT_EQ(Column(), (std::vector<QString>{"a", "b", "B", "C"}));
  EXPECT_TRUE(view->isConsistent());

  EXPECT_EQ(Indicator(), std::make_pair(0, Qt::AscendingOrder));

  // Same column again: descending, the exact reverse (equal values too).
  ClickColumn(0);
  EXPECT_EQ(Indicator(), std::make_pair(0, Qt::DescendingOrder));
  // Exactly {2,0,3,1} reversed, so the tie between "b" and "B" is reversed too; the Path column of
  // these rows reads 1 to 4.
  EXPECT_EQ(Mapping(), (std::vector<int>{1, 3, 0, 2}));
  EXPECT_EQ(Column(1), (std::vector<QString>{"1", "2", "3", "4"}));

  // Another column: ascending on it.
  ClickColumn(1);
  // A first click on a new column sorts ascending: Paths 1, 2, 3, 4 belong to records 1, 3, 0 and
  // 2, which happens to match the previous mapping.
  EXPECT_EQ(Mapping(), (std::vector<int>{1, 3, 0, 2}));
  ClickColumn(1);
  // The second click on Path sorts descending, 4, 3, 2, 1, which is records 2, 0, 3 and 1.
  EXPECT_EQ(Mapping(), (std::vector<int>{2, 0, 3, 1}));
  EXPECT_TRUE(view->isConsistent());

  // Without sorting on click, a click changes nothing, the indicator included.
  view->SetSortOnColumnClick(false);
  ClickColumn(0);
  EXPECT_EQ(Mapping(), (std::vector<int>{2, 0, 3, 1}));
  // The indicator still shows the last sort, Path descending.
  EXPECT_EQ(Indicator(), std::make_pair(1, Qt::DescendingOrder));

  // After Clear the view is unsorted and the header says so.
  view->Clear();
  // Clear takes the indicator off the header as well.
  EXPECT_EQ(Indicator().first, -1);
}

TEST_F(ViewTest, ASortValueCallbackOrdersByValueInsteadOfText) {
  // Sizes as text order 10 before 9; the callback gives each a text of one width.
  Fill({{u"a", u"10"}, {u"b", u"9"}, {u"c", u"100"}});
  // Left-pads Path values with zeros to 20 characters, so "9" becomes nineteen zeros and a 9, and
  // text order matches numeric order; other columns are left untouched.
  view->SetOnGetSortValue([](TQivDbView*, int column, int, std::u16string& value) {
    if (column == 1) value = std::u16string(20 - value.size(), u'0') + value;
  });
  ClickColumn(1);
  // The list still shows the original text; the padded value is used only as the sort key.
  EXPECT_EQ(Column(1), (std::vector<QString>{"9", "10", "100"}));
  // The other column keeps its text order.
  ClickColumn(0);
  EXPECT_EQ(Column(0), (std::vector<QString>{"a", "b", "c"}));
}

TEST_F(ViewTest, DescendingIsTheExactReverseOfAscending) {
  std::vector<Strings> records;
  // 301 records: names are "name" when i is a multiple of 3 and "Name" otherwise, followed by i %
  // 7, which gives many ties that differ only by case.
  for (int i = 0; i < 301; ++i) {
    // Many equal values, in both cases, and zero-padded numbers.
    std::u16string name = (i % 3 ? u"Name" : u"name") + U(std::to_string(i % 7));
    // Paths run from 1000 to 1100 and all have four digits; only 101 distinct values exist across
    // 301 records, so each value repeats.
    records.push_back({name, U(std::to_string(1000 + (i * 37) % 101))});
  }
  Fill(records);
  for (int column : {0, 1}) {
    SCOPED_TRACE(column);
    // true sorts ascending and false descending, matching the header clicks in the other tests.
    view->SortOnColumn(column, true);
    std::vector<int> ascending = Mapping();
    view->SortOnColumn(column, false);
    std::vector<int> descending = Mapping();
    ASSERT_EQ(ascending.size(), 301u);
    std::reverse(descending.begin(), descending.end());
    // The equality holds only if runs of equal values also come out reversed in the descending
    // sort.
    EXPECT_EQ(ascending, descending);
    EXPECT_TRUE(view->isConsistent());
  }
}

TEST_F(ViewTest, FiltersSelectRecordsByTheirText) {
  // Filters match the record's text across both fields: "def" matches report.doc through "C:\DEF"
  // and notes through "C:\tmp\def", ignoring case.
  Fill({{u"Abc.txt", u"C:\\work"},
        {u"report.doc", u"C:\\DEF"},
        {u"abc.tmp", u"C:\\work"},
        {u"notes", u"C:\\tmp\\def"},
        {u"value 1F", u"x"},
        {u"0x1f.bin", u"y"},
        {u"other", u"z"}});
  // include and exclude hold ';'-separated terms; shown lists the Filename of each expected row,
  // in record order.
  struct Case {
    std::u16string include, exclude;
    std::vector<QString> shown;
  } cases[] = {
      {u"abc;def", u"", {"Abc.txt", "report.doc", "abc.tmp", "notes"}},
      {u"abc;def", u"tmp", {"Abc.txt", "report.doc"}},
      {u";", u"", {"Abc.txt", "report.doc", "abc.tmp", "notes", "value 1F", "0x1f.bin", "other"}},
      {u"0x1F", u"", {"value 1F", "0x1f.bin"}},
      {u"0X1F", u"", {"0x1f.bin"}},
      {u"", u"tmp", {"Abc.txt", "report.doc", "value 1F", "0x1f.bin", "other"}},
      {u"ABC;abc;", u"", {"Abc.txt", "abc.tmp"}},
      // A value's end is no place for a term to match across into the next value.
      {u"txtc:", u"", {}},
      // Masks match one value whole, ignoring case; they mix with plain terms.
      {u"*.TXT", u"", {"Abc.txt"}},
      {u"abc.*", u"", {"Abc.txt", "abc.tmp"}},
      {u"*.t?p;report", u"", {"report.doc", "abc.tmp"}},
      {u"c:\\*", u"*\\def", {"Abc.txt", "abc.tmp"}},
      {u"*.tx", u"", {}},
      {u"", u"", {"Abc.txt", "report.doc", "abc.tmp", "notes", "value 1F", "0x1f.bin", "other"}},
  };
  // Exclude "tmp" drops abc.tmp and notes, whose path contains tmp; "0x1F" loses its leading "0x"
  // and so matches both 1F values, while "0X1F" keeps it and matches only 0x1f.bin.
  for (const Case& c : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.include + u" / " + c.exclude));
    // Filters are applied one after the other, so each case sees the previous case's exclude
    // filter until its own replaces it.
    view->SetincludeFilter(c.include);
    view->SetexcludeFilter(c.exclude);
    EXPECT_EQ(Column(), c.shown);
    // Any non-empty text counts, even ";" alone, which matches every record.
    const bool filtered = !c.include.empty() || !c.exclude.empty();
    // Separators only still route the rows through the filtered copy.
    EXPECT_EQ(view->CurrentData() != data, filtered);
    // Filtering never removes records from the bound table itself; all 7 remain.
    EXPECT_EQ(data->Count(), 7);
    EXPECT_TRUE(view->isConsistent());
  }
}

TEST_F(ViewTest, ChangedCaseRefiltersAndTheSameTextDoesNot) {
  Fill({{u"abc", u""}, {u"xyz", u""}});
  view->SetincludeFilter(u"abc");
  EXPECT_EQ(Column(), (std::vector<QString>{"abc"}));
  // A record added to the bound table shows only when the rows are filtered again.
  data->Add(u"Filename", u"abc2");
  // Setting the same text again is treated as no change, so no new filtering happens.
  view->SetincludeFilter(u"abc");
  EXPECT_EQ(Column(), (std::vector<QString>{"abc"}));
  // A change that is only one of case still counts as new text and triggers filtering; matching
  // ignores case, so abc2 now appears.
  view->SetincludeFilter(u"Abc");
  EXPECT_EQ(Column(), (std::vector<QString>{"abc", "abc2"}));
  // The filter keeps the case in which it was given.
  EXPECT_EQ(view->includeFilter(), u"Abc");
}

TEST_F(ViewTest, FilteringShowsTheProgressWindowFromHundredRecords) {
  // The form is hidden again once filtering is done, so the test counts Show events instead of
  // checking visibility afterwards.
  TProgressForm progress(nullptr);
  progress.pause = [](int) {};
  progress.processMsg = false;
  struct ShowCounter : QObject {
    int shows = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) ++shows;
      // Returning false lets every event reach the form as usual.
      return false;
    }
  } counter;
  progress.installEventFilter(&counter);
  for (int n : {99, 100}) {
    SCOPED_TRACE(n);
    counter.shows = 0;
    // Clear also drops the fields, and Fill sets them again.
    data->Clear();
    FillNumbered(n);
    // A different text on each pass makes the following "f1" a real change, so the second call
    // filters again for each n.
    view->SetincludeFilter(U("f" + std::to_string(n)));  // changes on each pass
    view->SetincludeFilter(u"f1");
    // 99 records are filtered without the progress window showing, while 100 records make it
    // appear.
    EXPECT_EQ(counter.shows > 0, n >= 100);
    EXPECT_FALSE(progress.isVisible());
    // Any hourglass cursor taken during filtering has been released again.
    EXPECT_EQ(qivHourGlassCount.load(), 0);
  }
  EXPECT_EQ(progress.windowTitle(), QStringLiteral("Filtering data"));
}

TEST_F(ViewTest, ComboBoxesApplyTheirTextAndKeepHistory) {
  Fill({{u"abc", u""}, {u"def", u""}, {u"1f", u""}});
  view->SetShowIncludePanel(true);
  view->SetShowExcludePanel(true);
  QComboBox* include = view->includeCombo();
  QComboBox* exclude = view->excludeCombo();

  // Typing alone applies nothing; the Return key applies the combo's text as the include filter.
  QTest::keyClicks(include, "abc");
  QTest::keyClick(include, Qt::Key_Return);
  EXPECT_EQ(view->includeFilter(), u"abc");
  EXPECT_EQ(Column(), (std::vector<QString>{"abc"}));

  // Leaving the box applies it too; the leading "0x" is dropped from the filter only.
  include->lineEdit()->selectAll();
  QTest::keyClicks(include, "0x1F");
  QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(include, &leave);
  EXPECT_EQ(view->includeFilter(), u"1F");
  EXPECT_EQ(include->currentText(), QStringLiteral("0x1F"));
  // Only "1f" matches "1F" once case is ignored.
  EXPECT_EQ(Column(), (std::vector<QString>{"1f"}));

  // The history holds each applied text once at its head, newest first.
  QTest::keyClick(include, Qt::Key_Return);
  // Exactly two entries after this Return, so between them the focus-out and the Return left a
  // single "0x1F" entry.
  ASSERT_EQ(include->count(), 2);
  EXPECT_EQ(include->itemText(0), QStringLiteral("0x1F"));
  EXPECT_EQ(include->itemText(1), QStringLiteral("abc"));

  // Clears the include filter so that the exclude box alone decides what is shown: "abc" is hidden
  // and "def" and "1f" remain.
  view->SetincludeFilter(u"");
  QTest::keyClicks(exclude, "abc");
  QTest::keyClick(exclude, Qt::Key_Return);
  EXPECT_EQ(view->excludeFilter(), u"abc");
  EXPECT_EQ(exclude->itemText(0), QStringLiteral("abc"));
  EXPECT_EQ(Column(), (std::vector<QString>{"def", "1f"}));
}

TEST_F(ViewTest, RunningRefusesFilterAndSortChanges) {
  FillNumbered(3);
  // While running the combo boxes are disabled, and every filter setter and SortOnColumn call is
  // ignored: the filters stay empty and the mapping stays the identity.
  view->SetRunning(true);
  EXPECT_FALSE(view->includeCombo()->isEnabled());
  EXPECT_FALSE(view->excludeCombo()->isEnabled());
  view->SetincludeFilter(u"f1");
  view->SetexcludeFilter(u"f1");
  view->SetFilters(u"f1", u"f2");
  view->SortOnColumn(0, false);
  EXPECT_EQ(view->includeFilter(), u"");
  EXPECT_EQ(view->excludeFilter(), u"");
  EXPECT_EQ(Mapping(), (std::vector<int>{0, 1, 2}));
  view->SetRunning(false);
  EXPECT_TRUE(view->includeCombo()->isEnabled());

  // LockView only sets the state.
  view->LockView();
  EXPECT_TRUE(view->Running());
  EXPECT_TRUE(view->includeCombo()->isEnabled());
  view->SetFilters(u"f1", u"");
  EXPECT_EQ(view->includeFilter(), u"");
  view->UnlockView();
  view->SetFilters(u"f1", u"f2");
  // With include "f1" and exclude "f2", of f0 to f3 only f1 is left.
  EXPECT_EQ(Column(), (std::vector<QString>{"f1"}));
}

TEST_F(ViewTest, ResetFiltersShowsEveryRecordAgain) {
  FillNumbered(4);
  struct Case {
    std::u16string include, exclude;
  } cases[] = {{u"f1", u""}, {u"", u"f1"}, {u"f", u"f2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.include + u" / " + c.exclude));
    view->SetFilters(c.include, c.exclude);
    EXPECT_LT(view->Count(), 4);
    view->ResetFilters();
    EXPECT_EQ(view->includeFilter(), u"");
    EXPECT_EQ(view->excludeFilter(), u"");
    // Once reset, rows come from the bound table again and are shown in record order.
    EXPECT_EQ(view->CurrentData(), data);
    EXPECT_EQ(Column(), (std::vector<QString>{"f0", "f1", "f2", "f3"}));
    EXPECT_TRUE(view->isConsistent());
  }
}

TEST_F(ViewTest, ClearEmptiesTheTablesAndTheViewIsUnsortedUntilTheNextClick) {
  FillNumbered(5);
  view->SortOnColumn(0, false);
  view->SetexcludeFilter(u"f3");
  // Clear runs while the view is sorted descending and filtered; it removes the records, the
  // fields and the filters.
  view->Clear();
  EXPECT_EQ(data->Count(), 0);
  EXPECT_EQ(data->FieldCount(), 0);
  EXPECT_EQ(view->Count(), 0);
  EXPECT_EQ(view->Model()->rowCount(), 0);
  EXPECT_EQ(view->excludeFilter(), u"");
  EXPECT_EQ(view->CurrentData(), data);

  // Adding through the view writes to the bound table; z, y and x become records 0, 1 and 2.
  for (const char16_t* name : {u"z", u"y", u"x"}) view->Add(u"Filename", name);
  view->UpdateView(true, false, true);
  EXPECT_EQ(Mapping(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(view->isConsistent());
  ClickColumn(0);
  // The first click after Clear sorts ascending even though the view was sorted descending before:
  // x (2), y (1), z (0).
  EXPECT_EQ(Mapping(), (std::vector<int>{2, 1, 0}));
}

TEST_F(ViewTest, RestoreSelectionAfterSortSelectsTheSameRecord) {
  // Sorted ascending, the records 0 "d", 1 "b", 2 "a" and 3 "c" appear as a, b, c, d, which moves
  // record 0 to row 3.
  Fill({{u"d", u""}, {u"b", u""}, {u"a", u""}, {u"c", u""}});
  SelectRow(0);  // record 0, "d"
  ClickColumn(0);
  EXPECT_EQ(view->GetSelectedRecord(), 0);
  std::vector<int> selected;
  view->GetSelectedRecords(selected);
  EXPECT_EQ(selected, (std::vector<int>{0}));
  const QModelIndexList rows = list->selectionModel()->selectedRows();
  ASSERT_EQ(rows.size(), 1);
  // Both the selection and the current index follow record 0 to its new row.
  EXPECT_EQ(rows[0].row(), 3);
  EXPECT_EQ(list->currentIndex().row(), 3);

  ClickColumn(0);  // descending: "d" comes first
  ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(list->selectionModel()->selectedRows()[0].row(), 0);
}

TEST_F(ViewTest, SelectionOperationsWorkOnRecordIndexes) {
  Fill({{u"d", u""}, {u"b", u""}, {u"a", u""}, {u"c", u""}, {u"e", u""}});
  // The sorted order is a (2), b (1), c (3), d (0), e (4).
  view->SortOnColumn(0, true);  // rows show records 2, 1, 3, 0, 4
  EXPECT_EQ(view->GetSelectedRecord(), -1);
  SelectRow(3);
  SelectRow(1);
  std::vector<int> records;
  view->GetSelectedRecords(records);
  // Rows 3 and 1 show records 0 and 1, and they are returned by row, not in the order they were
  // selected.
  EXPECT_EQ(records, (std::vector<int>{1, 0}));  // in row order
  // The single selected record is the one in the lowest selected row.
  EXPECT_EQ(view->GetSelectedRecord(), 1);
  records.clear();
  view->GetAllRecords(records);
  EXPECT_EQ(records, (std::vector<int>{2, 1, 3, 0, 4}));
  view->SelectAll();
  records.clear();
  view->GetRecords(records, false);
  EXPECT_EQ(records, (std::vector<int>{2, 1, 3, 0, 4}));

  // RemoveSelected deletes the selected rows' records and clears the selection.
  list->selectionModel()->clearSelection();
  // Rows 0 and 4 show "a" and "e", which are removed from the bound table; "b", "c" and "d" stay
  // in their sorted order.
  SelectRow(0);
  SelectRow(4);
  view->RemoveSelected();
  EXPECT_EQ(data->Count(), 3);
  EXPECT_EQ(Column(), (std::vector<QString>{"b", "c", "d"}));
  EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
  EXPECT_TRUE(view->isConsistent());

  // While filtering, only the filtered copy loses the record; the next filtering brings it back.
  view->SetincludeFilter(u"c");
  SelectRow(0);
  view->RemoveSelected();
  EXPECT_EQ(view->Count(), 0);
  EXPECT_EQ(data->Count(), 3);
  view->SetincludeFilter(u"");
  EXPECT_EQ(Column(), (std::vector<QString>{"b", "c", "d"}));
}

TEST_F(ViewTest, TheListFormatsOnlyTheRowsItShows) {
  // Ten thousand records; ResetFormattedRows zeroes the count that FormattedRows reports, so each
  // check counts only the rows formatted since then.
  FillNumbered(10000);
  list->viewport()->repaint();
  view->ResetFormattedRows();
  view->UpdateView(true, false, false);
  list->viewport()->repaint();
  // A first screen formats a few dozen rows at most, far fewer than the table holds.
  const int firstScreen = view->FormattedRows();
  EXPECT_GT(firstScreen, 0);
  EXPECT_LT(firstScreen, 200);
  EXPECT_TRUE(view->isConsistent());

  // Sorting and scrolling to the end format the rows then shown, not the table.
  view->ResetFormattedRows();
  ClickColumn(0);
  view->UpdateView(true, true, false);
  list->viewport()->repaint();
  EXPECT_GT(view->FormattedRows(), 0);
  EXPECT_LT(view->FormattedRows(), 400);
  // Sorted as text, descending after a second click: f9999 is last ascending, so first.
  ClickColumn(0);
  TQivDbModel* m = view->Model();
  EXPECT_EQ(m->data(m->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("f9999"));
  EXPECT_EQ(m->data(m->index(9999, 0), Qt::DisplayRole).toString(), QStringLiteral("f0"));
  EXPECT_TRUE(m->isConsistent());
}

TEST_F(ViewTest, AddDBAppendsCopiesOfEveryRecord) {
  FillNumbered(2);
  TQivDb other;
  other.SetFields({u"Filename", u"Path"});
  for (const char16_t* name : {u"x", u"y"}) {
    // Add returns the new record's index, which SetRec then uses to fill the Path.
    int r = other.Add(u"Filename", name);
    other.SetRec(r, u"Path", u"q");
  }
  view->AddDB(&other);
  EXPECT_FALSE(view->Running());
  EXPECT_EQ(Column(), (std::vector<QString>{"f0", "f1", "x", "y"}));
  EXPECT_EQ(Column(1), (std::vector<QString>{"p0", "p1", "q", "q"}));
  // Clearing the source afterwards leaves the appended records in place, so AddDB stored copies.
  other.Clear();
  EXPECT_EQ(data->Count(), 4);
}

TEST_F(ViewTest, AutomaticColumnsFollowTheFields) {
  Fill({{u"a", u"b"}});
  EXPECT_EQ(view->ColumnCaption(0), QStringLiteral("Filename"));
  EXPECT_EQ(view->ColumnCaption(1), QStringLiteral("Path"));
  // Automatic columns start at a width of 200.
  EXPECT_EQ(list->header()->sectionSize(0), 200);
  EXPECT_EQ(list->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Path"));

  // The same fields leave the columns alone; a new field rebuilds them.
  QSignalSpy resets(view->Model(), &QAbstractItemModel::modelReset);
  view->UpdateView(false, false, true);
  EXPECT_EQ(resets.count(), 0);
  view->SetDefaultColWidth(90);
  // SetRec with a field the table lacks adds that field, so the next update rebuilds the columns.
  view->SetRec(0, u"Size", u"7");
  view->UpdateView(false, false, true);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(view->ColumnCount(), 3);
  // The rebuilt columns take the new default width of 90, including the ones that existed before.
  EXPECT_EQ(list->header()->sectionSize(1), 90);
  EXPECT_EQ(Column(2), (std::vector<QString>{"7"}));

  // Without a table nothing can be added.
  TQivDbView unbound;
  // An unbound view rejects both forms of Add with -1 and reports one assertion for each call.
  EXPECT_EQ(unbound.Add(u"Filename", u"x"), -1);
  Strings contents{u"x"};
  EXPECT_EQ(unbound.Add(contents), -1);
  EXPECT_EQ(asserts,
            (Strings{u"Assertion Failed: TQivDbView.Add", u"Assertion Failed: TQivDbView.Add"}));
  EXPECT_EQ(unbound.Count(), 0);
}

TEST_F(ViewTest, ShowItemAndDataColumnCallbacks) {
  Fill({{u"b", u"2"}, {u"a", u"3"}, {u"c", u"1"}});
  std::vector<int> asked;
  // Called for each shown record: the caption replaces column 0's text and the sub-items supply
  // the following columns.
  view->SetOnShowItem([&](QObject* sender, TQivListItem* item, TQivDbView* v, int record) {
    EXPECT_EQ(sender, list);
    EXPECT_EQ(v, view);
    asked.push_back(record);
    item->Caption = QStringLiteral("#%1").arg(record);
    item->SubItems = {QString::fromStdU16String(v->Get(record, u"Path") + u"!")};
  });
  // List column 0 sorts on field 1.
  view->SetOnGetDataColumn([&](QObject* sender, const QString& caption, int column, int& field) {
    EXPECT_EQ(sender, view);
    EXPECT_EQ(caption, QStringLiteral("Filename"));
    EXPECT_EQ(column, 0);
    field = 1;
  });
  ClickColumn(0);
  EXPECT_EQ(Column(), (std::vector<QString>{"#2", "#0", "#1"}));
  EXPECT_EQ(Column(1), (std::vector<QString>{"1!", "2!", "3!"}));
  EXPECT_FALSE(asked.empty());

  // The row's image comes from the view's image list, in the first column only.
  TQivImageList images;
  // The image list is local, so it is detached from the view before the test ends, while the view
  // is still alive.
  images.add(TQivFileIcons::StandardFileIcon());
  view->SetSmallImages(&images);
  TQivDbModel* m = view->Model();
  // No decoration yet, because no callback has given an image index.
  EXPECT_TRUE(m->data(m->index(0, 0), Qt::DecorationRole).isNull());
  view->SetOnShowItem([](QObject*, TQivListItem* item, TQivDbView*, int) {
    item->Caption = QStringLiteral("x");
    item->ImageIndex = 0;
  });
  // The update shows rows again, so the new callback's ImageIndex of 0 takes effect.
  view->UpdateView(true, false, false);
  EXPECT_FALSE(m->data(m->index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_TRUE(m->data(m->index(0, 1), Qt::DecorationRole).isNull());
  view->SetSmallImages(nullptr);
}

TEST_F(ViewTest, FilePresenceOfDirectoriesFilesAndMissingPaths) {
  // Directories, files and missing paths each get their own value; an empty path counts as
  // missing.
  vlt::testing::TempDir dir;
  dir.WriteFile("file.txt", "x");
  struct Case {
    std::string path;
    TQivFilePresence presence;
  } cases[] = {
      {dir.path(), QIV_DIR_EXISTS},
      {dir.path() + "/file.txt", QIV_FILE_EXISTS},
      {dir.path() + "/missing", QIV_FILE_MISSING},
      {"", QIV_FILE_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TQivDbView::GetFilePresence(U(c.path)), c.presence);
  }
}

// A stand-in for the desktop's opener on PATH that writes its arguments to a file.
class OpenerTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The script writes each argument on its own line to the file named by VLT_OPENED, so one
    // argument is one line.
    dir.WriteFile("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VLT_OPENED\"\n");
    // Marks the script executable so it can be run from PATH.
    chmod((dir.path() + "/bin/xdg-open").c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath = path ? path : "";
    // Prepending the script's folder makes it the first xdg-open found on PATH.
    setenv("PATH", (dir.path() + "/bin:" + oldPath).c_str(), 1);
    out = dir.path() + "/opened";
    setenv("VLT_OPENED", out.c_str(), 1);
  }
  // Restores PATH before the base fixture closes the window.
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    ViewTest::TearDown();
  }
  // The opener's arguments, once it has written them.
  std::string Opened() {
    // Waits up to 250 × 20 ms, about 5 s, for the opener process to finish writing; a trailing
    // newline shows the output is complete. Returns "" if it never arrives.
    for (int i = 0; i < 250; ++i) {
      std::string s = vlt::testing::ReadFile(out);
      if (!s.empty() && s.back() == '\n') return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  vlt::testing::TempDir dir;
  std::string oldPath, out;
};

TEST_F(OpenerTest, ExploreSelectedFileOpensItsFolderAsOneArgument) {
  // A folder whose name holds a quote and a blank reaches the opener whole.
  const std::string folder = dir.path() + "/we \"ird";
  dir.WriteFile("we \"ird/doc.txt", "x");
  // Row 0 is a file inside the folder and row 1 is the folder itself; both open that same folder.
  Fill({{U(folder + "/doc.txt"), u""}, {U(folder), u""}});

  view->ExploreSelectedFile();  // nothing selected: nothing opens
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With no selection, no output file is written after 100 ms.
  EXPECT_EQ(vlt::testing::ReadFile(out), "");

  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    // Removes the previous pass's output so the next read cannot see stale text.
    unlink(out.c_str());
    list->selectionModel()->clearSelection();
    SelectRow(row);
    EXPECT_TRUE(view->SelectedFileExists());
    view->ExploreSelectedFile();
    std::string opened = Opened();
    while (opened.size() > 1 && (opened.back() == '\n' || opened.back() == '/')) opened.pop_back();
    EXPECT_EQ(opened, folder);
  }
}

TEST_F(ViewTest, SelectedFilePropertiesShowsThePropertiesWindow) {
  vlt::testing::TempDir dir;
  dir.WriteFile("doc.txt", "12345");
  Fill({{U(dir.path() + "/doc.txt"), u""}, {U(dir.path() + "/gone.txt"), u""}});
  // Finds properties forms among the top-level widgets and keeps only the visible ones.
  auto propertiesWindows = [] {
    QList<TqivPropertiesForm*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TqivPropertiesForm*>(w); f && f->isVisible()) found.append(f);
    return found;
  };
  view->SelectedFileProperties();  // nothing selected
  EXPECT_TRUE(propertiesWindows().isEmpty());

  SelectRow(1);
  // The selected path does not exist, so no properties window opens.
  EXPECT_FALSE(view->SelectedFileExists());
  view->SelectedFileProperties();
  EXPECT_TRUE(propertiesWindows().isEmpty());

  list->selectionModel()->clearSelection();
  SelectRow(0);
  view->SelectedFileProperties();
  QList<TqivPropertiesForm*> shown = propertiesWindows();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0]->field(QStringLiteral("Name")), QStringLiteral("doc.txt"));
  // The form is a top-level widget that nothing else deletes, so the test deletes it.
  delete shown[0];
}

TEST_F(ViewTest, FilterPanelsSitBesideTheListAndFollowTheMenu) {
  // Shows both panels; they are placed in the layout of the list's parent, next to the list.
  view->ShowDefaultFilters();
  QFrame* include = view->includePanel();
  QFrame* exclude = view->excludePanel();
  EXPECT_EQ(include->objectName(), QStringLiteral("dbViewBinIncludePanel"));
  EXPECT_EQ(exclude->objectName(), QStringLiteral("dbViewBinExcludePanel"));
  EXPECT_EQ(view->includeCombo()->objectName(), QStringLiteral("dbViewBinComboBoxInclude"));
  EXPECT_EQ(view->excludeCombo()->objectName(), QStringLiteral("dbViewBinComboBoxExclude"));
  EXPECT_EQ(view->popupMenuFilter()->objectName(), QStringLiteral("dbViewBinFilterPopup"));
  EXPECT_EQ(include->parentWidget(), window.get());
  EXPECT_EQ(view->includePanelLabel()->text(), QStringLiteral("Include Filter:    "));
  EXPECT_EQ(view->excludePanelLabel()->text(), QStringLiteral("Exclude Filter:    "));
  EXPECT_EQ(view->includePanelLabel()->width(), 120);
  // The panel is 4 pixels taller than the combo box's preferred height.
  EXPECT_EQ(include->height(), view->includeCombo()->sizeHint().height() + 4);
  EXPECT_TRUE(include->isVisible());
  EXPECT_TRUE(exclude->isVisible());
  // Bottom: list, include, exclude. Top: include, exclude, list.
  EXPECT_EQ(layout->indexOf(list), 0);
  EXPECT_EQ(layout->indexOf(include), 1);
  EXPECT_EQ(layout->indexOf(exclude), 2);

  QMenu* menu = view->popupMenuFilter();
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Display include filter"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Display exclude filter"));
  EXPECT_EQ(menu->actions()[2]->text(), QStringLiteral("Filters at top"));
  // Moving the filters to the top puts both panels ahead of the list in the layout.
  view->popupDisplayFiltersAtTop()->trigger();
  EXPECT_EQ(view->FilterAlign(), TQivDbView::alTop);
  EXPECT_EQ(layout->indexOf(include), 0);
  EXPECT_EQ(layout->indexOf(exclude), 1);
  EXPECT_EQ(layout->indexOf(list), 2);

  // The action toggles the include panel off and hides it.
  view->popupDisplayIncludeFilter()->trigger();
  EXPECT_FALSE(view->ShowIncludePanel());
  EXPECT_FALSE(include->isVisible());
  // Opening the menu sets its check marks from the view.
  view->SetShowExcludePanel(false);
  // The mark is set by hand so that aboutToShow is seen to reset it from the view.
  view->popupDisplayExcludeFilter()->setChecked(true);
  emit menu->aboutToShow();
  EXPECT_FALSE(view->popupDisplayIncludeFilter()->isChecked());
  EXPECT_FALSE(view->popupDisplayExcludeFilter()->isChecked());
  EXPECT_TRUE(view->popupDisplayFiltersAtTop()->isChecked());
  // Opens the filter menu at the given position.
  view->FilterPopup(10, 20, false);
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
}

TEST_F(ViewTest, DoubleClickOnTheIncludeBoxEditsBothFilters) {
  Fill({{u"abc", u""}, {u"def", u""}, {u"tmp", u""}, {u"xyz", u""}});
  view->SetShowIncludePanel(true);
  // The exclude filter already holds an empty term between its two terms.
  view->SetexcludeFilter(u"tmp;;TMP");
  view->includeCombo()->setEditText(QStringLiteral("abc"));

  // Answers each modal dialog through dialogAnswer and records the dialogs shown.
  QivScriptedResponder responder;
  QString caption;
  bool excludeShown = true;
  responder.dialogAnswer = [&](QDialog* dialog) {
    auto* form = qobject_cast<TeditFilterForm*>(dialog);
    EXPECT_NE(form, nullptr);
    if (!form) return int(QDialog::Rejected);
    caption = form->windowTitle();
    excludeShown = !form->MemoExclude->isHidden();
    // The include memo opens with the combo's current text.
    EXPECT_EQ(form->memoInclude->toPlainText(), QStringLiteral("abc"));
    // One term per line; the trailing empty line adds no term.
    form->memoInclude->setPlainText(QStringLiteral("abc\ndef\n"));
    form->ButtonOK->click();
    return int(QDialog::Accepted);
  };
  QTest::mouseDClick(view->includeCombo()->lineEdit(), Qt::LeftButton);
  ASSERT_EQ(responder.dialogs.size(), 1);
  EXPECT_EQ(responder.dialogs[0], TeditFilterForm::instance());
  EXPECT_EQ(TeditFilterForm::instance()->parentWidget(), window.get());
  // The caption is the window title followed by " Display Filter".
  EXPECT_EQ(caption, QStringLiteral("Records Display Filter"));
  EXPECT_FALSE(excludeShown);  // the exclude panel is hidden
  EXPECT_EQ(view->includeFilter(), u"abc;def");
  // The exclude filter is unchanged because its memo was hidden.
  EXPECT_EQ(view->excludeFilter(), u"tmp;;TMP");
  EXPECT_EQ(view->includeCombo()->currentText(), QStringLiteral("abc;def"));
  // "tmp" is still excluded and "xyz" matches neither term.
  EXPECT_EQ(Column(), (std::vector<QString>{"abc", "def"}));

  // Cancelled: nothing changes.
  responder.dialogAnswer = [](QDialog*) { return int(QDialog::Rejected); };
  view->includeComboDblClick();
  EXPECT_EQ(view->includeFilter(), u"abc;def");
}

}  // namespace
