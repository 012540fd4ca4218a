// The main window's lifecycle against the stand-in filter host: creation, state display,
// command line, Apply, help topics, the log, uninstall and the administrators-only option.
#include "control/MainForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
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
#include "driver/port_messages.h"
#include "platform/autostart/autostart.h"
#include "platform/base/status_notes.h"
#include "platform/clock/clock.h"
#include "platform/fltlib/fltlib.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"

namespace vlt::testing {
namespace {

using MainFormTest = FormTest;

bool LogTabVisible(TMainForm& f) {
  return f.PageControlMain->isTabVisible(f.PageControlMain->indexOf(f.TabSheetLog));
}

// Answers every real message box that opens while it lives by pressing a key in it, as a user
// would, and notes what each box was.
class RealBoxAnswers : public QObject {
 public:
  explicit RealBoxAnswers(int key) : key_(key) {
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == last_) return;
      last_ = box;
      boxes.append({box->text(), box->parentWidget() == nullptr, box->isWindow()});
      QTest::keyClick(box, static_cast<Qt::Key>(key_));
    });
    timer_.start();
  }
  struct Seen {
    QString text;
    bool withoutOwner;
    bool window;
  };
  QList<Seen> boxes;

 private:
  int key_;
  QTimer timer_;
  QPointer<QMessageBox> last_;
};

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

// The log is a log: every line carries its time, and nothing of it is kept as a setting.
TEST_F(MainFormTest, LogLinesCarryTheirTimeAndAreNotKept) {
  {
    auto form = Create();
    form->AddLog("Starting maintenance on volume C:");
    form->AddLog("..execution time: 3 ms");
    const QStringList lines = form->MemoLog->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
    EXPECT_TRUE(stamped.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("  Starting maintenance on volume C:"));
    EXPECT_TRUE(lines[1].endsWith("  ..execution time: 3 ms"));
    form->MemoFilesInclude->setPlainText("*.txt");
    form->ButtonApplyClick();
  }
  QStringList stored;
  EXPECT_FALSE(qivReadStrings("MainForm.MemoLog", stored));
  auto form = Create();
  EXPECT_FALSE(form->MemoLog->toPlainText().contains("execution time"));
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

// The "/uninstall" question comes before the window ever shows: it is a dialog of its own (a
// window manager takes away a box owned by a window that never showed), and Enter answers No,
// so the bins stay. The log-on entry goes with the settings.
TEST_F(MainFormTest, UninstallQuestionStandsAloneAndDefaultsToNo) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry =
      PutBinEntry(c, "_VAULTINE_", BinEntryName(u"a.txt", SystemClock().SystemTime()), 10);
  {
    auto form = Create();
    form->ApplyStartupOptions();  // "Run Vaultine when I login" is on by default
  }
  ASSERT_TRUE(PathExists(AutostartEntryPath(u"Vaultine")));

  answers_.reset();  // real message boxes
  RealBoxAnswers enter(Qt::Key_Return);
  auto form = Create({"/uninstall"});
  ASSERT_EQ(enter.boxes.size(), 1);
  EXPECT_EQ(enter.boxes[0].text,
            "You have chosen to uninstall. Do you also want to clean up all protected files ?");
  EXPECT_TRUE(enter.boxes[0].withoutOwner);
  EXPECT_TRUE(enter.boxes[0].window);
  EXPECT_TRUE(form->terminateRequested());
  EXPECT_TRUE(PathExists(entry));
  EXPECT_FALSE(KeyExists(kSettingsKey));
  EXPECT_FALSE(PathExists(AutostartEntryPath(u"Vaultine")));
  HKEY run;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &run), ERROR_SUCCESS);
  DWORD type = 0;
  std::string bytes;
  EXPECT_EQ(RegQueryValueBytes(run, u"Vaultine", &type, &bytes), ERROR_FILE_NOT_FOUND);
  RegCloseKey(run);
  form.reset();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
}

// "Delete ALL Protected Files" asks first; Enter answers No and the bins stay.
TEST_F(MainFormTest, DeleteAllDefaultsToNo) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry =
      PutBinEntry(c, "_VAULTINE_", BinEntryName(u"a.txt", SystemClock().SystemTime()), 10);
  auto form = Create();
  ShowActive(*form);
  ClickTab(*form, form->tabSheetTools);
  answers_.reset();
  RealBoxAnswers enter(Qt::Key_Return);
  Click(form->findChild<QPushButton*>("buttonGroupMainItem1"));
  ASSERT_EQ(enter.boxes.size(), 1);
  EXPECT_TRUE(enter.boxes[0].text.startsWith("NOTE: ALL protected files will be deleted"));
  EXPECT_TRUE(PathExists(entry));
}

// The filter host is unloaded and loaded again (by the boot step, vaultinectl) while the window
// runs: the window drops its dead connection and shows the real state, in its buttons and in
// words, and Stop works through the new connection.
TEST_F(MainFormTest, StateFollowsAFilterHostReloadedWhileTheWindowRuns) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  // Protecting when the window opens: the window hands its record to the host and keeps the
  // connection.
  StartStandInProtection({DeviceOf(u'C'), DeviceOf(u'D')});
  auto form = Create();
  ShowActive(*form);
  ASSERT_TRUE(form->ButtonStop->isEnabled());
  QLabel* words = form->LabelState;
  EXPECT_EQ(words->text(), "Protecting files on 2 volumes.");

  ASSERT_EQ(FilterUnload(u"qivVaultine"), S_OK);
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->ButtonStart->isEnabled(); }, 10000));
  EXPECT_FALSE(form->ButtonStop->isEnabled());
  EXPECT_TRUE(words->text().contains("not loaded")) << words->text().toStdString();

  // Loaded again and protecting, through a connection of someone else's.
  ASSERT_EQ(FilterLoad(u"qivVaultine"), S_OK);
  HANDLE port = INVALID_HANDLE_VALUE;
  ASSERT_EQ(FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &port), S_OK);
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  record.command = MSG_SET_CONFIG;
  DWORD returned = 0;
  ASSERT_EQ(FilterSendMessage(port, &record, sizeof record, nullptr, 0, &returned), S_OK);
  uint8_t start[4] = {static_cast<uint8_t>(MSG_START), 0, 0, 0};
  ASSERT_EQ(FilterSendMessage(port, start, sizeof start, nullptr, 0, &returned), S_OK);
  auto list = std::make_unique<VOLUME_LIST>();
  WriteVolumeList({DeviceOf(u'C')}, list.get());
  ASSERT_EQ(FilterSendMessage(port, list.get(), sizeof(VOLUME_LIST), nullptr, 0, &returned), S_OK);
  CloseHandle(port);

  EXPECT_TRUE(QTest::qWaitFor([&] { return form->ButtonStop->isEnabled(); }, 10000));
  EXPECT_FALSE(form->ButtonStart->isEnabled());
  EXPECT_EQ(words->text(), "Protecting files on 1 volume.");
  EXPECT_EQ(form->trayIcon->toolTip(), "Vaultine is protecting files");

  Click(form->ButtonStop);
  EXPECT_EQ(qivQueryFilterState(), 2);
  EXPECT_TRUE(form->ButtonStart->isEnabled());
  EXPECT_TRUE(answers_ == nullptr || answers_->messages.isEmpty());
}

// Deletions the filter had to refuse are said on the Main page, with the filter's own words.
TEST_F(MainFormTest, RefusedDeletionsAreSaidOnTheMainPage) {
  auto form = Create();
  EXPECT_TRUE(form->LabelState->text().contains("not loaded"));
  EXPECT_FALSE(form->LabelState->text().contains("refused"));
  ASSERT_EQ(WriteStatusNote("refused", "2 deletions refused on C: (the bin folder is a link)"), 0);
  form->UpdateState();
  EXPECT_TRUE(
      form->LabelState->text().contains("2 deletions refused on C: (the bin folder is a link)"))
      << form->LabelState->text().toStdString();
  ASSERT_EQ(RemoveStatusNote("refused"), 0);
}

}  // namespace
}  // namespace vlt::testing
