/*
 * Checks the desktop reporting that qivInstallDesktopReporting installs: the assertion message
 * box, the nesting busy cursor and the error window that qivMemoryWarning fills. The
 * QivScriptedResponder member collects the message box requests and dialogs the code asks for, in
 * messages and dialogs, and answers each dialog through dialogAnswer, so the tests read what would
 * be shown. SetUp installs the reporting. TearDown resets the cursor count before removing the
 * reporting, because a test may end with a busy period still open.
 */
#include "common/desktop/qivErrorForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <thread>

#include "common/desktop/qivDialogs.h"
#include "common/qivErrors.h"

namespace {

class ErrorReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { qivInstallDesktopReporting("Vaultine Control Center"); }
  void TearDown() override {
    qivCursorReset();
    qivRemoveDesktopReporting();
  }
  QivScriptedResponder answers_;
};

TEST_F(ErrorReportingTest, AssertionsShowAMessageBoxWithoutOwner) {
  // A true condition reports nothing, so only the false one below is recorded.
  qivAssert(true, u"never");
  qivAssert(false, u"TQivDb.SetRec.2");
  ASSERT_EQ(answers_.messages.size(), 1);
  const QivMessageRequest& box = answers_.messages[0];
  EXPECT_EQ(box.caption, "Assertion Failed: TQivDb.SetRec.2");
  EXPECT_EQ(box.text,
            "Please help us improve this produt. Send a bug report from our website and tell us "
            "what led to this situation.");
  // The box has no parent window.
  EXPECT_EQ(box.owner, nullptr);
  EXPECT_EQ(box.kind, QivMessageKind::Error);
  EXPECT_EQ(box.buttons, QMessageBox::Ok);

  // From another thread the report reaches the window thread; the caller does not wait.
  std::thread([] { qivAssert(false, u"Could not calculate CRC"); }).join();
  // The report from the joined thread is queued for the window thread, so nothing is recorded
  // until processEvents runs the queued delivery.
  EXPECT_EQ(answers_.messages.size(), 1);
  QCoreApplication::processEvents();
  ASSERT_EQ(answers_.messages.size(), 2);
  EXPECT_EQ(answers_.messages[1].caption, "Assertion Failed: Could not calculate CRC");
}

// Each begin raises a count and each restore lowers it, and the override cursor goes only when the
// count is back at zero. Trace: two begins give 2; one restore gives 1 and the cursor stays; a
// second gives 0 and the cursor goes; a third would go below zero and is reported as an assertion.
TEST_F(ErrorReportingTest, BusyCursorNests) {
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  qivCursorHourGlass();
  qivCursorHourGlass();
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  qivCursorRestore();
  ASSERT_NE(QApplication::overrideCursor(), nullptr) << "the outer period still runs";
  qivCursorRestore();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  qivCursorRestore();  // without a begin: reported
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(answers_.messages[0].caption,
            "Assertion Failed: qivCursorRestore: qivHourGlassCount<0");
}

TEST_F(ErrorReportingTest, MemoryWarningFillsTheErrorWindow) {
  bool cursorWhileShown = true;
  QString memo, caption;
  bool bugReportShown = true;
  // Called for each dialog the responder receives: it notes what the window shows at that moment
  // and answers Accepted.
  answers_.dialogAnswer = [&](QDialog* d) {
    auto* form = qobject_cast<TqivErrorForm*>(d);
    EXPECT_NE(form, nullptr);
    // Returns early, so a dialog of another type is not dereferenced as the form.
    if (!form) return int(QDialog::Rejected);
    cursorWhileShown = QApplication::overrideCursor() != nullptr;
    memo = form->MemoError->toPlainText();
    caption = form->windowTitle();
    bugReportShown = form->ButtonBugReport->isVisibleTo(form);
    return int(QDialog::Accepted);
  };
  qivCursorHourGlass();
  // The busy period begun above is still open, yet the pointer must be normal while the window
  // shows.
  qivMemoryWarning(u"out of memory", u"", u"TQivFastStrings.Add");
  ASSERT_EQ(answers_.dialogs.size(), 1);
  EXPECT_FALSE(cursorWhileShown) << "the pointer is normal while the window shows";
  EXPECT_EQ(caption, "Vaultine Control Center");
  // The memo shows each line break of the message as one line break.
  EXPECT_TRUE(memo.startsWith("An error has occurred\n\nThis program has run out of memory. "))
      << memo.toStdString();
  EXPECT_TRUE(memo.contains("Caller: TQivFastStrings.Add"));
  // The out-of-memory report is not a plain error, so the bug report button stays hidden; the
  // second report below is one.
  EXPECT_FALSE(bugReportShown);

  qivMemoryWarning(u"The bin folder could not be read", u"", u"");
  ASSERT_EQ(answers_.dialogs.size(), 2);
  EXPECT_TRUE(bugReportShown) << "a plain error offers the bug report";
  EXPECT_EQ(answers_.dialogs[0], answers_.dialogs[1]) << "one error window per program";

  TqivErrorForm* form = qivErrorForm();
  EXPECT_EQ(form->MemoError->isReadOnly(), true);
  EXPECT_TRUE(form->MemoError->font().bold());
  EXPECT_TRUE(form->MemoError->font().fixedPitch() ||
              QFontInfo(form->MemoError->font()).fixedPitch());
  // show() makes the window visible without a modal run, so the test can check that clicking OK
  // hides it.
  form->show();
  form->ButtonOK->click();
  EXPECT_FALSE(form->isVisible());
}

}  // namespace
