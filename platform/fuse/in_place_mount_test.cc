// Real in-place mounts over temporary directories (as root): what programs see through them,
// whose rights they run with, and that every way of ending leaves the directory usable.
#include "platform/fuse/in_place_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fltmgr/pipeline.h"
#include "platform/fltmgr/runtime.h"
#include "platform/fuse/mount_guard.h"
#include "platform/testing/temp_machine.h"

namespace vlt::fuse {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool MountedHere(const std::string& path) {
  const std::vector<MountRecord> mounts = CurrentMounts();
  const MountRecord* top = TopMountAt(mounts, path);
  return top && top->type == kMountType;
}

// Runs body in a child process as uid/gid 65534 and returns its exit code.
int AsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class InPlaceMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    chmod(dir.path().c_str(), 0755);
    root = dir.path() + "/vol";
    mkdir(root.c_str(), 0755);
    dir.WriteFile("vol/before.txt", "written before the mount");
  }
  void TearDown() override {
    if (mount) mount->Unmount();
    if (rootFd >= 0) close(rootFd);
    // Whatever a failed test left.
    while (MountedHere(root)) umount2(root.c_str(), MNT_DETACH);
  }
  void Mount(Tuning tuning = Tuning{}, PFLT_VOLUME volume = nullptr) {
    rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    InPlaceMount::Options o;
    o.mountPoint = root;
    o.rootFd = rootFd;
    o.volume = volume;
    o.tuning = tuning;
    o.log = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      log.push_back(line);
    };
    ASSERT_EQ(InPlaceMount::Mount(o, &mount), 0);
    ASSERT_TRUE(MountedHere(root));
  }
  std::string P(const std::string& rel) { return root + "/" + rel; }

  testing::TempDir dir;
  std::string root;
  int rootFd = -1;
  std::unique_ptr<InPlaceMount> mount;
  std::mutex logMu;
  std::vector<std::string> log;  // guarded by logMu
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu);
    return log;
  }
};

// Both data paths: the kernel's passthrough to the files below, and reads and writes as requests.
class InPlaceMountDataTest : public InPlaceMountTest, public ::testing::WithParamInterface<bool> {
 protected:
  void MountWithDataPath() {
    Tuning tuning;
    tuning.passthrough = GetParam();
    Mount(tuning);
    // This machine's kernel offers passthrough; a mount that lost it would pass data through
    // the host again without anyone noticing.
    ASSERT_EQ(mount->passthrough(), GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(DataPaths, InPlaceMountDataTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Passthrough" : "Requests";
                         });

TEST_P(InPlaceMountDataTest, ProgramsSeeTheDirectoryAsItIs) {
  MountWithDataPath();
  EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
  ASSERT_EQ(mkdir(P("d").c_str(), 0750), 0);
  int fd = open(P("d/new.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  std::string big(3 << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(testing::ReadFile(P("d/new.txt")), big);
  fd = open(P("d/new.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "!", 1), 1);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(P("d/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(big.size() + 1));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(rename(P("d/new.txt").c_str(), P("moved.txt").c_str()), 0);
  ASSERT_EQ(symlink("moved.txt", P("link").c_str()), 0);
  ASSERT_EQ(link(P("moved.txt").c_str(), P("hard.txt").c_str()), 0);
  ASSERT_EQ(stat(P("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(setxattr(P("moved.txt").c_str(), "user.note", "v", 1, 0), 0);
  char value[8] = {};
  EXPECT_EQ(getxattr(P("hard.txt").c_str(), "user.note", value, sizeof value), 1);
  ASSERT_EQ(truncate(P("hard.txt").c_str(), 10), 0);
  ASSERT_EQ(rmdir(P("d").c_str()), 0);
  ASSERT_EQ(unlink(P("hard.txt").c_str()), 0);

  mount->Unmount();
  EXPECT_FALSE(MountedHere(root));
  // What was done through the mount is what the directory holds.
  ASSERT_EQ(lstat(P("moved.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_nlink, 1u);
  char target[32] = {};
  EXPECT_EQ(readlink(P("link").c_str(), target, sizeof target), 9);
  EXPECT_EQ(access(P("d").c_str(), F_OK), -1);
}

TEST_P(InPlaceMountDataTest, OpenFilesOfOneFileShareItsData) {
  MountWithDataPath();
  const std::string file = P("shared.txt");
  int writer = open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  int reader = open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  int appender = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appender, 0);
  ASSERT_EQ(write(appender, "d", 1), 1);
  char buf[8] = {};
  ASSERT_EQ(pread(reader, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // A shared mapping sees what the other files wrote, and they see what it writes.
  void* map = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_EQ(std::string(static_cast<char*>(map), 4), "abcd");
  static_cast<char*>(map)[0] = 'A';
  ASSERT_EQ(msync(map, 4, MS_SYNC), 0);
  munmap(map, 4);
  ASSERT_EQ(pread(reader, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "Abcd");
  close(writer);
  close(reader);
  close(appender);

  // Opened again after every file was closed, and from below.
  EXPECT_EQ(testing::ReadFile(file), "Abcd");
  int again = open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(again, 0);
  ASSERT_EQ(write(again, "xy", 2), 2);
  close(again);
  EXPECT_EQ(testing::ReadFile(file), "xy");
  // Passthrough data never reaches the host.
  if (GetParam()) {
    EXPECT_EQ(mount->fs().WriteRequestCount(), 0u);
  } else {
    EXPECT_GT(mount->fs().WriteRequestCount(), 0u);
  }
  mount->Unmount();
  EXPECT_EQ(testing::ReadFile(file), "xy");
}

TEST_P(InPlaceMountDataTest, ProgramsRunFromTheMount) {
  MountWithDataPath();
  const std::string program = testing::ReadFile("/bin/true");
  ASSERT_FALSE(program.empty());
  int fd = open(P("true").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    execl(P("true").c_str(), "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_P(InPlaceMountDataTest, AWriteByAnotherUserClearsSetIdBits) {
  MountWithDataPath();
  // Programs of root's that anybody may write to: a write by nobody must take their set-user-id
  // and set-group-id bits, whichever path the data takes.
  for (const char* name : {"suid", "sgid"}) {
    dir.WriteFile(std::string("vol/") + name, "#!/bin/sh\n");
    ASSERT_EQ(chmod(P(name).c_str(), std::string(name) == "suid" ? 04777 : 02777), 0);
  }
  dir.WriteFile("vol/owned", "");
  ASSERT_EQ(chmod(P("owned").c_str(), 04777), 0);
  EXPECT_EQ(AsNobody([&] {
              for (const char* name : {"suid", "sgid"}) {
                int fd = open(P(name).c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || write(fd, "x", 1) != 1) return 1;
                close(fd);
              }
              // Taking them otherwise is the owner's right alone.
              if (chmod(P("owned").c_str(), 0777) == 0 || errno != EPERM) return 2;
              return 0;
            }),
            0);
  for (const char* name : {"suid", "sgid"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(stat(P(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_size, 11);
  }
  struct stat st;
  ASSERT_EQ(stat(P("owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04777u);
}

// ---- Set-id bits, file capabilities and search rights, set beside a plain directory ----------

// A valid file capability (version 2: bind to low ports, effective), as setcap writes it.
const vfs_cap_data kCapability = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE,
                                  {{1u << CAP_NET_BIND_SERVICE, 0}, {0, 0}}};

std::string ModeText(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string("stat ") + strerror(errno);
  char text[16];
  snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

std::string ErrorName(int e) {
  const char* name = e ? strerrorname_np(e) : nullptr;
  return e == 0 ? "0" : name ? name : std::to_string(e);
}

std::string CapabilityText(const std::string& path) {
  return getxattr(path.c_str(), "security.capability", nullptr, 0) > 0 ? " cap" : "";
}

enum class Change {
  kWrite,
  kTruncate,
  kOpenTruncating,
  kWriteThenSetIdThenWrite,
  kWriteEachAfterNobodysOpen,  // eight rounds: nobody opens the file, then the caller writes
};

struct SetIdCase {
  const char* name;
  mode_t mode;
  bool capability;  // the file carries a capability before the change
  bool byNobody;    // the change is made by nobody (who owns the file when it sets the bits)
  Change change;
};

// Runs as the caller who makes the change; returns 0 or the step that failed.
int MakeChange(const std::string& path, const SetIdCase& c) {
  switch (c.change) {
    case Change::kWrite: {
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || write(fd, "x", 1) != 1) return 11;
      return close(fd) == 0 ? 0 : 12;
    }
    case Change::kTruncate: {
      int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0 || ftruncate(fd, 1) != 0) return 21;
      return close(fd) == 0 ? 0 : 22;
    }
    case Change::kOpenTruncating: {
      int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) return 31;
      return close(fd) == 0 ? 0 : 32;
    }
    case Change::kWriteThenSetIdThenWrite: {
      // The first write finds nothing to take; the bits or the capability given while the file
      // is open must still go with the next write.
      int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0 || write(fd, "x", 1) != 1) return 41;
      if (c.mode & 06000 && chmod(path.c_str(), c.mode) != 0) return 42;
      if (c.capability &&
          setxattr(path.c_str(), "security.capability", &kCapability, sizeof kCapability, 0) != 0)
        return 43;
      if (write(fd, "y", 1) != 1) return 44;
      return close(fd) == 0 ? 0 : 45;
    }
    case Change::kWriteEachAfterNobodysOpen: {
      // The threads that serve the mount have just served nobody: what a write keeps must not
      // depend on whom they served last.
      for (int round = 0; round < 8; ++round) {
        const int opened = AsNobody([&] {
          int fd = open(path.c_str(), O_RDONLY);
          return fd >= 0 && close(fd) == 0 ? 0 : 1;
        });
        if (opened != 0) return 51;
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || write(fd, "x", 1) != 1) return 52;
        if (close(fd) != 0) return 53;
      }
      return 0;
    }
  }
  return 99;
}

// Not among them: a set-gid bit without group execute (it gives no group to a program that runs).
// On FUSE files the kernel takes the set-gid bit on a write only together with group execute,
// and a passthrough write reaches the file below with the host's rights, so that bit stays
// where the directory below would drop it.
const SetIdCase kSetIdCases[] = {
    {"set-uid, nobody writes", 04777, false, true, Change::kWrite},
    {"set-gid, nobody writes", 02777, false, true, Change::kWrite},
    {"both, nobody writes", 06777, false, true, Change::kWrite},
    {"set-uid, root writes", 04777, false, false, Change::kWrite},
    {"set-uid, root writes after nobody's opens", 04777, false, false,
     Change::kWriteEachAfterNobodysOpen},
    {"both, nobody truncates", 06777, false, true, Change::kTruncate},
    {"both, nobody opens truncating", 06777, false, true, Change::kOpenTruncating},
    {"own file made set-id while open, nobody", 06777, false, true,
     Change::kWriteThenSetIdThenWrite},
    {"capability, nobody writes", 0777, true, true, Change::kWrite},
    {"capability, root writes", 0777, true, false, Change::kWrite},
    {"capability, root truncates", 0777, true, false, Change::kTruncate},
    {"capability given while open, root", 0777, true, false, Change::kWriteThenSetIdThenWrite},
};

// Each case on a file of its own below base; one line per case: what the change did and the
// mode and capability the file kept.
std::vector<std::string> SetIdOutcomes(const std::string& base) {
  std::vector<std::string> lines;
  int n = 0;
  for (const SetIdCase& c : kSetIdCases) {
    const std::string path = base + "/setid" + std::to_string(n++);
    const bool later = c.change == Change::kWriteThenSetIdThenWrite;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "#!/bin/sh\n", 10) != 10 || close(fd) != 0) {
      lines.push_back(std::string(c.name) + ": cannot create");
      continue;
    }
    // nobody owns the files it makes set-id itself.
    if (later && c.byNobody && chown(path.c_str(), 65534, 65534) != 0) lines.push_back("chown");
    if (chmod(path.c_str(), later ? (c.mode & 0777) : c.mode) != 0) lines.push_back("chmod");
    if (c.capability && !later &&
        setxattr(path.c_str(), "security.capability", &kCapability, sizeof kCapability, 0) != 0)
      lines.push_back(std::string("setxattr: ") + strerror(errno));
    const int result =
        c.byNobody ? AsNobody([&] { return MakeChange(path, c); }) : MakeChange(path, c);
    lines.push_back(std::string(c.name) + ": " + std::to_string(result) + " " + ModeText(path) +
                    CapabilityText(path));
  }
  return lines;
}

TEST_P(InPlaceMountDataTest, SetIdBitsAndCapabilitiesGoAsOnTheDirectoryBelow) {
  const std::string plain = dir.path() + "/plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  const std::vector<std::string> below = SetIdOutcomes(plain);
  // The plain directory shows what the scenario is about: the bits and the capability go.
  ASSERT_EQ(below.size(), std::size(kSetIdCases));
  EXPECT_EQ(below[0], "set-uid, nobody writes: 0 0777");
  EXPECT_EQ(below[3], "set-uid, root writes: 0 4777");
  EXPECT_EQ(below[4], "set-uid, root writes after nobody's opens: 0 4777");
  EXPECT_EQ(below[7], "own file made set-id while open, nobody: 0 0777");
  EXPECT_EQ(below[11], "capability given while open, root: 0 0777");

  MountWithDataPath();
  EXPECT_EQ(SetIdOutcomes(root), below);
}

// nobody reaches a file it has already used, then its folder is closed to it; the kernel still
// holds the name, and the folder has just changed (which makes the kernel ask for its
// attributes again).
std::vector<std::string> SearchOutcomes(const std::string& base) {
  std::vector<std::string> lines;
  for (mode_t mode : {0700, 0701, 0711, 0744, 0755}) {
    char name[16];
    snprintf(name, sizeof name, "/d%04o", mode);
    const std::string folder = base + name;
    const std::string file = folder + "/f";
    if (mkdir(folder.c_str(), 0755) != 0) return {"mkdir"};
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || close(fd) != 0) return {"create"};
    const int before = AsNobody([&] { return access(file.c_str(), R_OK) == 0 ? 0 : errno; });
    if (chmod(folder.c_str(), mode) != 0) return {"chmod"};
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return {"stat"};
    fd = open((folder + "/g").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || close(fd) != 0) return {"create g"};
    auto errnoOf = [](int r) { return r < 0 ? errno : 0; };
    const int statted = AsNobody([&] {
      struct stat s;
      return errnoOf(stat(file.c_str(), &s));
    });
    const int opened = AsNobody([&] {
      int f = open(file.c_str(), O_RDONLY);
      if (f >= 0) close(f);
      return errnoOf(f);
    });
    const int listed = AsNobody([&] {
      DIR* d = opendir(folder.c_str());
      if (d) closedir(d);
      return d ? 0 : errno;
    });
    lines.push_back(std::string(name + 1) + ": before " + ErrorName(before) + ", stat " +
                    ErrorName(statted) + ", open " + ErrorName(opened) + ", list " +
                    ErrorName(listed));
  }
  return lines;
}

TEST_F(InPlaceMountTest, ANameTheKernelHoldsGivesNoWayPastAFolderClosedToTheCaller) {
  const std::string plain = dir.path() + "/plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  const std::vector<std::string> below = SearchOutcomes(plain);
  ASSERT_EQ(below.size(), 5u);
  EXPECT_EQ(below[0], "d0700: before 0, stat EACCES, open EACCES, list EACCES");
  EXPECT_EQ(below[2], "d0711: before 0, stat 0, open 0, list EACCES");

  Mount();
  EXPECT_EQ(SearchOutcomes(root), below);
}

TEST_F(InPlaceMountTest, EachRequestRunsWithItsCallersRights) {
  Mount();
  ASSERT_EQ(mkdir(P("open").c_str(), 0), 0);
  chmod(P("open").c_str(), 0777);
  ASSERT_EQ(mkdir(P("closed").c_str(), 0700), 0);
  // nobody creates a file with its umask applied, owns it, and cannot enter root's folder.
  EXPECT_EQ(AsNobody([&] {
              umask(027);
              int fd = open(P("open/mine").c_str(), O_CREAT | O_WRONLY, 0666);
              if (fd < 0) return 1;
              close(fd);
              if (mkdir(P("open/sub").c_str(), 0777) != 0) return 2;
              if (open(P("closed/x").c_str(), O_CREAT | O_WRONLY, 0600) >= 0) return 3;
              if (errno != EACCES) return 4;
              if (unlink(P("before.txt").c_str()) == 0) return 5;
              return 0;
            }),
            0);
  struct stat st;
  ASSERT_EQ(stat(P("open/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(P("open/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(access(P("before.txt").c_str(), F_OK), 0);
}

TEST_F(InPlaceMountTest, ABusyRootIsUsableAgainAtOnce) {
  Mount();
  // A process sits in the mount with its working directory.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t sitter = fork();
  if (sitter == 0) {
    if (chdir(root.c_str()) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  mount->Unmount();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(MountedHere(root));
  EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
  kill(sitter, SIGKILL);
  waitpid(sitter, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(InPlaceMountTest, AMountEndedFromOutsideIsNoticed) {
  Mount();
  ASSERT_EQ(umount2(root.c_str(), MNT_DETACH), 0);
  for (int i = 0; i < 200 && Log().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(Log().empty());
  EXPECT_NE(Log().back().find("ended from outside"), std::string::npos);
  mount->Unmount();  // nothing left to detach, and it says nothing more
  const std::vector<std::string> lines = Log();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(lines.size(), 1u) << all;
}

// A filter whose disposition callback waits until the test lets it go, as a request waiting on a
// slow disk would.
struct WaitingFilter {
  PFLT_FILTER filter = nullptr;
  std::mutex mu;
  std::condition_variable changed;
  bool waiting = false;  // guarded by mu
  bool release = false;  // guarded by mu
};
WaitingFilter* wf = nullptr;

FLT_PREOP_CALLBACK_STATUS WaitPre(FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS*, void**) {
  std::unique_lock lock(wf->mu);
  wf->waiting = true;
  wf->changed.notify_all();
  wf->changed.wait(lock, [] { return wf->release; });
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

NTSTATUS WaitUnload(FLT_FILTER_UNLOAD_FLAGS) {
  FltUnregisterFilter(wf->filter);
  return STATUS_SUCCESS;
}

const FLT_OPERATION_REGISTRATION kWaitOps[] = {
    {IRP_MJ_SET_INFORMATION, 0, WaitPre, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

NTSTATUS WaitEntry(PDRIVER_OBJECT driver, UNICODE_STRING*) {
  FLT_REGISTRATION reg;
  reg.OperationRegistration = kWaitOps;
  reg.FilterUnloadCallback = WaitUnload;
  NTSTATUS s = FltRegisterFilter(driver, &reg, &wf->filter);
  return NT_SUCCESS(s) ? FltStartFiltering(wf->filter) : s;
}

// A mount whose volume has the waiting filter attached: a deletion through it waits in the
// filter until the test lets it go.
class WaitingMountTest : public InPlaceMountTest {
 protected:
  void SetUp() override {
    InPlaceMountTest::SetUp();
    if (IsSkipped()) return;
    wf = &filter;
    volumes.Add(u"\\Device\\HarddiskVolume5", root);
    RuntimeOptions options;
    options.volumes = &volumes;
    runtime = std::make_unique<Runtime>(options);
    ASSERT_EQ(runtime->LoadDriver(WaitEntry, u"waitFilter"), STATUS_SUCCESS);
    ASSERT_EQ(runtime->GetVolume(u"\\Device\\HarddiskVolume5", &volume), STATUS_SUCCESS);
    ASSERT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Whatever happens, the filter lets go and the mount ends before the runtime does (which
    // unloads the filter).
    Let();
    if (mount) mount->Unmount();
    if (volume) FltObjectDereference(volume);
    runtime.reset();
    wf = nullptr;
    InPlaceMountTest::TearDown();
  }
  void Let() {
    {
      std::lock_guard lock(filter.mu);
      filter.release = true;
    }
    filter.changed.notify_all();
  }
  // Starts deleting a file of its own (in a folder of its own: the kernel keeps a folder locked
  // while a deletion in it goes on) and waits until the filter holds the deletion.
  std::thread StartHeldDelete(const std::string& name) {
    dir.WriteFile("vol/" + name + "/held.txt", "s");
    {
      std::lock_guard lock(filter.mu);
      filter.waiting = false;
      filter.release = false;
    }
    std::thread deleter([this, name] { EXPECT_EQ(unlink(P(name + "/held.txt").c_str()), 0); });
    std::unique_lock lock(filter.mu);
    EXPECT_TRUE(
        filter.changed.wait_for(lock, std::chrono::seconds(5), [&] { return filter.waiting; }));
    return deleter;
  }

  WaitingFilter filter;
  FixedVolumeResolver volumes;
  std::unique_ptr<Runtime> runtime;
  PFLT_VOLUME volume = nullptr;
};

// One worker serves the mount while requests are quick; a request that keeps it waiting gets
// others beside it, so that nobody else waits behind it.
TEST_F(WaitingMountTest, ARequestThatWaitsHoldsUpNoOther) {
  ASSERT_NO_FATAL_FAILURE(Mount(Tuning{}, volume));
  std::thread deleter = StartHeldDelete("slow");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
  EXPECT_EQ(mkdir(P("other").c_str(), 0755), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  Let();
  deleter.join();
  EXPECT_FALSE(Exists(P("slow/held.txt")));
}

size_t CountThreads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

size_t CountMappings() {
  const std::string maps = testing::ReadFile("/proc/self/maps");
  return static_cast<size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// A worker added for a slow request leaves after a quiet while; what it held goes with it, so a
// host that sees such bursts all day does not run out of mappings.
TEST_F(WaitingMountTest, RetiredWorkersLeaveNoThreadOrStackBehind) {
  ASSERT_NO_FATAL_FAILURE(Mount(Tuning{}, volume));
  // One slow request (long enough that a second worker starts), then a quiet while, then a
  // request after which one of the two workers retires.
  int round = 0;
  auto burstThenQuiet = [&] {
    const std::string name = "slow" + std::to_string(round++);
    std::thread deleter = StartHeldDelete(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Let();
    deleter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(access(P("absent" + std::to_string(round)).c_str(), F_OK), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  for (int i = 0; i < 3; ++i) burstThenQuiet();
  const size_t threads = CountThreads();
  const size_t mappings = CountMappings();
  for (int i = 0; i < 20; ++i) burstThenQuiet();
  EXPECT_LE(CountThreads(), threads);
  // A thread's stack and its guard page are two mappings, so 20 workers kept would add 40; a few
  // come and go with malloc (more under the address sanitizer, whose allocator maps as it grows).
  EXPECT_LE(CountMappings(), mappings + 12) << "before: " << mappings;
  EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
}

// Where the system gives no more threads, the mount goes on with the workers it has; a mount
// that cannot start its first worker is not left behind unserved.
TEST_F(WaitingMountTest, WithoutNewThreadsTheMountServesWithTheWorkersItHas) {
  ASSERT_NO_FATAL_FAILURE(Mount(Tuning{}, volume));
  SetThreadStartCheckForTesting([] { return false; });
  struct Restore {
    ~Restore() { SetThreadStartCheckForTesting(nullptr); }
  } restore;
  std::thread deleter = StartHeldDelete("slow");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the watchdog tries meanwhile
  // The one worker is busy: a request waits until the slow one is done, and is served then.
  std::thread reader(
      [&] { EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Let();
  deleter.join();
  reader.join();
  EXPECT_FALSE(Exists(P("slow/held.txt")));
  // The ring's threads were all there from the start: only the device's pool tries to grow.
  if (!mount->ring()) {
    std::string all;
    for (const std::string& line : Log()) all += line + "\n";
    EXPECT_NE(all.find("cannot start another worker"), std::string::npos) << all;
  }

  const std::string other = dir.path() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  int otherFd = open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(otherFd, 0);
  InPlaceMount::Options o;
  o.mountPoint = other;
  o.rootFd = otherFd;
  std::unique_ptr<InPlaceMount> second;
  EXPECT_EQ(InPlaceMount::Mount(o, &second), EAGAIN);
  EXPECT_FALSE(second);
  EXPECT_FALSE(MountedHere(other));
  close(otherFd);
  while (MountedHere(other)) umount2(other.c_str(), MNT_DETACH);
}

bool RingAsked() {
  return RequestedTransport() == Transport::kRing && KernelOffersRing();
}

// Requests travel the way the run asked for, and only that way: through the ring, the device
// carries nothing but forgets and interrupts.
TEST_F(InPlaceMountTest, RequestsTravelByTheTransportAsked) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  dir.WriteFile("vol/d/f.txt", "through the mount");
  EXPECT_EQ(testing::ReadFile(P("d/f.txt")), "through the mount");
  EXPECT_EQ(unlink(P("d/f.txt").c_str()), 0);
  EXPECT_EQ(rmdir(P("d").c_str()), 0);
  if (RingAsked()) {
    EXPECT_TRUE(mount->ring());
    EXPECT_GT(mount->ringRequests(), 0u);
    EXPECT_EQ(mount->deviceRequests(), 0u);
  } else {
    EXPECT_FALSE(mount->ring());
    EXPECT_EQ(mount->ringRequests(), 0u);
    EXPECT_GT(mount->deviceRequests(), 0u);
  }
}

// Until every queue of the ring is registered the kernel holds requests back: a queue that cannot
// start must hand them back to the device, or the mount would hang.
TEST_F(InPlaceMountTest, ARingQueueThatCannotStartLeavesTheMountOnTheDevice) {
  if (!RingAsked()) GTEST_SKIP() << "the run uses /dev/fuse (VAULTINE_FUSE_TRANSPORT=uring)";
  // The first worker and every queue's threads but the last queue's.
  std::atomic<int> allowed{1 + (RingQueueCount() - 1) * kRingThreadsPerQueue};
  SetThreadStartCheckForTesting([&] { return allowed.fetch_sub(1) > 0; });
  struct Restore {
    ~Restore() { SetThreadStartCheckForTesting(nullptr); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(Mount());
  EXPECT_FALSE(mount->ring());
  EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
  dir.WriteFile("vol/new.txt", "after");
  EXPECT_EQ(unlink(P("new.txt").c_str()), 0);
  EXPECT_FALSE(Exists(dir.path() + "/vol/new.txt"));
  EXPECT_GT(mount->deviceRequests(), 0u);
  EXPECT_EQ(mount->ringRequests(), 0u);
  std::string all;
  for (const std::string& line : Log()) all += line + "\n";
  EXPECT_NE(all.find("requests go through /dev/fuse"), std::string::npos) << all;
}

// The guard unmounts for a host killed outright before it ever served (one that served is
// started again: tests/filter_host_restart_test.cc); a fresh start clears what nobody guarded.
TEST_F(InPlaceMountTest, AKilledHostsMountsGoAway) {
  for (bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "no guard");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t host = fork();
    if (host == 0) {
      if (guarded && StartMountGuard() != 0) _exit(1);
      int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      InPlaceMount::Options o;
      o.mountPoint = root;
      o.rootFd = fd;
      std::unique_ptr<InPlaceMount> m;
      if (InPlaceMount::Mount(o, &m) != 0) _exit(2);
      // With a guard, this is the guard's child: the host to kill.
      const pid_t self = getpid();
      (void)!write(ready[1], &self, sizeof self);
      pause();
      _exit(0);
    }
    pid_t serving = 0;
    ASSERT_EQ(read(ready[0], &serving, sizeof serving), static_cast<ssize_t>(sizeof serving));
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(MountedHere(root));
    kill(serving, SIGKILL);
    waitpid(host, nullptr, 0);  // the guard ends with its host
    if (guarded) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (MountedHere(root) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      struct stat st;
      EXPECT_EQ(stat(P("before.txt").c_str(), &st), -1);  // the dead mount is in the way
      EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << errno;
      std::vector<std::string> cleared;
      EXPECT_GE(ClearStaleMounts([&](const std::string& l) { cleared.push_back(l); }), 1);
      ASSERT_FALSE(cleared.empty());
      EXPECT_NE(cleared[0].find(root), std::string::npos);
    }
    EXPECT_FALSE(MountedHere(root));
    EXPECT_EQ(testing::ReadFile(P("before.txt")), "written before the mount");
  }
}

}  // namespace
}  // namespace vlt::fuse
