// TQivSpinEdit: a spin edit for a 64-bit integer shown in a chosen base (2 and up) with a
// minimum number of digits, kept between a minimum and a maximum, optionally wrapping around.
//
// The text is read into the value on every change, without the range check; the range is
// applied when the control loses the focus, and whenever the value, the range, the base or the
// minimum digits are written. Up and down arrow keys and the spin buttons step by Increment.
// Window thread only.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>

class TQivSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(qint64 Value READ value WRITE setValue NOTIFY valueChanged)
  Q_PROPERTY(qint64 MinValue READ minValue WRITE setMinValue)
  Q_PROPERTY(qint64 MaxValue READ maxValue WRITE setMaxValue)
  Q_PROPERTY(uint Base READ base WRITE setBase)
  Q_PROPERTY(uint MinDigits READ minDigits WRITE setMinDigits)
  Q_PROPERTY(int Increment READ increment WRITE setIncrement)
  Q_PROPERTY(bool EditorEnabled READ editorEnabled WRITE setEditorEnabled)
  Q_PROPERTY(bool WrapValue READ wrapValue WRITE setWrapValue)
  Q_PROPERTY(bool AutoSelect READ autoSelect WRITE setAutoSelect)

 public:
  explicit TQivSpinEdit(QWidget* parent = nullptr);

  int64_t value() const { return _Value; }
  // Checks the value against the range, stores it and rewrites the text.
  void setValue(int64_t v);
  int64_t minValue() const { return _MinValue; }
  // A minimum above the maximum makes the old maximum the minimum and v the maximum.
  void setMinValue(int64_t v);
  int64_t maxValue() const { return _MaxValue; }
  // A maximum below the minimum makes the old minimum the maximum and v the minimum.
  void setMaxValue(int64_t v);
  uint32_t base() const { return _Base; }
  void setBase(uint32_t v);  // at least 2
  uint32_t minDigits() const { return _MinDigits; }
  void setMinDigits(uint32_t v);
  int32_t increment() const { return _Increment; }
  void setIncrement(int32_t v) { _Increment = v; }
  bool editorEnabled() const { return _EditorEnabled; }
  void setEditorEnabled(bool v) { _EditorEnabled = v; }
  bool wrapValue() const { return _WrapValue; }
  void setWrapValue(bool v) { _WrapValue = v; }
  // How many digits the box is wide enough to show at least; it is always wide enough for the
  // longest text of its range.
  int displayDigits() const { return displayDigits_; }
  void setDisplayDigits(int v);
  bool autoSelect() const { return autoSelect_; }
  void setAutoSelect(bool v) { autoSelect_ = v; }

  // The value after wrapping (once, with WrapValue) and clamping to the range.
  int64_t CheckValue(int64_t v) const;
  // The value written in base with at least minDigits digits ("-00FF").
  static QString FormatValue(int64_t v, uint32_t base, uint32_t minDigits);
  // The value a text stands for in base; out-of-range values are kept (see the .cc).
  static int64_t ParseText(const QString& text, uint32_t base);

  // Whether a typed character may change the text.
  virtual bool AcceptsChar(QChar c) const;
  // Step the value by Increment; nothing when the control is read-only.
  virtual void StepUp(QObject* sender = nullptr);
  virtual void StepDown(QObject* sender = nullptr);

  void stepBy(int steps) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QValidator::State validate(QString& input, int& pos) const override;

 signals:
  void valueChanged(qint64 value);

 protected:
  StepEnabled stepEnabled() const override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void StoreValue(int64_t v);  // stores without a check, signalling a change
  void Rewrite();              // the text from the value

  int64_t _Value = 0;
  int64_t _MinValue = 0;
  int64_t _MaxValue = 0xFFFFFFFF;
  uint32_t _MinDigits = 0;
  int32_t _Increment = 1;
  bool _EditorEnabled = true;
  uint32_t _Base = 10;
  bool _WrapValue = false;
  bool autoSelect_ = true;
  int displayDigits_ = 0;
  bool rewriting_ = false;  // the text is being set from the value
};
