// The in-place mount's operations, run without a mount on a temporary directory: the inode
// table, names that never follow links, files and directories, and deletions through the
// request pipeline with a small filter.
#include "platform/fuse/passthrough.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/base/text.h"
#include "platform/fltmgr/credentials.h"
#include "platform/fltmgr/pipeline.h"
#include "platform/fltmgr/runtime.h"
#include "platform/testing/temp_machine.h"

namespace vlt::fuse {
namespace {

class PassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0755);
    rootFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    fs = std::make_unique<PassthroughFs>(rootFd, nullptr, Tuning{});
  }
  void TearDown() override {
    ResetThreadFsCredentials();
    fs.reset();
    close(rootFd);
  }
  std::string Path(const std::string& rel) { return dir.path() + "/" + rel; }
  fuse_ino_t Lookup(fuse_ino_t parent, const char* name) {
    fuse_entry_param e{};
    EXPECT_EQ(fs->Lookup(parent, name, &e), 0) << name;
    return e.ino;
  }
  std::vector<std::string> List(fuse_ino_t ino, bool plus, size_t chunk) {
    fuse_file_info fi{};
    EXPECT_EQ(fs->OpenDir(ino, &fi), 0);
    std::vector<std::string> names;
    std::vector<char> buffer;
    off_t offset = 0;
    for (;;) {
      EXPECT_EQ(fs->ReadDir(nullptr, ino, chunk, offset, &fi, plus, &buffer), 0);
      if (buffer.empty()) break;
      // Walk the packed entries: each begins with ino, off, namelen, type, then the name.
      size_t at = 0;
      while (at < buffer.size()) {
        const char* p = buffer.data() + at;
        if (plus) p += sizeof(fuse_entry_out);
        const auto* d = reinterpret_cast<const fuse_dirent*>(p);
        names.emplace_back(d->name, d->namelen);
        offset = static_cast<off_t>(d->off);
        at +=
            (plus ? sizeof(fuse_entry_out) : 0) + FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + d->namelen);
      }
    }
    fs->ReleaseDir(&fi);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  int rootFd = -1;
  std::unique_ptr<PassthroughFs> fs;
};

TEST_F(PassthroughTest, LookupsAreCountedPerFileAndNeverFollowLinks) {
  dir.WriteFile("a.txt", "a");
  ASSERT_EQ(link(Path("a.txt").c_str(), Path("b.txt").c_str()), 0);
  ASSERT_EQ(symlink("/etc", Path("out").c_str()), 0);

  fuse_ino_t a = Lookup(FUSE_ROOT_ID, "a.txt");
  EXPECT_EQ(Lookup(FUSE_ROOT_ID, "b.txt"), a);  // two names, one node
  EXPECT_EQ(fs->InodeCount(), 1u);
  fuse_entry_param e{};
  ASSERT_EQ(fs->Lookup(FUSE_ROOT_ID, "out", &e), 0);
  const fuse_ino_t out = e.ino;
  EXPECT_TRUE(S_ISLNK(e.attr.st_mode));  // the link itself, not /etc
  std::string target;
  EXPECT_EQ(fs->ReadLink(out, &target), 0);
  EXPECT_EQ(target, "/etc");
  fuse_entry_param none{};
  EXPECT_EQ(fs->Lookup(FUSE_ROOT_ID, "missing", &none), ENOENT);
  EXPECT_EQ(fs->Lookup(out, "passwd", &none), ENOTDIR);

  fs->Forget(a, 1);
  EXPECT_EQ(fs->InodeCount(), 2u);  // a.txt still held once, and the link
  fs->Forget(a, 1);
  fs->Forget(out, 1);
  EXPECT_EQ(fs->InodeCount(), 0u);
  fs->Forget(FUSE_ROOT_ID, 5);  // the root stays
  EXPECT_NE(Lookup(FUSE_ROOT_ID, "a.txt"), 0u);
}

TEST_F(PassthroughTest, FilesAndFoldersRoundTrip) {
  fuse_entry_param e{};
  ASSERT_EQ(fs->MakeNode(FUSE_ROOT_ID, "sub", S_IFDIR | 0750, 0, nullptr, &e), 0);
  const fuse_ino_t sub = e.ino;
  EXPECT_EQ(e.attr.st_mode & 07777, 0750u);
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT | O_APPEND;
  ASSERT_EQ(fs->Create(sub, "f.txt", 0640, &fi, &e), 0);
  const fuse_ino_t f = e.ino;
  EXPECT_EQ(fcntl(static_cast<int>(fi.fh), F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
  fs->Release(&fi);
  {
    // With the writeback cache a write-only open may be read by the kernel, and appends are
    // its to order.
    Tuning writeback;
    writeback.writebackCache = true;
    PassthroughFs cached(rootFd, nullptr, writeback);
    fuse_file_info again{};
    again.flags = O_WRONLY | O_APPEND;
    fuse_entry_param se{};
    ASSERT_EQ(cached.Lookup(FUSE_ROOT_ID, "sub", &se), 0);
    ASSERT_EQ(cached.Create(se.ino, "f.txt", 0640, &again, &e), 0);
    EXPECT_EQ(fcntl(static_cast<int>(again.fh), F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR);
    cached.Release(&again);
  }
  fi.flags = O_WRONLY;
  ASSERT_EQ(fs->Open(f, &fi), 0);
  std::string data = "hello, volume";
  fuse_bufvec in = FUSE_BUFVEC_INIT(data.size());
  in.buf[0].mem = data.data();
  size_t written = 0;
  ASSERT_EQ(fs->Write(&fi, &in, 3, &written), 0);
  EXPECT_EQ(written, data.size());
  fs->Release(&fi);
  EXPECT_EQ(testing::ReadFile(Path("sub/f.txt")), std::string(3, '\0') + data);

  struct stat attr = {}, out;
  attr.st_size = 5;
  attr.st_mode = 0600;
  ASSERT_EQ(fs->SetAttr(f, attr, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE, nullptr, &out), 0);
  EXPECT_EQ(out.st_size, 5);
  EXPECT_EQ(out.st_mode & 07777, 0600u);
  attr.st_mtim = {12345, 0};
  ASSERT_EQ(fs->SetAttr(f, attr, FUSE_SET_ATTR_MTIME, nullptr, &out), 0);
  EXPECT_EQ(out.st_mtim.tv_sec, 12345);

  ASSERT_EQ(fs->Rename(Caller{}, sub, "f.txt", FUSE_ROOT_ID, "g.txt", 0), 0);
  EXPECT_EQ(fs->Rename(Caller{}, FUSE_ROOT_ID, "g.txt", sub, "f.txt", RENAME_EXCHANGE), ENOENT);
  EXPECT_EQ(fs->Rmdir(FUSE_ROOT_ID, "sub"), 0);
  ASSERT_EQ(fs->Link(f, FUSE_ROOT_ID, "h.txt", &e), 0);
  EXPECT_EQ(e.ino, f);
  EXPECT_EQ(e.attr.st_nlink, 2u);
  ASSERT_EQ(fs->Unlink(Caller{}, FUSE_ROOT_ID, "h.txt"), 0);  // no volume: straight deletion
  EXPECT_EQ(access(Path("h.txt").c_str(), F_OK), -1);
  struct statvfs sv;
  EXPECT_EQ(fs->StatFs(FUSE_ROOT_ID, &sv), 0);
}

TEST_F(PassthroughTest, DirectoriesListWholeInAnyChunkSize) {
  std::vector<std::string> expected = {".", ".."};
  for (int i = 0; i < 40; ++i) {
    std::string name = "entry-" + std::to_string(i) + std::string(i % 7, 'x');
    dir.WriteFile("d/" + name, "");
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  fuse_ino_t d = Lookup(FUSE_ROOT_ID, "d");
  for (size_t chunk : {size_t{256}, size_t{1024}, size_t{65536}}) {
    for (bool plus : {false, true}) {
      SCOPED_TRACE(std::to_string(chunk) + (plus ? " plus" : ""));
      size_t before = fs->InodeCount();
      EXPECT_EQ(List(d, plus, chunk), expected);
      // Listing with attributes looks every entry up once (not "." and ".."); the kernel
      // forgets them later.
      EXPECT_EQ(fs->InodeCount(), plus ? size_t{41} : before);
    }
  }
}

TEST_F(PassthroughTest, CreatesBelongToTheThreadsCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  chmod(dir.path().c_str(), 0777);
  ASSERT_EQ(SetThreadFsCredentials({65534, 65534, {}}), 0);
  fuse_entry_param e{};
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  ASSERT_EQ(fs->Create(FUSE_ROOT_ID, "n.txt", 0644, &fi, &e), 0);
  fs->Release(&fi);
  EXPECT_EQ(e.attr.st_uid, 65534u);
  ASSERT_EQ(fs->MakeNode(FUSE_ROOT_ID, "nd", S_IFDIR | 0700, 0, nullptr, &e), 0);
  EXPECT_EQ(e.attr.st_uid, 65534u);
  // Its own rights, not the host's: a root-owned folder is closed to it.
  ResetThreadFsCredentials();
  mkdir(Path("closed").c_str(), 0755);
  ASSERT_EQ(SetThreadFsCredentials({65534, 65534, {}}), 0);
  EXPECT_EQ(fs->MakeNode(Lookup(FUSE_ROOT_ID, "closed"), "x", S_IFDIR | 0700, 0, nullptr, &e),
            EACCES);
}

// Listing a folder asks for the right to read it, as natively: not for the right to search it.
TEST_F(PassthroughTest, FoldersOpenWithTheRightToReadThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    mode_t mode;
    int expected;
  } cases[] = {{0600, 0}, {0400, 0}, {0700, 0}, {0300, EACCES}, {0100, EACCES}, {0000, EACCES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetThreadFsCredentials();
    const std::string name = "d" + std::to_string(c.mode);
    ASSERT_EQ(mkdir(Path(name).c_str(), c.mode), 0);
    ASSERT_EQ(chown(Path(name).c_str(), 65534, 65534), 0);
    const fuse_ino_t ino = Lookup(FUSE_ROOT_ID, name.c_str());
    ASSERT_EQ(SetThreadFsCredentials({65534, 65534, {}}), 0);
    fuse_file_info fi{};
    EXPECT_EQ(fs->OpenDir(ino, &fi), c.expected);
    if (c.expected == 0) fs->ReleaseDir(&fi);
  }
}

// The kernel may hold more files than the process may have descriptors: beyond the budget the
// least recently used are closed and reopened by handle.
TEST_F(PassthroughTest, DescriptorsBeyondTheBudgetAreReopenedByHandle) {
  if (geteuid() != 0) GTEST_SKIP() << "opening by handle needs root";
  PassthroughFs::SetDescriptorBudget(4);
  struct Restore {
    ~Restore() { PassthroughFs::SetDescriptorBudget(0); }
  } restore;
  std::vector<fuse_ino_t> nodes;
  for (int i = 0; i < 20; ++i) {
    dir.WriteFile("f" + std::to_string(i), std::to_string(i));
    nodes.push_back(Lookup(FUSE_ROOT_ID, ("f" + std::to_string(i)).c_str()));
  }
  ASSERT_EQ(symlink("f0", Path("link").c_str()), 0);
  const fuse_ino_t link = Lookup(FUSE_ROOT_ID, "link");
  EXPECT_LE(fs->OpenDescriptorCount(), 4u);
  // Every node still works, in any order, also as an ordinary caller.
  ASSERT_EQ(SetThreadFsCredentials({65534, 65534, {}}), 0);
  for (int i = 19; i >= 0; --i) {
    struct stat st;
    ASSERT_EQ(fs->GetAttr(nodes[static_cast<size_t>(i)], nullptr, &st), 0) << i;
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::to_string(i).size()));
  }
  std::string target;
  EXPECT_EQ(fs->ReadLink(link, &target), 0);
  EXPECT_EQ(target, "f0");
  ResetThreadFsCredentials();
  EXPECT_LE(fs->OpenDescriptorCount(), 4u);
  // A file gone since its descriptor was closed cannot be reopened.
  ASSERT_EQ(unlink(Path("f1").c_str()), 0);
  struct stat st;
  for (int i = 10; i < 14; ++i)
    ASSERT_EQ(fs->GetAttr(nodes[static_cast<size_t>(i)], nullptr, &st), 0);
  // The kernel refuses the handle of a removed file: ESTALE, and under load now and then ENOMEM
  // from the handle lookup (seen once in a parallel run). Either way the node does not come back.
  const int gone = fs->GetAttr(nodes[1], nullptr, &st);
  EXPECT_TRUE(gone == ESTALE || gone == ENOMEM) << gone;
}

// The deleting process's name is its name as it is now, however often it was asked before:
// a rename is seen, and a process that has ended has none.
TEST(ProcessShortNameTest, IsTheNameAsItIsNow) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    prctl(PR_SET_NAME, "vlt-first");
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    prctl(PR_SET_NAME, "vlt-second");
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(ProcessShortName(child), "vlt-first");
  EXPECT_EQ(ProcessShortName(child), "vlt-first");
  // Other processes asked in between, more than are remembered.
  int others = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string direct = testing::ReadFile("/proc/" + pid + "/comm");
    const std::string asked = ProcessShortName(static_cast<uint32_t>(std::stoul(pid)));
    if (!direct.empty() && direct.back() == '\n') direct.pop_back();
    if (!direct.empty() && !asked.empty()) {
      EXPECT_EQ(asked, direct) << "pid " << pid;
    }
    if (++others == 20) break;
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(ProcessShortName(child), "vlt-second");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ProcessShortName(child), "");
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(ErrnoFromNtStatusTest, PipelineStatusesBecomeWhatProgramsExpect) {
  const std::pair<NTSTATUS, int> cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_DELETE_PENDING, ENOENT},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_DISK_FULL, ENOSPC},
      {STATUS_UNSUCCESSFUL, EIO},
  };
  for (const auto& [status, err] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ErrnoFromNtStatus(status), err);
  }
}

// ---- Deletions through the pipeline ----------------------------------------------------------

struct RecordingFilter {
  PFLT_FILTER filter = nullptr;
  std::vector<std::string> seen;  // request kinds, with the requestor's image name
  bool moveToBin = false;         // move files into \bin on their disposition
};
RecordingFilter* rf = nullptr;

FLT_PREOP_CALLBACK_STATUS RecordPre(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs,
                                    void**) {
  const char* kind = data->Iopb->MajorFunction == IRP_MJ_CREATE            ? "open"
                     : data->Iopb->MajorFunction == IRP_MJ_SET_INFORMATION ? "disposition"
                                                                           : "cleanup";
  auto* process = reinterpret_cast<const char*>(IoGetCurrentProcess());
  const std::string image(process + kDefaultImageNameOffset);
  rf->seen.push_back(std::string(kind) + " " + image);
  if (!rf->moveToBin || data->Iopb->MajorFunction != IRP_MJ_SET_INFORMATION)
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume9\\bin");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h;
  IO_STATUS_BLOCK io;
  if (NT_SUCCESS(FltCreateFile(objs->Filter, objs->Instance, &h, GENERIC_READ, &attributes, &io,
                               nullptr, 0, 0, FILE_OPEN_IF, FILE_DIRECTORY_FILE, nullptr, 0, 0)))
    FltClose(h);
  const char16_t target[] = u"\\Device\\HarddiskVolume9\\bin\\moved.txt";
  std::vector<uint8_t> buffer(kFileRenameInformationHeader + sizeof target, 0);
  auto* r = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  r->FileNameLength = sizeof target - sizeof(char16_t);
  memcpy(r->FileName, target, sizeof target);
  data->IoStatus.Status =
      FltSetInformationFile(objs->Instance, objs->FileObject, buffer.data(),
                            static_cast<ULONG>(buffer.size()), FileRenameInformation);
  return FLT_PREOP_COMPLETE;
}

NTSTATUS RecordUnload(FLT_FILTER_UNLOAD_FLAGS) {
  FltUnregisterFilter(rf->filter);
  return STATUS_SUCCESS;
}

const FLT_OPERATION_REGISTRATION kRecordOps[] = {
    {IRP_MJ_CREATE, 0, RecordPre, nullptr, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, RecordPre, nullptr, nullptr},
    {IRP_MJ_CLEANUP, 0, RecordPre, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

NTSTATUS RecordEntry(PDRIVER_OBJECT driver, UNICODE_STRING*) {
  FLT_REGISTRATION reg;
  reg.OperationRegistration = kRecordOps;
  reg.FilterUnloadCallback = RecordUnload;
  NTSTATUS s = FltRegisterFilter(driver, &reg, &rf->filter);
  return NT_SUCCESS(s) ? FltStartFiltering(rf->filter) : s;
}

class PipelineUnlinkTest : public PassthroughTest {
 protected:
  void SetUp() override {
    PassthroughTest::SetUp();
    rf = &filter;
    volumes.Add(u"\\Device\\HarddiskVolume9", dir.path());
    RuntimeOptions options;
    options.volumes = &volumes;
    runtime = std::make_unique<Runtime>(options);
    ASSERT_EQ(runtime->LoadDriver(RecordEntry, u"recordFilter"), STATUS_SUCCESS);
    ASSERT_EQ(runtime->GetVolume(u"\\Device\\HarddiskVolume9", &volume), STATUS_SUCCESS);
    ASSERT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);
    fs = std::make_unique<PassthroughFs>(rootFd, volume, Tuning{});
    fs->invalidate = [this](fuse_ino_t ino) { invalidated.insert(ino); };
    self.pid = static_cast<uint32_t>(getpid());
  }
  void TearDown() override {
    fs.reset();
    if (volume) FltObjectDereference(volume);
    runtime.reset();
    rf = nullptr;
    PassthroughTest::TearDown();
  }
  RecordingFilter filter;
  FixedVolumeResolver volumes;
  std::unique_ptr<Runtime> runtime;
  PFLT_VOLUME volume = nullptr;
  std::set<fuse_ino_t> invalidated;
  Caller self;
};

TEST_F(PipelineUnlinkTest, AnUnlinkIsAProgramsDeletion) {
  dir.WriteFile("docs/report.txt", "r");
  const fuse_ino_t docs = Lookup(FUSE_ROOT_ID, "docs");
  ASSERT_EQ(fs->Unlink(self, docs, "report.txt"), 0);
  EXPECT_EQ(access(Path("docs/report.txt").c_str(), F_OK), -1);
  // Open, disposition, cleanup (and the close, which the filter does not watch), as this
  // process by its short name.
  const std::string name = ProcessShortName(self.pid);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(filter.seen,
            (std::vector<std::string>{"open " + name, "disposition " + name, "cleanup " + name}));
  EXPECT_TRUE(invalidated.empty());  // nothing moved

  EXPECT_EQ(fs->Unlink(self, docs, "report.txt"), ENOENT);
  ASSERT_EQ(mkdir(Path("docs/folder").c_str(), 0755), 0);
  EXPECT_EQ(fs->Unlink(self, docs, "folder"), EISDIR);
}

TEST_F(PipelineUnlinkTest, TheFolderIsFollowedWhereverItWent) {
  dir.WriteFile("old/f.txt", "f");
  const fuse_ino_t folder = Lookup(FUSE_ROOT_ID, "old");
  ASSERT_EQ(rename(Path("old").c_str(), Path("new").c_str()), 0);
  dir.WriteFile("old/f.txt", "a different file under the old name");
  ASSERT_EQ(fs->Unlink(self, folder, "f.txt"), 0);
  EXPECT_EQ(access(Path("new/f.txt").c_str(), F_OK), -1);
  EXPECT_EQ(access(Path("old/f.txt").c_str(), F_OK), 0);
}

// A path near PATH_MAX below the root is longer than the kernel names a descriptor's path (the
// root's own path comes before it): the deletion still reaches the pipeline by its whole path.
TEST_F(PipelineUnlinkTest, AFileDeeperThanTheKernelNamesIsDeletedAsAnyOther) {
  // Folders of up to 200 characters, down to a folder whose path below the root is just short
  // of PATH_MAX.
  std::vector<std::string> names;
  for (size_t length = 0; length < PATH_MAX - 8;) {
    const size_t size = std::min<size_t>(200, PATH_MAX - 8 - length);
    names.emplace_back(size, static_cast<char>('a' + names.size() % 26));
    length += size + 1;
  }
  fuse_ino_t folder = FUSE_ROOT_ID;
  std::vector<int> levels{dup(rootFd)};  // each folder on the way down
  // Removed from below (the temporary directory's own removal goes by paths too long).
  struct Cleanup {
    std::vector<int>& levels;
    const std::vector<std::string>& names;
    ~Cleanup() {
      for (size_t i = levels.size(); i-- > 0;) {
        if (i + 1 < levels.size()) unlinkat(levels[i], names[i].c_str(), AT_REMOVEDIR);
        close(levels[i]);
      }
    }
  } cleanup{levels, names};
  for (const std::string& name : names) {
    ASSERT_EQ(mkdirat(levels.back(), name.c_str(), 0755), 0);
    int next = openat(levels.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    levels.push_back(next);
    folder = Lookup(folder, name.c_str());
  }
  char link[PATH_MAX];
  ASSERT_EQ(readlink(("/proc/self/fd/" + std::to_string(levels.back())).c_str(), link, sizeof link),
            -1);
  ASSERT_EQ(errno, ENAMETOOLONG);
  int file = openat(levels.back(), "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_EQ(fs->Unlink(self, folder, "deep.txt"), 0);
  struct stat st;
  EXPECT_EQ(fstatat(levels.back(), "deep.txt", &st, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(filter.seen.size(), 3u);  // open, disposition and cleanup, as for any deletion
  EXPECT_EQ(fs->Unlink(self, folder, "deep.txt"), ENOENT);
}

TEST_F(PipelineUnlinkTest, AMoveBelowTheKernelInvalidatesTheFoldersItChanged) {
  // The file moves to bin/moved.txt; the kernel's cached attributes of each folder whose entries
  // changed, and of the moved file, must go. The root changes only when bin is new to it.
  struct Case {
    const char* name;
    bool binExists;
    bool kernelHoldsBin;
  };
  const Case cases[] = {
      {"bin known to the kernel", true, true},
      {"bin created by the move", false, false},
      {"bin never looked up", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = std::make_unique<PassthroughFs>(rootFd, volume, Tuning{});
    fs->invalidate = [this](fuse_ino_t ino) { invalidated.insert(ino); };
    invalidated.clear();
    std::filesystem::remove_all(Path("bin"));
    dir.WriteFile("a/doc.txt", "keep me");
    if (c.binExists) {
      ASSERT_EQ(mkdir(Path("bin").c_str(), 0755), 0);
    }
    const fuse_ino_t a = Lookup(FUSE_ROOT_ID, "a");
    const fuse_ino_t bin = c.kernelHoldsBin ? Lookup(FUSE_ROOT_ID, "bin") : 0;
    const fuse_ino_t doc = Lookup(a, "doc.txt");
    filter.moveToBin = true;
    ASSERT_EQ(fs->Unlink(self, a, "doc.txt"), 0);
    EXPECT_EQ(testing::ReadFile(Path("bin/moved.txt")), "keep me");
    const std::set<fuse_ino_t> expected = c.kernelHoldsBin ? std::set<fuse_ino_t>{bin, doc}
                                          : c.binExists    ? std::set<fuse_ino_t>{doc}
                                                        : std::set<fuse_ino_t>{FUSE_ROOT_ID, doc};
    EXPECT_EQ(invalidated, expected);
  }
}

// Forwards to the Linux file system, failing the status reads and renames of one name with the
// errno a test sets.
class FailingNames : public ForwardingFileSystem {
 public:
  FailingNames() : ForwardingFileSystem(&LinuxFileSystem()) {}
  std::string statName, renameName;  // the name whose calls fail; empty: none
  int statError = 0, renameError = 0;

  int StatAt(int d, const char* n, struct stat* st, int f) override {
    if (statError && statName == n) return statError;
    return ForwardingFileSystem::StatAt(d, n, st, f);
  }
  int RenameAt(int fd, const char* f, int td, const char* t, unsigned flags) override {
    if (renameError && renameName == t) return renameError;
    return ForwardingFileSystem::RenameAt(fd, f, td, t, flags);
  }
};

TEST_F(PipelineUnlinkTest, AFailureAroundAReplacingRenameLosesNeitherFile) {
  // a.txt is renamed over b.txt, which the filter keeps (in bin/moved.txt) before the rename.
  struct Case {
    const char* name;
    const char* statName;
    int statError;
    int renameError;  // of the rename onto b.txt
    int expected;
    bool bKept;  // b.txt's content went to the bin (else it stays in place)
  };
  const Case cases[] = {
      {"the replaced file's status cannot be read", "b.txt", EIO, 0, EIO, false},
      {"the source's status cannot be read", "a.txt", EIO, 0, EIO, false},
      {"nothing fails", nullptr, 0, 0, 0, true},
      {"the rename fails across devices after the keep", nullptr, 0, EXDEV, EXDEV, true},
      {"the rename finds no space after the keep", nullptr, 0, ENOSPC, ENOSPC, true},
  };
  filter.moveToBin = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingNames files;
    fs = std::make_unique<PassthroughFs>(rootFd, volume, Tuning{}, files);
    std::filesystem::remove_all(Path("bin"));
    dir.WriteFile("a.txt", "new content");
    dir.WriteFile("b.txt", "old content");
    files.statName = c.statName ? c.statName : "";
    files.statError = c.statError;
    files.renameName = "b.txt";
    files.renameError = c.renameError;
    EXPECT_EQ(fs->Rename(self, FUSE_ROOT_ID, "a.txt", FUSE_ROOT_ID, "b.txt", 0), c.expected);
    const bool renamed = c.expected == 0;
    // b.txt holds the new content after the rename, the old one where it was neither replaced
    // nor kept, and nothing where it was kept but the rename failed.
    const char* inB = renamed ? "new content" : c.bKept ? nullptr : "old content";
    EXPECT_EQ(access(Path("b.txt").c_str(), F_OK) == 0, inB != nullptr);
    if (inB) {
      EXPECT_EQ(testing::ReadFile(Path("b.txt")), inB);
    }
    EXPECT_EQ(access(Path("a.txt").c_str(), F_OK) == 0, !renamed);
    if (!renamed) {
      EXPECT_EQ(testing::ReadFile(Path("a.txt")), "new content");
    }
    EXPECT_EQ(access(Path("bin/moved.txt").c_str(), F_OK) == 0, c.bKept);
    if (c.bKept) {
      EXPECT_EQ(testing::ReadFile(Path("bin/moved.txt")), "old content");
    }
    fs.reset();
  }
}

}  // namespace
}  // namespace vlt::fuse
