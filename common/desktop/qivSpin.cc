// The 64-bit spin edit: value, range, base, minimum digits, wrapping, text reading and keys.
#include "common/desktop/qivSpin.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

namespace {

// Signed arithmetic that wraps around instead of overflowing, as the stepping and wrapping
// formulas expect at the ends of the 64-bit range.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr int64_t kOverflowValue = 0x07FFFFFFFFFFFFFF;

// The digit a character counts for: letters 10 to 35 in either case, digits 0 to 9, anything
// else its character code.
unsigned DigitOf(QChar c) {
  char16_t u = c.unicode();
  if (u >= u'a' && u <= u'z') return u - u'a' + 10;
  if (u >= u'A' && u <= u'Z') return u - u'A' + 10;
  if (u >= u'0' && u <= u'9') return u - u'0';
  return u;
}

}  // namespace

TQivSpinEdit::TQivSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!rewriting_) StoreValue(ParseText(text, _Base));
  });
}

void TQivSpinEdit::StoreValue(int64_t v) {
  if (v == _Value) return;
  _Value = v;
  emit valueChanged(v);
}

void TQivSpinEdit::Rewrite() {
  rewriting_ = true;
  lineEdit()->setText(FormatValue(_Value, _Base, _MinDigits));
  rewriting_ = false;
}

int64_t TQivSpinEdit::CheckValue(int64_t v) const {
  if (_WrapValue) {
    if (v > _MaxValue) {
      v = Sub(Add(Sub(v, _MaxValue), _MinValue), 1);
    } else if (v < _MinValue) {
      v = Add(v, Sub(Add(_MaxValue, 1), _MinValue));
    }
  }
  if (v < _MinValue) v = _MinValue;
  if (v > _MaxValue) v = _MaxValue;
  return v;
}

void TQivSpinEdit::setValue(int64_t v) {
  StoreValue(CheckValue(v));
  Rewrite();
}

void TQivSpinEdit::setMinValue(int64_t v) {
  if (v > _MaxValue) {
    _MinValue = _MaxValue;
    _MaxValue = v;
  } else {
    _MinValue = v;
  }
  setValue(_Value);
  updateGeometry();  // the widest text may have changed
}

void TQivSpinEdit::setMaxValue(int64_t v) {
  if (v < _MinValue) {
    _MaxValue = _MinValue;
    _MinValue = v;
  } else {
    _MaxValue = v;
  }
  setValue(_Value);
  updateGeometry();  // the widest text may have changed
}

void TQivSpinEdit::setBase(uint32_t v) {
  _Base = v < 2 ? 2 : v;
  setValue(_Value);
  updateGeometry();  // the widest text may have changed
}

void TQivSpinEdit::setMinDigits(uint32_t v) {
  _MinDigits = v;
  setValue(_Value);
  updateGeometry();  // the widest text may have changed
}

QString TQivSpinEdit::FormatValue(int64_t v, uint32_t base, uint32_t minDigits) {
  if (base < 2) base = 2;
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  QString digits;
  do {
    unsigned d = static_cast<unsigned>(magnitude % base);
    // Digits 0 to 9, then the capital letters (and the characters after them beyond base 36).
    digits.prepend(QChar(static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10)));
    magnitude /= base;
  } while (magnitude != 0);
  while (static_cast<uint32_t>(digits.size()) < minDigits) digits.prepend(QLatin1Char('0'));
  return v < 0 ? QLatin1Char('-') + digits : digits;
}

int64_t TQivSpinEdit::ParseText(const QString& text, uint32_t base) {
  QString digits = text;
  bool negative = digits.startsWith(QLatin1Char('-'));
  if (negative) digits.remove(0, 1);
  // Exact sums in 128 bits; a place value beyond 64 bits only matters under a non-zero digit.
  // A sum past the largest 64-bit value becomes 0x07FFFFFFFFFFFFFF and the digits left still add.
  using u128 = unsigned __int128;
  const u128 kMax = static_cast<u128>(INT64_MAX);
  int64_t sum = 0;
  u128 place = 1;
  bool placeHuge = false;
  for (qsizetype i = digits.size() - 1; i >= 0; --i) {
    unsigned d = DigitOf(digits.at(i));
    if (d != 0) {
      u128 total = placeHuge ? kMax + 1 : static_cast<u128>(sum) + static_cast<u128>(d) * place;
      sum = total > kMax ? kOverflowValue : static_cast<int64_t>(total);
    }
    if (!placeHuge) {
      place *= base;
      placeHuge = place > kMax;
    }
  }
  return negative ? Sub(0, sum) : sum;
}

bool TQivSpinEdit::AcceptsChar(QChar c) const {
  const char16_t u = c.unicode();
  bool accepted = u == u'\b' || u == u'.' || u == u'-';
  if (u >= u'0' && u <= u'9') accepted = u - u'0' < static_cast<int>(_Base);
  if (_Base > 10) {
    const uint32_t letters = _Base - 10;
    if (u >= u'A' && u <= u'Z') accepted = static_cast<uint32_t>(u - u'A') < letters;
    if (u >= u'a' && u <= u'z') accepted = static_cast<uint32_t>(u - u'a') < letters;
  }
  if (!_EditorEnabled && (u >= 32 || u == u'\b' || u == u'.')) accepted = false;
  return accepted;
}

void TQivSpinEdit::StepUp(QObject*) {
  if (isReadOnly()) return;
  setValue(Add(_Value, _Increment));
}

void TQivSpinEdit::StepDown(QObject*) {
  if (isReadOnly()) return;
  setValue(Sub(_Value, _Increment));
}

void TQivSpinEdit::stepBy(int steps) {
  for (; steps > 0; --steps) StepUp(this);
  for (; steps < 0; ++steps) StepDown(this);
}

QValidator::State TQivSpinEdit::validate(QString&, int&) const {
  return QValidator::Acceptable;  // typed characters are filtered as keys; any text is read
}

QAbstractSpinBox::StepEnabled TQivSpinEdit::stepEnabled() const {
  return isReadOnly() ? StepNone : (StepUpEnabled | StepDownEnabled);
}

void TQivSpinEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    if (event->key() == Qt::Key_Up) {
      StepUp(this);
    } else {
      StepDown(this);
    }
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut)) {
    if (!_EditorEnabled || isReadOnly()) {
      event->accept();
      return;
    }
    QAbstractSpinBox::keyPressEvent(event);
    return;
  }
  QString text = event->text();
  bool typed = text.size() == 1 &&
               (text.at(0).unicode() >= 32 || event->key() == Qt::Key_Backspace) &&
               text.at(0).unicode() != 127;
  if (event->key() == Qt::Key_Delete && !_EditorEnabled) {
    event->accept();
    return;
  }
  if (!typed) {
    QAbstractSpinBox::keyPressEvent(event);
    return;
  }
  QChar c = text.at(0);
  if (_Base > 10 && c.unicode() >= u'a' && c.unicode() <= u'z') c = c.toUpper();
  if (!AcceptsChar(c)) {
    QApplication::beep();
    event->accept();
    return;
  }
  if (c != text.at(0)) {
    QKeyEvent upper(event->type(), event->key(), event->modifiers(), QString(c),
                    event->isAutoRepeat(), static_cast<ushort>(event->count()));
    QAbstractSpinBox::keyPressEvent(&upper);
    event->setAccepted(upper.isAccepted());
    return;
  }
  QAbstractSpinBox::keyPressEvent(event);
}

void TQivSpinEdit::focusInEvent(QFocusEvent* event) {
  QAbstractSpinBox::focusInEvent(event);
  if (autoSelect_ && !(QApplication::mouseButtons() & Qt::LeftButton)) selectAll();
}

void TQivSpinEdit::focusOutEvent(QFocusEvent* event) {
  // A value in range keeps its text as typed; one out of range is corrected.
  int64_t checked = CheckValue(_Value);
  if (checked != _Value) setValue(checked);
  QAbstractSpinBox::focusOutEvent(event);
}

void TQivSpinEdit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = lineEdit()->createStandardContextMenu();
  const bool canChange = _EditorEnabled && !isReadOnly();
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String("edit-paste") ||
        a->objectName() == QLatin1String("edit-cut") ||
        a->objectName() == QLatin1String("edit-delete"))
      a->setEnabled(a->isEnabled() && canChange);
  }
  menu->exec(event->globalPos());
  delete menu;
  event->accept();
}

void TQivSpinEdit::setDisplayDigits(int v) {
  displayDigits_ = v;
  updateGeometry();
}

QSize TQivSpinEdit::sizeHint() const {
  ensurePolished();
  const QFontMetrics fm(fontMetrics());
  int w = fm.horizontalAdvance(QString(displayDigits_, QLatin1Char('0')));
  for (int64_t v : {_MinValue, _MaxValue})
    w = std::max(w, fm.horizontalAdvance(FormatValue(v, _Base, _MinDigits)));
  w += 2;  // room for the text cursor
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  const QSize text(w, lineEdit()->sizeHint().height());
  return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

QSize TQivSpinEdit::minimumSizeHint() const {
  // Never narrower than its digits: a cut number reads as another one.
  return sizeHint();
}
