// The help window over the folder of HTML help pages.
#include "common/desktop/qivHelp.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The QPointer turns null when the window deletes itself on close, so the next qivShowHelp creates
// a new window.
QPointer<TqivHelpWindow> g_window;  // the program's help window; window thread only

// A folder is used as it stands; otherwise the folder "help" beside the file is used, whether or
// not the file exists. Canonical paths resolve links and "..", so showTopic's prefix check
// compares like with like. The result is empty when neither is a folder.
QString HelpFolder(const QString& file) {
  QFileInfo info(file);
  if (info.isDir()) return info.canonicalFilePath();
  QFileInfo beside(info.absolutePath() + QStringLiteral("/help"));
  return beside.isDir() ? beside.canonicalFilePath() : QString();
}

QString StartPage(const QString& folder) {
  // index.htm is preferred to index.html; failing both, the first .htm or .html page in name order
  // is used, and empty when there is none.
  for (const char* name : {"index.htm", "index.html"})
    if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name)))
      return QLatin1String(name);
  QStringList pages = QDir(folder).entryList({QStringLiteral("*.htm"), QStringLiteral("*.html")},
                                             QDir::Files, QDir::Name);
  return pages.isEmpty() ? QString() : pages.first();
}

}  // namespace

TqivHelpWindow::TqivHelpWindow() : browser_(new QTextBrowser(this)) {
  setObjectName(QStringLiteral("qivHelpWindow"));
  setWindowTitle(QStringLiteral("Vaultine Help"));
  browser_->setObjectName(QStringLiteral("BrowserHelp"));
  browser_->setOpenExternalLinks(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser_);
  resize(720, 560);
}

bool TqivHelpWindow::showTopic(const QString& folder, const QString& topic) {
  QString page = topic;
  QString anchor;
  // Text after the first '#' is the anchor: "volumes.htm#add" gives the page "volumes.htm" and the
  // anchor "add".
  int hash = static_cast<int>(page.indexOf(QLatin1Char('#')));
  if (hash >= 0) {
    anchor = page.mid(hash + 1);
    page.truncate(hash);
  }
  while (page.startsWith(QLatin1Char('/')) || page.startsWith(QLatin1Char('\\'))) page.remove(0, 1);
  page.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (page.isEmpty()) page = StartPage(folder);
  if (page.isEmpty()) return false;
  QFileInfo info(folder + QLatin1Char('/') + page);
  const QString canonical = info.canonicalFilePath();
  // canonicalFilePath is empty for a missing file. After links and ".." are resolved, the page
  // must lie under the folder followed by '/', so "../secret.htm" is refused.
  if (canonical.isEmpty() || !canonical.startsWith(folder + QLatin1Char('/'))) return false;
  // Relative links in the page are resolved within the help folder.
  browser_->setSearchPaths({folder});
  QUrl url = QUrl::fromLocalFile(canonical);
  if (!anchor.isEmpty()) url.setFragment(anchor);
  browser_->setSource(url);
  return true;
}

QString TqivHelpWindow::currentPage() const {
  return browser_->source().toLocalFile();
}

TqivHelpWindow* qivHelpWindow() {
  return g_window.data();
}

bool qivShowHelp(const QString& fileAndTopic) {
  // The first "::" splits the file from the topic. Without it, the whole text is the file and the
  // topic is empty, so the start page shows.
  int sep = static_cast<int>(fileAndTopic.indexOf(QStringLiteral("::")));
  QString file = sep >= 0 ? fileAndTopic.left(sep) : fileAndTopic;
  QString topic = sep >= 0 ? fileAndTopic.mid(sep + 2) : QString();
  QString folder = HelpFolder(file);
  if (folder.isEmpty()) return false;
  if (!g_window) {
    g_window = new TqivHelpWindow;
    g_window->setAttribute(Qt::WA_DeleteOnClose);
  }
  // When the topic fails on a newly created window, that window stays hidden.
  if (!g_window->showTopic(folder, topic)) return false;
  g_window->show();
  g_window->raise();
  g_window->activateWindow();
  return true;
}
