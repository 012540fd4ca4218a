// The explorer's options window.
#include "explorer/pfxOptions.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include "common/desktop/qivOptions.h"

namespace {

QCheckBox* NewCheckBox(QWidget* owner, const char* name, const char* caption, bool checked) {
  auto* box = new QCheckBox(QString::fromUtf8(caption), owner);
  box->setObjectName(QLatin1String(name));
  box->setChecked(checked);
  return box;
}

}  // namespace

TpfxOptionsForm::TpfxOptionsForm(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("pfxOptionsForm"));
  setWindowTitle(QStringLiteral("Options"));
  auto* layout = new QVBoxLayout(this);
  CheckBoxPromptBeforeDeletingFiles = NewCheckBox(this, "CheckBoxPromptBeforeDeletingFiles",
                                                  "Prompt before deleting protected files", false);
  CheckBoxPromptBeforeDeletingDirectories =
      NewCheckBox(this, "CheckBoxPromptBeforeDeletingDirectories",
                  "Prompt before deleting protected directories (and their files)", true);
  CheckBoxProgressBar =
      NewCheckBox(this, "CheckBoxProgressBar",
                  "Display progress bar while searching for protected files   ", false);
  layout->addWidget(CheckBoxPromptBeforeDeletingFiles);
  layout->addWidget(CheckBoxPromptBeforeDeletingDirectories);
  layout->addWidget(CheckBoxProgressBar);

  changed = false;
  qivRestoreControls(this, QString::fromLatin1(kSettingsClassList));
}
