// Nothing lost, through a protected volume mounted in place by the real filter host: whatever is
// in the way of the bin, a deleted file's content is still on the volume afterwards, in the bin
// or in its place with the deletion refused and said.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/qivBinEntries.h"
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
  // Mounted below the volume's directory before protection starts, so that the host sees them:
  // another file system, and a read-only view of a folder.
  ASSERT_NO_FATAL_FAILURE(Folder(P("mnt")));
  ASSERT_EQ(mount("tmpfs", P("mnt").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  tmpfs_.push_back(P("mnt"));
  const std::string readOnlySource = data_.path() + "/rosource";
  ASSERT_NO_FATAL_FAILURE(Folder(readOnlySource));
  const std::string readOnlyWhat = "a file on a read-only bind mount below the volume";
  ASSERT_NO_FATAL_FAILURE(Write(readOnlySource + "/ro.txt", "content of " + readOnlyWhat));
  ASSERT_NO_FATAL_FAILURE(Folder(P("ro")));
  ASSERT_EQ(mount(readOnlySource.c_str(), P("ro").c_str(), nullptr, MS_BIND, nullptr), 0);
  tmpfs_.push_back(P("ro"));
  ASSERT_EQ(mount(nullptr, P("ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  // A small volume whose inodes run out.
  const std::string full = data_.path() + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=40,mode=0755"), 0);
  tmpfs_.push_back(full);
  const std::u16string fullVolume = Volume(u'F', "full");
  ASSERT_NO_FATAL_FAILURE(Protect({device_, fullVolume}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  ASSERT_TRUE(HostMountAt(full)) << HostLog();
  ASSERT_EQ(mkdir((full + "/_VAULTINE_/fill").c_str(), 0755), 0);
  // Deleting in the bin deletes: the way to give inodes back.
  auto fillInodes = [&] {
    for (int i = 0; i < 64; ++i) {
      const std::string f = full + "/_VAULTINE_/fill/" + std::to_string(i);
      if (Exists(f)) continue;
      int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) break;
      close(fd);
    }
  };

  enum Where { kBin, kRefusedInPlace };
  struct Row {
    std::string what;
    std::string file;  // its Linux path
    std::vector<std::string> command;
    uint32_t uid;
    Where where;
    std::function<void()> setUp;
    // The bin folder the entry must lie in; empty for the one mirroring the file's folder.
    std::string binFolder = {};
    std::function<void()> beforeDeletion = nullptr;
    bool written = false;  // the file is there already, with its content
  };
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += std::string(120, static_cast<char>('a' + i)) + "/";
  std::string cjk;
  for (int i = 0; i < 45; ++i) cjk += "\xE6\x96\x87";  // 45 x U+6587
  const std::string longName = std::string(116, 'n') + ".txt";
  const std::string longPy = std::string(114, 'p') + ".txt";
  const std::vector<Row> rows = {
      {"a 120-byte name, rm",
       P("long/" + longName),
       {"rm", P("long/" + longName)},
       0,
       kBin,
       [&] { Folder(P("long")); }},
      {"a 118-byte name, python3",
       P("long/" + longPy),
       {"python3", "-c", "import os,sys; os.remove(sys.argv[1])", P("long/" + longPy)},
       0,
       kBin,
       nullptr},
      {"45 CJK characters",
       P("long/" + cjk + ".txt"),
       {"rm", P("long/" + cjk + ".txt")},
       0,
       kBin,
       nullptr},
      {"a folder spelled like the bin in other case",
       P("_vaultine_/x.txt"),
       {"rm", P("_vaultine_/x.txt")},
       0,
       kBin,
       [&] { Folder(P("_vaultine_")); }},
      {"a path over 1024 units",
       P(deep + "deep.txt"),
       {"rm", P(deep + "deep.txt")},
       0,
       kRefusedInPlace,
       [&] { Folder(P(deep)); }},
      {"a link in place of a bin sub-folder, put there by its user",
       P("homes/u/sub/f.txt"),
       {"rm", P("homes/u/sub/f.txt")},
       0,
       kBin,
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
       },
       P("_VAULTINE_/homes/u")},
      {"a file in place of a bin sub-folder",
       P("files/sub/f.txt"),
       {"rm", P("files/sub/f.txt")},
       0,
       kBin,
       [&] {
         Folder(P("files/sub"));
         Folder(P("_VAULTINE_/files"));
         Write(P("_VAULTINE_/files/sub"), "in the way");
       },
       P("_VAULTINE_/files")},
      {"a bin folder another user made first in a shared folder",
       P("shared/X/secret.txt"),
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
      {"a full volume, no free inodes",
       full + "/new/f.txt",
       {"rm", full + "/new/f.txt"},
       0,
       kBin,
       [&] { Folder(full + "/new"); },
       full + "/_VAULTINE_",
       fillInodes},
      {"a file on a tmpfs mounted below the volume",
       P("mnt/sub/other.txt"),
       {"rm", P("mnt/sub/other.txt")},
       0,
       kBin,
       [&] { Folder(P("mnt/sub")); },
       P("mnt/_VAULTINE_/mnt/sub")},
      {readOnlyWhat,
       P("ro/ro.txt"),
       {"rm", P("ro/ro.txt")},
       0,
       kRefusedInPlace,
       nullptr,
       "",
       nullptr,
       true},
  };
  std::map<std::string, std::string> entryOf;  // row -> its entry
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.setUp) {
      ASSERT_NO_FATAL_FAILURE(row.setUp());
    }
    const std::string content = "content of " + row.what;
    if (!row.written) {
      ASSERT_NO_FATAL_FAILURE(Write(row.file, content, row.uid));
    }
    if (row.beforeDeletion) row.beforeDeletion();
    const std::string volume = row.file.starts_with(full + "/") ? full : root_;
    const std::map<uint64_t, int> before = ContentCounts(volume);
    const int rc = RunAs(row.command, row.uid);
    EXPECT_EQ(Lost(before, ContentCounts(volume)), 0);
    if (row.where == kRefusedInPlace) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(testing::ReadFile(row.file), content);
      const std::string said = "deletion refused, the file stays in place: " + row.file;
      EXPECT_TRUE(WaitFor([&] { return HostLog().find(said) != std::string::npos; },
                          std::chrono::seconds(10)))
          << HostLog();
      continue;
    }
    EXPECT_EQ(rc, 0) << HostLog();
    EXPECT_FALSE(Exists(row.file));
    // Where the content must be.
    const std::string original = row.file.substr(0, row.file.rfind('/'));
    const std::string binFolder = !row.binFolder.empty()
                                      ? row.binFolder
                                      : volume + "/_VAULTINE_" + original.substr(volume.size());
    std::string entry;
    if (DIR* d = opendir(binFolder.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string path = binFolder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            Fnv(testing::ReadFile(path)) == Fnv(content))
          entry = path;
      }
      closedir(d);
    }
    ASSERT_FALSE(entry.empty()) << binFolder << "\n" << HostLog();
    entryOf[row.what] = entry;
    // The entry tells where it came from, under the full name, as `vaultinectl bin` and
    // recovery read it.
    qivBinEntry found;
    std::string reason;
    ASSERT_TRUE(qivFindBinEntry(Utf8ToUtf16(entry), record_, &found, &reason)) << reason;
    EXPECT_EQ(found.linuxOriginalPath, row.file);
    // Its folder shows it to nobody the original folder keeps out.
    struct stat bin, folder;
    ASSERT_EQ(lstat(binFolder.c_str(), &bin), 0);
    ASSERT_EQ(lstat(original.c_str(), &folder), 0);
    EXPECT_TRUE(bin.st_uid == 0 || bin.st_uid == folder.st_uid) << bin.st_uid;
    const mode_t allowedGroup =
        bin.st_gid == folder.st_gid ? folder.st_mode & 070 : (folder.st_mode & 07) << 3;
    EXPECT_EQ(bin.st_mode & 070 & ~allowedGroup, 0u) << std::oct << bin.st_mode;
    EXPECT_EQ(bin.st_mode & 07 & ~folder.st_mode, 0u) << std::oct << bin.st_mode;
  }
  // Nothing of another user's file reached the folder the other user made.
  EXPECT_EQ(RunAs({"sh", "-c", "test -z \"$(ls -A " + P("_VAULTINE_/shared/X") + ")\""}), 0);
  EXPECT_NE(Note("refused").find("deletion(s) refused since the filter loaded"), std::string::npos);

  // The bin folder at the top of the other mount is made as the volume's own.
  struct stat mountBin, volumeRoot;
  ASSERT_EQ(lstat(P("mnt/_VAULTINE_").c_str(), &mountBin), 0);
  ASSERT_EQ(lstat(root_.c_str(), &volumeRoot), 0);
  EXPECT_EQ(mountBin.st_uid, 0u);
  EXPECT_EQ(mountBin.st_mode & 07777, volumeRoot.st_mode & 07777);

  // `vaultinectl bin list` lists the other mount's bin with the volume's; a kept entry goes back
  // to where it was deleted from.
  const RunResult listed = RunProgram("vaultinectl", {"bin", "list", "P:"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(P("mnt/sub/other.txt")), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(P("files/sub/f.txt")), std::string::npos) << listed.out;
  for (const char* what :
       {"a file in place of a bin sub-folder", "a file on a tmpfs mounted below the volume"}) {
    SCOPED_TRACE(what);
    const Row& row =
        *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.what == what; });
    const RunResult recovered = RunProgram("vaultinectl", {"bin", "recover", entryOf[what]});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.out << recovered.err;
    EXPECT_EQ(testing::ReadFile(row.file), "content of " + row.what);
    EXPECT_FALSE(Exists(entryOf[what]));
  }
}

TEST_F(FilterHostKeepTest, HandWrittenRecordsKeepEveryDeletion) {
  struct Row {
    const char* what;
    std::function<void(VAULTINE_CONFIG*)> edit;
    int deletions;                // of the same name, one after the other
    const char* where = nullptr;  // the bin folder the entries must be in, when checked
  };
  const Row rows[] = {
      {"without the deletion time", [](VAULTINE_CONFIG* r) { r->storeDeletionTime = 0; }, 3},
      {"backup mode with an empty backup folder", [](VAULTINE_CONFIG* r) { r->backupMode = 1; }, 2},
      {"a nested bin name whose parent is missing",
       [](VAULTINE_CONFIG* r) { r->undeleteDir.Set(u"\\no\\such\\bin\\"); }, 1, "no/such/bin"},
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
    if (row.where) {
      // Kept where the record says, telling where it came from.
      bool found = false;
      if (DIR* d = opendir(P(std::string(row.where) + "/hand").c_str())) {
        while (dirent* e = readdir(d)) {
          qivBinEntry kept;
          std::string reason;
          const std::string path = P(std::string(row.where) + "/hand/") + e->d_name;
          if (e->d_name[0] != '.' && qivFindBinEntry(Utf8ToUtf16(path), record_, &kept, &reason))
            found = found || kept.linuxOriginalPath == P("hand/same.txt");
        }
        closedir(d);
      }
      EXPECT_TRUE(found) << HostLog();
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
