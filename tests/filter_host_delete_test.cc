// Deleting through a protected volume mounted in place by the real filter host: programs see a
// normal deletion and the file lands in the bin, with its name, time and deleting program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// Each test starts with drive P mapped to the directory vol under the data directory, protected
// with the default record, and the host's mount on top of it, so every path built with P goes
// through the filter.
class FilterHostDeleteTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip is checked here
    // before anything is mounted.
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
    ASSERT_NO_FATAL_FAILURE(Protect({device_}));
    // The host's log is appended so that a mount that did not appear comes with the host's own
    // account.
    ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  }
  // This builds paths relative to the volume root, as seen through the host's mount.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Folder(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  void Write(const std::string& rel, const std::string& content) const {
    int fd = open(P(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  // It returns a pointer into bin, which is valid only while that vector lives; when several
  // entries share a name, the first one wins.
  const BinEntry* Find(const std::vector<BinEntry>& bin, const std::string& name) const {
    for (const BinEntry& e : bin)
      if (e.name == name) return &e;
    return nullptr;
  }

  std::u16string device_;
  std::string root_;
};

TEST_F(FilterHostDeleteTest, ProgramsDeleteAsUsualAndTheFilesLandInTheBin) {
  // Each case deletes its own file with a different program, so the recorded deleting program can
  // be checked entry by entry.
  const struct {
    const char* file;
    std::vector<std::string> command;  // run in the folder "docs"
    const char* program;
  } cases[] = {
      {"rm.txt", {"rm", "rm.txt"}, "rm"},
      {"py.txt", {"python3", "-c", "import os; os.remove('py.txt')"}, "python3"},
      {"find.txt", {"find", ".", "-name", "find.txt", "-delete"}, "find"},
      {"unlink.txt", {"unlink", "unlink.txt"}, "unlink"},
  };
  Folder("docs");
  for (const auto& c : cases)
    Write(std::string("docs/") + c.file, std::string("data of ") + c.file);

  // The clock is read before and after all the deletions; every entry's time, a UTC date-time
  // value like UtcNow's, must fall between the two readings.
  const double before = UtcNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The commands run as root with docs as the working directory, which they rely on because they
    // name the file relatively.
    EXPECT_EQ(RunAs(c.command, 0, P("docs")), 0);
    EXPECT_FALSE(Exists(P(std::string("docs/") + c.file)));
  }
  const double after = UtcNow();

  std::vector<BinEntry> bin = Bin(root_);
  // There is exactly one entry per deletion, so the bin holds nothing else from this test.
  EXPECT_EQ(bin.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const BinEntry* e = Find(bin, c.file);
    ASSERT_NE(e, nullptr) << HostLog();
    EXPECT_EQ(e->process, c.program);
    EXPECT_EQ(e->folder, "/docs");
    EXPECT_GE(e->time, before);
    EXPECT_LE(e->time, after);
    EXPECT_EQ(testing::ReadFile(e->path), std::string("data of ") + c.file);
  }
}

TEST_F(FilterHostDeleteTest, ExcludedFilesAndBinEntriesGoForGood) {
  Folder("work");
  // With the default record the .tmp file leaves no entry while keep.txt does; a single rm call
  // deletes both.
  Write("work/scratch.tmp", "scratch");
  Write("work/keep.txt", "keep");
  EXPECT_EQ(RunAs({"rm", P("work/scratch.tmp"), P("work/keep.txt")}), 0);
  std::vector<BinEntry> bin = Bin(root_);
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].name, "keep.txt");

  // Deleting the entry in the bin removes it: the bin holds no copy of itself.
  EXPECT_EQ(RunAs({"rm", bin[0].path}), 0);
  EXPECT_FALSE(Exists(bin[0].path));
  EXPECT_TRUE(Bin(root_).empty());
}

TEST_F(FilterHostDeleteTest, RmdirAndMvBehaveAsWithoutTheFilter) {
  Folder("a");
  Write("a/one.txt", "one");
  Write("a/two.txt", "two");
  ASSERT_EQ(mkdir(P("empty").c_str(), 0755), 0);
  // rmdir succeeds on an empty folder and fails on a non-empty one, as it would without the
  // filter; neither call adds a bin entry, as the final count of one shows.
  EXPECT_EQ(RunAs({"rmdir", P("empty")}), 0);
  EXPECT_FALSE(Exists(P("empty")));
  EXPECT_NE(RunAs({"rmdir", P("a")}), 0);  // not empty
  EXPECT_TRUE(Exists(P("a/one.txt")));

  ASSERT_EQ(mkdir(P("b").c_str(), 0755), 0);
  EXPECT_EQ(RunAs({"mv", P("a/one.txt"), P("b/one.txt")}), 0);
  EXPECT_EQ(testing::ReadFile(P("b/one.txt")), "one");
  // A move over an existing file replaces it, as a rename does; the replaced file is kept.
  EXPECT_EQ(RunAs({"mv", "-f", P("a/two.txt"), P("b/one.txt")}), 0);
  EXPECT_EQ(testing::ReadFile(P("b/one.txt")), "two");
  // Renaming the folder afterwards neither moves nor adds entries: the single entry stays under
  // /b, the folder the file was replaced in.
  EXPECT_EQ(RunAs({"mv", P("b"), P("c")}), 0);
  EXPECT_EQ(testing::ReadFile(P("c/one.txt")), "two");
  const std::vector<BinEntry> bin = Bin(root_);
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].folder, "/b");
  EXPECT_EQ(testing::ReadFile(bin[0].path), "one");
}

TEST_F(FilterHostDeleteTest, AnOrdinaryUsersFileLandsInABinFolderOfItsOwn) {
  ASSERT_EQ(mkdir(P("home").c_str(), 0755), 0);
  // The folder is created with mode 0 and then chmod'ed, so its final mode is exactly 0750
  // whatever the umask.
  ASSERT_EQ(mkdir(P("home/nobody").c_str(), 0), 0);
  ASSERT_EQ(chown(P("home/nobody").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(P("home/nobody").c_str(), 0750), 0);
  // The file is written by nobody itself so that nobody owns it, which the stat below confirms
  // before the deletion.
  ASSERT_EQ(RunAs({"sh", "-c", "echo secret > notes.txt"}, kNobody, P("home/nobody")), 0);
  struct stat st;
  ASSERT_EQ(stat(P("home/nobody/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  EXPECT_EQ(RunAs({"rm", "notes.txt"}, kNobody, P("home/nobody")), 0);
  EXPECT_FALSE(Exists(P("home/nobody/notes.txt")));
  std::vector<BinEntry> bin = Bin(root_);
  ASSERT_EQ(bin.size(), 1u) << HostLog();
  EXPECT_EQ(bin[0].folder, "/home/nobody");
  EXPECT_EQ(bin[0].process, "rm");
  // The bin folder made for this deletion copies the original folder's owner, group and mode.
  ASSERT_EQ(stat(P("_VAULTINE_/home/nobody").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(bin[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The user reads its file back from the bin; others cannot even list the folder.
  EXPECT_EQ(RunAs({"cat", bin[0].path}, kNobody), 0);
  // 4242 is neither the owner nor in the group, so the 0750 folder keeps it out.
  EXPECT_NE(RunAs({"ls", P("_VAULTINE_/home/nobody")}, 4242), 0);
}

// Several programs deleting many files at once: every file reaches the bin whole.
TEST_F(FilterHostDeleteTest, EightProcessesDeletingAtOnce) {
  constexpr int kProcesses = 8;
  const char* size = getenv("VAULTINE_E2E_BURST_FILES");
  // VAULTINE_E2E_BURST_FILES sets the number of files per process (10000 by default), giving eight
  // times that many deletions in all.
  const int files = size ? atoi(size) : 10000;
  std::map<std::string, uint64_t> expected;  // folder/name -> content hash
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(mkdir(P("burst" + std::to_string(p)).c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) {
      std::string rel = "burst" + std::to_string(p) + "/f" + std::to_string(i) + ".dat";
      // Each content starts with its own path and varies in length by i % 97 extra letters, so the
      // contents differ and any mix-up between entries shows in the hashes.
      std::string content = rel + ":" + std::to_string(i * 7919 + p);
      content.append(static_cast<size_t>(i % 97), static_cast<char>('a' + (i + p) % 26));
      Write(rel, content);
      expected["/" + rel] = Fnv(content);
    }
  }
  std::vector<pid_t> deleters;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    // Each child runs find -delete on its own folder; _exit(127) is reached only when exec fails,
    // and the parent then sees a non-zero status.
    if (pid == 0) {
      execlp("find", "find", P("burst" + std::to_string(p)).c_str(), "-type", "f", "-delete",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    deleters.push_back(pid);
  }
  for (pid_t pid : deleters) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Read back below the mount, as the host leaves the directory.
  StopHost();
  // Once the host is stopped its mount must be gone, so Bin and the scans below read what was
  // actually written to the underlying directory.
  ASSERT_FALSE(HostMountAt(root_));
  std::map<std::string, uint64_t> found;
  for (const BinEntry& e : Bin(root_))
    found[e.folder + "/" + e.name] = Fnv(testing::ReadFile(e.path));
  EXPECT_EQ(found.size(), expected.size());
  // found must equal expected key for key: every deleted file is in the bin under its own folder
  // and name, with its content unchanged.
  EXPECT_TRUE(found == expected);
  for (int p = 0; p < kProcesses; ++p) {
    DIR* d = opendir(P("burst" + std::to_string(p)).c_str());
    ASSERT_NE(d, nullptr);
    int left = 0;
    while (dirent* e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0);
  }
}

}  // namespace
}  // namespace vlt::e2e
