// Per-thread file-system credentials, the filter's own requests with the host's rights, and the
// volume hooks a frontend mounts with.
#include "platform/fltmgr/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/base/text.h"
#include "platform/fltmgr/pipeline.h"
#include "platform/fltmgr/runtime.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

// A uid and gid other than root's, used as the caller's.
constexpr uint32_t kNobody = 65534;
// A group that the caller has only when the test lists it as a supplementary group.
constexpr uint32_t kGroup = 4242;

// Uses lstat and records a failure as non-fatal; a zeroed struct comes back in that case.
struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Skips unless root, since switching credentials needs privilege. TearDown resets the thread so
// the next test on it starts with the host's credentials.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Opens the temporary folder for traversal so a thread running as kNobody can reach the
    // folders below it.
    chmod(dir.path().c_str(), 0755);
  }
  void TearDown() override { ResetThreadFsCredentials(); }
  testing::TempDir dir;
};

TEST_F(CredentialsTest, AThreadCreatesAndIsCheckedAsItsCaller) {
  const std::string shared = dir.path() + "/shared";
  const std::string groupOnly = dir.path() + "/group";
  // Created with mode 0 and then chmod-ed, so the umask cannot narrow the modes the test relies
  // on.
  mkdir(shared.c_str(), 0);
  chmod(shared.c_str(), 0777);
  mkdir(groupOnly.c_str(), 0);
  chmod(groupOnly.c_str(), 0770);
  chown(groupOnly.c_str(), 0, kGroup);

  // A thread started now (a thread inherits the credentials of the thread that starts it).
  std::promise<void> go;
  // Started before this thread switches, so it inherits the host's credentials. It waits for go,
  // so its create happens while this thread runs as kNobody.
  std::thread other([&, ready = go.get_future()]() mutable {
    ready.wait();
    EXPECT_FALSE(ThreadRunsAsCaller());
    int fd = open((shared + "/host").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  });
  // Sets go and joins if an ASSERT leaves early, because destroying a joinable std::thread
  // terminates. After the normal join the thread is not joinable, so set_value never runs twice.
  struct Joiner {
    std::promise<void>& go;
    std::thread& thread;
    ~Joiner() {
      if (!thread.joinable()) return;
      go.set_value();
      thread.join();
    }
  } joiner{go, other};

  ASSERT_EQ(SetThreadFsCredentials({kNobody, kNobody, {}}), 0);
  EXPECT_TRUE(ThreadRunsAsCaller());
  int fd = open((shared + "/mine").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(StatOf(shared + "/mine").st_uid, kNobody);
  EXPECT_EQ(StatOf(shared + "/mine").st_gid, kNobody);
  // Without the group the folder is closed; with it as a supplementary group it is open.
  EXPECT_LT(open((groupOnly + "/a").c_str(), O_CREAT | O_WRONLY, 0600), 0);
  EXPECT_EQ(errno, EACCES);
  // Only the groups differ from the credentials set above, and that is enough for them to be
  // applied again.
  ASSERT_EQ(SetThreadFsCredentials({kNobody, kNobody, {kGroup}}), 0);
  fd = open((groupOnly + "/a").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  // Other threads keep the process's credentials.
  go.set_value();
  other.join();
  // Owned by root although it was created after this thread became kNobody.
  EXPECT_EQ(StatOf(shared + "/host").st_uid, 0u);

  {
    ScopedHostCredentials host;
    EXPECT_FALSE(ThreadRunsAsCaller());
    fd = open((shared + "/scoped").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Inside the scope, files are created as root. Afterwards the caller's credentials, group
  // included, are back.
  EXPECT_EQ(StatOf(shared + "/scoped").st_uid, 0u);
  EXPECT_TRUE(ThreadRunsAsCaller());
  EXPECT_EQ(CurrentThreadFsCredentials(), (FsCredentials{kNobody, kNobody, {kGroup}}));

  ResetThreadFsCredentials();
  EXPECT_FALSE(ThreadRunsAsCaller());
  fd = open((shared + "/again").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(StatOf(shared + "/again").st_uid, 0u);
}

// ---- The pipeline and the volume hooks, with a small filter ----------------------------------

struct HookFilter {
  // Filled by FltRegisterFilter in HookEntry and unregistered by the unload callback.
  PFLT_FILTER filter = nullptr;
  // Runs in the before-callback of set-information requests; true completes the request.
  std::function<bool(const FLT_RELATED_OBJECTS*)> onSet;
};
// The callbacks take no context, so they reach the fixture's filter through this pointer, which is
// set in SetUp and cleared in TearDown.
HookFilter* hf = nullptr;

FLT_PREOP_CALLBACK_STATUS PreSet(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs, void**) {
  // With no hook, or when the hook declines, the request passes down with no after-callback.
  // Otherwise it is completed here as successful.
  if (!hf->onSet || !hf->onSet(objs)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  data->IoStatus.Status = STATUS_SUCCESS;
  return FLT_PREOP_COMPLETE;
}

NTSTATUS UnloadHookFilter(FLT_FILTER_UNLOAD_FLAGS) {
  FltUnregisterFilter(hf->filter);
  return STATUS_SUCCESS;
}

const FLT_OPERATION_REGISTRATION kHookOps[] = {
    {IRP_MJ_SET_INFORMATION, 0, PreSet, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

NTSTATUS HookEntry(PDRIVER_OBJECT driver, UNICODE_STRING*) {
  FLT_REGISTRATION reg;
  reg.OperationRegistration = kHookOps;
  reg.FilterUnloadCallback = UnloadHookFilter;
  NTSTATUS s = FltRegisterFilter(driver, &reg, &hf->filter);
  return NT_SUCCESS(s) ? FltStartFiltering(hf->filter) : s;
}

// Maps one device name to a directory. The attach hook logs each call, checks that the root
// descriptor it gets has the root directory's inode, and answers with refuse; the detach hook logs
// the volume name.
class HookedRuntimeTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    if (IsSkipped()) return;
    hf = &filter;
    root = dir.path() + "/vol";
    mkdir(root.c_str(), 0755);
    volumes.Add(u"\\Device\\HarddiskVolume3", root);
    RuntimeOptions options;
    options.volumes = &volumes;
    options.volumeAttaching = [this](PFLT_VOLUME v) {
      events.push_back("attach " + VolumeRootDir(v));
      struct stat a, b;
      EXPECT_EQ(fstat(VolumeRootFd(v), &a), 0);
      EXPECT_EQ(stat(root.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
      return refuse;
    };
    options.volumeDetached = [this](PFLT_VOLUME v) {
      events.push_back("detach " + Utf16ToUtf8(FltVolumeName(v)));
    };
    runtime = std::make_unique<Runtime>(options);
    ASSERT_EQ(runtime->LoadDriver(HookEntry, u"hookFilter"), STATUS_SUCCESS);
    ASSERT_EQ(runtime->GetVolume(u"\\Device\\HarddiskVolume3", &volume), STATUS_SUCCESS);
  }
  void TearDown() override {
    CredentialsTest::TearDown();
    // The volume reference is dropped before the runtime is destroyed, and hf is cleared so no
    // later test sees this fixture's filter.
    if (volume) FltObjectDereference(volume);
    runtime.reset();
    hf = nullptr;
  }

  HookFilter filter;
  FixedVolumeResolver volumes;
  std::unique_ptr<Runtime> runtime;
  PFLT_VOLUME volume = nullptr;
  std::string root;
  std::vector<std::string> events;
  NTSTATUS refuse = STATUS_SUCCESS;
};

TEST_F(HookedRuntimeTest, AttachingAsksTheHookAndDetachingTellsIt) {
  refuse = STATUS_FLT_DO_NOT_ATTACH;
  EXPECT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_FLT_DO_NOT_ATTACH);
  // count starts at 1, so a 0 shows the call wrote it: the refused attach left no instance.
  ULONG count = 1;
  EXPECT_EQ(FltEnumerateInstances(nullptr, filter.filter, nullptr, 0, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);

  refuse = STATUS_SUCCESS;
  EXPECT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr),
            STATUS_FLT_INSTANCE_NAME_COLLISION);
  ASSERT_EQ(FltDetachVolume(filter.filter, volume, nullptr), STATUS_SUCCESS);
  // There were three attach attempts but only two attach events. The refused one asked the hook;
  // the colliding one was turned away before reaching it.
  EXPECT_EQ(events, (std::vector<std::string>{"attach " + root, "attach " + root,
                                              "detach \\Device\\HarddiskVolume3"}));

  // Unloading detaches what is still attached, and says so.
  events.clear();
  ASSERT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(runtime->UnloadDriver(), STATUS_SUCCESS);
  EXPECT_EQ(events,
            (std::vector<std::string>{"attach " + root, "detach \\Device\\HarddiskVolume3"}));
}

TEST_F(HookedRuntimeTest, TheFiltersOwnRequestsRunWithTheHostsRights) {
  // A folder of the caller's in a root only the host may write.
  const std::string folder = root + "/own";
  // root is root-owned with mode 0755, so kNobody may delete its own doc.txt in own but could not
  // create bin at the root.
  mkdir(folder.c_str(), 0755);
  chown(folder.c_str(), kNobody, kNobody);
  int fd = open((folder + "/doc.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  chown((folder + "/doc.txt").c_str(), kNobody, kNobody);
  ASSERT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);

  // The filter makes a folder at the root and moves the file there, as the host does with bins.
  FsCredentials seenInCallback;
  // The hook makes bin at the root, renames the file into it, and then completes the delete
  // itself.
  filter.onSet = [&](const FLT_RELATED_OBJECTS* objs) {
    seenInCallback = CurrentThreadFsCredentials();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume3\\bin");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    IO_STATUS_BLOCK io;
    EXPECT_EQ(FltCreateFile(objs->Filter, objs->Instance, &h, GENERIC_READ, &attributes, &io,
                            nullptr, 0, 0, FILE_OPEN_IF, FILE_DIRECTORY_FILE, nullptr, 0, 0),
              STATUS_SUCCESS);
    FltClose(h);
    const char16_t target[] = u"\\Device\\HarddiskVolume3\\bin\\doc.txt";
    // The header plus the name with its terminator: 35 characters plus one make 72 bytes.
    // FileNameLength is 70 because it leaves out the terminator.
    std::vector<uint8_t> buffer(kFileRenameInformationHeader + sizeof target, 0);
    auto* r = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    r->FileNameLength = sizeof target - sizeof(char16_t);
    memcpy(r->FileName, target, sizeof target);
    EXPECT_EQ(FltSetInformationFile(objs->Instance, objs->FileObject, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), FileRenameInformation),
              STATUS_SUCCESS);
    return true;
  };

  const FsCredentials nobody{kNobody, kNobody, {}};
  ASSERT_EQ(SetThreadFsCredentials(nobody), 0);
  Requestor who;
  who.pid = 77;
  who.uid = kNobody;
  who.gid = kNobody;
  who.imageName = "rm";
  // The delete is sent as kNobody from a thread already running as kNobody.
  EXPECT_EQ(RequestDelete(volume, who, u"\\own\\doc.txt"), STATUS_SUCCESS);
  EXPECT_EQ(seenInCallback, nobody);                // the filter's callback ran as the caller
  EXPECT_EQ(CurrentThreadFsCredentials(), nobody);  // and the thread is the caller's again

  // The caller's own requests keep the caller's rights: it may not delete in the host's folder.
  filter.onSet = nullptr;
  // bin belongs to root (checked below), so a delete there with the caller's rights is refused.
  EXPECT_EQ(RequestDelete(volume, who, u"\\bin\\doc.txt"), STATUS_ACCESS_DENIED);

  ResetThreadFsCredentials();
  // bin was created with the host's credentials even though the request came from kNobody, and the
  // moved file keeps its owner.
  EXPECT_EQ(StatOf(root + "/bin").st_uid, 0u);
  EXPECT_EQ(StatOf(root + "/bin/doc.txt").st_uid, kNobody);
}

}  // namespace
}  // namespace vlt
