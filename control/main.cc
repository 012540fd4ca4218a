// vaultine: the Control Center program. One instance runs per user: a second start makes the
// running one end and takes its place.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "control/MainForm.h"
#include "vaultine_version.h"

namespace {

constexpr char kUsage[] =
    "Usage: vaultine [/start] [/stop] [/minimized] [/log] [/uninstall]\n"
    "The Vaultine Control Center: protected volumes and files, start and stop of protection,\n"
    "start-up options and maintenance of the bins. It runs as an administrator (the desktop\n"
    "entry starts it through pkexec). Arguments are acted on in the order given, ignoring case;\n"
    "others are ignored.\n\n"
    "  /start                  start protection\n"
    "  /stop                   stop protection\n"
    "  /minimize, /minimized   start minimized to the tray\n"
    "  /log, /debug            show the Log page\n"
    "  /uninstall              stop protection and remove its settings (the bins stay)\n"
    "  --help                  show this help\n"
    "  --version               show the release\n\n"
    "See vaultine(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // The conventions of Linux commands, answered before any window or display is needed.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    PrintVaultineVersion("vaultine");
    return 0;
  }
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
