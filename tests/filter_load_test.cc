// Loading and unloading a filter host by its service name, with a stand-in host process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

// Each test runs only as an administrator; without it SetUp skips, so no registry key is written
// and no host is started.
class FilterLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    if (LoadedFilterPid(u"fakeFilter")) (void)FilterUnload(u"fakeFilter");
  }
  void Install(const std::string& image) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\fakeFilter",
                             0, KEY_ALL_ACCESS, &k, nullptr),
              ERROR_SUCCESS);
    // ImagePath is stored quoted. The byte count covers the terminating NUL: an image "/b/h" gives
    // 6 units, so 14 bytes are written.
    std::u16string text = u"\"" + Utf8ToUtf16(image) + u"\"";
    ASSERT_EQ(RegSetValueEx(k, u"ImagePath", REG_SZ, text.c_str(),
                            static_cast<int64_t>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  testing::ScopedMachineRoot dir_;
};

TEST_F(FilterLoadTest, LoadCreateUnload) {
  EXPECT_EQ(FilterLoad(u"fakeFilter"), static_cast<HRESULT>(0x80070002));  // no service key
  Install(e2e::BinPath("fake_filter_host"));
  ASSERT_EQ(FilterLoad(u"fakeFilter"), S_OK);
  // The pid is looked up in upper case, so this also shows that the lookup ignores the case of the
  // name.
  int pid = LoadedFilterPid(u"FAKEFILTER");
  EXPECT_GT(pid, 0);
  // A second load of a host that is already loaded must fail with its own code rather than start a
  // second host.
  EXPECT_EQ(FilterLoad(u"fakeFilter"), static_cast<HRESULT>(0x800700B7));
  HANDLE f;
  ASSERT_EQ(FilterCreate(u"fakeFilter", &f), S_OK);
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_EQ(FilterUnload(u"fakeFilter"), S_OK);
  // The host has ended (it may linger as a zombie until the system reaps it).
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // An empty read means the /proc entry is gone; otherwise the state field after the ") " that
  // closes the command name must be Z.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  EXPECT_EQ(LoadedFilterPid(u"fakeFilter"), 0);
  EXPECT_EQ(FilterCreate(u"fakeFilter", &f), kFilterNotFound);
  EXPECT_EQ(FilterUnload(u"fakeFilter"), kFilterNotFound);
}

TEST_F(FilterLoadTest, AHostThatFailsOrAStaleAnnouncementIsNotLoaded) {
  Install(e2e::BinPath("fake_filter_host"));
  // The variable is set only around this one load and removed before the later load, which must
  // succeed.
  setenv("FAKE_HOST_FAIL", "1", 1);
  EXPECT_NE(FilterLoad(u"fakeFilter"), S_OK);
  unsetenv("FAKE_HOST_FAIL");
  // An announcement left by a host that died, naming a pid that now runs something else.
  dir_.WriteFile("run/filters/fakefilter.pid", std::to_string(getpid()) + "\n");
  EXPECT_EQ(LoadedFilterPid(u"fakeFilter"), 0);
  EXPECT_EQ(FilterLoad(u"fakeFilter"), S_OK);
}

TEST_F(FilterLoadTest, OrdinaryUsersMayNotLoad) {
  Install(e2e::BinPath("fake_filter_host"));
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 10 marks a failed uid change, so it cannot be mistaken for the wrong load result,
    // which exits 1.
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    _exit(FilterLoad(u"fakeFilter") == static_cast<HRESULT>(0x80070522) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The refused child must leave nothing loaded behind it.
  EXPECT_EQ(LoadedFilterPid(u"fakeFilter"), 0);
}

}  // namespace
}  // namespace vlt
