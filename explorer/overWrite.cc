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
#include "explorer/binPaths.h"
#include "platform/files/file_system.h"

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
  // Object names let tests and qivRestoreForm find each widget.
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
      radio("RadioButtonOverwrite", "Recover the file and overwrite the existing file");
  LabelFile = new QLabel(this);
  LabelFile->setObjectName(QStringLiteral("LabelFile"));
  LabelFile->setWordWrap(true);
  // Plain text keeps names holding characters such as '<' from being read as rich text.
  LabelFile->setTextFormat(Qt::PlainText);
  // Cancel is checked from the start, so pressing OK without a choice skips the file.
  RadioButtonCancel->setChecked(true);
  CheckBoxForAll = new QCheckBox(QStringLiteral("Do this for the next conflicts"), this);
  CheckBoxForAll->setObjectName(QStringLiteral("CheckBoxForAll"));
  ButtonOK = new QPushButton(QStringLiteral("OK"), this);
  ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
  // Making OK the default means Enter takes the radio choice.
  ButtonOK->setDefault(true);
  ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  layout->addWidget(LabelExists);
  layout->addWidget(LabelFile);
  layout->addSpacing(8);
  layout->addWidget(RadioButtonCancel);
  layout->addWidget(RadioButtonNewName);
  layout->addWidget(RadioButtonOverwrite);
  layout->addSpacing(8);
  layout->addWidget(CheckBoxForAll);
  layout->addLayout(buttons);

  connect(ButtonOK, &QPushButton::clicked, this, &TOverwriteForm::ButtonOKClick);
  // The Cancel button ignores the check box and the radios: it always gives orCancelThis.
  connect(ButtonCancel, &QPushButton::clicked, this, [this] {
    res = orCancelThis;
    reject();
  });
  qivRestoreForm(this);
}

namespace {

// The last write time of a file (not followed when it is a link); 0 when it cannot be read.
vlt::FILETIME WriteTime(const QString& path) {
  vlt::FileAttributeData data;
  // 0 stands for "unknown", and Reactivate treats it as such.
  if (path.isEmpty() ||
      vlt::Fs().GetFileAttributesEx(path.toStdU16String(), false, &data) != vlt::ERROR_SUCCESS)
    return 0;
  return data.ftLastWriteTime;
}

}  // namespace

// The radios and the check box are not reset here, so each call opens with the previous choice.
// res is set to orCancelThis before the dialog runs, so closing it by Escape or the window frame
// skips only this file.
TOverwriteResult TOverwriteForm::Reactivate(const QString& sourceFile, const QString& targetFile) {
  // The file in question, and what replacing it means: "newer" or "older" only when it is so.
  const std::u16string target = targetFile.toStdU16String();
  const size_t cut = target.rfind(u'\\');
  const QString name = QString::fromStdU16String(ShownName(EntryFileName(target)));
  const QString folder = cut == std::u16string::npos
                             ? QString()
                             : QString::fromStdU16String(ShownName(target.substr(0, cut)));
  LabelFile->setText(
      folder.isEmpty() ? QStringLiteral("\u201C%1\u201D already exists.").arg(name)
                       : QStringLiteral("\u201C%1\u201D already exists in %2.").arg(name, folder));
  // "newer" or "older" is used only when both times are known and differ; equal or unreadable
  // times keep "existing".
  const vlt::FILETIME existing = WriteTime(targetFile), recovered = WriteTime(sourceFile);
  const char* which = "existing";
  if (existing && recovered && existing > recovered) which = "newer";
  if (existing && recovered && existing < recovered) which = "older";
  RadioButtonOverwrite->setText(
      QStringLiteral("Recover the file and overwrite the %1 file").arg(QLatin1String(which)));
  res = orCancelThis;
  qivExecDialog(this);
  return res;
}

// The check box picks the All variant of the chosen action: New name with the box checked gives
// orNewNameAll.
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

// Every way of closing the dialog (OK, Cancel, Escape, the window frame) passes through done, so
// qivSaveForm runs each time.
void TOverwriteForm::done(int result) {
  qivSaveForm(this);
  QDialog::done(result);
}
