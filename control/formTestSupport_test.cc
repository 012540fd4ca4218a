// The application object of the Control Center's tests (windows open on no screen) and the
// shared fixture.
#include "control/formTestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>

#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/fltlib/loader.h"
#include "platform/scm/scm.h"
#include "platform/users/users.h"

namespace vlt::testing {
namespace {

class ControlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "control_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    qivInstallControlReporters();
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ControlEnvironment);

}  // namespace

void FormTest::SetUp() {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: volumes and the filter host";
  ClearVolumeTable();
  (void)DeleteServiceEntry(u"qivVaultine");
  const QString key = QString::fromStdU16String(kSettingsKey);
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
  std::string folder = dir_.path() + "/drive" + static_cast<char>(letter);
  mkdir(folder.c_str(), 0755);
  EXPECT_FALSE(DeclareVolume(letter, folder).empty());
  return folder;
}

std::u16string FormTest::DeviceOf(char16_t letter) {
  VolumeTable t;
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
  ASSERT_EQ(qivQueryFilterState(), devices.empty() ? 2 : 3);
}

std::unique_ptr<TMainForm> FormTest::Create(const QStringList& arguments) {
  return std::make_unique<TMainForm>(arguments);
}

std::u16string FilterImagePath() {
  ServiceEntry e;
  if (ReadServiceEntry(u"qivVaultine", &e) != ERROR_SUCCESS) return {};
  return e.imagePath;
}

}  // namespace vlt::testing
