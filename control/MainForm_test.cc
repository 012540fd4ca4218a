// The main window's lifecycle against the stand-in filter host: creation, state display,
// command line, Apply, help topics, the log, uninstall and the administrators-only option.
#include "control/MainForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstring>
#include <fstream>

#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "control/formTestSupport.h"
#include "platform/registry/registry.h"

namespace vlt::testing {
namespace {

using MainFormTest = FormTest;

bool LogTabVisible(TMainForm& f) {
  return f.PageControlMain->isTabVisible(f.PageControlMain->indexOf(f.TabSheetLog));
}

bool KeyExists(std::u16string_view path) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST_F(MainFormTest, CreationWithoutAFilter) {
  DeclareDrive(u'C');
  auto form = Create();
  EXPECT_FALSE(form->terminateRequested());
  EXPECT_TRUE(form->hasStarted);
  EXPECT_FALSE(form->running);
  EXPECT_TRUE(form->ButtonStart->isEnabled());
  EXPECT_FALSE(form->ButtonStop->isEnabled());
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  EXPECT_TRUE(form->popupStart->isEnabled());
  EXPECT_FALSE(form->popupStop->isEnabled());
  EXPECT_TRUE(form->trayIcon->isVisible());
  EXPECT_EQ(form->trayIcon->toolTip(), "Vaultine is not active");
  EXPECT_EQ(form->trayIcon->icon().cacheKey(), form->ImageListTray->icon(1).cacheKey());
  EXPECT_EQ(form->windowTitle(), "Vaultine Control Center - www.lumivane.example");
  EXPECT_EQ(form->PageControlMain->currentWidget(), form->TabSheetMain);
  EXPECT_FALSE(LogTabVisible(*form));
  EXPECT_TRUE(form->mainHelpFile.endsWith("/vaultine.chm"));

  int32_t handle = 0;
  ASSERT_TRUE(qivReadInt(
      QStringLiteral("qivVaultineControlWindowHandle") + QString::fromStdU16String(qivUserName()),
      handle));
  EXPECT_EQ(static_cast<HWND>(handle), qivWindowHandle(form.get()));

  // The record was built from the pages and stored.
  VAULTINE_CONFIG stored{};
  ASSERT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.undeleteDir.Get(), u"\\_VAULTINE_\\");
  EXPECT_EQ(stored.fileFilterInclude.Get(), u"*");
  EXPECT_TRUE(answers_->messages.isEmpty());

  // Without the tray option the icon goes.
  form->CheckBoxMinimizeToTray->setChecked(false);
  EXPECT_FALSE(form->trayIcon->isVisible());
  EXPECT_TRUE(form->ButtonApply->isEnabled());
}

TEST_F(MainFormTest, CommandLineArgumentsAnyCase) {
  struct Case {
    QStringList args;
    bool log;
    bool minimized;
  } cases[] = {
      {{}, false, false},
      {{"/LOG"}, true, false},
      {{"/Debug"}, true, false},
      {{"/minimized"}, false, true},
      {{"/MINIMIZE", "/unknown", "/log"}, true, true},
      {{"log", "-log"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    auto form = Create(c.args);
    EXPECT_EQ(LogTabVisible(*form), c.log);
    EXPECT_EQ(form->minimized, c.minimized);
    EXPECT_FALSE(form->terminateRequested());
  }
}

TEST_F(MainFormTest, HelpTopicOfEachPage) {
  auto form = Create({"/log"});
  const std::pair<QWidget*, const char*> pages[] = {
      {form->TabSheetMain, "control.htm"},
      {form->TabSheetVolumes, "volumes.htm"},
      {form->TabSheetFileInclusion, "filtering.htm"},
      {form->TabSheetFileExclusion, "filtering.htm"},
      {form->TabSheetMaintenance, "maintenance.htm"},
      {form->tabSheetStartup, "startup.htm"},
      {form->TabSheetAdvanced, "advanced.htm"},
      {form->tabSheetTools, "control.htm"},
      {form->TabSheetLog, ""},
  };
  for (const auto& [page, topic] : pages) {
    form->PageControlMain->setCurrentWidget(page);
    EXPECT_EQ(form->HelpTopic(), QLatin1String(topic)) << page->objectName().toStdString();
  }
}

TEST_F(MainFormTest, AddLogAppendsLines) {
  auto form = Create();
  form->AddLog("Starting maintenance on volume C:");
  form->AddLog("..execution time: 3 ms");
  EXPECT_EQ(form->MemoLog->toPlainText(),
            "Starting maintenance on volume C:\n..execution time: 3 ms");
}

// "Exit" in the tray menu closes the window: the tray icon goes and the program ends.
TEST_F(MainFormTest, ExitHidesTheTrayIconAndEnds) {
  auto form = Create();
  form->show();
  ASSERT_TRUE(form->trayIcon->isVisible());
  form->popupExit->trigger();
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->trayIcon->isVisible());
  EXPECT_TRUE(form->terminateRequested());
}

// The filter already protects at launch (started at boot): the window hands it its own
// configuration without installing the driver again, and shows the running state.
TEST_F(MainFormTest, FilterAlreadyProtectingAtLaunch) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  StartStandInProtection({DeviceOf(u'D')});
  const std::u16string imagePath = FilterImagePath();

  auto form = Create();
  EXPECT_TRUE(form->running);
  EXPECT_FALSE(form->ButtonStart->isEnabled());
  EXPECT_TRUE(form->ButtonStop->isEnabled());
  EXPECT_FALSE(form->popupStart->isEnabled());
  EXPECT_TRUE(form->popupStop->isEnabled());
  EXPECT_EQ(form->trayIcon->toolTip(), "Vaultine is protecting files");
  EXPECT_EQ(form->trayIcon->icon().cacheKey(), form->ImageListTray->icon(0).cacheKey());
  EXPECT_EQ(FilterImagePath(), imagePath) << "the INF was installed again";
  bool installed = false;
  EXPECT_TRUE(qivReadBool("qivVaultineV100Installed", installed));
  EXPECT_TRUE(installed);
  std::vector<std::u16string> attached;
  ASSERT_EQ(qivLoadAttachedVolumes(attached), ERROR_SUCCESS);
  EXPECT_EQ(attached, (std::vector<std::u16string>{DeviceOf(u'C'), DeviceOf(u'D')}));

  // The protected volumes cannot change while protecting.
  QTreeWidgetItem* c = form->ListViewVolumes->topLevelItem(0);
  ASSERT_NE(c, nullptr);
  c->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(c->checkState(0), Qt::Checked);
  EXPECT_FALSE(form->ButtonApply->isEnabled());

  // Stop: the filter stays loaded, detached; the volumes can change again.
  form->ButtonStop->click();
  EXPECT_FALSE(form->running);
  EXPECT_EQ(qivQueryFilterState(), 2);
  EXPECT_TRUE(form->ButtonStart->isEnabled());
  EXPECT_EQ(form->trayIcon->toolTip(), "Vaultine is not active");
  c->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(c->checkState(0), Qt::Unchecked);
  EXPECT_TRUE(form->ButtonApply->isEnabled());
  EXPECT_TRUE(answers_->messages.isEmpty());
}

// Apply saves the pages but does not rebuild the record or send it: the filter keeps its
// configuration until the next start.
TEST_F(MainFormTest, ApplyEnablesDisablesAndLeavesTheFilterAlone) {
  DeclareDrive(u'C');
  StartStandInProtection({DeviceOf(u'C')});
  auto form = Create();
  ASSERT_TRUE(form->running);
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  VAULTINE_CONFIG before{};
  ASSERT_EQ(qivLoadConfig(before), ERROR_SUCCESS);

  form->MemoFilesInclude->setPlainText("*.doc");
  EXPECT_TRUE(form->changed);
  EXPECT_TRUE(form->ButtonApply->isEnabled());
  form->ButtonApply->click();
  EXPECT_FALSE(form->changed);
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  QStringList saved;
  EXPECT_TRUE(qivReadStrings("MainForm.MemoFilesInclude", saved));
  EXPECT_EQ(saved, QStringList{"*.doc"});
  VAULTINE_CONFIG after{};
  ASSERT_EQ(qivLoadConfig(after), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(after.fileFilterInclude.Get(), u"*");
  EXPECT_EQ(qivQueryFilterState(), 3);

  // The next start carries the new masks.
  form->ActionStart->trigger();
  ASSERT_EQ(qivLoadConfig(after), ERROR_SUCCESS);
  EXPECT_EQ(after.fileFilterInclude.Get(), u"*.DOC");
  EXPECT_TRUE(answers_->messages.isEmpty());
}

TEST_F(MainFormTest, UninstallAnsweredNoStopsAndRemovesTheSettingsOnly) {
  const std::string c = DeclareDrive(u'C');
  const std::string bin = c + "/_VAULTINE_";
  mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/(a.txt)(01DB000000000000)(bash)a.txt") << "kept";
  StartStandInProtection({DeviceOf(u'C')});
  ASSERT_TRUE(qivWriteBool("SomeSetting", true));

  answers_->messageAnswers = {QMessageBox::No};
  auto form = Create({"/uninstall"});
  ASSERT_EQ(answers_->messages.size(), 1);
  EXPECT_EQ(answers_->messages[0].text,
            "You have chosen to uninstall. Do you also want to clean up all protected files ?");
  EXPECT_EQ(answers_->messages[0].kind, QivMessageKind::Confirmation);
  EXPECT_EQ(answers_->messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(form->terminateRequested());
  EXPECT_EQ(qivQueryFilterState(), 2);
  EXPECT_FALSE(KeyExists(kSettingsKey));
  EXPECT_FALSE(KeyExists(kVaultineKey));
  EXPECT_EQ(ReadFile(bin + "/(a.txt)(01DB000000000000)(bash)a.txt"), "kept");
  form.reset();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
}

// The delete-all action runs on Yes only; the stop follows in both cases.
TEST_F(MainFormTest, UninstallRunsDeleteAllOnYesOnly) {
  for (auto answer : {QMessageBox::Yes, QMessageBox::No}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
    ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
    auto form = Create();
    QSignalSpy deleteAll(form->ActionDeleteALLVaultView, &QAction::triggered);
    QSignalSpy stop(form->ActionStop, &QAction::triggered);
    answers_->messageAnswers = {answer};
    form->Uninstall();
    EXPECT_EQ(deleteAll.count(), answer == QMessageBox::Yes ? 1 : 0);
    EXPECT_EQ(stop.count(), 1);
    EXPECT_TRUE(form->terminateRequested());
    EXPECT_FALSE(KeyExists(kSettingsKey));
  }
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
}

// An ordinary user with the administrators-only option on (its default) gets the error box and
// no window. Runs in a child process that acts as the user "nobody".
TEST_F(MainFormTest, AdministratorsOnlyRefusesAnOrdinaryUser) {
  // Let "nobody" reach the temporary machine (hives, window sockets, mutexes).
  std::string root = MachineRoot();
  chmod(root.c_str(), 0755);
  chmod(root.substr(0, root.find_last_of('/')).c_str(), 0755);
  qivCloseSettings();
  QCoreApplication::processEvents();

  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey));
    QivScriptedResponder answers;
    TMainForm form({});
    if (answers.messages.size() != 1) _exit(11);
    if (answers.messages[0].text !=
        "This software is configured to run only with administrator rights. You can change this "
        "setting by logging on as administrator.")
      _exit(12);
    if (answers.messages[0].kind != QivMessageKind::Error) _exit(13);
    if (!form.terminateRequested() || form.isVisible() || form.hasStarted) _exit(14);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
}

}  // namespace
}  // namespace vlt::testing
