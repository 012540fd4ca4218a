// A simulated boot with the real filter host: the boot step loads qivVlt64 and runs the
// autostart service from a temporary system directory, which replays the stored record and
// two stored volumes; both volumes are then really protected.
#include <filesystem>
#include <fstream>

#include "platform/registry/registry.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

namespace fs = std::filesystem;

class ServiceBootHostTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    sys_ = machine_.path() + "/sys";
    fs::create_directories(sys_);
    for (const char* f :
         {"VaultineService", "rundll32", "qivVlt64.inf", "qivVlt32.inf", "qivVlt64"})
      fs::copy_file(BinPath(f), sys_ + "/" + f);
  }
  std::string sys_;
};

TEST_F(ServiceBootHostTest, BootReplaysTheStoredRecordAndVolumes) {
  std::string dirC, dirD;
  const std::vector<std::u16string> volumes = {Volume(u'C', "c", &dirC), Volume(u'D', "d", &dirD)};
  record_ = BuildConfigRecord(ConfigInputs{});
  ASSERT_EQ(qivSaveConfig(record_), ERROR_SUCCESS);
  ASSERT_EQ(qivSaveAttachedVolumes(volumes), ERROR_SUCCESS);
  ASSERT_EQ(RunAs({sys_ + "/rundll32", "setupapi,InstallHinfSection", "DefaultInstall", "132",
                   sys_ + "/qivVlt64.inf"}),
            0);
  ASSERT_EQ(RunAs({sys_ + "/VaultineService", "/install"}), 0);
  for (const char16_t* key : {u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine",
                              u"SYSTEM\\CurrentControlSet\\Services\\qivVaultineService"}) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    DWORD start = std::u16string_view(key).ends_with(u"Service") ? 2 : 0;
    ASSERT_EQ(RegSetValueEx(k, u"Start", REG_DWORD, &start, 4), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  { std::ofstream(dirC + "/report.doc") << "quarterly"; }
  { std::ofstream(dirD + "/notes.txt") << "notes"; }

  auto r = RunProgram("vaultinectl", {"boot"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << HostLog();
  EXPECT_EQ(qivQueryFilterState(), 3);
  std::vector<std::u16string> stored;
  ASSERT_EQ(qivLoadAttachedVolumes(stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, volumes);
  EXPECT_TRUE(HostMountAt(dirC));
  EXPECT_TRUE(HostMountAt(dirD));

  // A real deletion on each volume lands in its bin.
  EXPECT_EQ(RunAs({"rm", dirC + "/report.doc"}), 0);
  EXPECT_EQ(RunAs({"rm", dirD + "/notes.txt"}), 0);
  EXPECT_FALSE(Exists(dirC + "/report.doc"));
  auto binC = Bin(dirC), binD = Bin(dirD);
  ASSERT_EQ(binC.size(), 1u);
  EXPECT_EQ(binC[0].name, "report.doc");
  EXPECT_EQ(binC[0].process, "rm");
  EXPECT_EQ(testing::ReadFile(binC[0].path), "quarterly");
  ASSERT_EQ(binD.size(), 1u);
  EXPECT_EQ(binD[0].name, "notes.txt");
}

}  // namespace
}  // namespace vlt::e2e
