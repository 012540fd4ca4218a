// The Control Center as a program: the hand-off between instances of one user, and "/start"
// followed by "/stop" against the stand-in filter host installed from the program's folder.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "platform/windows/window_messages.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

constexpr char16_t kSettings[] = u"Software\\Lumivane\\Vaultine\\Settings";
constexpr UINT kHandOver = 0x8880;

using Program = e2e::StartedProgram;
using e2e::WaitUntil;

// A REG_DWORD of the settings key; 0 when missing.
uint32_t SettingsDword(const std::u16string& name) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  std::string bytes;
  DWORD type = 0;
  uint32_t value = 0;
  if (RegQueryValueBytes(key, name, &type, &bytes) == ERROR_SUCCESS && bytes.size() == 4)
    std::memcpy(&value, bytes.data(), 4);
  RegCloseKey(key);
  return value;
}

HWND StoredWindow() {
  return SettingsDword(u"qivVaultineControlWindowHandle" + qivUserName());
}

class ControlProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(e2e::BinPath("vaultine")))
      GTEST_SKIP() << "the Control Center is not built (no GUI build)";
    ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kSettings));
  }
  void TearDown() override {
    if (IsAdministrator() && LoadedFilterPid(u"qivVaultine")) (void)FilterUnload(u"qivVaultine");
  }
};

// Each start of the Control Center makes the running one end and takes its place; the
// stored window handle then belongs to the newest.
TEST_F(ControlProgramTest, ASecondStartTakesOver) {
  Program first(e2e::BinPath("vaultine"), {});
  ASSERT_TRUE(WaitUntil([] { return StoredWindow() != kNoWindow; })) << "no window";
  const HWND firstWindow = StoredWindow();

  Program second(e2e::BinPath("vaultine"), {});
  EXPECT_EQ(first.Wait(60), 0);
  ASSERT_TRUE(WaitUntil([&] { return StoredWindow() != firstWindow; }));
  const HWND secondWindow = StoredWindow();
  EXPECT_TRUE(second.Running());
  EXPECT_EQ(SendWindowMessage(firstWindow, kHandOver, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);

  // The instance that took over is found by the next start in turn.
  Program third(e2e::BinPath("vaultine"), {});
  EXPECT_EQ(second.Wait(60), 0);
  ASSERT_TRUE(WaitUntil([&] { return StoredWindow() != secondWindow; }));
  EXPECT_TRUE(third.Running());
  EXPECT_EQ(SendWindowMessage(StoredWindow(), kHandOver, 0, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(third.Wait(60), 0);
}

// "/start" then "/stop": the filter is installed from the program's own folder, loaded,
// started on the checked volume and stopped again; it stays loaded, attached nowhere.
TEST_F(ControlProgramTest, StartThenStopLeavesProtectionStopped) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  testing::ClearVolumeTable();
  const std::string volume = dir.path() + "/c";
  mkdir(volume.c_str(), 0755);
  const std::u16string device = testing::DeclareVolume(u'C', volume);
  ASSERT_FALSE(device.empty());

  // The "system directory": the program's folder, with the stand-in as the filter host.
  const std::string system = dir.path() + "/system";
  mkdir(system.c_str(), 0755);
  namespace fs = std::filesystem;
  for (const char* file : {"vaultine", "rundll32", "qivVlt64.inf", "qivVlt32.inf"})
    fs::copy_file(e2e::BinPath(file), system + "/" + file);
  fs::copy_file(e2e::BinPath("fake_filter_host"), system + "/qivVlt64");

  Program program(system + "/vaultine", {"/start", "/stop"});
  ASSERT_TRUE(WaitUntil([] { return StoredWindow() != kNoWindow; }));
  // Handled once creation, and with it the command line, is done; then the program ends.
  EXPECT_EQ(SendWindowMessage(StoredWindow(), kHandOver, 0, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(program.Wait(60), 0);

  EXPECT_EQ(SettingsDword(u"qivVaultineV100Installed"), 1u) << "the start did not succeed";
  const int host = LoadedFilterPid(u"qivVaultine");
  ASSERT_NE(host, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host) + "/exe").string(),
            system + "/qivVlt64");
  EXPECT_EQ(qivQueryFilterState(), 2);
  std::vector<std::u16string> attached;
  ASSERT_EQ(qivLoadAttachedVolumes(attached), ERROR_SUCCESS);
  EXPECT_EQ(attached, std::vector<std::u16string>{device});
  testing::ClearVolumeTable();
}

}  // namespace
}  // namespace vlt
