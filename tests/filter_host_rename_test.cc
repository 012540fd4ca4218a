// Renames that replace a file, through a protected volume mounted in place by the real filter
// host: the replaced file is kept exactly as if the renaming program had deleted it, or the
// rename is refused; renames that lose nothing pass untouched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "common/qivFilterClient.h"
#include "platform/registry/registry.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

class FilterHostRenameTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  // The bin entries holding content.
  std::vector<BinEntry> EntriesWith(const std::string& content) const {
    std::vector<BinEntry> found;
    for (const BinEntry& e : Bin(root_))
      if (testing::ReadFile(e.path) == content) found.push_back(e);
    return found;
  }
  static void SetKeepReplacedFiles(DWORD value) {
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, kFilterServiceKey, 0, KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"KeepReplacedFiles", REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::u16string device_;
  std::string root_;
};

TEST_F(FilterHostRenameTest, AReplacedProtectedFileIsKeptAndTheOthersAreLeftToTheRename) {
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += std::string(120, static_cast<char>('a' + i)) + "/";
  ASSERT_EQ(RunAs({"mkdir", "-p", P("docs/empty1"), P("docs/empty2"), P("other"), P(deep)}), 0);
  // An entry already in the bin, for the row that replaces it.
  ASSERT_NO_FATAL_FAILURE(Write(P("docs/binned.txt"), "in the bin"));
  ASSERT_EQ(RunAs({"rm", P("docs/binned.txt")}), 0);
  const std::vector<BinEntry> binned = EntriesWith("in the bin");
  ASSERT_EQ(binned.size(), 1u) << HostLog();
  const std::string rename = "import os,sys; os.rename(sys.argv[1], sys.argv[2])";

  enum Outcome { kKept, kReplacedUnkept, kNothingReplaced, kRefused };
  struct Row {
    std::string what;
    std::string source, target;  // paths; the source is written when it has no content yet
    std::vector<std::string> command;
    Outcome outcome;
    std::function<void()> setUp;
  };
  const std::vector<Row> rows = {
      {"mv -f over a protected file",
       P("docs/new.txt"),
       P("docs/old.txt"),
       {"mv", "-f", P("docs/new.txt"), P("docs/old.txt")},
       kKept,
       nullptr},
      {"rename(2) across folders",
       P("other/new.txt"),
       P("docs/across.txt"),
       {"python3", "-c", rename, P("other/new.txt"), P("docs/across.txt")},
       kKept,
       nullptr},
      {"over an excluded file",
       P("docs/new.txt"),
       P("docs/excluded.tmp"),
       {"mv", "-f", P("docs/new.txt"), P("docs/excluded.tmp")},
       kReplacedUnkept,
       nullptr},
      {"over a file in the bin",
       P("docs/new.txt"),
       binned[0].path,
       {"mv", "-f", P("docs/new.txt"), binned[0].path},
       kReplacedUnkept,
       nullptr},
      {"over a hard link of the same file",
       P("docs/link.txt"),
       P("docs/same.txt"),
       {"python3", "-c", rename, P("docs/link.txt"), P("docs/same.txt")},
       kNothingReplaced,
       [&] { ASSERT_EQ(link(P("docs/same.txt").c_str(), P("docs/link.txt").c_str()), 0); }},
      {"an empty folder over an empty folder",
       P("docs/empty1"),
       P("docs/empty2"),
       {"python3", "-c", rename, P("docs/empty1"), P("docs/empty2")},
       kNothingReplaced,
       nullptr},
      {"over a file that cannot be kept",
       P(deep + "new.txt"),
       P(deep + "old.txt"),
       {"mv", "-f", P(deep + "new.txt"), P(deep + "old.txt")},
       kRefused,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    struct stat st;
    const bool folder = lstat(row.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string oldContent = "replaced by " + row.what;
    const std::string newContent = "renamed in by " + row.what;
    if (!folder) {
      ASSERT_NO_FATAL_FAILURE(Write(row.target, oldContent));
      if (row.setUp) {
        ASSERT_NO_FATAL_FAILURE(row.setUp());
      } else {
        ASSERT_NO_FATAL_FAILURE(Write(row.source, newContent));
      }
    }
    const size_t entriesBefore = Bin(root_).size();
    const int rc = RunAs(row.command);
    if (row.outcome == kRefused) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(testing::ReadFile(row.target), oldContent);
      EXPECT_EQ(testing::ReadFile(row.source), newContent);
      EXPECT_EQ(Bin(root_).size(), entriesBefore);
      continue;
    }
    EXPECT_EQ(rc, 0);
    if (folder) {
      EXPECT_FALSE(Exists(row.source));
      EXPECT_TRUE(Exists(row.target));
      EXPECT_EQ(Bin(root_).size(), entriesBefore);
      continue;
    }
    if (row.outcome == kNothingReplaced) {
      // Both names still hold the one file; nothing went to the bin.
      EXPECT_EQ(testing::ReadFile(row.target), oldContent);
      EXPECT_EQ(Bin(root_).size(), entriesBefore);
      continue;
    }
    EXPECT_FALSE(Exists(row.source));
    EXPECT_EQ(testing::ReadFile(row.target), newContent);
    const std::vector<BinEntry> kept = EntriesWith(oldContent);
    if (row.outcome == kReplacedUnkept) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << HostLog();
    // Kept as the renaming program's deletion of the target, in the target's mirrored folder.
    EXPECT_EQ(kept[0].name, row.target.substr(row.target.rfind('/') + 1));
    EXPECT_EQ(kept[0].folder, "/docs");
    EXPECT_EQ(kept[0].process, row.command[0]);
  }
}

TEST_F(FilterHostRenameTest, SavingOverOneNameAgainAndAgainKeepsEveryVersion) {
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  ASSERT_EQ(mkdir(P("docs").c_str(), 0755), 0);
  constexpr int kVersions = 200;
  // One shell saves version i by writing it beside the file and moving it over the file.
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(kVersions) +
      " ]; do echo \"version $i\" > f.new && mv -f f.new f.txt || exit 1; i=$((i+1)); done";
  ASSERT_EQ(RunAs({"sh", "-c", script}, 0, P("docs")), 0) << HostLog();
  EXPECT_EQ(testing::ReadFile(P("docs/f.txt")), "version " + std::to_string(kVersions - 1) + "\n");
  std::multiset<std::string> kept;
  for (const BinEntry& e : Bin(root_)) {
    EXPECT_EQ(e.name, "f.txt");
    kept.insert(testing::ReadFile(e.path));
  }
  std::multiset<std::string> replaced;
  for (int i = 0; i < kVersions - 1; ++i) replaced.insert("version " + std::to_string(i) + "\n");
  EXPECT_EQ(kept, replaced);
}

TEST_F(FilterHostRenameTest, TheSettingTravelsWithTheRecord) {
  ASSERT_NO_FATAL_FAILURE(SetKeepReplacedFiles(0));
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  ASSERT_NO_FATAL_FAILURE(Write(P("a.txt"), "first"));
  ASSERT_NO_FATAL_FAILURE(Write(P("b.txt"), "second"));
  ASSERT_EQ(RunAs({"mv", "-f", P("b.txt"), P("a.txt")}), 0);
  EXPECT_TRUE(EntriesWith("first").empty());
  // Turned on and the record sent again: the next replaced file is kept.
  ASSERT_NO_FATAL_FAILURE(SetKeepReplacedFiles(1));
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_NO_FATAL_FAILURE(Write(P("c.txt"), "third"));
  ASSERT_EQ(RunAs({"mv", "-f", P("c.txt"), P("a.txt")}), 0);
  EXPECT_EQ(EntriesWith("second").size(), 1u) << HostLog();
}

// SIGKILL in the middle of a burst of renames over protected files: every replaced content is in
// the bin or still in place, and every renamed file under its new name or still under its own.
TEST_F(FilterHostRenameTest, AHostKilledMidRenamesLosesNothing) {
  constexpr int kFiles = 2000;
  ASSERT_EQ(mkdir(P("docs").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_NO_FATAL_FAILURE(Write(P("docs/f" + std::to_string(i)), "old " + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Write(P("docs/t" + std::to_string(i)), "new " + std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  pid_t renamer = fork();
  if (renamer == 0) {
    const std::string script = "import os,sys\nfor i in range(" + std::to_string(kFiles) +
                               "):\n  os.rename('t%d' % i, 'f%d' % i)\n";
    if (chdir(P("docs").c_str()) != 0) _exit(126);
    execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return Bin(root_).size() >= kFiles / 10; }, std::chrono::seconds(20)))
      << HostLog();
  const int host = ServingHost(root_);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status = 0;
  // Its working folder was in the dead host's mount: after the takeover it may stop there.
  waitpid(renamer, &status, 0);
  // The guard starts a new host, which takes the volume over.
  EXPECT_TRUE(WaitFor(
      [&] {
        const int now = ServingHost(root_);
        return now > 0 && now != host;
      },
      std::chrono::seconds(10)))
      << HostLog();

  std::multiset<std::string> found;
  for (const BinEntry& e : Bin(root_)) found.insert(testing::ReadFile(e.path));
  const size_t inBin = found.size();
  for (int i = 0; i < kFiles; ++i)
    for (const char* name : {"f", "t"})
      if (Exists(P(std::string("docs/") + name + std::to_string(i))))
        found.insert(testing::ReadFile(P(std::string("docs/") + name + std::to_string(i))));
  int missing = 0;
  for (int i = 0; i < kFiles; ++i)
    for (const std::string& content : {"old " + std::to_string(i), "new " + std::to_string(i)})
      if (found.count(content) != 1) ++missing;
  EXPECT_EQ(missing, 0);
  EXPECT_GT(inBin, 0u);
  EXPECT_LT(inBin, static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace vlt::e2e
