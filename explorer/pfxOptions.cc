// The explorer's options window.
#include "explorer/pfxOptions.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/desktop/qivOptions.h"

namespace {

// Makes a check box owned by the owner's widget tree. The object name is the box's part of the
// settings name (the stored value is that name followed by "Checked"). The checked state given
// here is the designed default, which stands when nothing is stored.
QCheckBox* NewCheckBox(QWidget* owner, const char* name, const char* caption, bool checked) {
  auto* box = new QCheckBox(QString::fromUtf8(caption), owner);
  box->setObjectName(QLatin1String(name));
  box->setChecked(checked);
  return box;
}

// Auto-default is turned off so that a button taking the focus does not become the one Enter
// presses; only OK, made default below, answers Enter.
QPushButton* NewButton(QWidget* owner, const char* name, const char* caption) {
  auto* button = new QPushButton(QString::fromUtf8(caption), owner);
  button->setObjectName(QLatin1String(name));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

TpfxOptionsForm::TpfxOptionsForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("pfxOptionsForm"));
  setWindowTitle(QStringLiteral("Options"));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  // Designed defaults: no prompt for files, a prompt for folders, no progress window.
  CheckBoxPromptBeforeDeletingFiles = NewCheckBox(this, "CheckBoxPromptBeforeDeletingFiles",
                                                  "Prompt before deleting protected files", false);
  CheckBoxPromptBeforeDeletingDirectories =
      NewCheckBox(this, "CheckBoxPromptBeforeDeletingDirectories",
                  "Prompt before deleting protected directories (and their files)", true);
  CheckBoxProgressBar =
      NewCheckBox(this, "CheckBoxProgressBar",
                  "Display progress bar while searching for protected files   ", false);
  ButtonOK = NewButton(this, "ButtonOK", "OK");
  ButtonOK->setDefault(true);
  ButtonCancel = NewButton(this, "ButtonCancel", "Cancel");
  ButtonApply = NewButton(this, "ButtonApply", "&Apply");
  // Apply starts disabled; CheckBoxClick enables it and ButtonApplyClick disables it again.
  ButtonApply->setEnabled(false);
  ButtonHelp = NewButton(this, "ButtonHelp", "  &Help");
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(ButtonHelp);
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  buttons->addWidget(ButtonApply);
  layout->addWidget(CheckBoxPromptBeforeDeletingFiles);
  layout->addWidget(CheckBoxPromptBeforeDeletingDirectories);
  layout->addWidget(CheckBoxProgressBar);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  // Connected to clicked, not toggled: setting a box from code does not emit clicked, so only a
  // user's click (or click()) marks the window changed.
  for (QCheckBox* box : {CheckBoxPromptBeforeDeletingFiles, CheckBoxPromptBeforeDeletingDirectories,
                         CheckBoxProgressBar})
    connect(box, &QCheckBox::clicked, this, &TpfxOptionsForm::CheckBoxClick);
  connect(ButtonApply, &QPushButton::clicked, this, &TpfxOptionsForm::ButtonApplyClick);
  // OK stores the boxes first and then closes; closing only hides the window, and the owner keeps
  // it for the next Reactivate.
  connect(ButtonOK, &QPushButton::clicked, this, [this] {
    ButtonApplyClick();
    close();
  });
  // Cancel neither stores nor reverts: the boxes keep their new state, and changed and Apply stay
  // as they were.
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::close);
  // With no showHelp set by the owner, Help does nothing.
  connect(ButtonHelp, &QPushButton::clicked, this, [this] {
    if (showHelp) showHelp(QStringLiteral("explorer.htm"));
  });

  // Restoring the boxes below does not go through CheckBoxClick, so the window opens with nothing
  // to apply.
  changed = false;
  qivRestoreControls(this, QString::fromLatin1(kSettingsClassList));
}

void TpfxOptionsForm::Reactivate() {
  show();
  raise();
  activateWindow();
}

void TpfxOptionsForm::CheckBoxClick() {
  changed = true;
  ButtonApply->setEnabled(true);
}

// Every control is stored in one pass under the class list, not only the box that was clicked.
void TpfxOptionsForm::ButtonApplyClick() {
  qivSaveControls(this, QString::fromLatin1(kSettingsClassList));
  changed = false;
  ButtonApply->setEnabled(false);
}
