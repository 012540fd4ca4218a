// Failures injected into the file service under the move into the bin (the filter on the request
// pipeline) and under the bin operations that put an entry back or purge it: whatever fails, or
// whatever is swapped in while the folders are walked, the content stays on the volume, at the
// destination when the operation says it succeeded and at its source when it says it failed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/filter.h"
#include "driver/filter_test_support.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/binfiles/folder_chain.h"
#include "platform/files/file_system.h"

namespace vlt {
namespace {

namespace fs = std::filesystem;
using testing::FilterHarness;

// One descriptor operation as the wrapper sees it.
enum class Op { kOpen, kWalk, kMakeFolder, kRename, kRemove };
struct Call {
  Op op;
  std::string_view name;  // the name (or, for the walk, the path below the folder)
};

// Forwards to the Linux file system; while armed, asks the row's hook before each operation and
// fails it with the errno the hook returns (0: forward).
class FaultyFiles : public ForwardingFileSystem {
 public:
  FaultyFiles() : ForwardingFileSystem(&LinuxFileSystem()) {}
  std::function<int(const Call&)> hook;
  bool armed = false;

  int OpenAt(int d, const char* n, int f, uint32_t m, int* fd) override {
    if (int err = Ask({Op::kOpen, n})) return *fd = -1, err;
    return ForwardingFileSystem::OpenAt(d, n, f, m, fd);
  }
  int OpenBeneath(int d, const std::string& r, int f, int* fd) override {
    if (int err = Ask({Op::kWalk, r})) return *fd = -1, err;
    return ForwardingFileSystem::OpenBeneath(d, r, f, fd);
  }
  int MakeFolderAt(int d, const char* n, uint32_t m) override {
    if (int err = Ask({Op::kMakeFolder, n})) return err;
    return ForwardingFileSystem::MakeFolderAt(d, n, m);
  }
  int RenameAt(int fd, const char* f, int td, const char* t, unsigned flags) override {
    if (int err = Ask({Op::kRename, t})) return err;
    return ForwardingFileSystem::RenameAt(fd, f, td, t, flags);
  }
  int RemoveAt(int d, const char* n, bool folder) override {
    if (int err = Ask({Op::kRemove, n})) return err;
    return ForwardingFileSystem::RemoveAt(d, n, folder);
  }

 private:
  int Ask(const Call& call) { return armed && hook ? hook(call) : 0; }
};

// Every regular file below the folders (links not followed), as content -> number of copies.
std::map<std::string, int> Contents(const std::vector<std::string>& folders) {
  std::map<std::string, int> contents;
  for (const std::string& folder : folders)
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (fs::is_regular_file(fs::symlink_status(e.path())))
        ++contents[testing::ReadFile(e.path().string())];
  return contents;
}

// Whether a regular file below folder holds content.
bool HeldBelow(const std::string& folder, const std::string& content) {
  return Contents({folder}).count(content) > 0;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A protected volume worked on through the faulty file system, and a folder outside it.
struct Scene {
  Scene() {
    FilterHarness::Options o;
    o.files = &files;
    h = std::make_unique<FilterHarness>(o);
    h->Load();
    h->Protect();
    outside = h->dir.path() + "/outside";
    fs::create_directories(outside);
  }
  std::string Volume(const std::string& rel = "") const {
    return h->Root(1) + (rel.empty() ? "" : "/" + rel);
  }
  // Puts a link to the outside folder at rel (below the volume); a folder there stays on the
  // volume, with what it holds, under another name.
  void LinkInstead(const std::string& rel) {
    const std::string path = Volume(rel);
    if (fs::exists(fs::symlink_status(path))) fs::rename(path, path + ".aside");
    fs::create_directory_symlink(outside, path);
  }

  FaultyFiles files;  // outlives the harness, which works through it
  std::unique_ptr<FilterHarness> h;
  std::string outside;
  int injected = 0;  // faults and links the row's hook put in
};

enum class Action { kDelete, kRecover, kPurge };
enum class Outcome { kEither, kSucceeds, kFails };

TEST(InjectedFaultTest, ContentStaysOnTheVolumeWhateverFails) {
  using Hook = std::function<int(Scene&, const Call&)>;
  auto failing = [](Op op, std::string_view name, int err) -> Hook {
    return [=](Scene& scene, const Call& c) {
      if (c.op != op || !EndsWith(c.name, name)) return 0;
      ++scene.injected;
      return err;
    };
  };
  // A link comes in at rel once, just before the first matching call runs.
  auto linking = [](Op op, std::string_view name, std::string rel) -> Hook {
    return [=, done = false](Scene& scene, const Call& c) mutable {
      if (!done && c.op == op && EndsWith(c.name, name)) {
        done = true;
        ++scene.injected;
        scene.LinkInstead(rel);
      }
      return 0;
    };
  };
  struct Row {
    const char* name;
    Action action;
    Hook hook;
    Outcome outcome;
  };
  const std::string binDocs = "_VAULTINE_/Docs";
  const Row rows[] = {
      // The move into the bin, whose folder Docs does not exist yet. The filter keeps the file
      // in the bin where it can, else refuses the deletion.
      {"delete: no space to make the bin folder", Action::kDelete,
       failing(Op::kMakeFolder, "Docs", ENOSPC), Outcome::kEither},
      {"delete: too many links to make the bin folder", Action::kDelete,
       failing(Op::kMakeFolder, "Docs", EMLINK), Outcome::kEither},
      {"delete: the bin folder may not be made", Action::kDelete,
       failing(Op::kMakeFolder, "Docs", EACCES), Outcome::kEither},
      {"delete: the entry name is too long", Action::kDelete,
       failing(Op::kRename, "report.txt", ENAMETOOLONG), Outcome::kEither},
      {"delete: the rename crosses devices", Action::kDelete,
       failing(Op::kRename, "report.txt", EXDEV), Outcome::kEither},
      {"delete: the rename is refused", Action::kDelete, failing(Op::kRename, "report.txt", EACCES),
       Outcome::kEither},
      {"delete: the bin folder becomes a link before the walk to it", Action::kDelete,
       linking(Op::kWalk, binDocs, binDocs), Outcome::kEither},
      // Putting the entry back where its folder Docs is gone.
      {"recover: no space to make the folder", Action::kRecover,
       failing(Op::kMakeFolder, "Docs", ENOSPC), Outcome::kFails},
      {"recover: too many links to make the folder", Action::kRecover,
       failing(Op::kMakeFolder, "Docs", EMLINK), Outcome::kFails},
      {"recover: the name is too long", Action::kRecover,
       failing(Op::kRename, "report.txt", ENAMETOOLONG), Outcome::kFails},
      {"recover: the rename crosses devices (moved through the folders reached)", Action::kRecover,
       failing(Op::kRename, "report.txt", EXDEV), Outcome::kSucceeds},
      {"recover: the rename is refused", Action::kRecover,
       failing(Op::kRename, "report.txt", EACCES), Outcome::kFails},
      {"recover: a link takes the folder's name while it is made", Action::kRecover,
       linking(Op::kMakeFolder, "Docs", "Docs"), Outcome::kFails},
      {"recover: the bin folder becomes a link before the walk to it", Action::kRecover,
       linking(Op::kWalk, binDocs, binDocs), Outcome::kFails},
      // Purging the entry; where the link leads lies a file of the entry's name.
      {"purge: the bin folder becomes a link before the walk to it", Action::kPurge,
       linking(Op::kWalk, binDocs, binDocs), Outcome::kFails},
      {"purge: the removal is refused", Action::kPurge, failing(Op::kRemove, "report.txt", EACCES),
       Outcome::kFails},
  };
  const std::string entry = "Docs/" + FilterHarness::EntryName("report.txt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    FilterHarness& h = *scene.h;
    const std::string content = std::string("kept: ") + row.name;
    h.Write(1, "Docs/report.txt", content);
    if (row.action != Action::kDelete) {
      // A real entry, made by the filter without faults; its original folder is then gone.
      ASSERT_EQ(h.Delete(1, u"\\Docs\\report.txt"), STATUS_SUCCESS);
      ASSERT_TRUE(h.Exists(1, "_VAULTINE_/" + entry));
      fs::remove(scene.Volume("Docs"));
      h.dir.WriteFile("outside/" + FilterHarness::EntryName("report.txt"), "outside");
    }
    auto expected = Contents({scene.Volume(), scene.outside});

    scene.files.hook = [&](const Call& c) { return row.hook(scene, c); };
    scene.files.armed = true;
    bool succeeded = false;
    if (row.action == Action::kDelete) {
      const NTSTATUS s = h.Delete(1, u"\\Docs\\report.txt");
      EXPECT_TRUE(s == STATUS_SUCCESS || s == kRefusedDeletionStatus) << std::hex << s;
      succeeded = s == STATUS_SUCCESS;
    } else {
      ScopedFileSystem scope(&scene.files);
      const std::u16string source = Utf8ToUtf16(scene.Volume("_VAULTINE_/" + entry));
      if (row.action == Action::kRecover) {
        const std::u16string folder = Utf8ToUtf16(scene.Volume("Docs"));
        succeeded =
            MakeFolderChain(folder, Utf8ToUtf16(scene.Volume(binDocs)), false) == ERROR_SUCCESS &&
            MoveFileNoFollow(source, folder + u"/report.txt") == ERROR_SUCCESS;
      } else {
        succeeded = DeleteFileNoFollow(source) == ERROR_SUCCESS;
      }
    }
    scene.files.armed = false;
    ASSERT_GT(scene.injected, 0) << "the operation never reached the fault";

    if (row.outcome != Outcome::kEither) {
      EXPECT_EQ(succeeded, row.outcome == Outcome::kSucceeds);
    }
    // Nothing is lost, and nothing but a purged entry goes.
    if (row.action == Action::kPurge && succeeded) expected.erase(content);
    EXPECT_EQ(Contents({scene.Volume(), scene.outside}), expected);
    // Nothing came through a link to the outside folder, nor left it.
    if (row.action == Action::kDelete) {
      EXPECT_TRUE(fs::is_empty(scene.outside));
    } else {
      EXPECT_EQ(testing::ReadFile(scene.outside + "/" + FilterHarness::EntryName("report.txt")),
                "outside");
    }
    // The content is where the result says.
    const std::string original = scene.Volume("Docs/report.txt");
    const bool inPlace =
        fs::is_regular_file(fs::symlink_status(original)) && testing::ReadFile(original) == content;
    switch (row.action) {
      case Action::kDelete:
        EXPECT_EQ(inPlace, !succeeded);
        if (succeeded) {
          EXPECT_TRUE(HeldBelow(scene.Volume("_VAULTINE_"), content));
        }
        break;
      case Action::kRecover:
        EXPECT_EQ(inPlace, succeeded);
        EXPECT_EQ(HeldBelow(scene.Volume("_VAULTINE_"), content), !succeeded);
        break;
      case Action::kPurge:
        EXPECT_EQ(HeldBelow(scene.Volume("_VAULTINE_"), content), !succeeded);
        break;
    }
  }
}

}  // namespace
}  // namespace vlt
