// TAboutBox: the explorer's about box, shown beside the main window (not modal).
#pragma once

#include <QDialog>

class QLabel;

inline constexpr char kExplorerVersion[] = "1.0";

class TAboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* owner);

  QLabel* ProductName;
  QLabel* Version;
  QLabel* Comments;
};
