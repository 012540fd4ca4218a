// TRecoverForm: the recover dialog, and the recovery itself.
//
// The dialog lists the files about to be recovered and asks where to: back to the folder each
// file was deleted from, or into one folder the user names. On Yes, RecoverFiles moves each
// file out of the bin under the name it had before it was deleted. A name already taken at the
// destination is a conflict: the conflict dialog (TOverwriteForm) decides whether the file stays
// in the bin, gets a new name (".recovered.000" to ".recovered.999" appended) or replaces the
// existing file, for this file or for the rest of the recovery. Nothing is reported to the user:
// a file that cannot be moved stays in the bin and the recovery goes on with the next one.
//
// Created once at program start (a window of its own, so that its settings are named
// RecoverForm...) and reused. The placement, the two destination choices and the directory box
// are restored each time the dialog is shown and saved each time it closes. Window thread only;
// the moves block the window.
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "common/qivRecover.h"
#include "explorer/vaultineConst.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TOverwriteForm;
class TQivDbView;

class TRecoverForm : public QDialog {
  Q_OBJECT

 public:
  // view: the listing whose records the dialog recovers; overwriteForm: the conflict dialog.
  // Neither is owned.
  TRecoverForm(TQivDbView* view, TOverwriteForm* overwriteForm, QWidget* parent = nullptr);

  // Shows the dialog for the records of list (record indexes of the view) and recovers them
  // when the user answers Yes. An empty list shows nothing. Always 0.
  int Reactivate(const std::vector<int>& list);

  // Moves the records' files out of the bin to the destination the dialog names; what became
  // of each is kept in lastRecords and lastOutcomes.
  void RecoverFiles(const std::vector<int>& list);

  // The records of the last recovery and, in the same order, what became of their files (both
  // empty when the user did not answer Yes).
  std::vector<int> lastRecords;
  std::vector<RecoverOutcome> lastOutcomes;

  // The user answered Yes.
  bool doRecover = false;
  // More than one file is recovered.
  bool multiple = false;

  QLabel* LabelFiles;
  QPlainTextEdit* MemoFiles;
  QLabel* LabelRestoreTo;
  QRadioButton* radioButtonOriginalDir;
  QRadioButton* RadioButtonRestoreTo;
  QLineEdit* EditRecoverDirectory;
  QPushButton* ButtonBrowse;
  QLabel* LabelQuestion;
  QPushButton* ButtonYes;
  QPushButton* ButtonNo;

  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void RestoreChoices();
  void DestinationClick();
  void ButtonBrowseClick();
  // The destination folder of a record, without its final backslash (empty: no folder).
  std::u16string DestinationFolder(int record) const;

  TQivDbView* view_;
  TOverwriteForm* overwriteForm_;
};
