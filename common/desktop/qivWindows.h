// Window helpers of the desktop programs: topmost windows, the folder browser and the file
// properties dialog.
//
// Paths the programs pass are Windows paths (drive, network or device form) or Linux paths;
// the folder browser hands back the Windows path of a folder on a declared volume, else its
// Linux path. Window thread only.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;

// Makes a window topmost or not, without moving or sizing it; without redraw it is not
// repainted on the way.
void qivSetTopmost(QWidget* window, bool topmost, bool redraw);

// Lets the user choose a folder (through qivChooseFolder); true and *path when one was chosen.
bool qivBrowseForFolder(QWidget* owner, const QString& title, bool fileSystemOnly, QString* path);

// The Linux path of a Windows or Linux path; empty when it cannot be resolved.
QString qivLinuxPathOf(const QString& path);

// Shows the properties window of a file: name, folder, size, times, owner and mode. False when
// the file does not exist. The window closes itself and is not modal.
bool qivShowProperties(const QString& file);

// The file properties window.
class TqivPropertiesForm : public QDialog {
  Q_OBJECT

 public:
  // path: as the caller named the file; linuxPath: where it is.
  TqivPropertiesForm(const QString& path, const QString& linuxPath, QWidget* parent = nullptr);

  // The text shown for a field: "Name", "Folder", "Size", "Modified", "Accessed", "Changed",
  // "Owner", "Mode".
  QString field(const QString& name) const;

 private:
  void addField(const QString& name, const QString& caption, const QString& value);
};
