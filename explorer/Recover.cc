// The recover dialog and the recovery.
#include "explorer/Recover.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdio>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivWindows.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "components/qivDBView.h"
#include "explorer/overWrite.h"
#include "platform/binfiles/bin_files.h"

namespace {

// New names end in ".recovered." and a three-digit counter; the counter runs once through.
constexpr int kNewNameAttempts = 1000;

struct DialogTexts {
  const char* files;
  const char* originalDir;
  const char* question;
};
constexpr DialogTexts kOneFile = {"The following file will be recovered:  ",
                                  "the directory from which the file was originally deleted  ",
                                  "Do you want to recover this file now ?  "};
constexpr DialogTexts kSeveralFiles = {
    "The following files will be be recovered:  ",
    "the directory from which the files were originally deleted  ",
    "Do you want to recover these files now ?  "};

// Whether a target names where it lies: a drive ("C:\..."), a share ("\\server\...") or a
// path from the root. A name without a folder, or one relative to no folder, would land
// wherever the program happens to run.
bool IsRootedTarget(std::u16string_view target) {
  if (target.size() >= 3 && target[1] == u':' && target[2] == u'\\') return true;
  return !target.empty() && (target[0] == u'\\' || target[0] == u'/');
}

std::u16string NewName(const std::u16string& target, int k) {
  char counter[8];
  std::snprintf(counter, sizeof counter, "%03d", k);
  std::u16string name = target + u".recovered.";
  for (const char* c = counter; *c; ++c) name.push_back(static_cast<char16_t>(*c));
  return name;
}

}  // namespace

TRecoverForm::TRecoverForm(TQivDbView* view, TOverwriteForm* overwriteForm, QWidget* parent)
    : QDialog(parent), view_(view), overwriteForm_(overwriteForm) {
  setObjectName(QStringLiteral("RecoverForm"));
  setWindowTitle(QStringLiteral("Recovering deleted files..."));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  LabelFiles = new QLabel(QString::fromLatin1(kOneFile.files), this);
  LabelFiles->setObjectName(QStringLiteral("LabelFiles"));
  MemoFiles = new QPlainTextEdit(this);
  MemoFiles->setObjectName(QStringLiteral("MemoFiles"));
  MemoFiles->setReadOnly(true);
  MemoFiles->setLineWrapMode(QPlainTextEdit::NoWrap);
  LabelRestoreTo = new QLabel(QStringLiteral("The file will be restored to:"), this);
  LabelRestoreTo->setObjectName(QStringLiteral("LabelRestoreTo"));
  radioButtonOriginalDir = new QRadioButton(QString::fromLatin1(kOneFile.originalDir), this);
  radioButtonOriginalDir->setObjectName(QStringLiteral("radioButtonOriginalDir"));
  radioButtonOriginalDir->setChecked(true);
  RadioButtonRestoreTo = new QRadioButton(QStringLiteral("the following path:"), this);
  RadioButtonRestoreTo->setObjectName(QStringLiteral("RadioButtonRestoreTo"));
  EditRecoverDirectory = new QLineEdit(QStringLiteral("c:\\Recovered"), this);
  EditRecoverDirectory->setObjectName(QStringLiteral("EditRecoverDirectory"));
  ButtonBrowse = new QPushButton(QStringLiteral(".."), this);
  ButtonBrowse->setObjectName(QStringLiteral("ButtonBrowse"));
  ButtonBrowse->setFixedWidth(32);
  LabelQuestion = new QLabel(QString::fromLatin1(kOneFile.question), this);
  LabelQuestion->setObjectName(QStringLiteral("LabelQuestion"));
  ButtonYes = new QPushButton(QStringLiteral("&Yes"), this);
  ButtonYes->setObjectName(QStringLiteral("ButtonYes"));
  ButtonYes->setDefault(true);
  ButtonNo = new QPushButton(QStringLiteral("No"), this);
  ButtonNo->setObjectName(QStringLiteral("ButtonNo"));

  auto* directory = new QHBoxLayout();
  directory->addSpacing(20);
  directory->addWidget(EditRecoverDirectory, 1);
  directory->addWidget(ButtonBrowse);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(ButtonYes);
  buttons->addWidget(ButtonNo);
  layout->addWidget(LabelFiles);
  layout->addWidget(MemoFiles, 1);
  layout->addWidget(LabelRestoreTo);
  layout->addWidget(radioButtonOriginalDir);
  layout->addWidget(RadioButtonRestoreTo);
  layout->addLayout(directory);
  layout->addWidget(LabelQuestion);
  layout->addLayout(buttons);
  resize(480, 360);
  EditRecoverDirectory->setEnabled(false);

  connect(radioButtonOriginalDir, &QRadioButton::clicked, this, &TRecoverForm::DestinationClick);
  connect(RadioButtonRestoreTo, &QRadioButton::clicked, this, &TRecoverForm::DestinationClick);
  connect(ButtonBrowse, &QPushButton::clicked, this, &TRecoverForm::ButtonBrowseClick);
  connect(ButtonYes, &QPushButton::clicked, this, [this] {
    doRecover = true;
    accept();
  });
  connect(ButtonNo, &QPushButton::clicked, this, &QDialog::reject);
  MemoFiles->installEventFilter(this);
}

int TRecoverForm::Reactivate(const std::vector<int>& list) {
  if (list.empty()) return 0;
  RestoreChoices();
  doRecover = false;
  multiple = list.size() > 1;
  QStringList names;
  for (int record : list) names << QString::fromStdU16String(view_->Get(record, u"Filename"));
  MemoFiles->setPlainText(names.join(QLatin1Char('\n')));
  const DialogTexts& texts = multiple ? kSeveralFiles : kOneFile;
  LabelFiles->setText(QString::fromLatin1(texts.files));
  radioButtonOriginalDir->setText(QString::fromLatin1(texts.originalDir));
  LabelQuestion->setText(QString::fromLatin1(texts.question));
  const std::u16string path = view_->Get(list.front(), u"Path");
  if (!path.empty()) EditRecoverDirectory->setText(QString::fromStdU16String(path));
  qivExecDialog(this);
  if (doRecover) RecoverFiles(list);
  return 0;
}

void TRecoverForm::RestoreChoices() {
  qivRestoreForm(this);
  qivRestoreRadioButton(radioButtonOriginalDir);
  qivRestoreRadioButton(RadioButtonRestoreTo);
  qivRestoreEdit(EditRecoverDirectory);
  DestinationClick();
}

void TRecoverForm::DestinationClick() {
  EditRecoverDirectory->setEnabled(RadioButtonRestoreTo->isChecked());
}

void TRecoverForm::ButtonBrowseClick() {
  QString folder;
  if (qivBrowseForFolder(this, QStringLiteral("Browse for folder.."), true, &folder))
    EditRecoverDirectory->setText(folder);
}

void TRecoverForm::done(int result) {
  qivSaveForm(this);
  qivSaveRadioButton(radioButtonOriginalDir);
  qivSaveRadioButton(RadioButtonRestoreTo);
  qivSaveEdit(EditRecoverDirectory);
  QDialog::done(result);
}

bool TRecoverForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == MemoFiles && event->type() == QEvent::FocusIn) ButtonNo->setFocus();
  return QDialog::eventFilter(watched, event);
}

std::u16string TRecoverForm::DestinationFolder(int record) const {
  std::u16string folder;
  if (RadioButtonRestoreTo->isChecked()) {
    folder = EditRecoverDirectory->text().toStdU16String();
    if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
  } else {
    folder = view_->Get(record, u"Path") + u"\\";
  }
  return folder;
}

namespace {

// An administrator's explorer moves and removes files as no user could: a folder on the way that
// its owner replaced with a link must not take the file, or the removal of a file in the way,
// anywhere else. Anybody else's explorer acts with that user's own rights, and follows the
// links the user keeps (a folder linked elsewhere stays a place to recover to).
vlt::DWORD MoveOutOfBin(const std::u16string& source, const std::u16string& target) {
  return qivIsAdmin() ? vlt::MoveFileNoFollow(source, target) : qivMoveFile(source, target);
}

vlt::DWORD RemoveInTheWay(const std::u16string& target) {
  return qivIsAdmin() ? vlt::DeleteFileNoFollow(target) : qivDeleteFile(target);
}

}  // namespace

void TRecoverForm::RecoverFiles(const std::vector<int>& list) {
  TOverwriteResult remembered = orNothing;
  for (int record : list) {
    const std::u16string source = view_->Get(record, u"Name in recycle bin");
    const std::u16string target = DestinationFolder(record) + view_->Get(record, u"Filename");
    // An empty or relative directory box leaves the file in the bin.
    if (!IsRootedTarget(target)) continue;
    bool targetDeleted = false;
    for (;;) {
      const vlt::DWORD rc = MoveOutOfBin(source, target);
      // Recovered, or a failure other than a name conflict: the file stays in the bin.
      if (rc != vlt::ERROR_ALREADY_EXISTS) break;
      const TOverwriteResult answer =
          remembered != orNothing ? remembered
                                  : overwriteForm_->Reactivate(QString::fromStdU16String(source),
                                                               QString::fromStdU16String(target));
      if (answer == orNewNameAll || answer == orOverWriteAll) remembered = answer;
      if (answer == orCancelAll) return;
      if (answer == orOverwriteThis || answer == orOverWriteAll) {
        // The existing file goes once; a second conflict leaves this file in the bin.
        if (targetDeleted || RemoveInTheWay(target) != vlt::ERROR_SUCCESS) break;
        targetDeleted = true;
        continue;
      }
      if (answer == orNewNameThis || answer == orNewNameAll) {
        for (int k = 0; k < kNewNameAttempts; ++k)
          if (MoveOutOfBin(source, NewName(target, k)) != vlt::ERROR_ALREADY_EXISTS) break;
      }
      break;  // orCancelThis, a new name tried, or no answer
    }
  }
}
