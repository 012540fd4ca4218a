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

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivWindows.h"
#include "common/qivRecover.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "components/qivDBView.h"
#include "explorer/binPaths.h"
#include "explorer/overWrite.h"

namespace {

// The three texts that change with the number of files; Reactivate picks kOneFile or kSeveralFiles
// on each showing, and the trailing double spaces are part of each text.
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

}  // namespace

// Builds every widget in the one-file wording, with the original folder chosen. The object names
// set here are used to name the dialog's saved settings, such as
// RecoverForm.radioButtonOriginalDir, so renaming one changes where its choice is kept.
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
  // This starting text is replaced by the restored setting and by the first record's Path in
  // Reactivate.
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
  // Starts disabled because the original-folder choice is checked; after this, DestinationClick
  // keeps the box's enabled state in step with RadioButtonRestoreTo.
  EditRecoverDirectory->setEnabled(false);

  connect(radioButtonOriginalDir, &QRadioButton::clicked, this, &TRecoverForm::DestinationClick);
  connect(RadioButtonRestoreTo, &QRadioButton::clicked, this, &TRecoverForm::DestinationClick);
  connect(ButtonBrowse, &QPushButton::clicked, this, &TRecoverForm::ButtonBrowseClick);
  // doRecover must be set before accept() so that Reactivate can tell Yes apart from No or any
  // other close once the dialog returns.
  connect(ButtonYes, &QPushButton::clicked, this, [this] {
    doRecover = true;
    accept();
  });
  connect(ButtonNo, &QPushButton::clicked, this, &QDialog::reject);
  // Lets eventFilter move focus away from the read-only list when it receives focus.
  MemoFiles->installEventFilter(this);
}

// The order matters. Saved choices are restored first, and then the first record's Path may
// overwrite the restored directory text. The results are cleared before the dialog runs. Recovery
// starts only after the dialog has closed, and only if Yes set doRecover. For example, a list of
// two records sets multiple and shows the several-files texts, with the names one per line.
int TRecoverForm::Reactivate(const std::vector<int>& list) {
  if (list.empty()) return 0;
  RestoreChoices();
  doRecover = false;
  multiple = list.size() > 1;
  QStringList names;
  for (int record : list)
    names << QString::fromStdU16String(ShownName(view_->Get(record, u"Filename")));
  MemoFiles->setPlainText(names.join(QLatin1Char('\n')));
  const DialogTexts& texts = multiple ? kSeveralFiles : kOneFile;
  LabelFiles->setText(QString::fromLatin1(texts.files));
  radioButtonOriginalDir->setText(QString::fromLatin1(texts.originalDir));
  LabelQuestion->setText(QString::fromLatin1(texts.question));
  // Only the first record's folder is shown. An empty Path leaves the restored text in place.
  const std::u16string path = view_->Get(list.front(), u"Path");
  if (!path.empty()) EditRecoverDirectory->setText(QString::fromStdU16String(path));
  // Cleared here so that both stay empty when the user does not answer Yes.
  lastRecords.clear();
  lastOutcomes.clear();
  qivExecDialog(this);
  if (doRecover) RecoverFiles(list);
  return 0;
}

// DestinationClick runs last so the enabled state of the directory box matches the restored radio
// button.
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

// Every way of closing the dialog passes through here, so the choices are saved on Yes, on No and
// on any other close. The widgets keep their values for RecoverFiles afterwards.
void TRecoverForm::done(int result) {
  qivSaveForm(this);
  qivSaveRadioButton(radioButtonOriginalDir);
  qivSaveRadioButton(RadioButtonRestoreTo);
  qivSaveEdit(EditRecoverDirectory);
  QDialog::done(result);
}

bool TRecoverForm::eventFilter(QObject* watched, QEvent* event) {
  // Focus landing on the file list goes to No instead. The base filter's result is returned, so
  // the event is not consumed.
  if (watched == MemoFiles && event->type() == QEvent::FocusIn) ButtonNo->setFocus();
  return QDialog::eventFilter(watched, event);
}

// With the restore-to choice checked, the box text is used for every record; otherwise each record
// uses its own Path. Trailing backslashes are stripped, so "C:\\Users\\" becomes "C:\\Users" and
// "\\" becomes empty.
std::u16string TRecoverForm::DestinationFolder(int record) const {
  std::u16string folder = RadioButtonRestoreTo->isChecked()
                              ? EditRecoverDirectory->text().toStdU16String()
                              : view_->Get(record, u"Path");
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder;
}

// Builds one request per record, in list order. Each request holds the bin name as the source, the
// destination folder and the original file name. toOriginal is the same for all of them.
void TRecoverForm::RecoverFiles(const std::vector<int>& list) {
  std::vector<RecoverRequest> requests;
  requests.reserve(list.size());
  for (int record : list) {
    RecoverRequest r;
    r.source = view_->Get(record, u"Name in recycle bin");
    r.folder = DestinationFolder(record);
    r.name = view_->Get(record, u"Filename");
    r.toOriginal = !RadioButtonRestoreTo->isChecked();
    requests.push_back(std::move(r));
  }
  lastRecords = list;
  lastOutcomes = RecoverEntries(
      requests,
      [this](const std::u16string& source, const std::u16string& target) {
        // Each conflict is put to the conflict dialog, with the source and target converted to
        // QString, and the dialog's answer is returned to RecoverEntries.
        return overwriteForm_->Reactivate(QString::fromStdU16String(source),
                                          QString::fromStdU16String(target));
      },
      qivIsAdmin());
}
