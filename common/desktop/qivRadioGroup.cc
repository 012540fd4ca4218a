// Radio group: exclusive radio buttons in a group box, addressed by index.
#include "common/desktop/qivRadioGroup.h"

#include <QRadioButton>
#include <QVBoxLayout>

// The button group is a child of the box, so it is deleted with the box. Each button's id in the
// group is its position in the items list, which lets checkedId serve directly as the item index.
QivRadioGroup::QivRadioGroup(QWidget* parent) : QGroupBox(parent), group_(new QButtonGroup(this)) {
  group_->setExclusive(true);
  setLayout(new QVBoxLayout);
  // Only the toggle that checks a button emits, so moving the check from one button to another
  // sends one signal, not two.
  connect(group_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
    if (checked) emit itemIndexChanged(itemIndex());
  });
}

void QivRadioGroup::setItems(const QStringList& items) {
  // Old buttons are removed and deleted before any new ones are added, so the new ids start again
  // at 0 and match the list positions that items() and setItemIndex rely on.
  for (QAbstractButton* b : group_->buttons()) {
    group_->removeButton(b);
    delete b;
  }
  int id = 0;
  for (const QString& text : items) {
    auto* button = new QRadioButton(text, this);
    group_->addButton(button, id++);
    layout()->addWidget(button);
  }
}

QStringList QivRadioGroup::items() const {
  QStringList out;
  // Reads the buttons by id 0 to count()-1, in the order setItems gave them.
  for (int i = 0; i < count(); ++i) out << group_->button(i)->text();
  return out;
}

int QivRadioGroup::count() const {
  return static_cast<int>(group_->buttons().size());
}

int QivRadioGroup::itemIndex() const {
  return group_->checkedId();
}

void QivRadioGroup::setItemIndex(int index) {
  if (index >= 0 && index < count()) {
    group_->button(index)->setChecked(true);
    return;
  }
  // An exclusive group keeps one button checked: lift the rule to clear them all.
  group_->setExclusive(false);
  for (QAbstractButton* b : group_->buttons()) b->setChecked(false);
  group_->setExclusive(true);
  emit itemIndexChanged(-1);
}
