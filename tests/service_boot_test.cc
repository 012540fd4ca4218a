// The autostart service at a simulated boot: a temporary system directory holds copies of the
// service, rundll32, the INF files and a stand-in filter host under the host's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/regfile.h"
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
  ASSERT_EQ(qivSaveAttachedVolumes({u"\\Device\\HarddiskVolume1"}), ERROR_SUCCESS);
  auto r = e2e::RunProgram("vaultinectl", {"boot"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qivQueryFilterState(), 2);
  // Nothing was written in place of the missing record, and the list stays for a later start.
  VAULTINE_CONFIG record{};
  EXPECT_EQ(qivLoadConfig(record), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(StoredVolumes(), std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});
  EXPECT_NE(r.err.find("no configuration record is stored"), std::string::npos) << r.err;
}

TEST_F(ServiceBootTest, AnOrdinaryUserGetsTheStartResultAndChangesNothing) {
  InstallForBoot();
  ASSERT_EQ(qivSaveConfig(BuildConfigRecord(ConfigInputs{})), ERROR_SUCCESS);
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

// The service key as text, for before-and-after comparisons.
std::u16string ExportServiceKey() {
  std::u16string text;
  EXPECT_EQ(RegExportText(u"HKEY_LOCAL_MACHINE\\" + std::u16string(kFilterServiceKey), &text),
            ERROR_SUCCESS);
  return text;
}

// A stored value that is no record the filter can honour: the boot says so with a non-zero
// exit and a log line, sends nothing, and leaves the stored record and volumes as they were.
TEST_F(ServiceBootTest, AnInvalidStoredRecordIsReportedAndKept) {
  InstallForBoot();
  ASSERT_EQ(qivSaveAttachedVolumes({u"\\Device\\HarddiskVolume1"}), ERROR_SUCCESS);
  const VAULTINE_CONFIG good = BuildConfigRecord(ConfigInputs{});
  auto edited = [&](void (*edit)(VAULTINE_CONFIG&)) {
    VAULTINE_CONFIG r = good;
    edit(r);
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  const std::string goodBytes = edited([](VAULTINE_CONFIG&) {});
  struct Case {
    const char* label;
    std::string value;
    DWORD type;
  } cases[] = {
      {"100 bytes", goodBytes.substr(0, 100), REG_BINARY},
      {"6452 bytes", goodBytes.substr(0, 6452), REG_BINARY},
      {"empty bin folder", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u""); }), REG_BINARY},
      {"bin folder \\", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\"); }), REG_BINARY},
      {"bin folder \\..\\", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\..\\"); }),
       REG_BINARY},
      {"bin folder without backslashes",
       edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"_VAULTINE_"); }), REG_BINARY},
      {"NUL separators", edited([](VAULTINE_CONFIG& r) { r.separationChar.SetUnits(u"()"); }),
       REG_BINARY},
      {"flag bytes 0xFF",
       edited([](VAULTINE_CONFIG& r) { r.storeFileName = r.storeDeletionTime = 0xFF; }),
       REG_BINARY},
      {"backup mode with the folder \\..", edited([](VAULTINE_CONFIG& r) {
         r.backupMode = 1;
         r.backupDir.Set(u"\\..");
       }),
       REG_BINARY},
      {"all bytes 0xFF", std::string(kConfigRecordSize, '\xFF'), REG_BINARY},
      {"a record stored as text", goodBytes, REG_SZ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(qivRegWriteValue(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey,
                               static_cast<int64_t>(c.value.size()), c.type, c.value.data(),
                               u"VaultineConfig"),
              ERROR_SUCCESS);
    const std::u16string before = ExportServiceKey();
    auto r = e2e::RunProgram("vaultinectl", {"boot"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("VaultineService: the stored configuration record cannot be used"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ExportServiceKey(), before);
    EXPECT_EQ(qivQueryFilterState(), 2);  // loaded at boot, protecting nothing, configured by none
    auto status = e2e::RunProgram("vaultinectl", {"filter", "status"});
    EXPECT_NE(status.out.find("stored configuration record cannot be used"), std::string::npos)
        << status.out;
  }
  // Made whole again, the next boot protects.
  ASSERT_EQ(qivSaveConfig(good), ERROR_SUCCESS);
  auto r = e2e::RunProgram("vaultinectl", {"boot"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qivQueryFilterState(), 3);
  auto status = e2e::RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_EQ(status.out.find("cannot be used"), std::string::npos) << status.out;
}

// A damaged, empty or lost machine hive: boot and the service fail loudly, the hive is not made
// again, and a copy of a damaged one is kept aside.
TEST_F(ServiceBootTest, ADamagedOrMissingHiveIsReportedAndNeverMadeAgain) {
  InstallForBoot();
  ASSERT_EQ(qivSaveConfig(BuildConfigRecord(ConfigInputs{})), ERROR_SUCCESS);
  ASSERT_EQ(qivSaveAttachedVolumes({u"\\Device\\HarddiskVolume1"}), ERROR_SUCCESS);
  const std::string registry = dir_.path() + "/root/registry";
  const std::string hive = registry + "/machine.hive";
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: the file is gone
  } cases[] = {
      {"not a database", std::string(8192, 'j')},
      {"zero length", std::string()},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* part : {"", "-wal", "-shm"}) unlink((hive + part).c_str());
    if (c.content) dir_.WriteFile("root/registry/machine.hive", *c.content);
    auto r = e2e::RunProgram("vaultinectl", {"boot"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the machine registry hive " + hive + " is damaged or missing"),
              std::string::npos)
        << r.err;
    EXPECT_NE(RunSys("VaultineService"), 0);
    if (c.content) {
      EXPECT_EQ(testing::ReadFile(hive), *c.content);
      EXPECT_NE(r.err.find("a copy is kept at " + hive + ".damaged-"), std::string::npos) << r.err;
    } else {
      EXPECT_FALSE(fs::exists(hive));
    }
    auto status = e2e::RunProgram("vaultinectl", {"filter", "status"});
    EXPECT_NE(status.out.find("boot: the machine registry hive"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("VaultineService: the machine registry hive"), std::string::npos)
        << status.out;
  }
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(registry))
    copies += e.path().filename().string().rfind("machine.hive.damaged-", 0) == 0;
  EXPECT_GE(copies, 2u);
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
