// The visual half of error reporting: the assertion message box, the busy cursor on screen and
// the error window TqivErrorForm that qivMemoryWarning fills.
//
// qivInstallDesktopReporting installs the three into common/qivErrors.h. Reports raised on
// another thread are shown on the window thread without making the reporting thread wait.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;

// Installs the assertion message box, the cursor hook and the error window; applicationTitle
// captions the error window. REQUIRES: a QApplication exists; call on the window thread.
void qivInstallDesktopReporting(const QString& applicationTitle);
// Takes the three back to their defaults.
void qivRemoveDesktopReporting();

// The error window, one per program: caption "An error occurred", the message in a read-only
// bold fixed-pitch memo, buttons OK, Exit and "Send bug report" (shown for plain errors only).
class TqivErrorForm : public QDialog {
  Q_OBJECT

 public:
  explicit TqivErrorForm(QWidget* parent = nullptr);

  // Fills the window: caption (the application's title), message, and whether the bug report
  // button shows.
  void Fill(const QString& caption, const QString& message, bool plainError);

  QPlainTextEdit* MemoError;
  QPushButton* ButtonOK;
  QPushButton* buttonExit;
  QPushButton* ButtonBugReport;

 public slots:
  void ButtonOKClick();
  // Closes the window and ends the program.
  void buttonExitClick();
  // Puts the report on the clipboard for the user to send, and closes the window.
  void ButtonBugReportClick();
};

// The program's error window; created by the first report.
TqivErrorForm* qivErrorForm();
