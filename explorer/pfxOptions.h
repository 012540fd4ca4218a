// TpfxOptionsForm: the explorer's options window. Its three check boxes are the live option
// values the explorer reads whenever it needs one: whether to ask before deleting protected
// files, whether to ask before deleting protected folders, and whether to show the progress
// window while bins are scanned.
//
// The main window creates it once, as its owner; creation restores the check boxes from the
// settings store (values named by the component path RecycleBinForm.pfxOptionsForm.<box>
// followed by "Checked"), a missing value leaving a box as designed. Window thread only.
#pragma once

#include <QDialog>

class QCheckBox;

class TpfxOptionsForm : public QDialog {
  Q_OBJECT

 public:
  explicit TpfxOptionsForm(QWidget* owner);

  // The window holds changes not yet applied.
  bool changed = false;

  QCheckBox* CheckBoxPromptBeforeDeletingFiles;
  QCheckBox* CheckBoxPromptBeforeDeletingDirectories;
  QCheckBox* CheckBoxProgressBar;
};
