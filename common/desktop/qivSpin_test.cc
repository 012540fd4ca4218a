/*
 * Tests the spin editor for whole numbers in any base from 2 to 36: its static formatting, parsing
 * and character checks, and the widget's range, wrapping, stepping, focus and editing behaviour.
 * The widget tests read the text from the editor inside the spin and drive it with simulated keys
 * and focus events.
 */
#include "common/desktop/qivSpin.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QLineEdit>
#include <QTest>

namespace {

// The first line edit child is the spin's editor, and its text is what the user sees.
QString Text(const TQivSpinEdit& spin) {
  return spin.findChild<QLineEdit*>()->text();
}

// Sends the focus-out event straight to the spin, so the text is checked without another widget
// having to take focus.
void LoseFocus(TQivSpinEdit& spin) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(&spin, &out);
}

TEST(QivSpinTest, DefaultsAtCreation) {
  TQivSpinEdit spin;
  EXPECT_EQ(Text(spin), "0");
  EXPECT_EQ(spin.value(), 0);
  EXPECT_EQ(spin.increment(), 1);
  EXPECT_EQ(spin.base(), 10u);
  EXPECT_EQ(spin.minDigits(), 0u);
  EXPECT_EQ(spin.minValue(), 0);
  EXPECT_EQ(spin.maxValue(), 4294967295LL);
  EXPECT_TRUE(spin.editorEnabled());
  EXPECT_FALSE(spin.wrapValue());
}

// Each case gives the value, base and minimum digit count with the text expected. A minus sign
// comes before the zero padding, and INT64_MIN has no positive int64_t of the same size, yet it
// still formats.
TEST(QivSpinTest, FormatValue) {
  struct Case {
    int64_t v;
    uint32_t base, minDigits;
    const char* text;
  } cases[] = {{255, 16, 4, "00FF"},
               {-255, 16, 4, "-00FF"},
               {0, 10, 0, "0"},
               {0, 10, 3, "000"},
               {5, 2, 8, "00000101"},
               {35, 36, 0, "Z"},
               {INT64_MIN, 16, 0, "-8000000000000000"},
               {INT64_MAX, 10, 0, "9223372036854775807"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TQivSpinEdit::FormatValue(c.v, c.base, c.minDigits), c.text);
  }
}

// Parsing is lenient: every character adds something, so the cases fix the numbers expected for
// text outside the base.
TEST(QivSpinTest, ParseText) {
  const QString sixtyZeros(60, QLatin1Char('0'));
  struct Case {
    QString text;
    uint32_t base;
    int64_t value;
  } cases[] = {
      {"00FF", 16, 255},
      {"-ff", 16, -255},
      {"1z", 10, 45},   // a digit beyond the base still counts: 1*10 + 35
      {" 1", 10, 321},  // any other character counts with its code
      {"", 10, 0},
      {"-", 10, 0},
      {"9223372036854775807", 10, INT64_MAX},
      {"9223372036854775808", 10, 0x07FFFFFFFFFFFFFF},  // overflow
      {"0000000000000000000000000000001", 10, 1},       // huge places of zero digits add nothing
      // Overflow at the "z", then the digit before it still adds.
      {"1z" + sixtyZeros, 2, 0x27FFFFFFFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(TQivSpinEdit::ParseText(c.text, c.base), c.value);
  }
}

TEST(QivSpinTest, Base16WithMinimumDigits) {
  TQivSpinEdit spin;
  // The default minimum is 0, so it is lowered here to let -255 be set.
  spin.setMinValue(-1000);
  spin.setBase(16);
  spin.setMinDigits(4);
  spin.setValue(255);
  EXPECT_EQ(Text(spin), "00FF");
  spin.setValue(-255);
  EXPECT_EQ(Text(spin), "-00FF");
  // A base below 2 is raised to 2, and the text is rebuilt at once: 255 needs 8 binary digits,
  // which is more than the minimum of 4.
  spin.setBase(1);
  EXPECT_EQ(spin.base(), 2u);
  EXPECT_EQ(Text(spin), "-11111111");
}

TEST(QivSpinTest, TypedTextIsCheckedWhenFocusLeaves) {
  TQivSpinEdit spin;
  spin.findChild<QLineEdit*>()->clear();
  // The default maximum is 4294967295, so the typed text is one above it.
  QTest::keyClicks(&spin, "4294967296");
  EXPECT_EQ(Text(spin), "4294967296");
  EXPECT_EQ(spin.value(), 4294967296LL) << "stored unchecked while typing";
  LoseFocus(spin);
  EXPECT_EQ(Text(spin), "4294967295");
  EXPECT_EQ(spin.value(), 4294967295LL);

  // A value in range keeps its text as typed.
  spin.findChild<QLineEdit*>()->setText("007");
  LoseFocus(spin);
  EXPECT_EQ(Text(spin), "007");
  EXPECT_EQ(spin.value(), 7);
}

// Range 1..12 with wrapping: 12 steps up to 1, and 1 steps down to 12.
TEST(QivSpinTest, RangeAndWrapping) {
  TQivSpinEdit spin;
  spin.setMaxValue(12);
  spin.setMinValue(1);
  spin.setWrapValue(true);
  spin.setValue(12);
  spin.StepUp();
  EXPECT_EQ(spin.value(), 1);
  spin.StepDown();
  EXPECT_EQ(spin.value(), 12);
  spin.setValue(30);  // wraps once to 18, then the clamp
  EXPECT_EQ(spin.value(), 12);
  // -20 lies below the range and comes back as the minimum.
  EXPECT_EQ(spin.CheckValue(-20), 1);

  // Setting a bound past the other one swaps them. Max 5 with min 0, then min 10, gives 5..10, so
  // the value 0 is raised to 5.
  TQivSpinEdit swapped;
  swapped.setMaxValue(5);
  swapped.setMinValue(10);
  EXPECT_EQ(swapped.minValue(), 5);
  EXPECT_EQ(swapped.maxValue(), 10);
  EXPECT_EQ(swapped.value(), 5) << "the value is checked against the new range";
  swapped.setMaxValue(-3);
  EXPECT_EQ(swapped.minValue(), -3);
  EXPECT_EQ(swapped.maxValue(), 5);

  // Increment 100: up, up, down gives 200 and then 100. The two steps down reach 0 and then stay
  // there.
  TQivSpinEdit stepped;
  stepped.setIncrement(100);
  QTest::keyClick(&stepped, Qt::Key_Up);
  QTest::keyClick(&stepped, Qt::Key_Up);
  QTest::keyClick(&stepped, Qt::Key_Down);
  EXPECT_EQ(stepped.value(), 100);
  stepped.stepBy(-1);  // the spin button's lower half
  stepped.stepBy(-1);
  EXPECT_EQ(stepped.value(), 0) << "stops at the minimum without wrapping";
}

TEST(QivSpinTest, ReadOnlyIgnoresArrowKeysAndTheButton) {
  TQivSpinEdit spin;
  spin.setValue(5);
  spin.setReadOnly(true);
  QTest::keyClick(&spin, Qt::Key_Up);
  QTest::keyClick(&spin, Qt::Key_Down);
  spin.stepBy(3);
  spin.StepUp();
  EXPECT_EQ(spin.value(), 5);
  EXPECT_EQ(Text(spin), "5");
}

// With the editor on, digits of the base, both letter cases, '.', '-' and backspace are accepted.
// With it off, nothing is.
TEST(QivSpinTest, AcceptedCharacters) {
  struct Case {
    uint32_t base;
    bool editorEnabled;
    char16_t c;
    bool accepted;
  } cases[] = {
      {10, true, u'5', true},   {10, true, u'a', false},  {10, true, u'.', true},
      {10, true, u'-', true},   {10, true, u'\b', true},  {10, true, u'x', false},
      {8, true, u'7', true},    {8, true, u'8', false},   {16, true, u'F', true},
      {16, true, u'f', true},   {16, true, u'G', false},  {16, true, u'g', false},
      {36, true, u'Z', true},   {10, false, u'5', false}, {10, false, u'\b', false},
      {10, false, u'.', false}, {10, false, u'-', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.editorEnabled << " " << char(c.c));
    TQivSpinEdit spin;
    spin.setBase(c.base);
    spin.setEditorEnabled(c.editorEnabled);
    EXPECT_EQ(spin.AcceptsChar(QChar(c.c)), c.accepted);
  }
}

TEST(QivSpinTest, TypingRefusedCharactersAndPasting) {
  TQivSpinEdit spin;
  spin.setBase(16);
  spin.findChild<QLineEdit*>()->clear();
  // In base 16, 'f' becomes 'F' and 'g' and 'x' are refused, leaving "F1" = 241.
  QTest::keyClicks(&spin, "fgx1");
  EXPECT_EQ(Text(spin), "F1") << "small letters become capitals, others are dropped";
  EXPECT_EQ(spin.value(), 0xF1);

  QApplication::clipboard()->setText("AB");
  // With the editor off, paste, cut, typing and backspace all leave the text unchanged, but the
  // arrows still step it.
  spin.setEditorEnabled(false);
  spin.findChild<QLineEdit*>()->selectAll();
  QTest::keyClick(&spin, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(&spin, Qt::Key_X, Qt::ControlModifier);
  QTest::keyClicks(&spin, "12");
  QTest::keyClick(&spin, Qt::Key_Backspace);
  EXPECT_EQ(Text(spin), "F1");
  QTest::keyClick(&spin, Qt::Key_Up);
  EXPECT_EQ(spin.value(), 0xF2) << "the arrows still step";

  // With the editor back on, pasting over the selection replaces it: "AB" = 171.
  spin.setEditorEnabled(true);
  spin.findChild<QLineEdit*>()->selectAll();
  QTest::keyClick(&spin, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Text(spin), "AB");
  EXPECT_EQ(spin.value(), 0xAB);
}

}  // namespace
