// The conflict dialog of a recovery.
#include "explorer/overWrite.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivOptions.h"

TOverwriteForm::TOverwriteForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("OverwriteForm"));
  setWindowTitle(QString::fromLatin1(kOverwriteCaption));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  LabelExists = new QLabel(QString::fromLatin1(kOverwriteText), this);
  LabelExists->setObjectName(QStringLiteral("LabelExists"));
  QFont bold = LabelExists->font();
  bold.setBold(true);
  LabelExists->setFont(bold);
  LabelExists->setWordWrap(true);
  auto radio = [this](const char* name, const char* caption) {
    auto* button = new QRadioButton(QString::fromLatin1(caption), this);
    button->setObjectName(QLatin1String(name));
    return button;
  };
  RadioButtonCancel = radio("RadioButtonCancel", "Do not recover the file");
  RadioButtonNewName = radio("RadioButtonNewName",
                             "Recover the file but give it a new name (.recovered.xxx will be "
                             "appended to the file name)");
  RadioButtonOverwrite =
      radio("RadioButtonOverwrite", "Recover the file and overwrite the newer file");
  RadioButtonCancel->setChecked(true);
  CheckBoxForAll = new QCheckBox(QStringLiteral("Do this for the next conflicts"), this);
  CheckBoxForAll->setObjectName(QStringLiteral("CheckBoxForAll"));
  ButtonOK = new QPushButton(QStringLiteral("OK"), this);
  ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
  ButtonOK->setDefault(true);
  ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  layout->addWidget(LabelExists);
  layout->addSpacing(8);
  layout->addWidget(RadioButtonCancel);
  layout->addWidget(RadioButtonNewName);
  layout->addWidget(RadioButtonOverwrite);
  layout->addSpacing(8);
  layout->addWidget(CheckBoxForAll);
  layout->addLayout(buttons);

  connect(ButtonOK, &QPushButton::clicked, this, &TOverwriteForm::ButtonOKClick);
  connect(ButtonCancel, &QPushButton::clicked, this, [this] {
    res = orCancelThis;
    reject();
  });
  qivRestoreForm(this);
}

TOverwriteResult TOverwriteForm::Reactivate(const QString& sourceFile, const QString& targetFile) {
  (void)sourceFile;  // the dialog's text is fixed
  (void)targetFile;
  res = orCancelThis;
  qivExecDialog(this);
  return res;
}

TOverwriteResult TOverwriteForm::Choice() const {
  const bool all = CheckBoxForAll->isChecked();
  if (RadioButtonNewName->isChecked()) return all ? orNewNameAll : orNewNameThis;
  if (RadioButtonOverwrite->isChecked()) return all ? orOverWriteAll : orOverwriteThis;
  return all ? orCancelAll : orCancelThis;
}

void TOverwriteForm::ButtonOKClick() {
  res = Choice();
  accept();
}

void TOverwriteForm::done(int result) {
  qivSaveForm(this);
  QDialog::done(result);
}
