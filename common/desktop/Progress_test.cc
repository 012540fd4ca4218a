/*
 * Checks the progress window under a real main window, with the fixture's pauses recorded in a
 * list so timing is checked without waiting. The tests cover the size derived from the row, bar
 * and border constants, widening for a long title, step markers and bar values as Proceed
 * advances, the thousandths arithmetic of SetProgress, and the refusal of a second window. Each
 * window is a child of its fixture's main window, so it is destroyed with the fixture and the next
 * test starts with no instance.
 */
#include "common/desktop/Progress.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QProgressBar>
#include <QTreeWidget>

#include "common/desktop/qivDialogs.h"

namespace {

// A main window with its progress window; pauses are recorded instead of waited for.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main window owns the progress window; deleting it at the end of the test runs the
    // destructor that clears instance().
    progress_ = new TProgressForm(&main_);
    progress_->pause = [this](int ms) { pauses_.push_back(ms); };
  }
  QMainWindow main_;
  TProgressForm* progress_;
  std::vector<int> pauses_;
};

TEST_F(ProgressTest, ReactivateWithATitleShowsOneWaitingStep) {
  EXPECT_EQ(TProgressForm::instance(), progress_);
  EXPECT_EQ(progress_->windowTitle(), "ProgressForm");
  EXPECT_FALSE(progress_->isVisible());
  progress_->Reactivate("Deleting files");
  EXPECT_TRUE(progress_->isVisible());
  EXPECT_EQ(progress_->windowTitle(), "Deleting files");
  ASSERT_EQ(progress_->StepCount(), 1);
  EXPECT_EQ(progress_->StepText(0), " Please wait ..");
  EXPECT_EQ(progress_->StepImage(0), 0) << "marked in progress";
  EXPECT_EQ(progress_->Position(), 0);
  EXPECT_TRUE(progress_->windowFlags() & Qt::WindowStaysOnTopHint);
  // 344 wide; 20 for one row + 16 for the bar + 8 for the border.
  EXPECT_EQ(progress_->size(), QSize(344, 20 + 16 + 8));
  EXPECT_TRUE(pauses_.empty());
}

// A long title (the folder being emptied) widens the window so that the title bar holds it
// whole; the bar and the steps follow the width. A short one keeps the usual width.
TEST_F(ProgressTest, TheWindowIsWideEnoughForItsTitle) {
  const QString title =
      "Deleting all files from /srv/exports/department-of-long-names/projects/2026/_VAULTINE_";
  progress_->Reactivate(title);
  // The bound uses 100 rather than 120 because it measures the window's regular font while the
  // window itself measures a bold one.
  EXPECT_GE(progress_->width(), QFontMetrics(progress_->font()).horizontalAdvance(title) + 100);
  EXPECT_EQ(progress_->ProgressBarProgress->width(), progress_->width());
  EXPECT_EQ(progress_->listviewMessage->width(), progress_->width());
  progress_->Reactivate("Short");
  // The short title's bold width plus 120 is below 344, so the usual width comes back.
  EXPECT_EQ(progress_->width(), 344);
}

TEST_F(ProgressTest, ThreeStepsToTheEnd) {
  progress_->Reactivate("Recover", QStringList{"Copy", "Check", "Remove"});
  EXPECT_EQ(progress_->size(), QSize(344, 3 * 20 + 16 + 8));
  EXPECT_EQ(progress_->listviewMessage->height(), 60);
  EXPECT_EQ(progress_->CurrentItem(), 0);
  progress_->Proceed();
  EXPECT_EQ(progress_->StepImage(0), 1);
  EXPECT_EQ(progress_->StepImage(1), 0);
  EXPECT_EQ(progress_->StepImage(2), -1);
  // One step of three: 1 * 1000 / 3 = 333, cut towards zero.
  EXPECT_EQ(progress_->Position(), 333);
  progress_->Proceed();
  EXPECT_EQ(progress_->Position(), 666);
  EXPECT_TRUE(pauses_.empty());
  progress_->Proceed();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(progress_->StepImage(i), 1);
  EXPECT_EQ(progress_->Position(), 1000);
  // 500 comes from SetProgress(1000) hiding the window; 444 is progressFinalDelay after the last
  // step.
  EXPECT_EQ(pauses_, (std::vector<int>{500, 444}));
  EXPECT_TRUE(progress_->isVisible()) << "hidden at 1000, then shown again by the count";
  progress_->Disappear(true);
  EXPECT_FALSE(progress_->isVisible());
}

TEST_F(ProgressTest, SetProgress) {
  progress_->Reactivate("Scan");
  struct Case {
    int current, min, max, perMille;
  } cases[] = {{1, 0, 3, 333}, {2, 0, 3, 666}, {1, 3, 0, 333}, {4, 2, 10, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " " << c.min << " " << c.max);
    progress_->SetProgress(c.current, c.min, c.max);
    EXPECT_EQ(progress_->Position(), c.perMille);
    EXPECT_TRUE(progress_->isVisible());
  }
  pauses_.clear();
  progress_->SetProgress(999);
  EXPECT_TRUE(progress_->isVisible());
  EXPECT_TRUE(pauses_.empty());
  progress_->SetProgress(1000);
  EXPECT_FALSE(progress_->isVisible());
  EXPECT_EQ(pauses_, std::vector<int>{500});
}

TEST_F(ProgressTest, ASecondWindowIsRefused) {
  // While it lives, the responder records the error box instead of showing it.
  QivScriptedResponder answers;
  TProgressForm second(&main_);
  ASSERT_EQ(answers.messages.size(), 1);
  EXPECT_EQ(answers.messages[0].text,
            "Do not create Progress more than once. Do not add to project as form.");
  EXPECT_EQ(TProgressForm::instance(), progress_);
}

}  // namespace
