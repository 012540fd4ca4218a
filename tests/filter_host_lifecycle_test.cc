// The filter host's life: attaching mounts, detaching and unloading unmount, a killed host is
// replaced, a dead host's mounts are cleared at the next start, and the machine root is never
// mounted over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FilterHostLifecycleTest : public FilterHostTest {};

TEST_F(FilterHostLifecycleTest, DetachAndUnloadLeaveTheRootUsable) {
  std::string a, b;
  const std::u16string deviceA = Volume(u'P', "a", &a);
  const std::u16string deviceB = Volume(u'Q', "b", &b);
  ASSERT_NO_FATAL_FAILURE(Protect({deviceA, deviceB}));
  EXPECT_TRUE(HostMountAt(a));
  EXPECT_TRUE(HostMountAt(b));
  EXPECT_EQ(qivGetInstanceCount(), 2);
  RunResult status = RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_NE(status.out.find("instances: 2"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mounted: " + a), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mounted: " + b), std::string::npos) << status.out;

  // Stop detaches every volume: the mounts go, the filter stays loaded.
  EXPECT_EQ(qivStopProtection(), S_OK);
  EXPECT_FALSE(HostMountAt(a));
  EXPECT_FALSE(HostMountAt(b));
  EXPECT_EQ(qivQueryFilterState(), 2);

  // Unloading with volumes attached unmounts them too.
  ASSERT_NO_FATAL_FAILURE(Protect({deviceA}));
  EXPECT_TRUE(HostMountAt(a));
  (void)qivStopProtection();
  ASSERT_NO_FATAL_FAILURE(Protect({deviceA}));
  EXPECT_EQ(RunProgram("vaultinectl", {"filter", "unload", "qivVaultine"}).exitCode, 0);
  EXPECT_FALSE(HostMountAt(a));
  EXPECT_TRUE(Exists(a));
  status = RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_NE(status.out.find("not loaded"), std::string::npos) << status.out;
  const std::string log = HostLog();
  EXPECT_NE(log.find("End Driver Entry, status==0"), std::string::npos) << log;
  EXPECT_NE(log.find("unmounted"), std::string::npos) << log;
  EXPECT_EQ(log.find("ended from outside"), std::string::npos) << log;
}

// SIGKILL in the middle of a burst of deletions by find: a new host serves the root within two
// seconds, the guard lives on, and no file is lost: each is in place or in the bin.
TEST_F(FilterHostLifecycleTest, AHostKilledMidBurstLosesNothing) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  constexpr int kFiles = 3000;
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    int fd = open((root + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    close(fd);
    names.insert(name);
  }
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root));

  pid_t deleter = fork();
  if (deleter == 0) {
    execlp("find", "find", root.c_str(), "-maxdepth", "1", "-name", "f*.txt", "-delete",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kill once part of the files are in the bin.
  ASSERT_TRUE(WaitFor([&] { return Bin(root).size() >= kFiles / 10; }, seconds(20)));
  // The guard is the host's parent.
  const std::string procStat = testing::ReadFile("/proc/" + std::to_string(hostPid_) + "/stat");
  int guard = 0;
  ASSERT_EQ(sscanf(procStat.c_str() + procStat.rfind(')') + 1, " %*c %d", &guard), 1);
  ASSERT_GT(guard, 1);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(hostPid_, SIGKILL), 0);
  int newHost = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        newHost = LoadedFilterPid(kFilterName);
        struct stat st;
        return newHost > 0 && newHost != hostPid_ && HostMountAt(root) &&
               ::stat(root.c_str(), &st) == 0;
      },
      seconds(2)))
      << HostLifeLines(HostLog());
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, seconds(2));
  int status = 0;
  waitpid(deleter, &status, 0);  // its folder was the dead mount's: it may have failed there

  std::set<std::string> seen;
  for (const BinEntry& e : Bin(root)) {
    EXPECT_EQ(testing::ReadFile(e.path), e.name);
    seen.insert(e.name);
  }
  const size_t inBin = seen.size();
  for (const std::string& name : names)
    if (Exists(root + "/" + name)) seen.insert(name);
  EXPECT_EQ(seen, names);
  EXPECT_GT(inBin, 0u);
  EXPECT_FALSE(ProcessIsZombie(guard));
}

// A host and its guard both killed leave a dead mount; the next host clears it at its start.
TEST_F(FilterHostLifecycleTest, TheNextHostClearsADeadHostsMount) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root));
  // The guard is the host's parent: kill it first, then the host.
  const std::string procStat = testing::ReadFile("/proc/" + std::to_string(hostPid_) + "/stat");
  int guard = 0;
  ASSERT_EQ(sscanf(procStat.c_str() + procStat.rfind(')') + 1, " %*c %d", &guard), 1);
  ASSERT_GT(guard, 1);
  for (int pid : {guard, hostPid_}) kill(pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return ProcessIsZombie(hostPid_); }, seconds(5)));
  struct stat st;
  EXPECT_EQ(stat(root.c_str(), &st), -1);
  // A dead connection; on the ring, the kernel ends the request it was handing to the dead host
  // with ECANCELED.
  EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED || errno == ECANCELED) << errno;
  (void)qivStopProtection();  // the port went with the host

  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_FALSE(HostMountAt(root));
  EXPECT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_NE(HostLog().find("cleared the mount"), std::string::npos) << HostLog();
  // And protection works again over the same root.
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  EXPECT_TRUE(HostMountAt(root));
}

TEST_F(FilterHostLifecycleTest, AVolumeHoldingTheMachineRootIsNeverMounted) {
  // A machine whose root lives in a folder declared as a volume.
  const std::string root = data_.path() + "/machine";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/vaultine").c_str(), 0755), 0);
  setenv("VAULTINE_ROOT", (root + "/vaultine").c_str(), 1);
  ServiceEntry service;
  service.name = kFilterName;
  service.imagePath = Utf8ToUtf16(BinPath("qivVlt64"));
  service.type = SERVICE_FILE_SYSTEM_DRIVER;
  ASSERT_EQ(WriteServiceEntry(service, false), 0);
  NewVolume v;
  v.letter = u'M';
  v.root = root;
  std::u16string device;
  std::string reason;
  ASSERT_EQ(AddVolume(v, &device, &reason), 0u) << reason;

  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  EXPECT_FALSE(HostMountAt(root));
  EXPECT_EQ(qivGetInstanceCount(), 0);
  const std::string log = testing::ReadFile(root + "/vaultine/log/qivvaultine.log");
  EXPECT_NE(log.find("holds VAULTINE_ROOT"), std::string::npos) << log;
  (void)qivStopProtection();
  StopHost();
}

}  // namespace
}  // namespace vlt::e2e
