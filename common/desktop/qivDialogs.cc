// Message boxes, modal dialogs and the folder chooser, with a responder for tests.
#include "common/desktop/qivDialogs.h"

#include <QFileDialog>

namespace {

// The installed responder; window thread only, so no lock.
QivDialogResponder* g_responder = nullptr;

// Confirmation maps to the question icon; the return after the switch covers values outside the
// enum.
QMessageBox::Icon IconOf(QivMessageKind kind) {
  switch (kind) {
    case QivMessageKind::Information:
      return QMessageBox::Information;
    case QivMessageKind::Warning:
      return QMessageBox::Warning;
    case QivMessageKind::Error:
      return QMessageBox::Critical;
    case QivMessageKind::Confirmation:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

// Returning the previous responder lets the caller put it back; QivScriptedResponder does so in
// its destructor.
QivDialogResponder* qivSetDialogResponder(QivDialogResponder* responder) {
  QivDialogResponder* old = g_responder;
  g_responder = responder;
  return old;
}

QMessageBox::StandardButton qivMessageBox(QWidget* owner, const QString& caption,
                                          const QString& text, QivMessageKind kind,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton) {
  QivMessageRequest request{owner, caption, text, kind, buttons, defaultButton};
  // With a responder installed no window is made and its answer is returned as the button.
  if (g_responder) return g_responder->message(request);
  QMessageBox box(IconOf(kind), caption, text, buttons, owner);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  // exec returns the value of the button that was pressed.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

int qivExecDialog(QDialog* dialog) {
  if (g_responder) return g_responder->dialog(dialog);
  return dialog->exec();
}

std::optional<QString> qivChooseFolder(const QivFolderRequest& request) {
  if (g_responder) return g_responder->folder(request);
  QString dir = QFileDialog::getExistingDirectory(request.owner, request.title, QString(),
                                                  QFileDialog::ShowDirsOnly);
  // An empty path is how the chooser reports a cancel, so it becomes no value.
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

// Installs itself and remembers the responder it replaced; because the destructor puts that one
// back, nested responders must end in reverse order.
QivScriptedResponder::QivScriptedResponder() : previous_(qivSetDialogResponder(this)) {}

QivScriptedResponder::~QivScriptedResponder() {
  qivSetDialogResponder(previous_);
}

QMessageBox::StandardButton QivScriptedResponder::message(const QivMessageRequest& request) {
  messages.append(request);
  if (!messageAnswers.empty()) {
    QMessageBox::StandardButton answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer;
  }
  if (request.defaultButton != QMessageBox::NoButton) return request.defaultButton;
  // Tries each bit from low to high and returns the first that is offered: with Ok and Cancel,
  // Ok's bit is lower, so Ok is returned. The loop ends when the bit shifts out to zero.
  for (unsigned bit = 1; bit != 0; bit <<= 1)
    if (request.buttons & bit) return static_cast<QMessageBox::StandardButton>(bit);
  return QMessageBox::NoButton;
}

int QivScriptedResponder::dialog(QDialog* dialog) {
  dialogs.append(dialog);
  // Without dialogAnswer the dialog is never shown and counts as Rejected.
  return dialogAnswer ? dialogAnswer(dialog) : QDialog::Rejected;
}

std::optional<QString> QivScriptedResponder::folder(const QivFolderRequest& request) {
  folders.append(request);
  // Left unset, folderAnswer is no value, which callers read as a cancel.
  return folderAnswer;
}
