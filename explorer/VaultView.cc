// VaultView: the protected files explorer. One instance runs per user: a second start brings
// the running explorer to the front and ends without a window of its own.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "explorer/recycleBin.h"
#include "platform/clock/clock.h"
#include "vaultine_version.h"

namespace {

constexpr char kUsage[] =
    "Usage: VaultView\n"
    "The Vaultine explorer of protected files: browse the bins of every protected volume,\n"
    "recover files to their folder or elsewhere, open them, or purge them. It runs as the\n"
    "user and shows the files the original folders showed them. A second start brings the\n"
    "running explorer to the front.\n\n"
    "  --help      show this help\n"
    "  --version   show the release\n\n"
    "See VaultView(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // The conventions of Linux commands, answered before any window or display is needed.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    PrintVaultineVersion("VaultView");
    return 0;
  }
  QApplication app(argc, argv);
  qivFilterClientInit();
  // The name decoder converts deletion times with the zone rules read here, once per run.
  (void)vlt::SystemClock();

  // A user who may not write the machine's settings keeps them in the user's own hive; the
  // window handle of a second start's hand-off is read from the same place it was written to.
  qivOpenExplorerSettings();
  std::unique_ptr<vlt::NamedMutex> instanceMutex;
  if (qivNotifyRunningInstance(QString::fromLatin1(kExplorerInstanceMutex),
                               QString::fromLatin1(kExplorerWindowHandleValue), &instanceMutex)) {
    instanceMutex.reset();
    qivCloseSettings();
    return 0;
  }

  QApplication::setApplicationName(QString::fromLatin1(kExplorerTitle));
  qivInstallExplorerReporters();
  int rc = 0;
  {
    TRecycleBinForm form;
    QObject::connect(&form, &TRecycleBinForm::closed, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    form.show();
    rc = QApplication::exec();
  }
  qivCloseSettings();
  // The instance mutex stays held until the process ends.
  return rc;
}
