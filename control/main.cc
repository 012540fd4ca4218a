// vaultine: the Control Center program. One instance runs per user: a second start makes the
// running one end and takes its place.
#include <QApplication>
#include <memory>

#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "control/MainForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  // No display name: the desktop would append it to the window's caption, which already
  // begins with the program's title.
  // The tray icon keeps the program alive while the window is hidden; it ends when the main
  // window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  qivInstallControlReporters();
  qivFilterClientInit();
  // Kept for the life of the process, so that passes of any process never overlap.
  (void)qivMaintenanceMutex();

  qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey));
  // This instance keeps its handle to the instance mutex for its whole life, also when it took
  // over from a running one, so that the next start finds it and hands over in turn.
  std::unique_ptr<vlt::NamedMutex> instanceMutex;
  qivNotifyRunningInstance(QString::fromLatin1(kControlInstanceMutex),
                           QString::fromLatin1(kControlWindowHandleValue), &instanceMutex);

  int rc = 0;
  {
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    TMainForm form(arguments);
    if (!form.terminateRequested()) {
      if (form.minimized)
        form.showMinimized();
      else
        form.show();
    }
    rc = QApplication::exec();
  }
  qivCloseSettings();
  return rc;
}
