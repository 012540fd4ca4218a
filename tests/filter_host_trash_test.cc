// The desktop trash on a protected volume mounted in place by the real filter host: a user who
// cannot write the volume root still trashes files there, into the shared trash folder the host
// made when the volume was attached; emptying the trash keeps each file where it was trashed
// from, when its trash description vouches for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

class FilterHostTrashTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Whether the desktop programs of this kind are installed.
  static bool Have(const std::string& program) {
    return RunAs({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
  }

  std::u16string device_;
  std::string root_;
};

TEST_F(FilterHostTrashTest, AUserWhoCannotWriteTheRootTrashesIntoTheSharedTrash) {
  ASSERT_EQ(RunAs({"mkdir", "-p", P("docs")}), 0);
  ASSERT_EQ(chown(P("docs").c_str(), kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  struct stat st;
  ASSERT_EQ(lstat(P(".Trash").c_str(), &st), 0) << HostLog();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 0u);

  struct Row {
    std::string program;
    std::vector<std::string> command;  // run in docs, as nobody
    std::string file;
  };
  const std::vector<Row> rows = {
      {"gio", {"gio", "trash", "by-gio.txt"}, "by-gio.txt"},
      {"trash-put", {"trash-put", "by-trash-put.txt"}, "by-trash-put.txt"},
  };
  // A home of its own on another file system, as a user's would be.
  const std::string home = machine_.path() + "/nobody-home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  int ran = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    if (!Have(row.program)) continue;
    ++ran;
    ASSERT_EQ(RunAs({"sh", "-c", "echo mine > " + row.file}, kNobody, P("docs")), 0);
    const std::string command = "HOME=" + home + " " + [&] {
      std::string joined;
      for (const std::string& a : row.command) joined += a + " ";
      return joined;
    }();
    EXPECT_EQ(RunAs({"sh", "-c", command}, kNobody, P("docs")), 0);
    EXPECT_FALSE(Exists(P("docs/" + row.file)));
    EXPECT_EQ(testing::ReadFile(P(".Trash/65534/files/" + row.file)), "mine\n");
  }
  if (ran == 0) GTEST_SKIP() << "neither gio nor trash-put is installed";
}

// A user id no account has: emptying the trash as this user touches no other user's trash on
// the machine's other mounts.
constexpr uint32_t kTrashUser = 64123;

TEST_F(FilterHostTrashTest, EmptyingTheTrashKeepsEachFileWhereItWasTrashedFrom) {
  if (!Have("trash-put") || !Have("trash-empty")) GTEST_SKIP() << "trash-cli is not installed";
  const bool haveGio = Have("gio");
  for (const char* folder : {"docs", "docs/sub"}) {
    ASSERT_EQ(mkdir(P(folder).c_str(), 0755), 0);
    ASSERT_EQ(chown(P(folder).c_str(), kTrashUser, kTrashUser), 0);
  }
  const std::string home = machine_.path() + "/trash-user-home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kTrashUser, kTrashUser), 0);
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  // As the user, in the volume's top folder, with a home of its own elsewhere.
  auto run = [&](const std::string& command) {
    return RunAs({"sh", "-c", "HOME=" + home + " " + command}, kTrashUser, root_);
  };
  const std::string trash = ".Trash/" + std::to_string(kTrashUser);

  struct Row {
    std::string what;
    std::string file;     // below the volume
    std::string trashIt;  // the command that trashes it
    std::string spoil;    // what then happens to its description (a shell command), if anything
    std::string folder;   // where its entry is expected, below the bin
  };
  std::vector<Row> rows = {
      {"trash-put", "docs/sub/a.txt", "trash-put docs/sub/a.txt", "", "/docs/sub"},
      {"trash-put, a name of its own", "docs/with space.txt", "trash-put 'docs/with space.txt'", "",
       "/docs"},
      {"malformed description", "docs/m.txt", "trash-put docs/m.txt",
       "echo 'Path=docs/m.txt' > " + trash + "/info/m.txt.trashinfo", "/" + trash + "/files"},
      {"no description", "docs/n.txt", "trash-put docs/n.txt",
       "rm " + trash + "/info/n.txt.trashinfo", "/" + trash + "/files"},
      {"a path outside the volume", "docs/o.txt", "trash-put docs/o.txt",
       "printf '[Trash Info]\\nPath=/etc/o.txt\\nDeletionDate=2026-12-15T12:00:00\\n' > " + trash +
           "/info/o.txt.trashinfo",
       "/" + trash + "/files"},
  };
  if (haveGio) rows.push_back({"gio trash", "docs/g.txt", "gio trash docs/g.txt", "", "/docs"});

  std::map<std::string, uint64_t> hashes;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string content = row.what + "\n";
    for (int i = 0; i < 2000; ++i)
      content += static_cast<char>('a' + (i * 7 + row.file.size()) % 26);
    ASSERT_EQ(InChild(
                  [&] {
                    FILE* f = fopen(P(row.file).c_str(), "w");
                    if (!f) return 1;
                    fwrite(content.data(), 1, content.size(), f);
                    return fclose(f) == 0 ? 0 : 1;
                  },
                  kTrashUser),
              0);
    hashes[row.file.substr(row.file.rfind('/') + 1)] = Fnv(content);
    ASSERT_EQ(run(row.trashIt), 0) << HostLog();
    ASSERT_FALSE(Exists(P(row.file)));
    if (!row.spoil.empty()) {
      ASSERT_EQ(run(row.spoil), 0);
    }
  }
  // Trashing kept nothing: it only moved the files.
  ASSERT_TRUE(Bin(root_).empty()) << HostLog();

  ASSERT_EQ(RunWithOnlyMountAs("trash-empty", kTrashUser, home, root_, root_), 0) << HostLog();
  std::map<std::string, BinEntry> byName;
  for (const BinEntry& e : Bin(root_)) {
    EXPECT_EQ(e.name.find(".trashinfo"), std::string::npos) << e.path;
    EXPECT_TRUE(byName.emplace(e.name, e).second) << "twice: " << e.name;
  }
  EXPECT_EQ(byName.size(), rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = row.file.substr(row.file.rfind('/') + 1);
    auto it = byName.find(name);
    ASSERT_NE(it, byName.end()) << HostLog();
    EXPECT_EQ(it->second.folder, row.folder);
    EXPECT_EQ(Fnv(testing::ReadFile(it->second.path)), hashes[name]);
    EXPECT_FALSE(Exists(P(trash + "/info/" + name + ".trashinfo")));
  }
}

// A home on the protected volume: the desktop trash is the home's own, and its descriptions
// give absolute paths.
TEST_F(FilterHostTrashTest, EmptyingAProtectedHomesTrashKeepsTheFileInItsFolder) {
  if (!Have("trash-put") || !Have("trash-empty")) GTEST_SKIP() << "trash-cli is not installed";
  for (const char* folder : {"home", "home/u", "home/u/docs"}) {
    ASSERT_EQ(mkdir(P(folder).c_str(), 0755), 0);
    ASSERT_EQ(chown(P(folder).c_str(), kTrashUser, kTrashUser), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  const std::string home = P("home/u");
  ASSERT_EQ(RunAs({"sh", "-c", "echo home > docs/h.txt && HOME=" + home + " trash-put docs/h.txt"},
                  kTrashUser, home),
            0);
  ASSERT_EQ(testing::ReadFile(P("home/u/.local/share/Trash/files/h.txt")), "home\n");
  ASSERT_EQ(RunWithOnlyMountAs("trash-empty", kTrashUser, home, home, root_), 0) << HostLog();
  const std::vector<BinEntry> bin = Bin(root_);
  ASSERT_EQ(bin.size(), 1u) << HostLog();
  EXPECT_EQ(bin[0].folder, "/home/u/docs");
  EXPECT_EQ(bin[0].name, "h.txt");
  EXPECT_EQ(testing::ReadFile(bin[0].path), "home\n");
}

}  // namespace
}  // namespace vlt::e2e
