// A radio group: a framed box of exclusive radio buttons with an item index, the kind of
// control the settings store knows as a radio group. Its buttons are its own parts: they are
// never saved or restored on their own.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QStringList>

class QivRadioGroup : public QGroupBox {
  Q_OBJECT
  Q_PROPERTY(int itemIndex READ itemIndex WRITE setItemIndex NOTIFY itemIndexChanged)

 public:
  explicit QivRadioGroup(QWidget* parent = nullptr);

  // Appends one button per text.
  void setItems(const QStringList& items);
  QStringList items() const;
  int count() const;

  // The checked button's index, -1 when none is checked. Setting an index out of range
  // unchecks every button.
  int itemIndex() const;
  void setItemIndex(int index);

 signals:
  void itemIndexChanged(int index);

 private:
  QButtonGroup* group_;
};
