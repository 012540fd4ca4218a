// Filter installation from the INF files with rundll32, and the boot step, as real processes
// on a temporary machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

class InstallBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    // Both names are unloaded, so a host left by the install test or the boot test does not
    // outlive it.
    for (const char16_t* f : {u"qivVaultine", u"fakeFilter"})
      if (LoadedFilterPid(f)) (void)FilterUnload(f);
  }
  static std::u16string Text(std::u16string_view key, std::u16string_view value) {
    HKEY k;
    // Any non-zero result from opening the key, or later from the query, becomes a marker string,
    // and the comparison message then shows which step failed.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k)) return u"<no key>";
    std::string bytes;
    DWORD type;
    LONG rc = RegQueryValueBytes(k, value, &type, &bytes);
    RegCloseKey(k);
    if (rc) return u"<no value>";
    // A REG_DWORD is shown as its decimal text, so "Type" reads "2".
    if (type == REG_DWORD) return ToU16(*reinterpret_cast<const uint32_t*>(bytes.data()));
    std::u16string t;
    // Other data is read as little-endian UTF-16 pairs with zero units dropped, so the stored
    // terminator disappears: bytes 'A',0,'B',0,0,0 give u"AB". An odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      if (char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)))
        t.push_back(c);
    return t;
  }
  testing::ScopedMachineRoot dir_;
};

TEST_F(InstallBootTest, RundllInstallsTheFilterServiceKeyAndKeepsAChosenStartType) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine";
  // Here the entry point, section, mode and INF file are passed as separate arguments.
  auto r = e2e::RunProgram("rundll32", {"setupapi,InstallHinfSection", "DefaultInstall", "132",
                                        e2e::BinPath("qivVlt64.inf")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Text(key, u"ImagePath"), Utf8ToUtf16(e2e::BinPath("qivVlt64")));
  EXPECT_EQ(Text(key, u"Type"), u"2");
  EXPECT_EQ(Text(key, u"Start"), u"3");
  EXPECT_EQ(Text(key, u"Group"), u"FSFilter Activity Monitor");
  EXPECT_EQ(Text(key + u"\\Instances", u"DefaultInstance"), u"Vaultine Instance");
  EXPECT_EQ(Text(key + u"\\Instances\\Vaultine Instance", u"Altitude"), u"385100");
  EXPECT_EQ(Text(key + u"\\Instances\\Vaultine Instance", u"Flags"), u"1");

  DWORD boot = 0;
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // The Start value in `boot` (0) is written by hand, so the second install below must keep it
  // rather than reset it to 3.
  ASSERT_EQ(RegSetValueEx(k, u"Start", REG_DWORD, &boot, 4), ERROR_SUCCESS);
  RegCloseKey(k);
  // One string, as the program runner passes it.
  r = e2e::RunProgram("rundll32", {"setupapi,InstallHinfSection DefaultInstall 132 " +
                                   e2e::BinPath("qivVlt32.inf")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Text(key, u"Start"), u"0");

  // A minimal INF whose AddService line names a service and nothing else; installing it must end
  // with exit code 1.
  dir_.WriteFile("bad.inf", "[Version]\nSignature=x\n[DefaultInstall.Services]\nAddService=a\n");
  r = e2e::RunProgram("rundll32", {"setupapi,InstallHinfSection", "DefaultInstall", "132",
                                   dir_.path() + "/bad.inf"});
  EXPECT_EQ(r.exitCode, 1);
  // An entry other than setupapi's InstallHinfSection gives exit code 2, apart from the INF
  // failure's 1.
  EXPECT_EQ(e2e::RunProgram("rundll32", {"shell32,Control_RunDLL"}).exitCode, 2);
}

TEST_F(InstallBootTest, BootLoadsBootDriversAndRunsAutomaticServices) {
  ServiceEntry driver{u"fakeFilter",
                      u"",
                      u"",
                      Utf8ToUtf16(e2e::BinPath("fake_filter_host")),
                      SERVICE_FILE_SYSTEM_DRIVER,
                      SERVICE_BOOT_START,
                      1,
                      u""};
  // The same host as the driver, but demand-start, so boot must neither load it nor mention it.
  ServiceEntry onDemand{u"lazyFilter",
                        u"",
                        u"",
                        Utf8ToUtf16(e2e::BinPath("fake_filter_host")),
                        SERVICE_FILE_SYSTEM_DRIVER,
                        SERVICE_DEMAND_START,
                        1,
                        u""};
  // A service whose program records that it ran.
  dir_.WriteFile("svc.sh", "#!/bin/sh\ntouch \"$VAULTINE_ROOT/service-ran\"\nexit 7\n");
  // Without the execute bit the auto-start service could not be run.
  chmod((dir_.path() + "/svc.sh").c_str(), 0755);
  ServiceEntry service{u"someService",
                       u"Some",
                       u"",
                       u"\"" + Utf8ToUtf16(dir_.path()) + u"/svc.sh\"",
                       SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_AUTO_START,
                       1,
                       u""};
  // All three entries must be written before boot, which reads them from the registry.
  for (const auto& e : {driver, onDemand, service}) ASSERT_EQ(WriteServiceEntry(e, false), 0);

  auto r = e2e::RunProgram("vaultinectl", {"boot"});
  // Boot carries on after the service fails, so the driver is still started, but the whole run
  // exits with 1.
  EXPECT_EQ(r.exitCode, 1) << r.out;  // the service ended with 7
  EXPECT_NE(r.out.find("driver fakeFilter: started"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("service someService: failed (0x00000007)"), std::string::npos) << r.out;
  // Demand-start drivers are left out of boot's output altogether.
  EXPECT_EQ(r.out.find("lazyFilter"), std::string::npos);
  EXPECT_GT(LoadedFilterPid(u"fakeFilter"), 0);
  EXPECT_EQ(LoadedFilterPid(u"lazyFilter"), 0);
  // The marker file exists only if the service program really ran, even though it exited with 7.
  EXPECT_EQ(access((dir_.path() + "/service-ran").c_str(), F_OK), 0);
  // A second boot finds the driver loaded and goes on.
  r = e2e::RunProgram("vaultinectl", {"boot"});
  // The driver is already loaded from the first boot, and boot still reports it as started.
  EXPECT_NE(r.out.find("driver fakeFilter: started"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vlt
