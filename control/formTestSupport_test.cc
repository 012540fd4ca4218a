// The application object of the Control Center's tests (windows open on no screen) and the
// shared fixture.
#include "control/formTestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "common/desktop/offscreenApplication.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "driver/bin_entry_testing.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/fltlib/loader.h"
#include "platform/scm/scm.h"
#include "platform/users/users.h"

namespace vlt::testing {
namespace {

// Registers the offscreen application once, during static initialization, as a global test
// environment that gtest takes ownership of; the variable exists only so that the registration
// runs.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new OffscreenApplication("control_test", qivInstallControlReporters));

}  // namespace

void FormTest::SetUp() {
  // Every later step needs root, so without it the whole test is skipped, and TearDown's clean-up
  // is guarded by the same check.
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: volumes and the filter host";
  ClearVolumeTable();
  (void)DeleteServiceEntry(u"qivVaultine");
  const QString key = QString::fromStdU16String(kSettingsKey);
  // The store is closed before its key is deleted and then reopened on the emptied key, so a test
  // sees none of the values an earlier test wrote.
  qivCloseSettings();
  ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, key));
  ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kVaultineKey));
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, key));
}

void FormTest::TearDown() {
  if (IsAdministrator()) {
    (void)qivStopProtection();
    if (LoadedFilterPid(u"qivVaultine")) (void)FilterUnload(u"qivVaultine");
    ClearVolumeTable();
  }
  // Let queued calls (the quit of a window that asked to end) run while nothing loops.
  QCoreApplication::processEvents();
}

std::string FormTest::DeclareDrive(char16_t letter) {
  // The folder's name ends in the letter, so u'C' gives "<dir>/driveC"; a failing mkdir is not
  // checked, and an existing folder is reused.
  std::string folder = dir_.path() + "/drive" + static_cast<char>(letter);
  mkdir(folder.c_str(), 0755);
  // An empty result from DeclareVolume counts as failure; the folder is returned either way.
  EXPECT_FALSE(DeclareVolume(letter, folder).empty());
  return folder;
}

std::u16string FormTest::DeviceOf(char16_t letter) {
  VolumeTable t;
  // The table is read again on each call; an unreadable table and an undeclared letter both give
  // an empty name.
  if (LoadVolumeTable(&t) != ERROR_SUCCESS) return {};
  for (const auto& d : t.drives)
    if (d.letter == letter) return d.target;
  return {};
}

void FormTest::UseStandInHost() {
  ServiceEntry e;
  e.name = u"qivVaultine";
  e.imagePath = Utf8ToUtf16(std::string(VAULTINE_BIN_DIR) + "/fake_filter_host");
  e.type = SERVICE_FILE_SYSTEM_DRIVER;
  ASSERT_EQ(WriteServiceEntry(e, false), 0);
}

void FormTest::StartStandInProtection(const std::vector<std::u16string>& devices) {
  UseStandInHost();
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  ASSERT_EQ(qivStartProtection(devices, record, false), S_OK);
  // The expected state depends only on whether any devices were given.
  ASSERT_EQ(qivQueryFilterState(), devices.empty() ? 2 : 3);
}

std::unique_ptr<TMainForm> FormTest::Create(const QStringList& arguments) {
  return std::make_unique<TMainForm>(arguments);
}

void ShowActive(TMainForm& form) {
  form.show();
  form.activateWindow();
  // The wait has a timeout; on failure the test records an error but goes on.
  EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
}

void ClickTab(TMainForm& form, QWidget* page) {
  QTabBar* bar = form.PageControlMain->tabBar();
  const int index = form.PageControlMain->indexOf(page);
  // A page that is not in the tab widget ends the test here instead of clicking an invalid
  // rectangle.
  ASSERT_GE(index, 0);
  // The point is in the tab bar's coordinates, at the centre of that tab's rectangle.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  ASSERT_EQ(form.PageControlMain->currentWidget(), page);
}

void TypeInto(QWidget* box, const QString& text) {
  QWidget* target = box;
  // A scroll area takes mouse events on its viewport, so the click goes there; the keys still go
  // to the box itself, which must hold the focus.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(box)) target = area->viewport();
  QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(box->hasFocus()) << box->objectName().toStdString();
  // Select-all followed by Delete empties the box whatever it held, so an empty text leaves it
  // empty.
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(box, Qt::Key_Delete);
  for (QChar c : text) {
    // A newline is pressed as Return so that a multi-line box gets a line break; other characters
    // are typed one at a time.
    if (c == u'\n')
      QTest::keyClick(box, Qt::Key_Return);
    else
      QTest::keyClicks(box, QString(c));
  }
}

void Click(QWidget* button) {
  // A check box takes clicks on its mark and caption only, at its left.
  const bool marked = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
  QTest::mouseClick(button, Qt::LeftButton, {},
                    marked ? QPoint(8, button->height() / 2) : button->rect().center());
}

void PressTab(TMainForm& form) {
  QWidget* focus = QApplication::focusWidget();
  // With no focused widget the key goes to the form.
  QTest::keyClick(focus ? focus : &form, Qt::Key_Tab);
}

std::u16string FilterImagePath() {
  ServiceEntry e;
  if (ReadServiceEntry(u"qivVaultine", &e) != ERROR_SUCCESS) return {};
  return e.imagePath;
}

std::u16string BinEntryName(const std::u16string& name, uint64_t fileTime,
                            const std::u16string& process) {
  std::optional<WString> entry = FilterEntryName(name, process, fileTime, false);
  EXPECT_TRUE(entry.has_value());
  // When no name can be formed the test fails, and the plain name is returned so that callers
  // still get a usable path.
  return entry ? *entry : name;
}

std::string PutBinEntry(const std::string& driveDir, const std::string& folder,
                        const std::u16string& entry, uint64_t size) {
  const std::string dir = driveDir + "/" + folder;
  // This overload throws std::filesystem::filesystem_error when the folders cannot be made.
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + Utf16ToUtf8(entry);
  // O_TRUNC empties an existing entry, so it is then sized anew.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    // Allocated, not sparse: maintenance counts the blocks an entry takes on disk.
    if (size > 0) {
      EXPECT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(size)), 0);
    }
    close(fd);
  }
  return path;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC; for example 1970-01-01 00:00:00 gives 0, so the result is
  // kFileTimeUnixEpoch itself.
  return kFileTimeUnixEpoch + static_cast<uint64_t>(timegm(&t)) * kFileTimeTicksPerSecond;
}

}  // namespace vlt::testing
