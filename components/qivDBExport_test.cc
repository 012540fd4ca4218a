/*
 * Checks the column export in two layers: qivExportFitText against a table of texts and widths,
 * and TQivDbView::ExportContents end to end, reading back the file it writes. The ExportTest
 * fixture builds a shown window whose layout holds a QTreeView bound to a TQivDbView over a
 * TQivDb, then fills the table and refreshes the view with its columns. Each test calls Fill
 * before exporting, because the export takes its columns from the view's model and its rows from
 * the list. Tests that need a message box or the save dialog answer them through a
 * QivScriptedResponder, which also records them.
 */
#include "components/qivDBExport.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/qivErrors.h"
#include "components/qivDBView.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

namespace {

using Strings = std::vector<std::u16string>;
using vlt::U;

// Each case gives the fitted result: a longer text keeps width - 1 characters plus one blank, so
// "abcdef" at width 5 keeps "abcd".
TEST(ExportFitTest, CutsOrPadsToTheWidth) {
  struct Case {
    QString text;
    int width;
    QString fitted;
  } cases[] = {
      {"abc", 5, "abc  "},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd "},
      {"", 3, "   "},
      {"abc", 1, " "},
      {"abc", 0, ""},
      // A surrogate pair is never cut in half.
      {QString::fromUtf8("ab\xF0\x9F\x98\x80z"), 4, "ab  "},
      {QString::fromUtf8("ab\xF0\x9F\x98\x80zz"), 5, QString::fromUtf8("ab\xF0\x9F\x98\x80 ")},
  };
  // In the surrogate cases the four UTF-8 bytes become one surrogate pair: at width 4 the pair
  // would be cut after its high half, so it goes whole and "ab" gets two blanks; at width 5 the
  // pair fits before the final blank.
  for (const Case& c : cases) {
    // Labels a failing case with its text and width.
    SCOPED_TRACE(c.text.toStdString() + " / " + std::to_string(c.width));
    EXPECT_EQ(qivExportFitText(c.text, c.width), c.fitted);
  }
}

// A shown list with a view over a table of three fields.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    list = new QTreeView(window.get());
    layout->addWidget(list);
    view = new TQivDbView(window.get());
    // Without automatic columns the model would have no captions and the export would write no
    // cells at all.
    view->SetAutoColumns(true);
    view->SetListView(list);
    view->SetData(&data);
    window->resize(400, 300);
    // Showing the window gives the list's viewport a real height, from which the view works out
    // how many rows to format at once.
    window->show();
    // Every export in a test writes to this one path, truncating what the previous export left
    // there.
    file = dir.path() + "/out.txt";
    name = U(file);
  }
  void TearDown() override { window.reset(); }

  void Fill(const Strings& fields, const std::vector<Strings>& records) {
    data.SetFields(fields);
    for (Strings r : records) data.Add(r);
    view->SetDataChanged();
    // The last argument makes the view take its column captions from the table's fields.
    view->UpdateView(true, false, true);
  }
  // No save dialog and no progress window, so the export runs without any user interaction.
  bool Export(int maxChars, bool header, bool all, std::u16string separator = u"|") {
    return view->ExportContents(name, separator, maxChars, false, header, u"Exporting", false, all);
  }
  std::string Written() { return vlt::testing::ReadFile(file); }

  vlt::testing::TempDir dir;
  std::unique_ptr<QWidget> window;
  QTreeView* list;
  TQivDbView* view;
  TQivDb data;
  std::string file;
  std::u16string name;
};

// Widths: "Filename" is wider than its cells; "Sz" widens to "12345"; "Path" would widen to 300
// but stops at 256.
TEST_F(ExportTest, ColumnsAreAsWideAsTheirLongestCellOrCaptionUpTo256) {
  const std::u16string longCell(300, u'x');
  Fill({u"Filename", u"Sz", u"Path"}, {{u"a", u"12345", longCell}, {u"bb", u"1", u"p"}});
  ASSERT_TRUE(Export(0, true, true));
  // A 300-character cell fitted to 256 keeps 255 characters and gets one blank.
  const std::string cut = std::string(255, 'x') + " ";
  const std::string path = "Path" + std::string(252, ' ');
  const std::string header = "Filename|Sz   |" + path + "|";
  EXPECT_EQ(Written(), header + "\r\n" + std::string(header.size(), '-') + "\r\n" +
                           "a       |12345|" + cut + "|\r\n" + "bb      |1    |p" +
                           std::string(255, ' ') + "|\r\n");
}

// The column is 20 wide from its longest cell, so the header uses 20; data cells use min(10, 20),
// keeping 9 characters plus one blank.
TEST_F(ExportTest, MaxCharsPerFieldCutsDataCellsButNotTheHeader) {
  Fill({u"Name"}, {{u"0123456789abcdefghij"}, {u"short"}});
  ASSERT_TRUE(Export(10, true, true, u";"));
  EXPECT_EQ(Written(), "Name                ;\r\n" + std::string(21, '-') + "\r\n" +
                           "012345678 ;\r\nshort     ;\r\n");
}

TEST_F(ExportTest, ExportsTheSelectedRowsInDisplayedOrder) {
  Fill({u"N"}, {{u"c"}, {u"a"}, {u"b"}, {u"d"}});
  // Ascending on the only column, so displayed rows 0 to 3 are a, b, c, d, while the records stay
  // in c, a, b, d order.
  view->SortOnColumn(0, true);  // a, b, c, d
  // No row selected: the header only.
  ASSERT_TRUE(Export(0, true, false));
  // With no row chosen, the header still gets its width from the caption "N": one character plus
  // the separator, and two dashes below it.
  EXPECT_EQ(Written(), "N|\r\n--\r\n");
  ASSERT_TRUE(Export(0, false, false));
  // Writing nothing still counts as success, since no write failed and the file exists.
  EXPECT_EQ(Written(), "");

  // Displayed rows 3 and 1 (d and b) are selected in that order; the export sorts the rows, so b
  // comes first.
  for (int row : {3, 1})
    list->selectionModel()->select(view->Model()->index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_TRUE(Export(0, false, false));
  EXPECT_EQ(Written(), "b|\r\nd|\r\n");
  ASSERT_TRUE(Export(0, false, true));
  EXPECT_EQ(Written(), "a|\r\nb|\r\nc|\r\nd|\r\n");
  // The export must end its running state and restore the cursor on every path.
  EXPECT_FALSE(view->Running());
  EXPECT_EQ(qivHourGlassCount.load(), 0);
}

// The display callback gives rows 1, 3 and 0 extra cells. The first row's two cells fix the column
// count at two, so the second row loses s1 and s2 and the third row gets an empty second cell.
TEST_F(ExportTest, TheFirstRowDecidesHowManyCellsARowHas) {
  Fill({u"A", u"B", u"C"}, {{u"1", u"2", u"3"}, {u"4", u"5", u"6"}, {u"7", u"8", u"9"}});
  // Row texts come from the display callback: the first row has two cells, the second four,
  // the third one.
  view->SetOnShowItem([](QObject*, TQivListItem* item, TQivDbView* v, int record) {
    item->Caption = QString::fromStdU16String(v->Get(record, 0));
    // Without sorting or filtering, the record index equals the row index, so record indexes this
    // table directly.
    const int extra[] = {1, 3, 0};
    for (int i = 0; i < extra[record]; ++i) item->SubItems.append(QStringLiteral("s%1").arg(i));
  });
  // Refreshing clears the cached rows, so they are formatted again through the new callback.
  view->UpdateView(true, false, false);
  ASSERT_TRUE(Export(0, true, true));
  EXPECT_EQ(Written(), "A|B |\r\n-----\r\n1|s0|\r\n4|s0|\r\n7|  |\r\n");
}

TEST_F(ExportTest, TextIsUtf8WithoutByteOrderMark) {
  // The first value is three UTF-16 units padded to the caption's four; the second is a lone high
  // surrogate.
  Fill({u"Name"}, {{u"\u00e9t\u00e9"}, {std::u16string(1, char16_t(0xD800))}});
  ASSERT_TRUE(Export(0, false, true));
  // The column is as wide as its caption, "Name"; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(Written(), "\xC3\xA9t\xC3\xA9 |\r\n\xEF\xBF\xBD   |\r\n");
}

// The checks run in order and share one responder, so the message count carries over from one step
// to the next.
TEST_F(ExportTest, EmptyViewCancelledDialogAndUncreatableFileExportNothing) {
  QivScriptedResponder responder;
  // An empty view: the message only when the dialog was asked for.
  EXPECT_FALSE(view->ExportContents(name, u"|", 0, true, true, u"", false, true));
  ASSERT_EQ(responder.messages.size(), 1);
  EXPECT_EQ(responder.messages[0].text, QString::fromLatin1(kExportEmptyMessage));
  // Without the dialog, an empty view returns false silently, so the count stays at one.
  EXPECT_FALSE(Export(0, true, true));
  EXPECT_EQ(responder.messages.size(), 1);
  EXPECT_EQ(Written(), "");

  Fill({u"N"}, {{u"a"}});
  // Cancelled dialog.
  EXPECT_FALSE(view->ExportContents(name, u"|", 0, true, true, u"", false, true));
  // The responder recorded the save dialog without accepting it, so nothing was written.
  EXPECT_EQ(responder.dialogs.size(), 1);
  EXPECT_EQ(Written(), "");
  // A folder that does not exist.
  std::u16string missing = U(dir.path() + "/no/such/out.txt");
  // The file cannot be opened, so the export returns before it enters the running state.
  EXPECT_FALSE(view->ExportContents(missing, u"|", 0, false, true, u"", false, true));
  EXPECT_FALSE(view->Running());
  // A write that fails is no success.
  std::u16string full = u"/dev/full";
  // On Linux /dev/full opens but refuses every write, so the result is false while cleanup still
  // runs.
  EXPECT_FALSE(view->ExportContents(full, u"|", 0, false, true, u"", false, true));
  EXPECT_FALSE(view->Running());
  EXPECT_EQ(qivHourGlassCount.load(), 0);
}

TEST_F(ExportTest, TheSaveDialogChoosesTheFileAndProgressShows) {
  Fill({u"N"}, {{u"a"}, {u"b"}});
  QivScriptedResponder responder;
  const std::string chosen = dir.path() + "/chosen.txt";
  // Checks the options the save dialog was set up with, then picks a file and accepts the dialog.
  responder.dialogAnswer = [&](QDialog* dialog) {
    auto* files = qobject_cast<QFileDialog*>(dialog);
    EXPECT_NE(files, nullptr);
    if (!files) return int(QDialog::Rejected);
    EXPECT_EQ(files->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(files->defaultSuffix(), QStringLiteral("txt"));
    EXPECT_FALSE(files->testOption(QFileDialog::DontConfirmOverwrite));
    files->selectFile(QString::fromStdString(chosen));
    return int(QDialog::Accepted);
  };
  TProgressForm progress(nullptr);
  progress.pause = [](int) {};
  progress.processMsg = false;
  // No header and two one-letter rows; the chosen path must come back through name.
  ASSERT_TRUE(view->ExportContents(name, u"|", 0, true, false, u"Exporting view", true, true));
  EXPECT_EQ(name, U(chosen));
  EXPECT_EQ(vlt::testing::ReadFile(chosen), "a|\r\nb|\r\n");
  EXPECT_EQ(progress.windowTitle(), QStringLiteral("Exporting view"));
  // The progress window takes the message as its title and is hidden again when the export ends.
  EXPECT_FALSE(progress.isVisible());
}

}  // namespace
