// Nothing lost, through a protected volume mounted in place by the real filter host: whatever is
// in the way of the bin, a deleted file's content is still on the volume afterwards, in the bin
// or in its place with the deletion refused and said.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/qivBinScanner.h"
#include "platform/base/status_notes.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// A user other than nobody, for files another user must not reach.
constexpr uint32_t kOtherUser = 4321;

// Content hash -> number of regular files below root holding that content (links not followed,
// the bin included). A deletion may move content around; it must never make a count drop.
std::map<uint64_t, int> ContentCounts(const std::string& root) {
  std::map<uint64_t, int> counts;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) walk(path);
      if (S_ISREG(st.st_mode)) ++counts[Fnv(testing::ReadFile(path))];
    }
    closedir(d);
  };
  walk(root);
  return counts;
}

// How many files' contents of before are missing from after (each copy counted).
int Lost(const std::map<uint64_t, int>& before, const std::map<uint64_t, int>& after) {
  int lost = 0;
  for (const auto& [hash, count] : before) {
    auto it = after.find(hash);
    const int now = it == after.end() ? 0 : it->second;
    if (now < count) lost += count - now;
  }
  return lost;
}

class FilterHostKeepTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
  }
  void TearDown() override {
    FilterHostTest::TearDown();
    for (const std::string& dir : tmpfs_) umount2(dir.c_str(), MNT_DETACH);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& content, uint32_t owner = 0) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    if (owner) {
      ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
  }
  static void Folder(const std::string& path, uint32_t owner = 0, mode_t mode = 0755) {
    ASSERT_EQ(RunAs({"mkdir", "-p", path}), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (owner) {
      ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
  }
  // The bin entry holding content, or "" when none does.
  std::string EntryWith(const std::string& root, const std::string& content) const {
    for (const BinEntry& e : Bin(root))
      if (testing::ReadFile(e.path) == content) return e.path;
    return std::string();
  }
  std::string Note(const std::string& topic) const {
    for (const auto& [t, text] : ReadStatusNotes())
      if (t == topic) return text;
    return std::string();
  }

  std::u16string device_;
  std::string root_;
  std::vector<std::string> tmpfs_;  // mounted by the test, unmounted after the host is gone
};

TEST_F(FilterHostKeepTest, EveryDeletionKeepsTheContentInTheBinOrInPlace) {
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  enum Where { kBin, kRefusedInPlace };
  struct Row {
    std::string what;
    std::string file;  // below the volume
    std::vector<std::string> command;
    uint32_t uid;
    Where where;
    std::function<void()> setUp;
  };
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += std::string(120, static_cast<char>('a' + i)) + "/";
  std::string cjk;
  for (int i = 0; i < 45; ++i) cjk += "\xE6\x96\x87";  // 45 x U+6587
  const std::string longName = std::string(116, 'n') + ".txt";
  const std::string longPy = std::string(114, 'p') + ".txt";
  const std::vector<Row> rows = {
      {"a 120-byte name, rm",
       "long/" + longName,
       {"rm", P("long/" + longName)},
       0,
       kBin,
       [&] { Folder(P("long")); }},
      {"a 118-byte name, python3",
       "long/" + longPy,
       {"python3", "-c", "import os,sys; os.remove(sys.argv[1])", P("long/" + longPy)},
       0,
       kBin,
       nullptr},
      {"45 CJK characters",
       "long/" + cjk + ".txt",
       {"rm", P("long/" + cjk + ".txt")},
       0,
       kBin,
       nullptr},
      {"a folder spelled like the bin in other case",
       "_vaultine_/x.txt",
       {"rm", P("_vaultine_/x.txt")},
       0,
       kBin,
       [&] { Folder(P("_vaultine_")); }},
      {"a path over 1024 units",
       deep + "deep.txt",
       {"rm", P(deep + "deep.txt")},
       0,
       kRefusedInPlace,
       [&] { Folder(P(deep)); }},
      {"a bin folder its user replaced with a link",
       "homes/u/sub/f.txt",
       {"rm", P("homes/u/sub/f.txt")},
       0,
       kRefusedInPlace,
       [&] {
         Folder(P("homes/u/sub"), kNobody);
         ASSERT_EQ(chown(P("homes/u").c_str(), kNobody, kNobody), 0);
         // The user's own deletion makes the bin folders, which are then the user's.
         ASSERT_EQ(RunAs({"sh", "-c", "echo mine > first.txt && rm first.txt"}, kNobody,
                         P("homes/u/sub")),
                   0);
         ASSERT_EQ(
             RunAs({"sh", "-c", "rm -r sub && ln -s /tmp sub"}, kNobody, P("_VAULTINE_/homes/u")),
             0);
       }},
      {"a bin folder another user made first in a shared folder",
       "shared/X/secret.txt",
       {"rm", P("shared/X/secret.txt")},
       kOtherUser,
       kRefusedInPlace,
       [&] {
         Folder(P("shared"), 0, 01777);
         Write(P("shared/seed.txt"), "seed");
         ASSERT_EQ(RunAs({"rm", P("shared/seed.txt")}), 0);  // makes _VAULTINE_/shared
         Folder(P("shared/X"), kOtherUser, 0700);
         ASSERT_EQ(RunAs({"mkdir", "-m", "777", P("_VAULTINE_/shared/X")}, kNobody), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.setUp) {
      ASSERT_NO_FATAL_FAILURE(row.setUp());
    }
    const std::string content = "content of " + row.what;
    ASSERT_NO_FATAL_FAILURE(Write(P(row.file), content, row.uid));
    const std::map<uint64_t, int> before = ContentCounts(root_);
    const int rc = RunAs(row.command, row.uid);
    EXPECT_EQ(Lost(before, ContentCounts(root_)), 0);
    if (row.where == kRefusedInPlace) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(testing::ReadFile(P(row.file)), content);
      const std::string said = "deletion refused, the file stays in place: " + P(row.file);
      EXPECT_TRUE(WaitFor([&] { return HostLog().find(said) != std::string::npos; },
                          std::chrono::seconds(10)))
          << HostLog();
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(Exists(P(row.file)));
    const std::string entry = EntryWith(root_, content);
    ASSERT_FALSE(entry.empty()) << HostLog();
    // The name the explorer lists and recovers under is the full one.
    WString decoded;
    const std::string leaf = entry.substr(entry.rfind('/') + 1);
    ASSERT_TRUE(qivDecodeBinEntryName(Utf8ToUtf16(leaf), record_.separationChar.Get(), &decoded,
                                      nullptr, nullptr, nullptr));
    const std::string name = row.file.substr(row.file.rfind('/') + 1);
    EXPECT_EQ(Utf16ToUtf8(qivBinEntryFullName(Utf8ToUtf16(entry), decoded)), name);
  }
  // Nothing of another user's file reached the folder the other user made.
  EXPECT_EQ(RunAs({"sh", "-c", "test -z \"$(ls -A " + P("_VAULTINE_/shared/X") + ")\""}), 0);
  EXPECT_NE(Note("refused").find("deletion(s) refused since the filter loaded"), std::string::npos);
}

TEST_F(FilterHostKeepTest, HandWrittenRecordsKeepEveryDeletion) {
  struct Row {
    const char* what;
    std::function<void(VAULTINE_CONFIG*)> edit;
    int deletions;  // of the same name, one after the other
  };
  const Row rows[] = {
      {"without the deletion time", [](VAULTINE_CONFIG* r) { r->storeDeletionTime = 0; }, 3},
      {"backup mode with an empty backup folder", [](VAULTINE_CONFIG* r) { r->backupMode = 1; }, 2},
      {"a nested bin name whose parent is missing",
       [](VAULTINE_CONFIG* r) { r->undeleteDir.Set(u"\\no\\such\\bin\\"); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    record_ = BuildConfigRecord(ConfigInputs{});
    row.edit(&record_);
    ASSERT_EQ(qivStartProtection({device_}, record_, false), S_OK) << HostLog();
    ASSERT_TRUE(WaitFor([&] { return HostMountAt(root_); }, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(Folder(P("hand")));
    for (int i = 0; i < row.deletions; ++i) {
      const std::map<uint64_t, int> before = ContentCounts(root_);
      ASSERT_NO_FATAL_FAILURE(Write(P("hand/same.txt"), std::string(row.what) + std::to_string(i)));
      (void)RunAs({"rm", P("hand/same.txt")});
      std::map<uint64_t, int> expected = before;
      ++expected[Fnv(std::string(row.what) + std::to_string(i))];
      EXPECT_EQ(Lost(expected, ContentCounts(root_)), 0) << i << "\n" << HostLog();
    }
    (void)RunAs({"rm", "-rf", P("hand")});
  }
}

TEST_F(FilterHostKeepTest, ABinNameTakenBeforeAttachRefusesTheVolumesDeletions) {
  std::string other;
  const std::u16string taken = Volume(u'Q', "taken", &other);
  Write(other + "/_VAULTINE_", "squatter");
  ASSERT_NO_FATAL_FAILURE(Protect({device_, taken}));
  ASSERT_TRUE(HostMountAt(other)) << HostLog();
  Write(other + "/keep.txt", "keep");
  EXPECT_NE(RunAs({"rm", other + "/keep.txt"}), 0);
  EXPECT_EQ(testing::ReadFile(other + "/keep.txt"), "keep");
  EXPECT_EQ(testing::ReadFile(other + "/_VAULTINE_"), "squatter");  // not changed either
  EXPECT_TRUE(WaitFor(
      [&] {
        return HostLog().find("is taken by something that is not a folder") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << HostLog();
  EXPECT_NE(Note("bin-folder").find(Utf16ToUtf8(taken)), std::string::npos) << Note("bin-folder");
  // The other volume is not affected.
  Write(P("fine.txt"), "fine");
  EXPECT_EQ(RunAs({"rm", P("fine.txt")}), 0);
  EXPECT_FALSE(EntryWith(root_, "fine").empty());
}

TEST_F(FilterHostKeepTest, AFullVolumeRefusesWhatItCannotKeep) {
  const std::string dir = data_.path() + "/small";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=24,mode=0755"), 0);
  tmpfs_.push_back(dir);
  const std::u16string small = Volume(u'S', "small");
  ASSERT_NO_FATAL_FAILURE(Protect({small}));
  ASSERT_TRUE(HostMountAt(dir)) << HostLog();
  ASSERT_NO_FATAL_FAILURE(Folder(dir + "/new"));
  Write(dir + "/new/f.txt", "full");
  // Fill every inode that is left.
  for (int i = 0; i < 64; ++i) {
    int fd = open((dir + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) break;
    close(fd);
  }
  EXPECT_NE(RunAs({"rm", dir + "/new/f.txt"}), 0);
  EXPECT_EQ(testing::ReadFile(dir + "/new/f.txt"), "full");
}

TEST_F(FilterHostKeepTest, AFileOnAnotherFileSystemBelowTheVolumeStays) {
  // Mounted below the volume's directory before protection starts, so that the host sees it.
  const std::string dir = root_ + "/mnt";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  tmpfs_.push_back(dir);
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  Write(dir + "/other.txt", "other device");
  const std::map<uint64_t, int> before = ContentCounts(root_);
  (void)RunAs({"rm", dir + "/other.txt"});
  EXPECT_EQ(Lost(before, ContentCounts(root_)), 0) << HostLog();
}

TEST_F(FilterHostKeepTest, ResendingTheRecordWhileProgramsDeleteLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  constexpr int kProcesses = 8;
  constexpr int kFilesEach = 250;
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_NO_FATAL_FAILURE(Folder(P("d" + std::to_string(p))));
    for (int i = 0; i < kFilesEach; ++i)
      ASSERT_NO_FATAL_FAILURE(Write(P("d" + std::to_string(p) + "/f" + std::to_string(i)),
                                    "file " + std::to_string(p) + "/" + std::to_string(i)));
  }
  const std::map<uint64_t, int> before = ContentCounts(root_);
  ASSERT_EQ(before.size(), static_cast<size_t>(kProcesses * kFilesEach));

  // The Control Center's and the service's start: record, then start, again and again.
  std::atomic<bool> deleting{true};
  std::atomic<int> resends{0};
  std::thread resender([&] {
    while (deleting.load()) {
      if (qivSendConfig(record_) == S_OK && qivSendStart() == S_OK) ++resends;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> programs;
  for (int p = 0; p < kProcesses; ++p)
    programs.emplace_back([&, p] { (void)RunAs({"rm", "-r", P("d" + std::to_string(p))}); });
  for (std::thread& t : programs) t.join();
  deleting = false;
  resender.join();
  EXPECT_GT(resends.load(), 10);
  EXPECT_EQ(Lost(before, ContentCounts(root_)), 0);
  EXPECT_EQ(Bin(root_).size(), static_cast<size_t>(kProcesses * kFilesEach));
}

}  // namespace
}  // namespace vlt::e2e
