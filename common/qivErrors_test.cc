/*
 * Tests the error module through the fixture, which routes assertion reports and cursor changes
 * into vectors. The tests cover assertion wording, nested busy periods, an unmatched restore and
 * the memory-warning wording, classification and repeat skipping. TearDown puts the defaults back.
 */
#include "common/qivErrors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class ErrorsTest : public ::testing::Test {
 protected:
  // The reset runs after the hook is installed, and the shapes are cleared after it, so each test
  // starts at a zero count with an empty shape record.
  void SetUp() override {
    qivSetAssertReporter([this](const std::u16string& caption, const std::u16string& text) {
      captions.push_back(caption);
      texts.push_back(text);
    });
    qivSetCursorHook([this](CursorShape s) { shapes.push_back(s); });
    qivCursorReset();
    shapes.clear();
  }
  // The installed lambdas capture this, so empty functions restore the defaults before the fixture
  // is destroyed.
  void TearDown() override {
    qivSetAssertReporter(nullptr);
    qivSetCursorHook(nullptr);
    qivSetErrorWindow(nullptr, u"Vaultine");
    qivCursorReset();
  }
  std::vector<std::u16string> captions, texts;
  std::vector<CursorShape> shapes;
};

TEST_F(ErrorsTest, AssertReportsOnlyFalseConditions) {
  qivAssert(true, u"never");
  qivAssert(false, u"TQivDb.SetRec.2");
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0], u"Assertion Failed: TQivDb.SetRec.2");
  EXPECT_EQ(texts[0], kAssertText);
}

// Two begins call the hook once; the first restore leaves the count at 1, so the hourglass stays
// until the second.
TEST_F(ErrorsTest, NestedBusyPeriodsKeepTheHourGlassUntilTheOutermostEnds) {
  qivCursorHourGlass();
  qivCursorHourGlass();
  EXPECT_EQ(shapes, std::vector<CursorShape>{CursorShape::HourGlass});  // set once
  qivCursorRestore();
  EXPECT_EQ(qivCurrentCursor(), CursorShape::HourGlass);
  qivCursorRestore();
  EXPECT_EQ(qivCurrentCursor(), CursorShape::Default);
  EXPECT_EQ(qivHourGlassCount.load(), 0);
  EXPECT_TRUE(captions.empty());
}

// The unmatched restore takes the counter below zero; the reset brings it back to 0 for the next
// test.
TEST_F(ErrorsTest, RestoreWithoutBeginReportsTheAssertion) {
  qivCursorRestore();
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0], u"Assertion Failed: qivCursorRestore: qivHourGlassCount<0");
  qivCursorReset();
  EXPECT_EQ(qivHourGlassCount.load(), 0);
}

TEST_F(ErrorsTest, MemoryWarningWordsClassifiesAndSkipsRepeats) {
  std::vector<ErrorWindowReport> shown;
  qivSetErrorWindow([&](const ErrorWindowReport& r) { shown.push_back(r); }, u"VaultView");
  qivCursorHourGlass();
  qivMemoryWarning(u"Out of memory", u"", u"TQivFastStrings.Add");
  EXPECT_EQ(qivHourGlassCount.load(), 0);  // the pointer is normal while the window shows
  // This call differs from the first only in case, so it is skipped: four calls give three
  // windows.
  qivMemoryWarning(u"OUT OF MEMORY", u"", u"tqivfaststrings.add");  // same text ignoring case
  qivMemoryWarning(u"MemoryWarning", u"", u"");
  qivMemoryWarning(u"disk on fire", u"details", u"");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].caption, u"VaultView");
  EXPECT_EQ(shown[0].message.rfind(
                u"An error has occurred\r\n\r\nThis program has run out of memory. ", 0),
            0u);
  EXPECT_NE(shown[0].message.find(u"Caller: TQivFastStrings.Add"), std::u16string::npos);
  EXPECT_FALSE(shown[0].plainError);
  EXPECT_EQ(shown[1].message.rfind(
                u"WARNING\r\n\r\nAvailable memory for this program is running out. ", 0),
            0u);
  EXPECT_TRUE(shown[2].plainError);
  EXPECT_NE(shown[2].message.find(u"disk on fire"), std::u16string::npos);
  EXPECT_NE(shown[2].message.find(u"details"), std::u16string::npos);
}

}  // namespace
