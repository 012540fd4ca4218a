// The help window: the pages of the help file "vaultine.chm", which on this platform is a folder
// of HTML pages (the help/ folder of the sources, installed as vaultine.chm beside the
// programs).
//
// qivShowHelp takes the help file's path, "::/" and a topic ("/opt/vaultine/vaultine.chm::/
// volumes.htm", an anchor may follow the topic after "#") and shows the topic in the program's
// one help window; an empty topic shows the start page (index.htm or index.html). When the help
// file is not a folder, the folder "help" beside it is used. Topics never lead out of the help
// folder. Window thread only.
#pragma once

#include <QString>
#include <QWidget>

class QTextBrowser;

// False when the help folder or the topic's page does not exist.
bool qivShowHelp(const QString& fileAndTopic);

// The program's help window; null before the first qivShowHelp.
class TqivHelpWindow;
TqivHelpWindow* qivHelpWindow();

class TqivHelpWindow : public QWidget {
  Q_OBJECT

 public:
  TqivHelpWindow();
  // Shows a page of folder; false when it is missing or outside the folder.
  bool showTopic(const QString& folder, const QString& topic);
  // The page shown, as a local file path; empty when none.
  QString currentPage() const;
  QTextBrowser* browser() const { return browser_; }

 private:
  QTextBrowser* browser_;
};
