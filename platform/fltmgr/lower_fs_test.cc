/*
 * Exercises LowerVolume on a real temporary directory: each test lays out files with plain POSIX
 * calls or the TempDir helpers, works on them through Create, SetDisposition, Rename, Cleanup and
 * the queries, then checks what is left on disk with lstat, stat or ReadFile. The fixture opens a
 * fresh volume over dir/vol before each test, and its Open helper wraps Create with a disposition
 * and options. A delete mark only shows at Cleanup, so the deletion tests call Cleanup and only
 * then look at the directory. One suite runs twice, once resolving with openat2 and once walking
 * components, to show that neither lets a path leave the volume.
 */
#include "platform/fltmgr/lower_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using Path = std::vector<std::string>;

class LowerFsTest : public ::testing::Test {
 protected:
  // The volume is a subfolder of the temp dir, so tests can put files beside it (outside the
  // volume) and WriteFile paths read "vol/...".
  void SetUp() override {
    root = dir.path() + "/vol";
    mkdir(root.c_str(), 0755);
    ASSERT_EQ(LowerVolume::Open(root, &volume), STATUS_SUCCESS);
  }

  // lstat, so a link counts by its own entry whether or not its target exists.
  bool Exists(const std::string& rel) {
    struct stat st;
    return lstat((root + "/" + rel).c_str(), &st) == 0;
  }

  // info defaults to null and is passed to Create as given.
  NTSTATUS Open(const Path& path, std::unique_ptr<LowerFile>* file, ULONG disposition = FILE_OPEN,
                ULONG options = 0, ULONG_PTR* info = nullptr) {
    LowerVolume::CreateArgs args;
    args.path = path;
    args.disposition = disposition;
    args.options = options;
    return volume->Create(args, file, info);
  }

  testing::TempDir dir;
  std::string root;
  std::unique_ptr<LowerVolume> volume;
};

// The mark belongs to the file, not to the handle: set through one handle, it takes effect only at
// the cleanup of the other, and a reset before the last cleanup keeps the file.
TEST_F(LowerFsTest, DispositionRemovesAtTheLastCleanupAndAResetKeeps) {
  dir.WriteFile("vol/a.txt", "a");
  std::unique_ptr<LowerFile> first, second;
  ASSERT_EQ(Open({"a.txt"}, &first), STATUS_SUCCESS);
  ASSERT_EQ(Open({"a.txt"}, &second), STATUS_SUCCESS);
  ASSERT_EQ(volume->SetDisposition(*first, true), STATUS_SUCCESS);
  // Marked: no new open, and it stays until its last handle goes.
  std::unique_ptr<LowerFile> third;
  EXPECT_EQ(Open({"a.txt"}, &third), STATUS_DELETE_PENDING);
  // Not the last handle: the cleanup succeeds and removes nothing.
  EXPECT_EQ(volume->Cleanup(*first), STATUS_SUCCESS);
  EXPECT_TRUE(Exists("a.txt"));
  EXPECT_EQ(volume->Cleanup(*second), STATUS_SUCCESS);
  EXPECT_FALSE(Exists("a.txt"));

  dir.WriteFile("vol/b.txt", "b");
  std::unique_ptr<LowerFile> b;
  ASSERT_EQ(Open({"b.txt"}, &b), STATUS_SUCCESS);
  ASSERT_EQ(volume->SetDisposition(*b, true), STATUS_SUCCESS);
  // The reset clears the mark set one line above, so the last cleanup below has nothing to remove.
  ASSERT_EQ(volume->SetDisposition(*b, false), STATUS_SUCCESS);
  EXPECT_EQ(volume->Cleanup(*b), STATUS_SUCCESS);
  EXPECT_TRUE(Exists("b.txt"));
}

// Delete-on-close becomes the file's mark at that handle's cleanup, and the file is then removed
// at the later cleanup of a handle opened without the option.
TEST_F(LowerFsTest, DeleteOnCloseMarksAtItsCleanupUnlessReset) {
  dir.WriteFile("vol/c.txt", "c");
  std::unique_ptr<LowerFile> doc, other;
  ASSERT_EQ(Open({"c.txt"}, &doc, FILE_OPEN, FILE_DELETE_ON_CLOSE_OPTION), STATUS_SUCCESS);
  ASSERT_EQ(Open({"c.txt"}, &other), STATUS_SUCCESS);
  EXPECT_EQ(volume->Cleanup(*doc), STATUS_SUCCESS);
  EXPECT_TRUE(Exists("c.txt"));  // another handle is open
  EXPECT_EQ(volume->Cleanup(*other), STATUS_SUCCESS);
  EXPECT_FALSE(Exists("c.txt"));

  dir.WriteFile("vol/d.txt", "d");
  std::unique_ptr<LowerFile> d;
  ASSERT_EQ(Open({"d.txt"}, &d, FILE_OPEN, FILE_DELETE_ON_CLOSE_OPTION), STATUS_SUCCESS);
  // A reset on a handle opened delete-on-close also clears that handle's option, so its cleanup
  // never marks.
  ASSERT_EQ(volume->SetDisposition(*d, false), STATUS_SUCCESS);
  EXPECT_EQ(volume->Cleanup(*d), STATUS_SUCCESS);
  EXPECT_TRUE(Exists("d.txt"));
}

// A non-empty folder is refused when it is marked, not later at cleanup; an empty one goes at its
// last cleanup.
TEST_F(LowerFsTest, FoldersAreMarkedOnlyWhenEmptyAndTheRootNever) {
  dir.WriteFile("vol/full/x", "x");
  mkdir((root + "/empty").c_str(), 0755);
  std::unique_ptr<LowerFile> full, empty, rootFile;
  ASSERT_EQ(Open({"full"}, &full), STATUS_SUCCESS);
  EXPECT_EQ(volume->SetDisposition(*full, true), STATUS_DIRECTORY_NOT_EMPTY);
  ASSERT_EQ(Open({"empty"}, &empty, FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
  ASSERT_EQ(volume->SetDisposition(*empty, true), STATUS_SUCCESS);
  EXPECT_EQ(volume->Cleanup(*empty), STATUS_SUCCESS);
  EXPECT_FALSE(Exists("empty"));
  // An empty path opens the root itself.
  ASSERT_EQ(Open({}, &rootFile), STATUS_SUCCESS);
  EXPECT_EQ(volume->SetDisposition(*rootFile, true), STATUS_CANNOT_DELETE);
}

// The cases run in order against one directory, so "open if again" only sees FILE_OPENED because
// "open if new" created new.txt, and "overwrite" runs last.
TEST_F(LowerFsTest, CreateDispositions) {
  dir.WriteFile("vol/exists.txt", "12345");
  mkdir((root + "/folder").c_str(), 0755);
  struct Case {
    const char* name;
    Path path;
    ULONG disposition;
    ULONG options;
    NTSTATUS status;
    ULONG_PTR info;
  } cases[] = {
      {"open missing", {"missing"}, FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"missing folder", {"nowhere", "x"}, FILE_OPEN_IF, 0, STATUS_OBJECT_PATH_NOT_FOUND, 0},
      {"create existing", {"exists.txt"}, FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION, 0},
      {"open if new", {"new.txt"}, FILE_OPEN_IF, 0, STATUS_SUCCESS, FILE_CREATED},
      {"open if again", {"new.txt"}, FILE_OPEN_IF, 0, STATUS_SUCCESS, FILE_OPENED},
      {"new folder", {"sub"}, FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_SUCCESS, FILE_CREATED},
      {"folder as file",
       {"folder"},
       FILE_OPEN,
       FILE_NON_DIRECTORY_FILE,
       STATUS_FILE_IS_A_DIRECTORY,
       0},
      {"file as folder", {"exists.txt"}, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY, 0},
      {"dot dot", {"..", "etc"}, FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
      {"overwrite", {"exists.txt"}, FILE_OVERWRITE, 0, STATUS_SUCCESS, FILE_OVERWRITTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LowerFile> f;
    // 99 cannot be any of the expected values, so a success that leaves info untouched fails the
    // check.
    ULONG_PTR info = 99;
    EXPECT_EQ(Open(c.path, &f, c.disposition, c.options, &info), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(info, c.info);
      // Every successful handle is cleaned up, and f is destroyed at the end of the iteration, so
      // no node is left for the count below.
      volume->Cleanup(*f);
    }
  }
  struct stat st;
  ASSERT_EQ(stat((root + "/exists.txt").c_str(), &st), 0);
  // FILE_OVERWRITE truncated the five bytes written above to zero.
  EXPECT_EQ(st.st_size, 0);  // overwritten
  EXPECT_EQ(volume->OpenNodeCount(), 0u);
}

class LowerFsResolutionTest : public LowerFsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The resolution mode is chosen before the volume is opened, and TearDown sets it back to true
    // for the tests that follow.
    UseOpenat2(GetParam());
    LowerFsTest::SetUp();
  }
  void TearDown() override { UseOpenat2(true); }
};

TEST_P(LowerFsResolutionTest, NoPathLeavesTheVolume) {
  testing::TempDir outside;
  outside.WriteFile("secret/keep.txt", "keep");
  // Both links point outside the volume by absolute path: one at a folder, one at a file in it.
  ASSERT_EQ(symlink((outside.path() + "/secret").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/secret/keep.txt").c_str(), (root + "/filelink").c_str()),
            0);
  std::unique_ptr<LowerFile> f;
  // A link on the way is never followed.
  EXPECT_EQ(Open({"link", "keep.txt"}, &f), STATUS_OBJECT_PATH_NOT_FOUND);
  // A link as the last component is the link itself: deleting it leaves its target.
  ASSERT_EQ(Open({"filelink"}, &f), STATUS_SUCCESS);
  // The link itself is opened, so it is not a directory even though its target's folder is.
  EXPECT_FALSE(f->isDirectory());
  ASSERT_EQ(volume->SetDisposition(*f, true), STATUS_SUCCESS);
  // Removing the link entry must leave its target, checked two lines below.
  volume->Cleanup(*f);
  EXPECT_FALSE(Exists("filelink"));
  EXPECT_EQ(testing::ReadFile(outside.path() + "/secret/keep.txt"), "keep");
  // Nor does a rename target through a link.
  dir.WriteFile("vol/m.txt", "m");
  ASSERT_EQ(Open({"m.txt"}, &f), STATUS_SUCCESS);
  // The target folder component is a link, so the rename is refused and the source keeps its name.
  EXPECT_EQ(volume->Rename(*f, {"link", "m.txt"}, false), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_TRUE(Exists("m.txt"));
}

// Bool() runs the suite with false and with true.
INSTANTIATE_TEST_SUITE_P(Openat2AndComponentWalk, LowerFsResolutionTest, ::testing::Bool());

TEST_F(LowerFsTest, RenameReplacesFilesOnlyWhenAskedAndFoldersNever) {
  dir.WriteFile("vol/a", "A");
  dir.WriteFile("vol/b", "B");
  mkdir((root + "/dir").c_str(), 0755);
  std::unique_ptr<LowerFile> a;
  ASSERT_EQ(Open({"a"}, &a), STATUS_SUCCESS);
  // Each refusal leaves a in place; only the last call, with replace, moves it over b.
  EXPECT_EQ(volume->Rename(*a, {"b"}, false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(volume->Rename(*a, {"dir"}, true), STATUS_ACCESS_DENIED);
  EXPECT_EQ(volume->Rename(*a, {"missing", "a"}, false), STATUS_OBJECT_PATH_NOT_FOUND);
  ASSERT_EQ(volume->Rename(*a, {"b"}, true), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(root + "/b"), "A");
  Path where;
  // The handle follows the file to its new name.
  ASSERT_EQ(volume->CurrentPath(*a, &where), STATUS_SUCCESS);
  EXPECT_EQ(where, Path{"b"});
}

// A removal or a rename acts on the file the handle was opened on, wherever it went meanwhile,
// and never on a file that took one of its names.
TEST_F(LowerFsTest, RemovalAndRenameFollowTheFileAndNeverTakeANameReusedMeanwhile) {
  struct Case {
    const char* what;
    Path opened;  // where the file is when its handle is opened
    std::vector<std::pair<const char*, const char*>> moves;  // then, by someone else
    const char* other;    // a new file then put at this place (null: none)
    const char* fileNow;  // where the file is when the request comes
  };
  const Case cases[] = {
      {"left alone, in the root", {"f"}, {}, nullptr, "f"},
      {"left alone, in a folder", {"d", "f"}, {}, nullptr, "d/f"},
      {"moved, its name reused", {"f"}, {{"f", "moved/f"}}, "f", "moved/f"},
      {"moved out of its folder, its name reused",
       {"d", "f"},
       {{"d/f", "moved/f"}},
       "d/f",
       "moved/f"},
      {"its folder renamed", {"d", "f"}, {{"d", "e"}}, nullptr, "e/f"},
      {"its folder renamed, a new folder of that name holding a file of its name",
       {"d", "f"},
       {{"d", "e"}},
       "d/f",
       "e/f"},
      {"renamed in its own folder, its name reused", {"d", "f"}, {{"d/f", "d/g"}}, "d/f", "d/g"},
  };
  // Every case runs twice, as a removal and as a rename into bin, each time in a fresh scratch
  // volume so earlier runs leave nothing behind.
  for (const Case& c : cases) {
    for (bool rename : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rename ? ", renamed into the bin" : ", removed"));
      testing::TempDir scratch;
      // root now names the scratch volume, so Exists and the paths below look there.
      root = scratch.path() + "/vol";
      ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + "/moved").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
      ASSERT_EQ(LowerVolume::Open(root, &volume), STATUS_SUCCESS);
      // opened has one or two components.
      std::string openedAt = c.opened.size() == 1 ? c.opened[0] : c.opened[0] + "/" + c.opened[1];
      scratch.WriteFile("vol/" + openedAt, "the file");
      std::unique_ptr<LowerFile> f;
      ASSERT_EQ(Open(c.opened, &f), STATUS_SUCCESS);
      // The moves go straight through rename(2), outside the volume's calls, as another program
      // would make them.
      for (const auto& [from, to] : c.moves)
        ASSERT_EQ(::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
      if (c.other) {
        // d may have been renamed away by a move; its result is ignored because d may still exist.
        mkdir((root + "/d").c_str(), 0755);
        scratch.WriteFile(std::string("vol/") + c.other, "other");
      }
      if (rename) {
        // The rename must find the file wherever it went, never the new file left at its old name.
        ASSERT_EQ(volume->Rename(*f, {"bin", "kept"}, false), STATUS_SUCCESS);
        EXPECT_EQ(testing::ReadFile(root + "/bin/kept"), "the file");
        // The handle follows it there: a removal now takes it from the bin.
        ASSERT_EQ(volume->SetDisposition(*f, true), STATUS_SUCCESS);
        EXPECT_EQ(volume->Cleanup(*f), STATUS_SUCCESS);
        EXPECT_FALSE(Exists("bin/kept"));
      } else {
        ASSERT_EQ(volume->SetDisposition(*f, true), STATUS_SUCCESS);
        EXPECT_EQ(volume->Cleanup(*f), STATUS_SUCCESS);
        // The removal took the file from where it is now.
        EXPECT_FALSE(Exists(c.fileNow));
      }
      if (c.other) {
        // A file put at a name the handle once had is untouched.
        EXPECT_EQ(testing::ReadFile(root + "/" + c.other), "other");
      }
      // The handle is destroyed before the volume it points to.
      f.reset();
      volume.reset();
    }
  }
}

// A file that lost every name meanwhile is gone already: its removal succeeds and touches
// nothing else.
TEST_F(LowerFsTest, AFileReplacedByAnotherIsNotRemovedTwice) {
  dir.WriteFile("vol/f", "f");
  dir.WriteFile("vol/new", "new");
  std::unique_ptr<LowerFile> f;
  ASSERT_EQ(Open({"f"}, &f), STATUS_SUCCESS);
  ASSERT_EQ(volume->SetDisposition(*f, true), STATUS_SUCCESS);
  // new is renamed over f, so the handle's file loses its last name while it is marked.
  ASSERT_EQ(rename((root + "/new").c_str(), (root + "/f").c_str()), 0);
  // Nothing of the handle's is left to remove: success, and the file now called f survives.
  EXPECT_EQ(volume->Cleanup(*f), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(root + "/f"), "new");
  Path where;
  // The handle's file has no name, so both the path query and a rename report it deleted.
  EXPECT_EQ(volume->CurrentPath(*f, &where), STATUS_FILE_DELETED);
  EXPECT_EQ(volume->Rename(*f, {"g"}, false), STATUS_FILE_DELETED);
  EXPECT_FALSE(Exists("g"));
}

// A data descriptor is the handle's file, with the access asked for: a path-only one for a
// handle that was opened path-only and for one that created its file.
TEST_F(LowerFsTest, DataDescriptorsHaveTheAccessAskedFor) {
  dir.WriteFile("vol/f", "data");
  // Once on an existing file and once on a created one, whose handle descriptor is not path-only.
  for (ULONG disposition : {ULONG{FILE_OPEN}, ULONG{FILE_CREATE}}) {
    SCOPED_TRACE(disposition == FILE_OPEN ? "opened" : "created");
    std::unique_ptr<LowerFile> f;
    ASSERT_EQ(Open({disposition == FILE_OPEN ? "f" : "g"}, &f, disposition), STATUS_SUCCESS);
    // Asked for O_PATH, the data descriptor is path-only even for the handle that created its
    // file.
    const int path = volume->OpenData(*f, O_PATH);
    ASSERT_GE(path, 0);
    EXPECT_EQ(fcntl(path, F_GETFL) & (O_PATH | O_ACCMODE), O_PATH);
    // Close-on-exec is set although the flags did not ask for it.
    EXPECT_NE(fcntl(path, F_GETFD) & FD_CLOEXEC, 0);
    const int data = volume->OpenData(*f, O_RDONLY);
    ASSERT_GE(data, 0);
    EXPECT_EQ(fcntl(data, F_GETFL) & (O_PATH | O_ACCMODE), O_RDONLY);
    struct stat a, b;
    ASSERT_EQ(fstat(path, &a), 0);
    ASSERT_EQ(fstat(data, &b), 0);
    // The same inode shows both descriptors are the handle's file.
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(path);
    close(data);
  }
}

TEST_F(LowerFsTest, OwnershipIsReadAndSet) {
  mkdir((root + "/d").c_str(), 0700);
  std::unique_ptr<LowerFile> d;
  ASSERT_EQ(Open({"d"}, &d), STATUS_SUCCESS);
  // 02750 includes the setgid bit, which must come back unchanged with the owner and group.
  FILE_OWNERSHIP_INFORMATION own{1234, 5678, 02750};
  ASSERT_EQ(volume->SetOwnership(*d, own), STATUS_SUCCESS);
  FILE_OWNERSHIP_INFORMATION back;
  ASSERT_EQ(volume->QueryOwnership(*d, &back), STATUS_SUCCESS);
  EXPECT_EQ(back.Uid, 1234u);
  EXPECT_EQ(back.Gid, 5678u);
  EXPECT_EQ(back.Mode, 02750u);
}

TEST_F(LowerFsTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(symlink("f", (root + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  mkdir((root + "/d").c_str(), 0700);
  // f holds the ten bytes 0123456789.
  FILE* f = fopen((root + "/f").c_str(), "w");
  ASSERT_TRUE(f);
  fputs("0123456789", f);
  fclose(f);

  std::unique_ptr<LowerFile> file;
  ASSERT_EQ(Open({"f"}, &file), STATUS_SUCCESS);
  char buffer[16] = {};
  size_t n = 99;
  // Offset 4, length 4: bytes 4 to 7, "4567".
  ASSERT_EQ(volume->Read(*file, 4, buffer, 4, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, n), "4567");
  // Offset 10 is the file's size: success with zero bytes.
  ASSERT_EQ(volume->Read(*file, 10, buffer, sizeof buffer, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 0u);

  // A link is opened as itself and never followed to its file; a pipe is never opened (a read
  // would wait for a writer).
  for (const char* name : {"link", "pipe", "d"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<LowerFile> other;
    ASSERT_EQ(Open({name}, &other), STATUS_SUCCESS);
    // n is reset each round so the check below shows Read sets it to 0 when it refuses.
    n = 99;
    EXPECT_EQ(volume->Read(*other, 0, buffer, sizeof buffer, &n), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(LowerFsTest, AnotherMountBelowTheRootIsToldApartAndARenameOutOfItSaysSo) {
  // The test mounts a tmpfs, which needs root, and skips otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  mkdir((root + "/m").c_str(), 0755);
  mkdir((root + "/here").c_str(), 0755);
  // The tmpfs is mounted at m after the volume was opened, below its root.
  ASSERT_EQ(mount("tmpfs", (root + "/m").c_str(), "tmpfs", 0, "size=1m"), 0);
  // The guard detaches the mount on every way out of the test, including a failed assertion.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{root + "/m"};
  dir.WriteFile("vol/m/f.txt", "f");
  std::unique_ptr<LowerFile> top, here, file;
  ASSERT_EQ(Open({"m"}, &top), STATUS_SUCCESS);
  ASSERT_EQ(Open({"here"}, &here), STATUS_SUCCESS);
  ASSERT_EQ(Open({"m", "f.txt"}, &file), STATUS_SUCCESS);
  uint64_t topId = 0, hereId = 0, fileId = 0;
  ASSERT_EQ(volume->QueryMountId(*top, &topId), STATUS_SUCCESS);
  ASSERT_EQ(volume->QueryMountId(*here, &hereId), STATUS_SUCCESS);
  ASSERT_EQ(volume->QueryMountId(*file, &fileId), STATUS_SUCCESS);
  // A file on the tmpfs shares the mount id of m and differs from a folder on the volume's own
  // mount.
  EXPECT_EQ(fileId, topId);
  EXPECT_NE(fileId, hereId);
  // A rename off the mount fails either way, and the file keeps its content at its name.
  EXPECT_EQ(volume->Rename(*file, {"here", "f.txt"}, false), STATUS_NOT_SAME_DEVICE);
  EXPECT_EQ(volume->Rename(*file, {"here", "f.txt"}, true), STATUS_NOT_SAME_DEVICE);
  EXPECT_EQ(testing::ReadFile(root + "/m/f.txt"), "f");
  // A rename within the same mount is allowed.
  EXPECT_EQ(volume->Rename(*file, {"m", "g.txt"}, false), STATUS_SUCCESS);
  for (auto* f : {&top, &here, &file}) (void)volume->Cleanup(**f);
}

}  // namespace
}  // namespace vlt
