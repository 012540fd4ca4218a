// `vaultinectl bin` as a process on a temporary machine: the listing in words and in JSON, what a
// user sees, recovery that never follows a link put in place of a destination folder, and purges
// that never leave the bin.
#include <sys/stat.h>

#include <fstream>

#include "platform/binfiles/bin_files.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// A text as a JSON string holds it (quotes and backslashes escaped).
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class BinCommandTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    Volume(u'X', "x", &root_);
    when_ = SystemClock().SystemTime() - 2 * kFileTimeTicksPerDay;
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // An entry of the bin deleted by rm from folder (relative to the volume) two days ago.
  std::string Put(const std::string& folder, const std::string& name, const std::string& content,
                  uint32_t owner = 0) {
    const std::string dir = P("_VAULTINE_/" + folder);
    EXPECT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string path =
        dir + "/(" + name + ")(" + Utf16ToUtf8(FormatBinTime(when_)) + ")(rm)" + name;
    std::ofstream(path) << content;
    if (owner) {
      EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    return path;
  }

  std::string root_;
  uint64_t when_ = 0;
};

TEST_F(BinCommandTest, ListInWordsAndInJson) {
  const std::string entry = Put("home/bob", "a \"quoted\" name.txt", "12345");
  const RunResult json = RunProgram("vaultinectl", {"bin", "list", "X:", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string deleted = "\"deleted\":\"" + [&] {
    // The deletion time in UTC, as the entry's name carries it.
    const double t = FileTimeToDateTime(static_cast<int64_t>(when_));
    const int64_t s = static_cast<int64_t>((t - 25569.0) * 86400.0 + 0.5);
    char text[32];
    const time_t tt = s;
    struct tm tm;
    gmtime_r(&tt, &tm);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  }() + "\"";
  for (const std::string& field :
       {"\"entry\":\"" + Escaped(entry) + "\"",
        std::string("\"name\":\"a \\\"quoted\\\" name.txt\""),
        "\"path\":\"" + P("home/bob/a \\\"quoted\\\" name.txt") + "\"",
        "\"windowsPath\":\"X:\\\\home\\\\bob\\\\a " + Utf16ToUtf8(u"\uF022") + "quoted",
        std::string("\"size\":5"), deleted, std::string("\"process\":\"rm\""),
        std::string("\"user\":null")})
    EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;

  const RunResult words = RunProgram("vaultinectl", {"bin", "list", P("home")});
  EXPECT_NE(words.out.find("\t5\trm\t-\t" + P("home/bob/a \"quoted\" name.txt")), std::string::npos)
      << words.out;
  EXPECT_EQ(RunProgram("vaultinectl", {"bin", "list", P("elsewhere")}).out, "");
  EXPECT_EQ(RunProgram("vaultinectl", {"bin", "list", "X:", "--since", "1d"}).out, "");
}

// The user column names the user the filter kept with each entry: the login name, the uid when
// it names nobody, nothing when the entry keeps no user. --user takes a name or a uid and leaves
// out, saying so, the entries that keep no user.
TEST_F(BinCommandTest, TheUserColumnAndFilterFollowTheUserKeptWithEachEntry) {
  constexpr uint32_t kNoName = 4000123;  // a uid the user database does not know
  const struct {
    std::string name;
    std::optional<uint32_t> uid;
    std::string shown;  // the JSON value of "user"
  } cases[] = {
      {"by-root.txt", 0u, "\"root\""},
      {"by-nobody.txt", kNobody, "\"nobody\""},
      {"by-unnamed.txt", kNoName, "\"4000123\""},
      {"by-unknown.txt", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    const std::string entry = Put("srv", c.name, "x");
    if (!c.uid) continue;
    BinEntryAttributes kept;
    kept.deleterUid = *c.uid;
    ASSERT_EQ(WriteBinEntryAttributes(Utf8ToUtf16(entry), kept), ERROR_SUCCESS) << entry;
  }
  const RunResult json = RunProgram("vaultinectl", {"bin", "list", "X:", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  for (const auto& c : cases) {
    // Each entry's object, from its name to its end.
    const size_t at = json.out.find("\"name\":\"" + c.name + "\"");
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << json.out;
    const std::string object = json.out.substr(at, json.out.find('}', at) - at);
    EXPECT_NE(object.find("\"user\":" + c.shown), std::string::npos) << object;
  }
  const RunResult words = RunProgram("vaultinectl", {"bin", "list", "X:"});
  EXPECT_NE(words.out.find("\trm\tnobody\t" + P("srv/by-nobody.txt")), std::string::npos)
      << words.out;
  EXPECT_NE(words.out.find("\trm\t-\t" + P("srv/by-unknown.txt")), std::string::npos) << words.out;

  const struct {
    std::string user;
    std::string only;
  } filters[] = {{"nobody", "by-nobody.txt"},
                 {std::to_string(kNobody), "by-nobody.txt"},
                 {"4000123", "by-unnamed.txt"},
                 {"root", "by-root.txt"}};
  for (const auto& f : filters) {
    SCOPED_TRACE("--user " + f.user);
    const RunResult r = RunProgram("vaultinectl", {"bin", "list", "X:", "--user", f.user});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& c : cases)
      EXPECT_EQ(r.out.find("/" + c.name) != std::string::npos, c.name == f.only) << c.name << "\n"
                                                                                 << r.out;
    EXPECT_NE(r.err.find("1 entries do not record who deleted them"), std::string::npos) << r.err;
  }
}

// A user lists the entries of the folders the user may read, and no others.
TEST_F(BinCommandTest, AUserSeesWhatTheUserMayRead) {
  Put("home/nobody", "mine.txt", "m", kNobody);
  Put("home/root", "secret.txt", "s");
  ASSERT_EQ(chown(P("_VAULTINE_/home/nobody").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(P("_VAULTINE_/home/root").c_str(), 0700), 0);
  testing::TempDir io;
  chmod(io.path().c_str(), 0777);
  const std::string out = io.path() + "/out";
  ASSERT_EQ(
      InChild(
          [&] { return system(("'" + BinPath("vaultinectl") + "' bin list X: > " + out).c_str()); },
          kNobody),
      0);
  const std::string listed = testing::ReadFile(out);
  EXPECT_NE(listed.find("mine.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("secret.txt"), std::string::npos) << listed;
}

// Root recovering into a folder whose owner put a link in its place: the file stays in the bin
// and nothing lands where the link leads. Recovering elsewhere, and a conflict, work as the
// explorer's do.
TEST_F(BinCommandTest, RecoveryAsRootNeverFollowsALinkedDestination) {
  const std::string entry = Put("home/bob/docs", "plan.txt", "plan");
  testing::TempDir outside;
  ASSERT_EQ(system(("mkdir -p '" + P("home/bob") + "'").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), P("home/bob/docs").c_str()), 0);
  ASSERT_EQ(lchown(P("home/bob/docs").c_str(), kNobody, kNobody), 0);

  RunResult r = RunProgram("vaultinectl", {"bin", "recover", entry});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(Exists(entry));
  EXPECT_FALSE(Exists(outside.path() + "/plan.txt"));

  ASSERT_EQ(system(("mkdir -p '" + P("restore") + "'").c_str()), 0);
  std::ofstream(P("restore/plan.txt")) << "newer";
  r = RunProgram("vaultinectl", {"bin", "recover", entry, "--to", P("restore")});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  r = RunProgram("vaultinectl", {"bin", "recover", entry, "--to", P("restore"), "--rename"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::ReadFile(P("restore/plan.txt.recovered.000")), "plan");
  EXPECT_EQ(testing::ReadFile(P("restore/plan.txt")), "newer");
  EXPECT_FALSE(Exists(entry));
}

// Root recovering to another file system: the file is copied there, and the copy gets the owner
// and group the entry had in the bin, not root's.
TEST_F(BinCommandTest, RecoveryAsRootToAnotherFileSystemGivesTheOwnerBack) {
  char shm[] = "/dev/shm/vaultine-recover-XXXXXX";
  if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  const std::string other = shm;
  struct stat here {
  }, there{};
  ASSERT_EQ(stat(root_.c_str(), &here), 0);
  ASSERT_EQ(stat(other.c_str(), &there), 0);
  if (here.st_dev == there.st_dev) {
    rmdir(other.c_str());
    GTEST_SKIP() << "/dev/shm is on the volume's file system";
  }
  const std::string entry = Put("home/bob", "report.txt", "numbers", kNobody);
  const RunResult r = RunProgram("vaultinectl", {"bin", "recover", entry, "--to", other + "/in"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  struct stat copy {};
  EXPECT_EQ(lstat((other + "/in/report.txt").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_uid, kNobody);
  EXPECT_EQ(copy.st_gid, kNobody);
  EXPECT_EQ(testing::ReadFile(other + "/in/report.txt"), "numbers");
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(system(("rm -rf '" + other + "'").c_str()), 0);
}

// Back to where it was deleted from, the missing folders are made like the bin folders that
// mirror them: a user's deleted tree comes back as that user's, not root's.
TEST_F(BinCommandTest, RecoveryMakesTheMissingFoldersLikeTheBins) {
  Put("srv/team/notes", "todo.txt", "t", kNobody);
  for (const char* folder : {"_VAULTINE_/srv/team", "_VAULTINE_/srv/team/notes"}) {
    ASSERT_EQ(chown(P(folder).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(P(folder).c_str(), 0750), 0);
  }
  const RunResult r = RunProgram("vaultinectl", {"bin", "recover", "--match", "todo.txt", "X:"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::ReadFile(P("srv/team/notes/todo.txt")), "t");
  for (const char* folder : {"srv/team", "srv/team/notes"}) {
    struct stat made {};
    ASSERT_EQ(stat(P(folder).c_str(), &made), 0) << folder;
    EXPECT_EQ(made.st_uid, kNobody) << folder;
    EXPECT_EQ(made.st_mode & 07777, 0750u) << folder;
  }
}

TEST_F(BinCommandTest, RecoverByMaskToTheOriginalFolders) {
  Put("srv/a", "one.docx", "1");
  Put("srv/b", "two.docx", "2");
  const std::string keep = Put("srv/b", "three.txt", "3");
  const RunResult r = RunProgram("vaultinectl", {"bin", "recover", "--match", "*.DOCX", "X:"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testing::ReadFile(P("srv/a/one.docx")), "1");
  EXPECT_EQ(testing::ReadFile(P("srv/b/two.docx")), "2");
  EXPECT_TRUE(Exists(keep));
}

// Purges take entries of the bin only: a file of the volume named as an entry, or reached
// through "..", is refused and stays.
TEST_F(BinCommandTest, PurgeStaysInsideTheBin) {
  const std::string old = Put("srv", "old.log", "o");
  std::ofstream(P("precious.txt")) << "keep";
  RunResult r = RunProgram("vaultinectl", {"bin", "purge", P("precious.txt")});
  EXPECT_EQ(r.exitCode, 1);
  r = RunProgram("vaultinectl", {"bin", "purge", P("_VAULTINE_/../precious.txt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Exists(P("precious.txt")));

  r = RunProgram("vaultinectl", {"bin", "purge", "--older-than", "3d", "X:"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Exists(old));
  r = RunProgram("vaultinectl", {"bin", "purge", "--older-than", "1d", "X:", "--dry-run"});
  EXPECT_NE(r.out.find("would purge: " + old), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(old));
  r = RunProgram("vaultinectl", {"bin", "purge", "--older-than", "1d", "X:"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Exists(old));
  EXPECT_FALSE(Exists(P("_VAULTINE_/srv")));  // the folder left empty went too
  EXPECT_TRUE(Exists(P("precious.txt")));
}

// An entry of the bin at the top of another file system mounted below the volume is purged like
// one of the volume's own bin, and the folders it leaves empty in that bin go too.
TEST_F(BinCommandTest, PurgeClearsTheFoldersLeftEmptyInABinAtAnotherMountsTop) {
  ASSERT_EQ(mkdir(P("mnt").c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", P("mnt").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{P("mnt")};
  const std::string own = Put("srv", "own.log", "o");
  const std::string name = "(there.log)(" + Utf16ToUtf8(FormatBinTime(when_)) + ")(rm)there.log";
  const std::string mirror = P("mnt/_VAULTINE_/mnt/sub");
  ASSERT_EQ(system(("mkdir -p '" + mirror + "' '" + P("mnt/_VAULTINE_/mnt/empty") + "'").c_str()),
            0);
  std::ofstream(mirror + "/" + name) << "t";

  RunResult r = RunProgram("vaultinectl", {"bin", "purge", "--match", "there.log", "X:"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("purged: " + mirror + "/" + name), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(P("mnt/_VAULTINE_/mnt"))) << "the mirror folders left empty stay";
  EXPECT_TRUE(Exists(own));
}

// A user recovers the user's own entry with the user's own rights, and cannot purge an entry
// of a folder the user may not write.
TEST_F(BinCommandTest, AUserRecoversOwnEntriesOnly) {
  const std::string mine = Put("home/nobody", "mine.txt", "m", kNobody);
  const std::string theirs = Put("srv", "theirs.txt", "t");
  ASSERT_EQ(chown(P("_VAULTINE_/home/nobody").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(system(("mkdir -p '" + P("home/nobody") + "'").c_str()), 0);
  ASSERT_EQ(chown(P("home/nobody").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(RunAs({BinPath("vaultinectl"), "bin", "recover", mine}, kNobody), 0);
  EXPECT_EQ(testing::ReadFile(P("home/nobody/mine.txt")), "m");
  EXPECT_FALSE(Exists(mine));
  EXPECT_EQ(RunAs({BinPath("vaultinectl"), "bin", "purge", theirs}, kNobody), 1);
  EXPECT_TRUE(Exists(theirs));
}

}  // namespace
}  // namespace vlt::e2e
