/*
 * Checks qivFilterTerms against a table of texts and their expected terms, and runs
 * EditDisplayFilter end to end with a scripted responder standing in for the user. The fixture's
 * answer function first records what the two memos show, then hands the dialog to a per-test
 * function that edits the memos, may click a button and returns the result code. The cases cover
 * one term per line on entry, edited lines joined by ";" on confirm, the hidden exclude half,
 * cancel and close, a confirmation not lasting past one run, and how TeditFilterForm::instance
 * shares one dialog and follows its owner's window.
 */
#include "components/editFilter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

#include "common/desktop/qivDialogs.h"
#include "platform/base/text.h"

namespace {

using Strings = std::vector<std::u16string>;

// Terms are not trimmed: in " a ; a" the blanks belong to the terms, so " a " and " a" both stay.
// In "Def;abc;dEF;" the first spelling wins, so "Def" keeps its case.
TEST(FilterTermsTest, SplitsAtSemicolonsDroppingEmptyAndRepeatedTerms) {
  struct Case {
    std::u16string text;
    Strings terms;
  } cases[] = {
      {u"", {}},
      {u";", {}},
      {u";;;", {}},
      {u"abc", {u"abc"}},
      {u"abc;", {u"abc"}},
      {u"abc;ABC;;def", {u"abc", u"def"}},
      {u"Def;abc;dEF;", {u"Def", u"abc"}},
      {u" a ; a", {u" a ", u" a"}},
  };
  for (const Case& c : cases) {
    // Names the failing input in the output, converted to UTF-8 for printing.
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.text));
    EXPECT_EQ(qivFilterTerms(c.text), c.terms);
  }
}

// The dialog answered by a function that plays the user.
class EditFilterTest : public ::testing::Test {
 protected:
  // Runs EditDisplayFilter; `user` sees the dialog as shown and returns the result code.
  bool Edit(std::u16string& include, bool excludeHidden, std::u16string& exclude,
            std::function<int(TeditFilterForm*)> user) {
    // The memos are read before `user` acts, so shownInclude and shownExclude hold what
    // EditDisplayFilter filled in, not the user's edits. `user` is captured by reference, so this
    // answer may only run while Edit runs.
    responder.dialogAnswer = [&](QDialog*) {
      shownInclude = form.memoInclude->toPlainText();
      shownExclude = form.MemoExclude->toPlainText();
      return user(&form);
    };
    return EditDisplayFilter(&form, QStringLiteral("Explorer"), include, excludeHidden, exclude);
  }
  // Presses the real OK button, so ButtonOKClick sets confirmed as it would for a user, and then
  // reports Accepted.
  static int Ok(TeditFilterForm* f) {
    f->ButtonOK->click();
    return QDialog::Accepted;
  }

  // A dialog of the test's own rather than TeditFilterForm::instance(), so no state passes from
  // one test to the next.
  TeditFilterForm form;
  QivScriptedResponder responder;
  QString shownInclude, shownExclude;
};

TEST_F(EditFilterTest, ShowsOneTermPerLineAndConfirmsTheNormalizedTexts) {
  // Before the first edit the dialog has its default caption and size.
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Edit Display Filter"));
  EXPECT_EQ(form.size(), QSize(454, 512));
  // "abc;ABC;;def" loses its empty term and "ABC", which repeats "abc" ignoring case. It shows as
  // "abc\ndef" and comes back as "abc;def". "tmp;" ends in ";", which adds no term, so it becomes
  // "tmp".
  std::u16string include = u"abc;ABC;;def", exclude = u"tmp;";
  EXPECT_TRUE(Edit(include, false, exclude, Ok));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Explorer Display Filter"));
  EXPECT_EQ(shownInclude, QStringLiteral("abc\ndef"));
  EXPECT_EQ(shownExclude, QStringLiteral("tmp"));
  EXPECT_EQ(include, u"abc;def");
  EXPECT_EQ(exclude, u"tmp");
  EXPECT_FALSE(form.MemoExclude->isHidden());
  // With both halves shown the form is 228 wider than with the include half alone (8 + 200 + 16 at
  // the hidden-half test).
  EXPECT_EQ(form.width(), 236 + 200 + 16);
}

TEST_F(EditFilterTest, EditedLinesAreJoinedBySemicolons) {
  std::u16string include = u"abc", exclude;
  EXPECT_TRUE(Edit(include, false, exclude, [](TeditFilterForm* f) {
    // A final newline adds no term ("x;y z", not "x;y z;"), while the blank line inside the
    // exclude text stays as an empty term.
    f->memoInclude->setPlainText(QStringLiteral("x\ny z\n"));
    f->MemoExclude->setPlainText(QStringLiteral("tmp\n\nbak"));
    return Ok(f);
  }));
  EXPECT_EQ(include, u"x;y z");
  EXPECT_EQ(exclude, u"tmp;;bak");  // an empty line is an empty term, which filters drop
}

TEST_F(EditFilterTest, HiddenExcludeHalfPassesTheExcludeFilterThrough) {
  // Not normal form ("tmp;;TMP"): with the exclude half hidden it is neither shown nor normalized,
  // and comes back as given.
  std::u16string include = u"a", exclude = u"tmp;;TMP";
  EXPECT_TRUE(Edit(include, true, exclude, Ok));
  EXPECT_TRUE(form.MemoExclude->isHidden());
  EXPECT_TRUE(form.LabelExclude1->isHidden());
  EXPECT_TRUE(form.LabelExclude2->isHidden());
  EXPECT_FALSE(form.memoInclude->isHidden());
  EXPECT_EQ(form.width(), 8 + 200 + 16);
  EXPECT_EQ(include, u"a");
  EXPECT_EQ(exclude, u"tmp;;TMP");
}

TEST_F(EditFilterTest, CancelOrCloseLeavesBothFiltersUnchanged) {
  struct Case {
    const char* name;
    std::function<int(TeditFilterForm*)> user;
  } cases[] = {
      {"cancel",
       [](TeditFilterForm* f) {
         // Edits the memo before cancelling, so the check below shows that edits made before
         // Cancel are dropped.
         f->memoInclude->setPlainText(QStringLiteral("changed"));
         f->ButtonCancel->click();
         return int(QDialog::Rejected);
       }},
      {"close", [](TeditFilterForm*) { return int(QDialog::Rejected); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string include = u"abc;ABC", exclude = u"x;";
    EXPECT_FALSE(Edit(include, false, exclude, c.user));
    EXPECT_EQ(include, u"abc;ABC");
    EXPECT_EQ(exclude, u"x;");
  }
  // A confirmation does not carry over to the next time the dialog opens.
  std::u16string include = u"a", exclude;
  EXPECT_TRUE(Edit(include, false, exclude, Ok));
  // No click and result 0. Confirmed, left true by the run above, was cleared when the dialog
  // opened, so this run reports false.
  EXPECT_FALSE(Edit(include, false, exclude, [](TeditFilterForm*) { return 0; }));
}

TEST(EditFilterInstanceTest, OneDialogServesTheProgramAndGoesWithItsWindow) {
  // instance(inner) attaches the dialog to inner's top-level window, not to inner. Later calls,
  // with or without an owner, return that same dialog.
  auto window = std::make_unique<QWidget>();
  auto* inner = new QWidget(window.get());
  TeditFilterForm* dialog = TeditFilterForm::instance(inner);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), QStringLiteral("editFilterForm"));
  EXPECT_EQ(dialog->parentWidget(), window.get());
  EXPECT_EQ(TeditFilterForm::instance(), dialog);
  EXPECT_EQ(TeditFilterForm::instance(nullptr), dialog);
  // Destroying the window destroys the dialog with it. The next instance() call then makes a new
  // dialog without owner.
  window.reset();
  TeditFilterForm* next = TeditFilterForm::instance();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->parentWidget(), nullptr);
  EXPECT_EQ(TeditFilterForm::instance(), next);
  // Freed here, since the ownerless dialog would otherwise live until the application ends.
  delete next;
}

}  // namespace
