// Assertion message box, busy cursor and error window for the desktop programs.
#include "common/desktop/qivErrorForm.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include "common/desktop/qivDialogs.h"
#include "common/qivErrors.h"

namespace {

// The pointer becomes null when the form is deleted, so qivErrorForm builds a new one next time.
QPointer<TqivErrorForm> g_errorForm;  // window thread only

bool OnWindowThread() {
  // Compares the calling thread with the application object's thread, so an application object
  // must exist.
  return QThread::currentThread() == qApp->thread();
}

// Runs fn on the window thread: at once there, queued from any other thread.
void OnWindowThreadDo(std::function<void()> fn) {
  if (OnWindowThread()) {
    fn();
  } else {
    // Queued on the application object, fn runs later from the window thread's event loop; the
    // calling thread does not wait for it.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
  }
}

// Fills the one error form and runs it through qivExecDialog, so a test responder answers in place
// of the user.
void ShowErrorWindow(const ErrorWindowReport& report) {
  TqivErrorForm* form = qivErrorForm();
  form->Fill(QString::fromStdU16String(report.caption), QString::fromStdU16String(report.message),
             report.plainError);
  qivExecDialog(form);
}

}  // namespace

// A Tool window; qivErrorForm makes it with no parent.
TqivErrorForm::TqivErrorForm(QWidget* parent)
    : QDialog(parent, Qt::Tool),
      MemoError(new QPlainTextEdit(this)),
      ButtonOK(new QPushButton(QStringLiteral("OK"), this)),
      buttonExit(new QPushButton(QStringLiteral("E&xit"), this)),
      ButtonBugReport(new QPushButton(QStringLiteral("Send bug report"), this)) {
  setObjectName(QStringLiteral("qivErrorForm"));
  setWindowTitle(QStringLiteral("An error occurred"));
  MemoError->setObjectName(QStringLiteral("MemoError"));
  MemoError->setReadOnly(true);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setBold(true);
  MemoError->setFont(font);
  ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
  buttonExit->setObjectName(QStringLiteral("buttonExit"));
  ButtonBugReport->setObjectName(QStringLiteral("ButtonBugReport"));
  ButtonOK->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonBugReport);
  buttons->addStretch();
  buttons->addWidget(ButtonOK);
  buttons->addWidget(buttonExit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MemoError);
  layout->addLayout(buttons);
  resize(480, 260);
  connect(ButtonOK, &QPushButton::clicked, this, &TqivErrorForm::ButtonOKClick);
  connect(buttonExit, &QPushButton::clicked, this, &TqivErrorForm::buttonExitClick);
  connect(ButtonBugReport, &QPushButton::clicked, this, &TqivErrorForm::ButtonBugReportClick);
}

void TqivErrorForm::Fill(const QString& caption, const QString& message, bool plainError) {
  // An empty caption falls back to the default title.
  setWindowTitle(caption.isEmpty() ? QStringLiteral("An error occurred") : caption);
  MemoError->setPlainText(message);
  // The bug report button shows only for plain errors.
  ButtonBugReport->setVisible(plainError);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
}

void TqivErrorForm::ButtonOKClick() {
  accept();
}

void TqivErrorForm::buttonExitClick() {
  // Closes the dialog as rejected, then asks the event loop to end with exit code 1.
  reject();
  QCoreApplication::exit(1);
}

void TqivErrorForm::ButtonBugReportClick() {
  // Copies the title and message, separated by a blank line, to the clipboard, then closes as
  // accepted.
  QApplication::clipboard()->setText(windowTitle() + QStringLiteral("\n\n") +
                                     MemoError->toPlainText());
  accept();
}

TqivErrorForm* qivErrorForm() {
  // Made without parent on first use and kept until deleted.
  if (!g_errorForm) g_errorForm = new TqivErrorForm;
  return g_errorForm.data();
}

void qivInstallDesktopReporting(const QString& applicationTitle) {
  // Reporters may be called from any thread: the strings become QStrings before queueing, so the
  // queued lambda holds its own copies.
  qivSetAssertReporter([](const std::u16string& caption, const std::u16string& text) {
    QString c = QString::fromStdU16String(caption), t = QString::fromStdU16String(text);
    OnWindowThreadDo([c, t] { qivMessageBox(nullptr, c, t, QivMessageKind::Error); });
  });
  qivSetCursorHook([](CursorShape shape) {
    OnWindowThreadDo([shape] {
      // One override for every busy period: the counter in qivErrors does the nesting.
      while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
      // Only the hourglass sets a wait cursor; any other shape leaves the default one after the
      // overrides are removed.
      if (shape == CursorShape::HourGlass) QApplication::setOverrideCursor(Qt::WaitCursor);
    });
  });
  qivSetErrorWindow(
      [](const ErrorWindowReport& report) {
        // The report is captured by value, so a queued copy outlives the caller's.
        OnWindowThreadDo([report] { ShowErrorWindow(report); });
      },
      applicationTitle.toStdU16String());
}

void qivRemoveDesktopReporting() {
  // Clears all three hooks; the error window is reset with a fixed title rather than the
  // application's.
  qivSetAssertReporter(nullptr);
  qivSetCursorHook(nullptr);
  qivSetErrorWindow(nullptr, u"Vaultine");
}
