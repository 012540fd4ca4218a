// The Startup page's effects, the tray icon's click and the taskbar button of the main window.
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QWindow>

#include "common/desktop/qivWindows.h"
#include "common/qivInstall.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "control/MainForm.h"
#include "control/qivSettingsRules.h"
#include "platform/autostart/autostart.h"

void TMainForm::ApplyStartupOptions() {
  (void)qivConfigureServices(CheckBoxBootStart->isChecked());
  (void)SetLogonEntry(CheckBoxAutoStart->isChecked() ? LogonStartCommand() : QString());
}

bool TMainForm::SetLogonEntry(const QString& command) {
  // Started from the menu through pkexec, the program runs as root for the user at the desktop:
  // the entry is that user's, made as that user.
  if (const uint32_t user = vlt::PkexecDesktopUid())
    return vlt::SetRunValueAsUser(user, kRunValueName, command.toStdU16String()) ==
           vlt::ERROR_SUCCESS;
  if (command.isEmpty()) {
    (void)qivRegDeleteValue(u"", vlt::HKEY_CURRENT_USER, vlt::kRunKey, true, kRunValueName);
  } else {
    // Every installed system has the Run key; a user's fresh hive here may not have it yet, and
    // the value writer opens existing keys only.
    HKEY key = vlt::kNoKey;
    if (qivRegCreateKey(u"", vlt::HKEY_CURRENT_USER, vlt::kRunKey, nullptr, vlt::KEY_WRITE, 0, u"",
                        &key) == vlt::ERROR_SUCCESS)
      vlt::RegCloseKey(key);
    (void)qivRegWriteTextValue(u"", vlt::HKEY_CURRENT_USER, vlt::kRunKey, vlt::REG_SZ,
                               command.toStdU16String(), kRunValueName);
  }
  // The desktop starts programs at log-on from its autostart entries, which follow the value.
  return vlt::SyncAutostartEntry(kRunValueName) == vlt::ERROR_SUCCESS;
}

QString TMainForm::LogonStartCommand() {
  bool converted = false;
  std::u16string path;
  qivDeviceToDrivePath(
      qivDriveToDevicePath(QCoreApplication::applicationFilePath().toStdU16String()), &converted,
      &path);
  const QString command =
      LogonStartCommandLine(QString::fromStdU16String(path), CheckBoxRunMinimized->isChecked());
  // The user's session starts the entry as the user; the program gets its administrator rights
  // the way the menu gives them.
  return vlt::PkexecDesktopUid() ? QStringLiteral("pkexec ") + command : command;
}

bool TMainForm::HasTaskbarButton() const {
  // A tool window has no taskbar button.
  return (windowFlags() & Qt::WindowType_Mask) != Qt::Tool;
}

void TMainForm::UpdateTaskbarButton() {
  const bool hide = trayIcon->isVisible() && CheckBoxRemoveFromTaskbar->isChecked();
  if (hide != HasTaskbarButton()) return;
  // A new window type takes the window off the screen; it comes back as it was.
  const bool wasVisible = isVisible();
  const bool wasActive = isActiveWindow();
  QWidget* const focused = focusWidget();
  const Qt::WindowStates state = windowState();
  setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | (hide ? Qt::Tool : Qt::Window));
  if (wasVisible) {
    setWindowState(state);
    show();
  }
  // The new window takes the old one's place for the user too: active again, with the focus
  // where it was, so that leaving a box still checks it.
  if (wasVisible && wasActive) {
    raise();
    activateWindow();
    // The desktop may hand the focus to the new window before the program has taken note of
    // it (the focus window looks unchanged): the program makes it its active window itself.
    if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this)
      QApplication::setActiveWindow(this);
    if (focused) focused->setFocus(Qt::ActiveWindowFocusReason);
  }
}

void TMainForm::trayIconClick() {
  if (!minimized) {
    setWindowState(windowState() | Qt::WindowMinimized);
    return;
  }
  minimized = false;
  showNormal();
  qivSetTopmost(this, true, true);
  repaint();
  show();
  raise();
  activateWindow();
  repaint();
  qivSetTopmost(this, false, false);
}
