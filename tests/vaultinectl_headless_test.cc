// The machine run from the command line alone, as an administrator of a server where nobody is
// logged in to a desktop: the filter's status for every user, the rules changed and sent while
// protection runs, and a bin trimmed by the maintenance timer's own command.
#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/qivMaintenanceStore.h"
#include "platform/mutex/named_mutex.h"
#include "platform/registry/registry.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// Runs vaultinectl with args as uid (root when 0); its exit code and standard output.
RunResult CtlAs(uint32_t uid, const std::vector<std::string>& args) {
  testing::TempDir io;
  const std::string out = io.path() + "/out";
  chmod(io.path().c_str(), 0777);
  std::vector<std::string> argv{BinPath("vaultinectl")};
  argv.insert(argv.end(), args.begin(), args.end());
  const int code = InChild(
      [&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) return 124;
        dup2(fd, 1);
        std::vector<char*> v;
        for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        return 127;
      },
      uid);
  RunResult r;
  r.exitCode = code;
  r.out = testing::ReadFile(out);
  return r;
}

class HeadlessTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'X', "x", &root_);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    std::ofstream(P(rel)) << content;
  }

  std::u16string device_;
  std::string root_;
};

TEST_F(HeadlessTest, FilterStatusIsTheSameForEveryUser) {
  RunResult root = CtlAs(0, {"filter", "status"});
  RunResult nobody = CtlAs(kNobody, {"filter", "status"});
  EXPECT_EQ(root.exitCode, 3) << root.out;
  EXPECT_EQ(nobody.exitCode, 3) << nobody.out;
  EXPECT_EQ(nobody.out, root.out);

  Protect({device_});
  root = CtlAs(0, {"filter", "status"});
  nobody = CtlAs(kNobody, {"filter", "status"});
  EXPECT_EQ(root.exitCode, 0) << root.out;
  EXPECT_EQ(nobody.exitCode, 0) << nobody.out;
  EXPECT_NE(root.out.find("instances: 1"), std::string::npos) << root.out;
  EXPECT_EQ(nobody.out, root.out);
}

TEST_F(HeadlessTest, ConfigDefaultWithoutDrivesKeepsTheVolumeList) {
  ASSERT_EQ(RunProgram("vaultinectl", {"config", "default", "X:"}).exitCode, 0);
  const RunResult refused = RunProgram("vaultinectl", {"config", "default"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--no-volumes"), std::string::npos) << refused.err;
  std::vector<std::u16string> volumes;
  ASSERT_EQ(qivLoadAttachedVolumes(volumes), 0);
  EXPECT_EQ(volumes, std::vector<std::u16string>{device_});

  EXPECT_EQ(RunProgram("vaultinectl", {"config", "default", "--no-volumes"}).exitCode, 0);
  ASSERT_EQ(qivLoadAttachedVolumes(volumes), 0);
  EXPECT_TRUE(volumes.empty());
}

// The rules changed from the command line reach the running filter: .bak files are kept until
// they are excluded; then a.bak goes for good and a.txt is kept in the bin.
TEST_F(HeadlessTest, ConfigSetReachesTheRunningFilter) {
  ASSERT_EQ(RunProgram("vaultinectl", {"config", "default", "X:"}).exitCode, 0);
  ASSERT_EQ(RunProgram("vaultinectl", {"config", "set", "--exclude", "*.log"}).exitCode, 0);
  RunResult start = RunProgram("vaultinectl", {"start"});
  ASSERT_EQ(start.exitCode, 0) << start.out << start.err << HostLog();
  hostPid_ = LoadedFilterPid(kFilterName);
  record_ = BuildConfigRecord(ConfigInputs{});  // the separators the bin is read with
  Write("old.bak", "kept");
  EXPECT_EQ(RunAs({"rm", P("old.bak")}), 0);
  ASSERT_EQ(Bin(root_).size(), 1u) << HostLog();

  const RunResult set = RunProgram("vaultinectl", {"config", "set", "--exclude", "*.tmp;*.bak"});
  ASSERT_EQ(set.exitCode, 0) << set.out << set.err;
  EXPECT_NE(set.out.find("sent to the running filter"), std::string::npos) << set.out;

  Write("a.bak", "backup");
  Write("a.txt", "text");
  EXPECT_EQ(RunAs({"rm", P("a.bak"), P("a.txt")}), 0);
  EXPECT_FALSE(Exists(P("a.bak")) || Exists(P("a.txt")));
  std::vector<std::string> names;
  for (const BinEntry& e : Bin(root_)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "old.bak"})) << HostLog();
  // The bin listing names who deleted each entry, as the filter recorded it.
  const RunResult listed = RunProgram("vaultinectl", {"bin", "list", "X:", "--json"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"user\":\"root\""), std::string::npos) << listed.out;

  const RunResult show = CtlAs(kNobody, {"config", "show"});
  EXPECT_EQ(show.exitCode, 0);
  EXPECT_NE(show.out.find("exclude masks: *.TMP;*.BAK\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("protection: protecting"), std::string::npos) << show.out;

  const RunResult stop = RunProgram("vaultinectl", {"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  const RunResult status = CtlAs(0, {"filter", "status"});
  EXPECT_NE(status.out.find("instances: 0"), std::string::npos) << status.out;
}

// The exact command of the maintenance timer's service, with no Control Center and no filter:
// a bin over its stored size limit loses its oldest entries until it fits.
TEST_F(HeadlessTest, TheTimersCommandTrimsABinOverItsSizeLimit) {
  // The unit as installation writes it, with this build's programs in place of the installed
  // program folder.
  std::ifstream unit(std::string(VAULTINE_SOURCE_DIR) +
                     "/packaging/vaultine-maintenance.service.in");
  std::string line, command;
  while (std::getline(unit, line))
    if (line.rfind("ExecStart=", 0) == 0) command = line.substr(10);
  ASSERT_FALSE(command.empty()) << "no ExecStart in the maintenance unit";
  const std::string placeholder = "@VAULTINE_BIN_DIR@";
  const size_t at = command.find(placeholder);
  ASSERT_EQ(at, 0u) << command;
  command.replace(at, placeholder.size(), VAULTINE_BIN_DIR);
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  ASSERT_EQ(argv[0], BinPath("vaultinectl"));

  ASSERT_EQ(RunProgram("vaultinectl", {"config", "default", "X:"}).exitCode, 0);
  // One megabyte at most, nothing removed for age.
  HKEY key;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, kStoredSettingsKey, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
  for (const auto& [name, value] :
       std::vector<std::pair<std::u16string, uint32_t>>{{u"AlwaysDeleteIfDaysOldEnabled", 0},
                                                        {u"AlwaysDeleteIfDaysOld", 10},
                                                        {u"MaintainMaximumSize", 1},
                                                        {u"MaximumSizeAsPercentage", 0},
                                                        {u"MaximumSize", 1},
                                                        {u"MinimumFreeSpace", 0},
                                                        {u"MinimumFreeSpaceAsPercentage", 0}})
    ASSERT_EQ(RegSetValueEx(key, u"ALL VOLUMES" + name, REG_DWORD, &value, 4), 0);
  RegCloseKey(key);

  // Three entries of 600 KiB deleted an hour apart: the oldest two must go.
  const std::string bin = P("_VAULTINE_/srv/share");
  ASSERT_EQ(system(("mkdir -p '" + bin + "'").c_str()), 0);
  const uint64_t now = SystemClock().SystemTime();
  std::vector<std::string> entries;
  for (int i = 0; i < 3; ++i) {
    const uint64_t when = now - (3 - i) * 3600 * kFileTimeTicksPerSecond;
    const std::string name = "(f" + std::to_string(i) + ".dat)(" +
                             Utf16ToUtf8(FormatBinTime(when)) + ")(smbd)f" + std::to_string(i) +
                             ".dat";
    entries.push_back(bin + "/" + name);
    std::ofstream(entries.back()) << std::string(600 * 1024, 'x');
  }
  RunResult pass = RunProgram("vaultinectl", {argv.begin() + 1, argv.end()});
  EXPECT_EQ(pass.exitCode, 0) << pass.out << pass.err;
  EXPECT_FALSE(Exists(entries[0]));
  EXPECT_FALSE(Exists(entries[1]));
  EXPECT_TRUE(Exists(entries[2]));
  EXPECT_NE(pass.out.find("deleted: " + entries[0] + " (f0.dat, bin exceeds size"),
            std::string::npos)
      << pass.out;
  EXPECT_NE(pass.out.find("deleted 2 entries"), std::string::npos) << pass.out;
}

// A pass of the command line waits for one that holds the maintenance mutex (a Control Center's
// worker here stands for any other process) and says so; it runs once the mutex is free.
TEST_F(HeadlessTest, MaintainWaitsForAnotherPass) {
  ASSERT_EQ(RunProgram("vaultinectl", {"config", "default", "X:"}).exitCode, 0);
  std::unique_ptr<NamedMutex> mutex;  // of this test's machine
  const DWORD created = CreateNamedMutex(kMaintenanceMutexName, false, &mutex);
  ASSERT_TRUE(created == ERROR_SUCCESS || created == ERROR_ALREADY_EXISTS) << created;
  ASSERT_EQ(mutex->Wait(INFINITE), WAIT_OBJECT_0);
  testing::TempDir io;
  const std::string out = io.path() + "/out";
  const pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    const std::string ctl = BinPath("vaultinectl");
    execl(ctl.c_str(), ctl.c_str(), "maintain", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool waiting = WaitFor(
      [&] { return testing::ReadFile(out).find("waiting for another") != std::string::npos; },
      std::chrono::seconds(20));
  int status = 0;
  const bool stillRunning = waitpid(pid, &status, WNOHANG) == 0;
  EXPECT_EQ(mutex->Release(), 0u);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(waiting) << testing::ReadFile(out);
  EXPECT_TRUE(stillRunning);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::ReadFile(out);
  EXPECT_NE(testing::ReadFile(out).find("deleted 0 entries"), std::string::npos);
}

}  // namespace
}  // namespace vlt::e2e
