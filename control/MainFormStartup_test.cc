// The Startup page's effects and the window's tray, taskbar and close behaviour.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include "common/qivFilterClient.h"
#include "common/qivInstall.h"
#include "common/qivRegistry.h"
#include "control/MainForm.h"
#include "control/formTestSupport.h"
#include "control/qivSettingsRules.h"
#include "platform/autostart/autostart.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace vlt::testing {
namespace {

using StartupTest = FormTest;

// The Run value "Vaultine" of the current user; nothing when there is none.
std::optional<std::u16string> RunValue() {
  // Opens the current user's Run key for reading; a missing key means there is no value either.
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  std::string bytes;
  // Reads the value as raw bytes with its type, so a value stored as something other than REG_SZ
  // is also reported as none.
  LONG rc = RegQueryValueBytes(key, u"Vaultine", &type, &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  std::u16string text;
  // The bytes are read as UTF-16 little endian, low byte first: 0x41 0x00 becomes u'A'. The bound
  // i + 1 < size drops an odd last byte, and the terminating zeros are stripped afterwards.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

// Reads the Start value under a HKLM service key. It answers 0xFFFF when the key or the value is
// missing, so a missing value never passes for 0, 2 or 3.
DWORD StartType(const char16_t* serviceKey) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, serviceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0xFFFF;
  DWORD value = 0xFFFF, size = sizeof value, type = 0;
  if (RegQueryValueEx(key, u"Start", &type, &value, &size) != ERROR_SUCCESS) value = 0xFFFF;
  RegCloseKey(key);
  return value;
}

// A path with a blank gets quotes. A path already in quotes is left as it is. /minimized is added
// only when asked for.
TEST(LogonStartCommand, QuotesPathsWithBlanksOnly) {
  const struct {
    const char* path;
    bool minimized;
    const char* command;
  } cases[] = {
      {"/opt/vaultine/vaultine", true, "/opt/vaultine/vaultine /start /minimized"},
      {"/opt/vaultine/vaultine", false, "/opt/vaultine/vaultine /start"},
      {"C:\\Program Files\\Vaultine\\vaultine.exe", true,
       "\"C:\\Program Files\\Vaultine\\vaultine.exe\" /start /minimized"},
      {"\"C:\\Program Files\\vaultine.exe\"", false, "\"C:\\Program Files\\vaultine.exe\" /start"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogonStartCommandLine(c.path, c.minimized), QString::fromUtf8(c.command)) << c.path;
}

// Each Apply must create or remove two things together: the Run value and the desktop's autostart
// file.
TEST_F(StartupTest, ApplyWritesTheLogOnStartAndItsAutostartEntry) {
  auto form = Create();
  const QString program = QCoreApplication::applicationFilePath();
  const std::string entryPath = AutostartEntryPath(u"Vaultine");

  form->CheckBoxAutoStart->setChecked(false);
  form->ButtonApply->click();
  // With the box unchecked, neither the value nor the file exists after Apply.
  EXPECT_FALSE(RunValue());
  EXPECT_FALSE(PathExists(entryPath));

  form->CheckBoxAutoStart->setChecked(true);
  form->ButtonApply->click();
  // The run-minimized box starts checked here, so the first command carries /minimized.
  const QString expected = LogonStartCommandLine(program, true);
  ASSERT_TRUE(RunValue());
  EXPECT_EQ(QString::fromStdU16String(*RunValue()), expected);
  EXPECT_TRUE(expected.endsWith(" /start /minimized"));
  // Unlike the Run value, the Exec line quotes the program and each argument on its own.
  EXPECT_NE(ReadFile(entryPath).find("\nExec=\"" + program.toStdString() +
                                     "\" \"/start\" \"/minimized\"\n"),
            std::string::npos)
      << ReadFile(entryPath);

  // The test program's path has no blank, so the Run value is the bare path followed by " /start".
  form->CheckBoxRunMinimized->setChecked(false);
  form->ButtonApply->click();
  EXPECT_EQ(QString::fromStdU16String(RunValue().value_or(u"")), program + " /start");
  EXPECT_NE(ReadFile(entryPath).find("\nExec=\"" + program.toStdString() + "\" \"/start\"\n"),
            std::string::npos);

  form->CheckBoxAutoStart->setChecked(false);
  form->ButtonApply->click();
  EXPECT_FALSE(RunValue());
  EXPECT_FALSE(PathExists(entryPath));
}

// Both keys are made before the form exists. StartType would otherwise report 0xFFFF.
TEST_F(StartupTest, BootStartTypes) {
  for (const char16_t* path : {kDriverKey, kServiceKey}) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
    RegCloseKey(key);
  }
  auto form = Create();
  for (bool boot : {true, false}) {
    SCOPED_TRACE(boot ? "boot start" : "on demand");
    form->CheckBoxBootStart->setChecked(boot);
    form->ButtonApply->click();
    // Boot start gives the driver 0 and the service 2. On demand gives 3 to both.
    EXPECT_EQ(StartType(kDriverKey), boot ? 0u : 3u);
    EXPECT_EQ(StartType(kServiceKey), boot ? 2u : 3u);
  }
}

// The taskbar button goes while the tray icon shows and the option asks for it; the window
// stays on the screen throughout.
TEST_F(StartupTest, TaskbarButtonFollowsTheTrayOptions) {
  auto form = Create();
  form->show();
  EXPECT_TRUE(form->HasTaskbarButton());
  // Checking the box makes the window a tool window at once, because the tray icon is showing.
  form->CheckBoxRemoveFromTaskbar->setChecked(true);
  EXPECT_FALSE(form->HasTaskbarButton());
  EXPECT_TRUE(form->isVisible());
  // Hiding the tray icon makes the hide condition false, so the window becomes an ordinary window
  // again and stays shown.
  form->CheckBoxMinimizeToTray->setChecked(false);
  EXPECT_FALSE(form->trayIcon->isVisible());
  EXPECT_TRUE(form->HasTaskbarButton());
  EXPECT_TRUE(form->isVisible());
}

TEST_F(StartupTest, TrayIconClickMinimizesAndRestores) {
  auto form = Create();
  form->show();
  ASSERT_FALSE(form->minimized);
  // A Trigger activation is a plain click on the icon. The form's minimized flag is clear, so this
  // click minimizes.
  emit form->trayIcon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form->minimized);
  EXPECT_TRUE(form->isMinimized());
  emit form->trayIcon->activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(form->minimized);
  EXPECT_FALSE(form->isMinimized());
  EXPECT_TRUE(form->isVisible());
  // The restore path makes the window topmost and then clears it again; no stay-on-top hint may
  // remain.
  EXPECT_FALSE(form->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(StartupTest, ClosingWithAndWithoutMinimizeWhenClosing) {
  const struct {
    const char* name;
    bool minimizeWhenClose;
    bool tray;
    bool viaExit;
    bool ends;
    // ends tells whether the program is asked to terminate. visible is checked only when it goes
    // on.
    bool visible;  // afterwards, when the program goes on
  } cases[] = {
      {"to the tray", true, true, false, false, false},
      {"minimized without a tray icon", true, false, false, false, true},
      {"Exit in the tray menu", true, true, true, true, false},
      {"option off", false, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = Create();
    form->CheckBoxMinimizeWhenClose->setChecked(c.minimizeWhenClose);
    form->CheckBoxMinimizeToTray->setChecked(c.tray);
    form->show();
    if (c.viaExit)
      form->popupExit->trigger();
    else
      form->close();
    // Exit from the tray menu ends the program even with minimize-on-close set. Closing ends it
    // only when that option is off.
    EXPECT_EQ(form->terminateRequested(), c.ends);
    if (c.ends) {
      EXPECT_FALSE(form->isVisible());
      EXPECT_FALSE(form->trayIcon->isVisible());
      continue;
    }
    // Without a tray icon, a close still minimizes, but the window stays visible so it can be
    // reached from the taskbar.
    EXPECT_TRUE(form->minimized);
    EXPECT_EQ(form->isVisible(), c.visible);
    EXPECT_EQ(form->trayIcon->isVisible(), c.tray);
    // Back from the tray with a click.
    emit form->trayIcon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
  }
}

// Ending the program writes the startup options, and stops protection when asked to.
TEST_F(StartupTest, ExitStopsProtectionWhenAsked) {
  DeclareDrive(u'C');
  for (bool stopWhenExit : {false, true}) {
    SCOPED_TRACE(stopWhenExit ? "stop when exit" : "keep protecting");
    (void)RegDeleteKey(HKEY_CURRENT_USER, kRunKey);
    // The filter is already protecting C when the form starts, so the form comes up running.
    StartStandInProtection({DeviceOf(u'C')});
    auto form = Create();
    ASSERT_TRUE(form->running);
    form->CheckBoxStopWhenExit->setChecked(stopWhenExit);
    form->CheckBoxAutoStart->setChecked(true);
    // Apply is never clicked. Exit alone must store the startup options and decide about
    // protection.
    form->popupExit->trigger();
    EXPECT_TRUE(form->terminateRequested());
    EXPECT_EQ(qivQueryFilterState(), stopWhenExit ? 2 : 3);
    // The Run value exists only because exit wrote the checked AutoStart box.
    EXPECT_TRUE(RunValue());
  }
}

// Started from the menu through pkexec, the program runs as root: the log-on entry goes to the
// desktop user (PKEXEC_UID), made as that user, and starts the program through pkexec again.
TEST_F(StartupTest, UnderPkexecTheEntryIsTheDesktopUsers) {
  constexpr uint32_t kNobody = 65534;
  // The fake user gets its own config directory. It is world-writable so the entry can be made as
  // that user, and its parent is opened for traversal.
  const std::string userConfig = dir_.path() + "/nobody-config";
  ASSERT_EQ(mkdir(userConfig.c_str(), 0777), 0);
  chmod(userConfig.c_str(), 0777);
  chmod(dir_.path().c_str(), 0755);
  // The caller's config location is kept so it can be put back at the end.
  const std::string oldConfig = getenv("XDG_CONFIG_HOME");
  setenv("XDG_CONFIG_HOME", userConfig.c_str(), 1);
  // A nonzero PKEXEC_UID sends SetLogonEntry down the desktop user's branch instead of writing as
  // the current user.
  setenv("PKEXEC_UID", "65534", 1);
  {
    auto form = Create();
    EXPECT_TRUE(form->LogonStartCommand().startsWith("pkexec "));
    form->ApplyStartupOptions();
    struct stat st;
    const std::string entry = AutostartEntryPath(u"Vaultine");
    ASSERT_EQ(stat(entry.c_str(), &st), 0) << entry;
    // The file being owned by kNobody shows it was made as that user, not as root.
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_NE(ReadFile(entry).find("Exec=\"pkexec\" \""), std::string::npos) << ReadFile(entry);
    // The user's hive under the same config directory is that user's too.
    ASSERT_EQ(stat((userConfig + "/vaultine/user.hive").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);

    // Unchecked and applied: the user's entry goes.
    form->CheckBoxAutoStart->setChecked(false);
    form->ButtonApply->click();
    EXPECT_FALSE(PathExists(entry));
  }
  // The environment is put back so later tests write as the current user.
  unsetenv("PKEXEC_UID");
  setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
}

// "Remove from taskbar" turns the window into another kind of window; the boxes are still
// checked when the user leaves them afterwards.
TEST_F(StartupTest, BoxesStillCheckedAfterTheTaskbarOptionChanges) {
  auto form = Create();
  ShowActive(*form);
  ClickTab(*form, form->tabSheetStartup);
  // The form has just taken a new window type. UpdateTaskbarButton shows it again, activates it
  // and gives the focus back.
  Click(form->CheckBoxRemoveFromTaskbar);
  ASSERT_TRUE(form->CheckBoxRemoveFromTaskbar->isChecked());
  ASSERT_FALSE(form->HasTaskbarButton());
  EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
  ClickTab(*form, form->TabSheetAdvanced);
  // Leaving the box must still run the check. The asterisk is removed, the leading separator
  // added, and one message reports the removal.
  TypeInto(form->EditUndeleteDir, "my*bin");
  PressTab(*form);
  EXPECT_EQ(form->EditUndeleteDir->text(), "\\mybin");
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_EQ(answers_->messages[0].text, "Invalid characters have been removed from directory name");
  // The separation box is normalized on leaving it too, as it was before the window type changed.
  TypeInto(form->EditSeparationChars, "a#b#");
  PressTab(*form);
  EXPECT_EQ(form->EditSeparationChars->text(), "##()[]{}__!!$$~~");
}

}  // namespace
}  // namespace vlt::testing
