// A host that dies is started again by its guard without a moment in which a deletion on its
// volumes goes unprotected: the dead mount holds the requests until the new host's mount is
// beneath it. Files are counted by the hashes of their contents: every one is in place or in the
// bin. And the processes that hold a folder below a volume from before its mount are reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The files in a folder and the folders below it.
size_t FilesBelow(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      n += e->d_type == DT_DIR ? FilesBelow(dir + "/" + name) : 1;
    }
    closedir(d);
  }
  return n;
}

// The number of a process's threads (its status file).
int Threads(int pid) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

// The pid in the source of the mount the path reaches ("qivVlt64@PID"), or 0.

class FilterHostRestartTest : public FilterHostTest {
 protected:
  // Files named f<i>.txt with contents of their own; their content hashes, by name.
  void MakeFiles(const std::string& root, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const std::string content = name + ": " + std::to_string(i * 7919) + std::string(i % 97, 'x');
      int fd = open((root + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
      hashes_[name] = Fnv(content);
    }
  }

  // Every file made is in place or in the bin with its content; returns how many are in the bin.
  size_t ExpectNothingLost(const std::string& root) {
    std::multiset<uint64_t> found;
    size_t inBin = 0;
    for (const BinEntry& e : Bin(root)) {
      found.insert(Fnv(testing::ReadFile(e.path)));
      ++inBin;
    }
    for (const auto& [name, hash] : hashes_) {
      const std::string path = root + "/" + name;
      if (Exists(path)) found.insert(Fnv(testing::ReadFile(path)));
    }
    size_t lost = 0;
    for (const auto& [name, hash] : hashes_) {
      auto it = found.find(hash);
      if (it == found.end()) {
        ++lost;
        ADD_FAILURE() << name << " is lost";
        if (lost > 10) break;
      } else {
        found.erase(it);
      }
    }
    EXPECT_EQ(lost, 0u) << HostLifeLines(HostLog());
    return inBin;
  }

  // Kills the serving host with sig and waits until a new host serves the root; the time from
  // the kill to a deletion through the new host, or a failure after 10 s.
  milliseconds KillAndWaitForNewHost(const std::string& root, int sig) {
    const int old = ServingHost(root);
    EXPECT_GT(old, 0);
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(old, sig), 0);
    // A deletion waits for the new host rather than failing or going unprotected.
    const std::string probe = root + "/probe" + std::to_string(++probes_);
    EXPECT_TRUE(WaitFor(
        [&] {
          const int now = ServingHost(root);
          return now > 0 && now != old;
        },
        seconds(10)))
        << HostLifeLines(HostLog());
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) close(fd);
    EXPECT_EQ(unlink(probe.c_str()), 0) << strerror(errno);
    const auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killedAt);
    longest_ = std::max(longest_, waited);
    return waited;
  }

  // Deleters: count processes, each deleting its share of the files one by one, paced, until
  // the files run out or the file stop appears. A deletion that fails is counted and tried again
  // after a moment. Each exits with its count of failures.
  std::vector<pid_t> StartDeleters(const std::string& root, int count, milliseconds pause,
                                   const std::string& stop) {
    std::vector<pid_t> pids;
    for (int d = 0; d < count; ++d) {
      pid_t pid = fork();
      if (pid == 0) {
        int failures = 0;
        for (const auto& [name, hash] : hashes_) {
          if (std::hash<std::string>()(name) % count != static_cast<size_t>(d)) continue;
          if (access(stop.c_str(), F_OK) == 0) break;
          const std::string path = root + "/" + name;
          for (int tries = 0; tries < 300; ++tries) {
            if (unlink(path.c_str()) == 0 || errno == ENOENT) break;
            ++failures;
            usleep(10000);
          }
          usleep(static_cast<useconds_t>(pause.count() * 1000));
        }
        _exit(std::min(failures, 255));
      }
      pids.push_back(pid);
    }
    return pids;
  }

  // Waits for the deleters; the deletions that failed (and were tried again).
  static int WaitDeleters(const std::vector<pid_t>& pids) {
    int failures = 0;
    for (pid_t pid : pids) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }
    return failures;
  }

  // Where a program started by a test writes its errors.
  std::string ErrorsOf(pid_t pid) const {
    return machine_.path() + "/errors." + std::to_string(pid);
  }

  std::map<std::string, uint64_t> hashes_;
  int probes_ = 0;
  milliseconds longest_{0};
};

// Killed (SIGKILL) or crashed (SIGSEGV) while eight rm processes delete: nothing is lost, the
// guard is the same process, and the status tells of the restart.
TEST_F(FilterHostRestartTest, AHostDyingMidBurstIsReplacedAndLosesNothing) {
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    std::string root;
    const std::u16string device =
        Volume(sig == SIGKILL ? u'P' : u'Q', sig == SIGKILL ? "vol" : "vol2", &root);
    hashes_.clear();
    ASSERT_NO_FATAL_FAILURE(MakeFiles(root, 4000));
    ASSERT_NO_FATAL_FAILURE(Protect({device}));
    ASSERT_TRUE(HostMountAt(root));
    const int guard = ParentOf(hostPid_);
    ASSERT_GT(guard, 1);

    std::vector<std::vector<std::string>> shares(8);
    size_t i = 0;
    for (const auto& [name, hash] : hashes_) shares[i++ % 8].push_back(root + "/" + name);
    std::vector<pid_t> rms;
    for (const std::vector<std::string>& share : shares) {
      pid_t pid = fork();
      if (pid == 0) {
        std::vector<char*> args = {const_cast<char*>("rm"), const_cast<char*>("-f")};
        for (const std::string& p : share) args.push_back(const_cast<char*>(p.c_str()));
        args.push_back(nullptr);
        int err = open(ErrorsOf(getpid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        execvp("rm", args.data());
        _exit(127);
      }
      rms.push_back(pid);
    }
    ASSERT_TRUE(WaitFor([&] { return Bin(root).size() >= 400; }, seconds(30)));
    const milliseconds waited = KillAndWaitForNewHost(root, sig);
    EXPECT_LT(waited, seconds(2));
    // The deletions held at the death, those the dead host had begun included, go through the
    // new host: rm sees no error.
    for (pid_t pid : rms) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << testing::ReadFile(ErrorsOf(pid));
    }
    EXPECT_GT(ExpectNothingLost(root), 400u);

    EXPECT_EQ(ParentOf(LoadedFilterPid(kFilterName)), guard);
    RunResult status = RunProgram("vaultinectl", {"filter", "status"});
    EXPECT_NE(status.out.find("host restarts: 1"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("killed by signal " + std::to_string(sig)), std::string::npos)
        << status.out;
    const std::string log = HostLog();
    EXPECT_NE(log.find("took over"), std::string::npos) << log;
    EXPECT_NE(log.find("served again"), std::string::npos) << log;
    StopHost();
    EXPECT_FALSE(HostMountAt(root));
    EXPECT_TRUE(WaitFor([&] { return kill(guard, 0) != 0; }, seconds(5)));
  }
  std::printf("longest wait for a new host: %lld ms\n", static_cast<long long>(longest_.count()));
}

// Twenty deaths in a row under a steady load: nothing lost, no mount left after the unload, and
// the guard holds as many descriptors and threads as before.
TEST_F(FilterHostRestartTest, TwentyKillsInARowUnderLoad) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  ASSERT_NO_FATAL_FAILURE(MakeFiles(root, 8000));
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  const int guard = ParentOf(hostPid_);
  ASSERT_GT(guard, 1);
  const size_t guardFds = CountEntries("/proc/" + std::to_string(guard) + "/fd");
  const int guardThreads = Threads(guard);

  const std::string stop = machine_.path() + "/stop-deleting";
  const std::vector<pid_t> deleters = StartDeleters(root, 8, milliseconds(10), stop);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    // The load goes on: the bin grows between two deaths.
    const size_t before = FilesBelow(root + "/_VAULTINE_");
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (FilesBelow(root + "/_VAULTINE_") <= before + 20 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    ASSERT_GT(FilesBelow(root + "/_VAULTINE_"), before + 20);
    const milliseconds waited = KillAndWaitForNewHost(root, SIGKILL);
    EXPECT_LT(waited, seconds(2));
    if (HasFailure()) break;
  }
  close(open(stop.c_str(), O_CREAT | O_WRONLY, 0644));
  // A deletion waits for the new host: the deleters see no error.
  EXPECT_EQ(WaitDeleters(deleters), 0);
  std::printf("20 kills: longest wait %lld ms\n", static_cast<long long>(longest_.count()));
  EXPECT_EQ(CountEntries("/proc/" + std::to_string(guard) + "/fd"), guardFds);
  EXPECT_EQ(Threads(guard), guardThreads);
  RunResult status = RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_NE(status.out.find("host restarts: 20"), std::string::npos) << status.out;

  EXPECT_EQ(RunProgram("vaultinectl", {"filter", "unload", "qivVaultine"}).exitCode, 0);
  for (const fuse::MountRecord& r : fuse::CurrentMounts())
    EXPECT_FALSE(r.type == fuse::kMountType && r.mountPoint.rfind(data_.path(), 0) == 0)
        << r.mountPoint << " " << r.source;
  // Counted in the directory itself, as the host leaves it.
  ASSERT_FALSE(HostMountAt(root));
  ExpectNothingLost(root);
}

// A shell whose working directory lies below the volume since before the mount is reported, with
// its pid, in the log and in the filter's status; a detach forgets it.
TEST_F(FilterHostRestartTest, ProgramsInsideAVolumeBeforeTheMountAreReported) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  ASSERT_EQ(mkdir((root + "/work").c_str(), 0755), 0);
  pid_t shell = fork();
  if (shell == 0) {
    execlp("sh", "sh", "-c", ("cd " + root + "/work && exec sleep 60").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return testing::ReadFile("/proc/" + std::to_string(shell) + "/comm") == "sleep\n"; },
      seconds(5)));
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root));
  const std::string line =
      "pid " + std::to_string(shell) + " (sleep): working directory " + root + "/work";
  RunResult status = RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_NE(status.out.find(line), std::string::npos) << status.out;
  EXPECT_NE(HostLog().find(line), std::string::npos) << HostLog();
  // The test's own processes hold nothing there, and the host never lists itself.
  EXPECT_EQ(status.out.find("pid " + std::to_string(getpid()) + " "), std::string::npos);
  EXPECT_EQ(status.out.find("pid " + std::to_string(hostPid_) + " "), std::string::npos);

  EXPECT_EQ(qivStopProtection(), S_OK);
  status = RunProgram("vaultinectl", {"filter", "status"});
  EXPECT_EQ(status.out.find(line), std::string::npos) << status.out;
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
}

}  // namespace
}  // namespace vlt::e2e
