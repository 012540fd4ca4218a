// The filter manager with a small test filter: callback order, requests issued below an
// instance, callback data, names, instances, unload and ports.
#include "platform/fltmgr/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/fltmgr/runtime.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

// The test filter: one global hook per callback, set by each test.
struct TestFilter {
  // Handle filled by FltRegisterFilter in Entry; Unload passes it to FltUnregisterFilter, and the
  // tests use it to attach, detach and enumerate instances.
  PFLT_FILTER filter = nullptr;
  // Set only when FltCreateCommunicationPort succeeds in Entry, so Unload skips the close while it
  // is still null.
  PFLT_PORT serverPort = nullptr;
  std::vector<std::string> log;
  // Per-test hooks: when pre is empty, Pre answers FLT_PREOP_SUCCESS_WITH_CALLBACK, and when post
  // is empty, Post only logs.
  std::function<FLT_PREOP_CALLBACK_STATUS(FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS*)> pre;
  std::function<void(FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS*)> post;
  // Runs after Connect has already stored the client port as the cookie, so a hook sees that
  // cookie and may replace it.
  std::function<NTSTATUS(PFLT_PORT client, void** cookie)> connect;
  std::function<void(void*)> disconnect;
  // A test clears this so that Unload skips FltUnregisterFilter, which makes the runtime
  // unregister the filter itself and record a fault.
  bool unregisterAtUnload = true;
  // Read only by Entry while the driver loads in SetUp. When set, the port descriptor gets a
  // present but null DACL, which lets any uid connect.
  bool openPortToEveryone = false;
  // Atomic because TeardownStart can run on the detaching thread while the test thread reads the
  // count.
  std::atomic<int> teardowns{0};
  // Guards log, because callbacks append from request threads (the detach test has one) while the
  // test thread copies the log through PipelineTest::Log.
  std::mutex logMu;
  void Log(std::string s) {
    std::lock_guard lock(logMu);
    log.push_back(std::move(s));
  }
};
// SetUp points this at the fixture's TestFilter and TearDown clears it. The free callbacks below
// reach the hooks through it, so they may only run while a test is set up.
TestFilter* tf = nullptr;

// Gives a short label for each major function that kOps registers, so that log entries compare as
// plain strings; any other function is labelled "other".
const char* Kind(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE:
      return "create";
    case IRP_MJ_SET_INFORMATION:
      return "set";
    case IRP_MJ_CLEANUP:
      return "cleanup";
    default:
      return "other";
  }
}

// Logs before asking the hook, so the log records every pre-operation even when the hook completes
// the request or asks for no post callback.
FLT_PREOP_CALLBACK_STATUS Pre(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs, void**) {
  tf->Log(std::string("pre ") + Kind(data->Iopb->MajorFunction) + " " +
          Utf16ToUtf8(ViewOf(objs->FileObject->FileName)));
  return tf->pre ? tf->pre(data, objs) : FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

// Post is registered only for create and set-information in kOps, so a cleanup never produces a
// "post" entry.
FLT_POSTOP_CALLBACK_STATUS Post(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs, void*,
                                FLT_POST_OPERATION_FLAGS) {
  tf->Log(std::string("post ") + Kind(data->Iopb->MajorFunction));
  if (tf->post) tf->post(data, objs);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// The port is closed first. Unregistering is skipped when a test has cleared unregisterAtUnload,
// and UnloadDriver then faults and unregisters the filter itself.
NTSTATUS Unload(FLT_FILTER_UNLOAD_FLAGS) {
  if (tf->serverPort) FltCloseCommunicationPort(tf->serverPort);
  if (tf->unregisterAtUnload) FltUnregisterFilter(tf->filter);
  return STATUS_SUCCESS;
}

// Refusing every query makes a detach requested from outside fail with STATUS_FLT_DO_NOT_DETACH.
// FltDetachVolume and unload still tear instances down.
NTSTATUS QueryTeardown(const FLT_RELATED_OBJECTS*, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS) {
  return STATUS_FLT_DO_NOT_DETACH;
}

// Counts instance teardowns; the tests compare the count around detach and unload.
void TeardownStart(const FLT_RELATED_OBJECTS*, FLT_INSTANCE_TEARDOWN_FLAGS) {
  ++tf->teardowns;
}

// Stores the client port as the connection cookie, so Message and Disconnect get it back and a
// disconnect hook can pass it to FltCloseClientPort.
NTSTATUS Connect(PFLT_PORT client, void*, void*, ULONG, void** cookie) {
  *cookie = client;
  return tf->connect ? tf->connect(client, cookie) : STATUS_SUCCESS;
}

void Disconnect(void* cookie) {
  tf->Log("disconnect");
  if (tf->disconnect) tf->disconnect(cookie);
}

// Logs whether the current process's token is an administrator's, then copies the smaller of the
// two lengths. For example, "hello" (5 bytes) into an 8-byte reply copies 5 bytes and reports 5
// returned.
NTSTATUS Message(void* cookie, void* in, ULONG inLength, void* out, ULONG outLength,
                 ULONG* returned) {
  // Echoes the input and the sender's uid.
  PACCESS_TOKEN token = PsReferencePrimaryToken(IoGetCurrentProcess());
  const char* who = SeTokenIsAdmin(token) ? "admin" : "user";
  tf->Log(std::string("message from ") + who);
  ULONG n = inLength < outLength ? inLength : outLength;
  if (in && out) memcpy(out, in, n);
  *returned = n;
  // The copy and the returned count happen before this check, so a null cookie still fills the
  // output.
  return cookie ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Create and set-information get both callbacks, cleanup gets only Pre, and the
// IRP_MJ_OPERATION_END entry closes the table.
const FLT_OPERATION_REGISTRATION kOps[] = {
    {IRP_MJ_CREATE, 0, Pre, Post, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, Pre, Post, nullptr},
    {IRP_MJ_CLEANUP, 0, Pre, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

// Registers the filter, builds a descriptor, creates "\testPort" with a limit of 2 connections,
// then starts filtering. An early failure return leaves any registered filter for LoadDriver to
// fault on and unregister.
NTSTATUS Entry(PDRIVER_OBJECT driver, UNICODE_STRING*) {
  FLT_REGISTRATION reg;
  reg.OperationRegistration = kOps;
  reg.FilterUnloadCallback = Unload;
  reg.InstanceQueryTeardownCallback = QueryTeardown;
  reg.InstanceTeardownStartCallback = TeardownStart;
  NTSTATUS s = FltRegisterFilter(driver, &reg, &tf->filter);
  if (!NT_SUCCESS(s)) return s;
  PSECURITY_DESCRIPTOR sd;
  // The default descriptor admits only uid 0; ConnectPort enforces this.
  s = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
  if (!NT_SUCCESS(s)) return s;
  if (tf->openPortToEveryone) (void)RtlSetDaclSecurityDescriptor(sd, TRUE, nullptr, FALSE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\testPort");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             sd);
  s = FltCreateCommunicationPort(tf->filter, &tf->serverPort, &attributes, nullptr, Connect,
                                 Disconnect, Message, 2);
  // Freed whether or not the port was made: FltCreateCommunicationPort copies the everyone flag
  // into the port and keeps no pointer to the descriptor.
  FltFreeSecurityDescriptor(sd);
  if (!NT_SUCCESS(s)) return s;
  return FltStartFiltering(tf->filter);
}

class PipelineTest : public ::testing::Test {
 protected:
  // tf must point at this fixture's filter before LoadDriver, because Entry dereferences tf while
  // the driver loads.
  void SetUp() override {
    tf = &filter;
    root = dir.path() + "/vol";
    mkdir(root.c_str(), 0755);
    mkdir((dir.path() + "/net").c_str(), 0755);
    volumes.Add(u"\\Device\\HarddiskVolume7", root);
    // The redirector device is registered in lower case. The names test looks it up with different
    // capitals and gets the lower-case spelling back in its names.
    volumes.Add(u"\\device\\lanmanredirector", dir.path() + "/net", true);
    RuntimeOptions options;
    options.volumes = &volumes;
    runtime = std::make_unique<Runtime>(options);
    ASSERT_EQ(runtime->LoadDriver(Entry, u"testFilter"), STATUS_SUCCESS);
    ASSERT_EQ(runtime->GetVolume(u"\\Device\\HarddiskVolume7", &volume), STATUS_SUCCESS);
    // A non-zero uid: connections from this requestor are denied, and Message logs it as "user".
    program.pid = 100;
    program.uid = 1000;
    program.imageName = "program";
  }
  // The volume reference from GetVolume is released before the runtime is destroyed, and tf is
  // cleared last, after any callback could still run.
  void TearDown() override {
    FltObjectDereference(volume);
    runtime.reset();
    tf = nullptr;
  }

  void Attach() {
    ASSERT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr), STATUS_SUCCESS);
  }

  // Uses EXPECT rather than ASSERT, so a failed create returns nullptr and the test goes on to
  // report later mismatches.
  PFILE_OBJECT Open(const char16_t* path, ULONG options = 0, ULONG disposition = FILE_OPEN) {
    CreateRequest c;
    c.path = path;
    c.options = options;
    c.disposition = disposition;
    PFILE_OBJECT fo = nullptr;
    EXPECT_EQ(RequestCreate(volume, program, c, &fo), STATUS_SUCCESS);
    return fo;
  }
  // The cleanup request is the one that yields the "pre cleanup" log entry; the close follows it,
  // as with a handle being closed.
  void Close(PFILE_OBJECT fo) {
    RequestCleanup(fo, program);
    RequestClose(fo, program);
  }
  // Looks at the host directory directly, so the answer does not pass through the filter.
  bool Exists(const std::string& rel) { return access((root + "/" + rel).c_str(), F_OK) == 0; }
  // Returns a copy taken under logMu, so callers can inspect it while callbacks keep appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(filter.logMu);
    return filter.log;
  }
  // Matches any recorded fault that contains text as a substring.
  bool HasFault(const std::string& text) {
    for (const std::string& f : runtime->Faults())
      if (f.find(text) != std::string::npos) return true;
    return false;
  }

  testing::TempDir dir;
  std::string root;
  FixedVolumeResolver volumes;
  TestFilter filter;
  std::unique_ptr<Runtime> runtime;
  PFLT_VOLUME volume = nullptr;
  Requestor program;
};

TEST_F(PipelineTest, RequestsPassTheFilterAndItsOwnRequestsGoBelowIt) {
  dir.WriteFile("vol/a.txt", "a");
  // Not attached yet: nothing is seen.
  Close(Open(u"\\a.txt"));
  // Without an instance on the volume, Pre is never called, so the log stays empty.
  EXPECT_TRUE(Log().empty());

  Attach();
  // FltCreateFile with the filter's own instance is issued below that instance, so the created
  // directory adds no "pre create" entry; only a.txt's three entries appear.
  filter.pre = [&](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs) {
    if (data->Iopb->MajorFunction == IRP_MJ_CREATE &&
        ViewOf(objs->FileObject->FileName) == u"\\a.txt") {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume7\\made");
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
      HANDLE h;
      IO_STATUS_BLOCK io;
      EXPECT_EQ(FltCreateFile(objs->Filter, objs->Instance, &h, GENERIC_READ, &attributes, &io,
                              nullptr, 0, 0, FILE_CREATE, FILE_DIRECTORY_FILE, nullptr, 0, 0),
                STATUS_SUCCESS);
      EXPECT_EQ(io.Information, FILE_CREATED);
      FltClose(h);
      // FLT_PREOP_SYNCHRONIZE still gets the post callback, which yields "post create". Cleanup
      // gets no post entry: this hook returns no-callback for it, and kOps has no post for it
      // anyway.
      return FLT_PREOP_SYNCHRONIZE;
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  };
  PFILE_OBJECT fo = Open(u"\\a.txt");
  Close(fo);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"pre create \\a.txt", "post create", "pre cleanup \\a.txt"}));
  struct stat st;
  ASSERT_EQ(stat((root + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // what the filter makes is the host's until it says else

  // Detached again: requests go straight to the file system.
  ASSERT_EQ(FltDetachVolume(filter.filter, volume, nullptr), STATUS_SUCCESS);
  // The explicit detach runs TeardownStart exactly once.
  EXPECT_EQ(filter.teardowns.load(), 1);
  EXPECT_EQ(RequestDelete(volume, program, u"\\a.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(Exists("a.txt"));
  // The delete after the detach bypasses the filter, so the log keeps its three entries.
  EXPECT_EQ(Log().size(), 3u);
}

TEST_F(PipelineTest, ChangedParametersCountOnlyWhenMarkedDirty) {
  Attach();
  // Both passes strip delete-on-close in the create pre-op. Only the dirty pass makes the change
  // count: the file survives. The clean pass deletes the file, and the runtime records one fault
  // for the unmarked change.
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "not dirty");
    // Rewritten on each pass, because the clean pass deletes it.
    dir.WriteFile("vol/doc.txt", "x");
    filter.pre = [&](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS*) {
      if (data->Iopb->MajorFunction == IRP_MJ_CREATE) {
        data->Iopb->Parameters.Create.Options &= ~FILE_DELETE_ON_CLOSE_OPTION;
        if (dirty) FltSetCallbackDataDirty(data);
      }
      return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    // Baseline, so each pass checks only the faults it added.
    const size_t faults = runtime->Faults().size();
    Close(Open(u"\\doc.txt", FILE_DELETE_ON_CLOSE_OPTION));
    EXPECT_EQ(Exists("doc.txt"), dirty);
    EXPECT_EQ(runtime->Faults().size(), faults + (dirty ? 0 : 1));
  }
}

TEST_F(PipelineTest, ACompletedRequestNeverReachesTheFileSystem) {
  Attach();
  dir.WriteFile("vol/keep.txt", "k");
  filter.pre = [](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS*) {
    if (data->Iopb->MajorFunction != IRP_MJ_SET_INFORMATION) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    data->IoStatus.Status = STATUS_SUCCESS;
    // Completing in the pre-op reports success to the requester without the file system seeing the
    // request, so the delete returns STATUS_SUCCESS and the file stays.
    return FLT_PREOP_COMPLETE;
  };
  EXPECT_EQ(RequestDelete(volume, program, u"\\keep.txt"), STATUS_SUCCESS);
  EXPECT_TRUE(Exists("keep.txt"));
}

TEST_F(PipelineTest, NamesBeforeAndAfterTheOpenAndOnAShare) {
  Attach();
  mkdir((root + "/dir").c_str(), 0755);
  dir.WriteFile("vol/dir/a.b.txt", "x");
  dir.WriteFile("net/srv/share/docs/r.doc", "x");
  std::vector<std::vector<std::u16string>> seen;
  filter.pre = [&](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS*) {
    // Cleanup is skipped, so seen gets four entries: the create, the rename and the disposition
    // (both set-information, before the operation), and the share create.
    if (data->Iopb->MajorFunction == IRP_MJ_CLEANUP) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    FLT_FILE_NAME_INFORMATION* info;
    // Short names are refused; only normalized names are served.
    EXPECT_EQ(FltGetFileNameInformation(data, FLT_FILE_NAME_SHORT, &info), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(FltGetFileNameInformation(
                  data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(FltParseFileNameInformation(info), STATUS_SUCCESS);
    seen.push_back({std::u16string(ViewOf(info->Name)), std::u16string(ViewOf(info->Volume)),
                    std::u16string(ViewOf(info->Share)), std::u16string(ViewOf(info->ParentDir)),
                    std::u16string(ViewOf(info->FinalComponent)),
                    std::u16string(ViewOf(info->Extension))});
    // Every record is released, so the pool check at the end finds no blocks.
    FltReleaseFileNameInformation(info);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  };
  PFILE_OBJECT fo = Open(u"\\dir\\a.b.txt");
  ASSERT_EQ(RequestRename(fo, program, u"\\moved.txt", false), STATUS_SUCCESS);
  ASSERT_EQ(RequestSetDisposition(fo, program, false), STATUS_SUCCESS);
  Close(fo);

  PFLT_VOLUME net;
  ASSERT_EQ(runtime->GetVolume(u"\\Device\\LanmanRedirector", &net), STATUS_SUCCESS);
  ASSERT_EQ(FltAttachVolume(filter.filter, net, nullptr, nullptr), STATUS_SUCCESS);
  CreateRequest c;
  c.path = u"\\srv\\share\\docs\\r.doc";
  ASSERT_EQ(RequestCreate(net, program, c, &fo), STATUS_SUCCESS);
  Close(fo);
  FltObjectDereference(net);

  using V = std::vector<std::u16string>;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (V{u"\\Device\\HarddiskVolume7\\dir\\a.b.txt", u"\\Device\\HarddiskVolume7",
                        u"", u"\\dir\\", u"a.b.txt", u"txt"}));
  // The rename's pre-op runs before the rename, so it still sees the old name. The disposition
  // request after it sees moved.txt.
  EXPECT_EQ(seen[1][0], u"\\Device\\HarddiskVolume7\\dir\\a.b.txt");  // before the rename
  EXPECT_EQ(seen[2], (V{u"\\Device\\HarddiskVolume7\\moved.txt", u"\\Device\\HarddiskVolume7", u"",
                        u"\\", u"moved.txt", u"txt"}));
  // On the redirector, Share takes "\srv\share", and ParentDir starts below it.
  EXPECT_EQ(seen[3],
            (V{u"\\device\\lanmanredirector\\srv\\share\\docs\\r.doc",
               u"\\device\\lanmanredirector", u"\\srv\\share", u"\\docs\\", u"r.doc", u"doc"}));
  EXPECT_EQ(runtime->PoolBlocks(), 0u);
}

TEST_F(PipelineTest, InstancesEnumerateAndDetachWaitsForCallbacksInFlight) {
  Attach();
  // A second attach to the same volume with no instance name collides with the default instance.
  EXPECT_EQ(FltAttachVolume(filter.filter, volume, nullptr, nullptr),
            STATUS_FLT_INSTANCE_NAME_COLLISION);
  PFLT_VOLUME net;
  ASSERT_EQ(runtime->GetVolume(u"\\device\\lanmanredirector", &net), STATUS_SUCCESS);
  ASSERT_EQ(FltAttachVolume(filter.filter, net, nullptr, nullptr), STATUS_SUCCESS);
  PFLT_INSTANCE list[1];
  ULONG count = 0;
  // With room for one of the two instances, enumeration fails with STATUS_BUFFER_TOO_SMALL but
  // reports the full count of 2. The one entry it filled carries a reference, which is dropped
  // next.
  EXPECT_EQ(FltEnumerateInstances(nullptr, filter.filter, list, 1, &count),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  FltObjectDereference(list[0]);
  // Limited to one volume, the enumeration finds only its single instance.
  EXPECT_EQ(FltEnumerateInstances(volume, filter.filter, list, 1, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  FltObjectDereference(list[0]);

  // A callback in flight holds the detach back.
  dir.WriteFile("vol/slow.txt", "s");
  // entered tells the test that the create callback is running; release holds that callback until
  // the test lets it go.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  filter.pre = [&](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS*) {
    if (data->Iopb->MajorFunction == IRP_MJ_CREATE) {
      entered.set_value();
      released.wait();
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  };
  // This thread blocks inside Pre until release is set; the test waits on entered so the detach
  // starts only once a callback is in flight.
  std::thread request([&] { Close(Open(u"\\slow.txt")); });
  entered.get_future().wait();
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    EXPECT_EQ(FltDetachVolume(filter.filter, volume, nullptr), STATUS_SUCCESS);
    detached = true;
  });
  // A 50 ms window in which the detach must still be blocked and no teardown may have started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached.load());
  EXPECT_EQ(filter.teardowns.load(), 0);
  // Letting the callback return lets the detach finish. Both threads are joined before the
  // teardown count is checked.
  release.set_value();
  detacher.join();
  request.join();
  EXPECT_EQ(filter.teardowns.load(), 1);

  // A detach asked from outside goes through the query-teardown callback, which refuses here.
  EXPECT_EQ(runtime->RequestDetach(u"\\device\\lanmanredirector"), STATUS_FLT_DO_NOT_DETACH);
  // The redirector instance survives the refused detach, so it is the only instance left.
  EXPECT_EQ(FltEnumerateInstances(nullptr, filter.filter, list, 1, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  FltObjectDereference(list[0]);
  FltObjectDereference(net);
}

TEST_F(PipelineTest, UnloadTearsDownInstancesAndReportsWhatTheFilterLeft) {
  Attach();
  dir.WriteFile("vol/x.txt", "x");
  // The filter forgets a name record and does not unregister.
  filter.pre = [&](FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS*) {
    FLT_FILE_NAME_INFORMATION* info;
    if (data->Iopb->MajorFunction == IRP_MJ_CREATE) {
      // The record is never released, so unload reports it as a block tagged 'FMfn' and frees it.
      EXPECT_EQ(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &info), STATUS_SUCCESS);
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  };
  Close(Open(u"\\x.txt"));
  // Cleared only now, so it affects only the coming unload.
  filter.unregisterAtUnload = false;
  // This handle stays open across the unload.
  PFILE_OBJECT open = Open(u"\\x.txt");
  ASSERT_EQ(runtime->UnloadDriver(), STATUS_SUCCESS);
  EXPECT_FALSE(runtime->DriverLoaded());
  EXPECT_EQ(filter.teardowns.load(), 1);
  EXPECT_TRUE(HasFault("did not unregister"));
  EXPECT_TRUE(HasFault("with tag 'FMfn' left at unload"));
  EXPECT_EQ(runtime->PoolBlocks(), 0u);
  // A handle opened before goes on working, without the filter.
  const size_t seen = Log().size();
  Close(open);
  // No callback runs for the cleanup after unload, so the log does not grow.
  EXPECT_EQ(Log().size(), seen);
}

TEST_F(PipelineTest, PortConnectionsAccessLimitAndEnds) {
  std::unique_ptr<PortConnection> a, b, c;
  Requestor admin = SystemRequestor();
  // The default descriptor admits administrators only.
  EXPECT_EQ(runtime->ConnectPort(u"\\testPort", program, nullptr, 0, &a), STATUS_ACCESS_DENIED);
  EXPECT_EQ(runtime->ConnectPort(u"\\nothing", admin, nullptr, 0, &a),
            STATUS_OBJECT_NAME_NOT_FOUND);
  PFLT_PORT held = nullptr;
  // connect keeps the newest client port. disconnect closes the client port it gets as the cookie,
  // which is what the runtime expects of a filter.
  filter.connect = [&](PFLT_PORT client, void**) {
    held = client;
    return STATUS_SUCCESS;
  };
  filter.disconnect = [&](void* cookie) {
    auto port = static_cast<PFLT_PORT>(cookie);
    FltCloseClientPort(filter.filter, &port);
  };
  // Port names match without regard to case.
  ASSERT_EQ(runtime->ConnectPort(u"\\TESTPORT", admin, nullptr, 0, &a), STATUS_SUCCESS);
  PFLT_PORT first = held;
  ASSERT_EQ(runtime->ConnectPort(u"\\testPort", admin, nullptr, 0, &b), STATUS_SUCCESS);
  // The port was created with a limit of 2, so a third connection is refused while a and b hold
  // the slots.
  EXPECT_EQ(runtime->ConnectPort(u"\\testPort", admin, nullptr, 0, &c),
            STATUS_CONNECTION_COUNT_LIMIT);

  char reply[8] = {};
  ULONG returned = 0;
  ASSERT_EQ(a->Send("hello", 5, reply, sizeof reply, &returned), STATUS_SUCCESS);
  EXPECT_EQ(std::string(reply, returned), "hello");
  EXPECT_EQ(Log().back(), "message from admin");

  // The filter ends the first connection; a's sends fail, b's go on.
  FltCloseClientPort(filter.filter, &first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(a->Send("x", 1, reply, sizeof reply, &returned), STATUS_PORT_DISCONNECTED);
  EXPECT_EQ(b->Send("y", 1, reply, sizeof reply, &returned), STATUS_SUCCESS);
  a.reset();  // no disconnect callback for a port the filter closed itself
  // The second Disconnect returns at once because the connection has already ended, so the
  // callback runs once for b.
  b->Disconnect();
  b->Disconnect();
  auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "disconnect"), 1);
  EXPECT_EQ(b->Send("z", 1, reply, sizeof reply, &returned), STATUS_PORT_DISCONNECTED);

  // A filter that does not close the client port of an ended connection is told.
  filter.disconnect = nullptr;
  ASSERT_EQ(runtime->ConnectPort(u"\\testPort", admin, nullptr, 0, &c), STATUS_SUCCESS);
  c.reset();
  EXPECT_TRUE(HasFault("did not close the client port"));
}

}  // namespace
}  // namespace vlt

namespace vlt {
namespace {

// Adds a drive to the machine's volume table. A Runtime built with default options resolves
// volumes through that table, and a delete through the volume removes the host file.
TEST(MachineVolumesTest, TheRuntimeFindsVolumesInTheMachinesTable) {
  testing::TempDir dir;
  NewVolume declared;
  declared.letter = u'Q';
  declared.root = dir.path();
  std::u16string device;
  std::string reason;
  ASSERT_EQ(AddVolume(declared, &device, &reason), ERROR_SUCCESS) << reason;
  dir.WriteFile("seen.txt", "x");
  {
    // Scoped so that the runtime is destroyed before RemoveVolume; a process may hold only one
    // runtime at a time.
    Runtime rt;
    PFLT_VOLUME volume;
    ASSERT_EQ(rt.GetVolume(device, &volume), STATUS_SUCCESS);
    EXPECT_EQ(FltVolumeName(volume), device);
    EXPECT_EQ(RequestDelete(volume, SystemRequestor(), u"\\seen.txt"), STATUS_SUCCESS);
    EXPECT_NE(access((dir.path() + "/seen.txt").c_str(), F_OK), 0);
    FltObjectDereference(volume);
    EXPECT_EQ(rt.GetVolume(u"\\Device\\HarddiskVolume999", &volume), STATUS_FLT_VOLUME_NOT_FOUND);
  }
  EXPECT_EQ(RemoveVolume(u'Q'), ERROR_SUCCESS);
}

}  // namespace
}  // namespace vlt
