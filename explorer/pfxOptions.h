// TpfxOptionsForm: the explorer's options window. Its three check boxes are the live option
// values the explorer reads whenever it needs one: whether to ask before deleting protected
// files, whether to ask before deleting protected folders, and whether to show the progress
// window while bins are scanned and entries deleted.
//
// The main window creates it once, as its owner; creation restores the check boxes from the
// settings store (values named by the component path RecycleBinForm.pfxOptionsForm.<box>
// followed by "Checked"), a missing value leaving a box as designed. The window is shown beside
// the main window, not modally. A click on a box changes the option at once and enables Apply;
// Apply (and OK) store the boxes; Cancel closes without storing and without undoing, so a
// changed option holds for the rest of the run but not for the next one. Window thread only.
#pragma once

#include <QDialog>
#include <functional>

class QCheckBox;
class QPushButton;

class TpfxOptionsForm : public QDialog {
  Q_OBJECT

 public:
  explicit TpfxOptionsForm(QWidget* owner);

  // Shows the window (not modally) and brings it to the front.
  void Reactivate();

  // The window holds changes not yet applied.
  bool changed = false;
  // Opens a help topic; the owner sets it.
  std::function<void(const QString& topic)> showHelp;

  QCheckBox* CheckBoxPromptBeforeDeletingFiles;
  QCheckBox* CheckBoxPromptBeforeDeletingDirectories;
  QCheckBox* CheckBoxProgressBar;
  QPushButton* ButtonOK;
  QPushButton* ButtonCancel;
  QPushButton* ButtonApply;
  QPushButton* ButtonHelp;

 private:
  void CheckBoxClick();
  void ButtonApplyClick();
};
