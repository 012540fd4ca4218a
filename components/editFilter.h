// TeditFilterForm: the modal dialog in which the user edits a record view's include and
// exclude display filters as two lists, one term per line, instead of one ";"-separated line.
//
// One instance serves the whole program (TeditFilterForm::instance). EditDisplayFilter fills
// it from the two filter texts, runs it through qivExecDialog (so tests can answer it) and, when
// the user confirms, hands back the lists joined by ";". Window thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <string>
#include <string_view>
#include <vector>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The terms of a filter text: split at ";" (a ";" at the end adds no term), empty terms and
// repeated terms (compared without regard to case; the first stays) dropped, case kept.
std::vector<std::u16string> qivFilterTerms(std::u16string_view text);

class TeditFilterForm : public QDialog {
  Q_OBJECT

 public:
  explicit TeditFilterForm(QWidget* owner = nullptr);
  ~TeditFilterForm() override;

  // The program's dialog. When none exists one is created, as a window of owner's window (it
  // goes with that window; the next call then creates a new one), or without owner, freed when
  // the application ends.
  static TeditFilterForm* instance(QWidget* owner = nullptr);

  // Set by ButtonOKClick; EditDisplayFilter clears it before showing the dialog.
  bool confirmed = false;

  QFrame* Panel1;
  QFrame* Panel2;
  QPushButton* ButtonOK;
  QPushButton* ButtonCancel;
  QLabel* LabelInclude1;
  QLabel* LabelInclude2;
  QLabel* LabelExclude1;
  QLabel* LabelExclude2;
  QPlainTextEdit* memoInclude;
  QPlainTextEdit* MemoExclude;

  void ButtonOKClick();
  void ButtonCancelClick();

 protected:
  void showEvent(QShowEvent* event) override;
};

// Lets the user edit the filters in dialog, captioned caption + " Display Filter". With
// excludeHidden only the inclusion list shows and exclude passes through unchanged. True when
// the user confirmed; include and exclude then hold the lists joined by ";". Cancel or closing
// leaves both unchanged.
bool EditDisplayFilter(TeditFilterForm* dialog, const QString& caption, std::u16string& include,
                       bool excludeHidden, std::u16string& exclude);
