// The autostart service at a simulated boot: a temporary system directory holds copies of the
// service, rundll32, the INF files and a stand-in filter host under the host's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;

class ServiceBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
    sys_ = dir_.path() + "/sys";
    fs::create_directories(sys_);
    for (const char* f : {"VaultineService", "rundll32", "qivVlt64.inf", "qivVlt32.inf"})
      fs::copy_file(e2e::BinPath(f), sys_ + "/" + f);
    fs::copy_file(e2e::BinPath("fake_filter_host"), sys_ + "/qivVlt64");
    // Every user may reach the programs and the machine (the non-administrator case).
    chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override {
    if (IsAdministrator() && LoadedFilterPid(u"qivVaultine")) (void)FilterUnload(u"qivVaultine");
  }
  // Runs a program of the temporary system directory; its exit code.
  int RunSys(const std::string& program, const std::vector<std::string>& args = {}, uid_t uid = 0) {
    pid_t pid = fork();
    if (pid == 0) {
      if (uid && setresuid(uid, uid, uid) != 0) _exit(100);
      std::vector<char*> argv;
      std::string path = sys_ + "/" + program;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void SetStart(std::u16string_view service, DWORD start) {
    ASSERT_EQ(qivRegWriteDword(u"", HKEY_LOCAL_MACHINE,
                               u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(service),
                               start, u"Start"),
              ERROR_SUCCESS);
  }
  // Installs the filter and the service, both to start at boot.
  void InstallForBoot() {
    ASSERT_EQ(RunSys("rundll32", {"setupapi,InstallHinfSection", "DefaultInstall", "132",
                                  sys_ + "/qivVlt64.inf"}),
              0);
    ASSERT_EQ(RunSys("VaultineService", {"/install"}), 0);
    SetStart(u"qivVaultine", 0);
    SetStart(u"qivVaultineService", 2);
  }
  std::vector<std::u16string> StoredVolumes() {
    std::vector<std::u16string> v;
    EXPECT_EQ(qivLoadAttachedVolumes(v), ERROR_SUCCESS);
    return v;
  }
  testing::ScopedMachineRoot dir_{"root"};
  std::string sys_;
};

TEST_F(ServiceBootTest, BootWithAStoredRecordAndTwoVolumesProtects) {
  InstallForBoot();
  ServiceEntry service;
  ASSERT_EQ(ReadServiceEntry(u"qivVaultineService", &service), 0);
  EXPECT_EQ(service.displayName, u"Vaultine Autostart");
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  ASSERT_EQ(qivSaveConfig(record), ERROR_SUCCESS);
  const std::vector<std::u16string> volumes = {u"\\Device\\HarddiskVolume1",
                                               u"\\Device\\HarddiskVolume2"};
  ASSERT_EQ(qivSaveAttachedVolumes(volumes), ERROR_SUCCESS);

  auto r = e2e::RunProgram("vaultinectl", {"boot"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qivQueryFilterState(), 3);
  EXPECT_EQ(StoredVolumes(), volumes);

  // Started again by hand while protecting: it reconfigures and still protects.
  EXPECT_EQ(RunSys("VaultineService"), 0);
  EXPECT_EQ(qivQueryFilterState(), 3);
  EXPECT_EQ(StoredVolumes(), volumes);
}

TEST_F(ServiceBootTest, BootWithoutAStoredRecordProtectsNothing) {
  InstallForBoot();
  auto r = e2e::RunProgram("vaultinectl", {"boot"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qivQueryFilterState(), 2);
  EXPECT_TRUE(StoredVolumes().empty());
}

TEST_F(ServiceBootTest, AnOrdinaryUserGetsTheStartResultAndChangesNothing) {
  InstallForBoot();
  ASSERT_EQ(qivSaveAttachedVolumes({u"\\Device\\HarddiskVolume1"}), ERROR_SUCCESS);
  // The filter is not loaded: the connection fails (file not found, low byte 2).
  EXPECT_EQ(RunSys("VaultineService", {}, 65534), 2);
  EXPECT_EQ(StoredVolumes(), std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});
  EXPECT_EQ(LoadedFilterPid(u"qivVaultine"), 0);
  // Loaded by an administrator: the configuration is refused (access denied, low byte 5).
  ASSERT_EQ(FilterLoad(u"qivVaultine"), S_OK);
  EXPECT_EQ(RunSys("VaultineService", {}, 65534), 5);
  EXPECT_EQ(qivQueryFilterState(), 2);
  EXPECT_EQ(StoredVolumes(), std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});
}

TEST_F(ServiceBootTest, InstallAndUninstallTheServiceEntry) {
  ASSERT_EQ(RunSys("VaultineService", {"/install"}), 0);
  ServiceEntry e;
  ASSERT_EQ(ReadServiceEntry(u"qivVaultineService", &e), 0);
  EXPECT_EQ(e.start, SERVICE_DEMAND_START);
  EXPECT_EQ(e.imagePath, u"\"" + Utf8ToUtf16(sys_) + u"/VaultineService\"");
  ASSERT_EQ(RunSys("VaultineService", {"/uninstall"}), 0);
  EXPECT_EQ(ReadServiceEntry(u"qivVaultineService", &e), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace vlt
