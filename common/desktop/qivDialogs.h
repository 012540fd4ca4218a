// The one way the desktop programs show message boxes, modal dialogs and the folder chooser.
//
// Everything that would wait for the user goes through qivMessageBox, qivExecDialog and
// qivChooseFolder. By default they show real windows; a test installs a responder that answers
// instead, so that whole windows run headless. REQUIRES: window thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

enum class QivMessageKind { Information, Warning, Error, Confirmation };

struct QivMessageRequest {
  QWidget* owner = nullptr;  // null: a box without owner window
  QString caption;
  QString text;
  QivMessageKind kind = QivMessageKind::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

struct QivFolderRequest {
  QWidget* owner = nullptr;
  QString title;
  bool fileSystemOnly = true;
};

// Answers in place of the user.
class QivDialogResponder {
 public:
  virtual ~QivDialogResponder() = default;
  virtual QMessageBox::StandardButton message(const QivMessageRequest& request) = 0;
  // Returns the dialog's result code (QDialog::Accepted, QDialog::Rejected or another).
  virtual int dialog(QDialog* dialog) = 0;
  // A chosen Linux folder, or nothing when the user cancels.
  virtual std::optional<QString> folder(const QivFolderRequest& request) = 0;
};

// Installs a responder; null brings back the real windows. Returns the one it replaces.
QivDialogResponder* qivSetDialogResponder(QivDialogResponder* responder);

// Shows a message box; returns the button chosen.
QMessageBox::StandardButton qivMessageBox(
    QWidget* owner, const QString& caption, const QString& text, QivMessageKind kind,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// Runs a dialog modally; returns its result code.
int qivExecDialog(QDialog* dialog);

// Lets the user choose a folder; the Linux path of the folder, or nothing.
std::optional<QString> qivChooseFolder(const QivFolderRequest& request);

// A responder for tests: records every request, answers message boxes from a queue (then with
// the default button, else the first button offered), dialogs through a function (else
// Rejected) and folder requests with folderAnswer. Installs itself while it lives.
class QivScriptedResponder : public QivDialogResponder {
 public:
  QivScriptedResponder();
  ~QivScriptedResponder() override;

  std::deque<QMessageBox::StandardButton> messageAnswers;
  std::function<int(QDialog*)> dialogAnswer;
  std::optional<QString> folderAnswer;

  QList<QivMessageRequest> messages;
  QList<QDialog*> dialogs;
  QList<QivFolderRequest> folders;

  QMessageBox::StandardButton message(const QivMessageRequest& request) override;
  int dialog(QDialog* dialog) override;
  std::optional<QString> folder(const QivFolderRequest& request) override;

 private:
  QivDialogResponder* previous_;
};
