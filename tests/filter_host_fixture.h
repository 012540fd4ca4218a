// The fixture of the filter host's end-to-end tests: a temporary machine whose filter service
// runs the real host (qivVlt64), volumes in a temporary directory, programs run as processes,
// and the bin read back.
//
// Whatever a test leaves, TearDown and the guard clean up: the host is asked to unload, killed
// by pid when it does not, and every mount of the host's type below the test's directories is
// detached.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qivFilterClient.h"
#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/clock/clock.h"
#include "platform/files/volume_table.h"
#include "platform/fltlib/loader.h"
#include "platform/fuse/mount_guard.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt::e2e {

inline constexpr uint32_t kNobody = 65534;

// Runs argv (found on PATH) as a process, as uid (and gid) when not 0, with a working directory
// when given; returns its exit code (-1 when it did not end normally).
inline int RunAs(const std::vector<std::string>& argv, uint32_t uid = 0,
                 const std::string& cwd = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                     setresuid(uid, uid, uid) != 0))
      _exit(125);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child process (as uid when not 0) and returns its exit code.
inline int InChild(const std::function<int()>& body, uint32_t uid = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                     setresuid(uid, uid, uid) != 0))
      _exit(125);
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A mount of the host's type is what the path reaches.
inline bool HostMountAt(const std::string& path) {
  const std::vector<fuse::MountRecord> mounts = fuse::CurrentMounts();
  const fuse::MountRecord* top = fuse::TopMountAt(mounts, path);
  return top && top->type == fuse::kMountType;
}

// The pid of the host whose mount is on top at path (its source names it "qivVlt64@PID"), or 0.
// The parent of a process (its stat file), or 0.
inline int ParentOf(int pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  int parent = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1)
    return 0;
  return parent;
}

inline int ServingHost(const std::string& path) {
  const std::vector<fuse::MountRecord> mounts = fuse::CurrentMounts();
  const fuse::MountRecord* top = fuse::TopMountAt(mounts, path);
  if (!top || top->type != fuse::kMountType) return 0;
  size_t at = top->source.find('@');
  return at == std::string::npos ? 0 : atoi(top->source.c_str() + at + 1);
}

// Runs the shell command as uid, with HOME=home, in cwd, in a mount namespace of its own where
// the only FUSE mount left is keep. For programs that look at every mount on the machine (the
// trash emptiers): another mount of the machine that does not answer would hold them up, and
// they would touch trash folders on volumes that are none of the test's.
inline int RunWithOnlyMountAs(const std::string& command, uint32_t uid, const std::string& home,
                              const std::string& cwd, const std::string& keep) {
  const std::string id = std::to_string(uid);
  const std::string script =
      "for m in $(awk '$3 ~ /^fuse/ {print $2}' /proc/mounts); do "
      "[ \"$m\" = \"$1\" ] || umount -l \"$m\" || exit 120; done; "
      "cd \"$2\" && exec setpriv --reuid=" +
      id + " --regid=" + id + " --clear-groups env HOME=\"$3\" sh -c \"$4\"";
  return RunAs({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", keep,
                cwd, home, command});
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Waits until done() or the timeout; returns done().
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// 64-bit FNV-1a, to compare file contents.
inline uint64_t Fnv(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The lines of a host log about the host's life, without those about single files.
inline std::string HostLifeLines(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(".txt") == std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

// One entry of a bin, decoded.
struct BinEntry {
  std::string path;  // of the entry file
  std::string name;  // the original name
  double time = 0;   // deletion time, UTC date-time value
  std::string process;
  std::string folder;  // from the entry's folder below the bin
};

class FilterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
    const char* old = getenv("VAULTINE_ROOT");
    oldRoot_ = old ? old : "";
    setenv("VAULTINE_ROOT", machine_.path().c_str(), 1);
    // Open to everybody, as a machine root and the volumes' folders usually are.
    chmod(machine_.path().c_str(), 0755);
    chmod(data_.path().c_str(), 0755);
    ServiceEntry service;
    service.name = kFilterName;
    service.imagePath = Utf8ToUtf16(BinPath("qivVlt64"));
    service.type = SERVICE_FILE_SYSTEM_DRIVER;
    ASSERT_EQ(WriteServiceEntry(service, false), 0);
  }

  void TearDown() override {
    if (IsSkipped()) return;
    (void)qivStopProtection();
    StopHost();
    // Anything still mounted below the test's directories: a host killed without its guard, or
    // one the service no longer knows of (a failed unload). Such a host ends with its guard
    // first, which would otherwise start another one.
    for (const fuse::MountRecord& r : fuse::CurrentMounts()) {
      if (r.type != fuse::kMountType ||
          (r.mountPoint.rfind(data_.path(), 0) != 0 && r.mountPoint.rfind(machine_.path(), 0) != 0))
        continue;
      const size_t at = r.source.find('@');
      if (const int host = at == std::string::npos ? 0 : atoi(r.source.c_str() + at + 1))
        KillWithGuard(host);
      umount2(r.mountPoint.c_str(), MNT_DETACH);
    }
    if (!oldRoot_.empty()) setenv("VAULTINE_ROOT", oldRoot_.c_str(), 1);
  }

  // Unloads the host, or kills it by pid when it does not end within a few seconds.
  void StopHost() {
    int pid = LoadedFilterPid(kFilterName);
    if (!pid) return;
    kill(pid, SIGTERM);
    if (!WaitFor([&] { return kill(pid, 0) != 0 || ProcessIsZombie(pid); },
                 std::chrono::seconds(10)))
      KillWithGuard(pid);
    (void)FilterUnload(kFilterName);
  }
  // Kills a host that is still there and its guard (its parent, when that is a guard), the
  // guard first.
  static void KillWithGuard(int host) {
    if (host <= 1 || kill(host, 0) != 0 || ProcessIsZombie(host)) return;
    const int guard = ParentOf(host);
    if (guard > 1 &&
        testing::ReadFile("/proc/" + std::to_string(guard) + "/comm") == "qivVlt64-guard\n")
      kill(guard, SIGKILL);
    kill(host, SIGKILL);
    WaitFor([&] { return kill(host, 0) != 0 || ProcessIsZombie(host); }, std::chrono::seconds(5));
  }
  static bool ProcessIsZombie(int pid) {
    std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }

  // A directory below the test's data directory, declared as drive letter; its device name.
  std::u16string Volume(char16_t letter, const std::string& rel, std::string* dir = nullptr) {
    std::string path = data_.path() + "/" + rel;
    mkdir(path.c_str(), 0755);
    NewVolume v;
    v.letter = letter;
    v.root = path;
    std::u16string device;
    std::string reason;
    EXPECT_EQ(AddVolume(v, &device, &reason), 0u) << reason;
    if (dir) *dir = path;
    return device;
  }

  void Load() {
    ASSERT_EQ(FilterLoad(kFilterName), S_OK) << HostLog();
    hostPid_ = LoadedFilterPid(kFilterName);
    ASSERT_GT(hostPid_, 0);
  }

  // Loads the filter when needed, sends the record, start and the volumes.
  void Protect(const std::vector<std::u16string>& devices, const ConfigInputs& inputs = {}) {
    record_ = BuildConfigRecord(inputs);
    ASSERT_EQ(qivStartProtection(devices, record_, false), S_OK) << HostLog();
    hostPid_ = LoadedFilterPid(kFilterName);
  }

  std::string HostLog() const {
    return testing::ReadFile(machine_.path() + "/log/qivvaultine.log");
  }

  // Every entry of the bin of a volume (root: its directory), decoded.
  std::vector<BinEntry> Bin(const std::string& root) const {
    std::vector<BinEntry> entries;
    const WString separators = record_.separationChar.Get();
    const std::string bin = root + "/_VAULTINE_";
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& dir, const std::string& folder) {
          DIR* d = opendir(dir.c_str());
          if (!d) return;
          while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
              walk(path, folder + "/" + name);
              continue;
            }
            BinEntry entry;
            entry.path = path;
            entry.folder = folder;
            WString original, process, folders;
            ManualClock utc(0, 0);
            if (qivDecodeBinEntryName(Utf8ToUtf16(name), separators, &original, &entry.time,
                                      &process, &folders, utc)) {
              entry.name = Utf16ToUtf8(original);
              entry.process = Utf16ToUtf8(process);
            }
            entries.push_back(entry);
          }
          closedir(d);
        };
    walk(bin, "");
    return entries;
  }

  static double UtcNow() {
    return FileTimeToDateTime(static_cast<int64_t>(SystemClock().SystemTime()));
  }

  testing::TempDir machine_;  // VAULTINE_ROOT
  testing::TempDir data_;     // the volumes
  VAULTINE_CONFIG record_{};
  int hostPid_ = 0;

 private:
  std::string oldRoot_;
};

}  // namespace vlt::e2e
