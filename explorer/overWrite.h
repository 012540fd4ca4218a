// TOverwriteForm: the conflict dialog of a recovery. It asks what to do when a file of the same
// name already exists where a protected file is being recovered: leave the file in the bin,
// recover it under a new name, or recover it over the existing file, each for this file only or
// for the conflicts that follow as well.
//
// Created once at program start (a window of its own) and reused; the choices stay as the user
// left them for the next conflict while the program runs, and are not stored. The placement is
// restored when the dialog is created and saved whenever it closes. Window thread only.
#pragma once

#include <QDialog>
#include <QString>

#include "explorer/vaultineConst.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;

inline constexpr char kOverwriteCaption[] = "File already exists ...";
inline constexpr char kOverwriteText[] =
    "You are trying to recover a file but the file already exists by the same name.";

class TOverwriteForm : public QDialog {
  Q_OBJECT

 public:
  explicit TOverwriteForm(QWidget* parent = nullptr);

  // Shows the dialog modally and returns the answer: the choice when the user pressed OK,
  // orCancelThis for Cancel or any other way of closing. The dialog names the file and its
  // folder, and calls the existing file "newer" or "older" only when its last write time says
  // so ("existing" otherwise).
  TOverwriteResult Reactivate(const QString& sourceFile, const QString& targetFile);

  // The answer the dialog's choices stand for.
  TOverwriteResult Choice() const;

  TOverwriteResult res = orCancelThis;

  QLabel* LabelExists;
  QLabel* LabelFile;
  QRadioButton* RadioButtonCancel;
  QRadioButton* RadioButtonNewName;
  QRadioButton* RadioButtonOverwrite;
  QCheckBox* CheckBoxForAll;
  QPushButton* ButtonOK;
  QPushButton* ButtonCancel;

  void done(int result) override;

 private:
  void ButtonOKClick();
};
