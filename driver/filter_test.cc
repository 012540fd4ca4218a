// The filter loaded into the runtime, driven through the in-process pipeline on real folders.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "driver/filter.h"
#include "driver/filter_test_support.h"
#include "driver/qivklib.h"
#include "platform/base/status_notes.h"
#include "platform/binfiles/bin_files.h"

namespace vlt {
namespace {

using testing::FilterHarness;

class FilterTest : public ::testing::Test {
 protected:
  // Each test starts with the driver loaded. Tests call Protect themselves, because some of them
  // need a loaded filter that is not protecting.
  void SetUp() override { h.Load(); }

  // If the open fails, the result is all zeros, so a missing folder shows up as a mismatch on
  // every field.
  FILE_OWNERSHIP_INFORMATION Ownership(int n, WStringView path) {
    FILE_OWNERSHIP_INFORMATION own{};
    PFILE_OBJECT fo = h.Open(n, path);
    if (!fo) return own;
    EXPECT_EQ(
        FltQueryInformationFile(nullptr, fo, &own, sizeof own, FileOwnershipInformation, nullptr),
        STATUS_SUCCESS);
    h.Close(fo);
    return own;
  }
  // The change goes through the same request path as a program's own requests, made as the
  // harness's program.
  void SetOwnership(int n, WStringView path, FILE_OWNERSHIP_INFORMATION own) {
    PFILE_OBJECT fo = h.Open(n, path);
    ASSERT_TRUE(fo);
    ASSERT_EQ(RequestSetInformation(fo, h.program, FileOwnershipInformation, &own, sizeof own),
              STATUS_SUCCESS);
    h.Close(fo);
  }

  FilterHarness h;
};

TEST_F(FilterTest, ADispositionMovesTheFileIntoTheBin) {
  h.Protect();
  h.Write(1, "Users/Bob/report.doc", "quarterly");
  PFILE_OBJECT fo = h.Open(1, u"\\Users\\Bob\\report.doc");
  // The filter completes this disposition itself, after the file has been renamed into the bin.
  ASSERT_EQ(RequestSetDisposition(fo, h.program, true), STATUS_SUCCESS);
  // Moved at once; the handle stays open on the file in the bin.
  const std::string entry = "Users/Bob/" + FilterHarness::EntryName("report.doc");
  EXPECT_FALSE(h.Exists(1, "Users/Bob/report.doc"));
  EXPECT_EQ(h.BinFiles(1), std::vector<std::string>{entry});
  // The pending entry keeps the original name while the handle is open, so that a reset
  // disposition could still bring the file back.
  EXPECT_EQ(Globals->pendingCount.load(), 1);
  h.Close(fo);
  EXPECT_EQ(Globals->pendingCount.load(), 0);  // the cleanup ended the pending entry
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + entry), "quarterly");

  // Both attached volumes have their slot (and bin folder) from the attachment on.
  auto stats = h.Stats();
  // Two slots even though only volume 1 had a deletion: each volume claims its slot when it is
  // attached.
  EXPECT_EQ(stats->count, 2u);
  EXPECT_EQ(StatsName(*stats, 0), testing::DeviceName(1));
  EXPECT_EQ(stats->moved[0], 1u);
  EXPECT_EQ(stats->moved[1], 0u);
  // A second request returns 0 because every statistics request resets the counters it reports.
  EXPECT_EQ(h.Stats()->moved[0], 0u);  // read and reset

  EXPECT_TRUE(h.DebugHas("\nto be deleted: \\Device\\HarddiskVolume1\\Users\\Bob\\report.doc\n"));
  EXPECT_TRUE(h.DebugHas("\nVolume: \\Device\\HarddiskVolume1\n"));
  EXPECT_TRUE(h.DebugHas("Past Filters\n"));
  EXPECT_TRUE(
      h.DebugHas("\nNewName: \\Device\\HarddiskVolume1\\_VAULTINE_\\Users\\Bob\\(report.doc)"));
  EXPECT_TRUE(h.runtime->Faults().empty());
}

TEST_F(FilterTest, AResetDispositionBringsTheFileBackOverWhatTookItsName) {
  h.Protect();
  h.Write(1, "a.txt", "original");
  PFILE_OBJECT fo = h.Open(1, u"\\a.txt");
  ASSERT_EQ(RequestSetDisposition(fo, h.program, true), STATUS_SUCCESS);
  // A new file now holds the original name. Resetting the disposition replaces it with the
  // original, as the undo does.
  h.Write(1, "a.txt", "newcomer");
  ASSERT_EQ(RequestSetDisposition(fo, h.program, false), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/a.txt"), "original");
  EXPECT_TRUE(h.BinFiles(1).empty());
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  h.Close(fo);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/a.txt"), "original");
  // A file moved back lowers the slot's counter again, so one diversion followed by one undo reads
  // as 0.
  EXPECT_EQ(h.Stats()->moved[0], 0u);
}

TEST_F(FilterTest, AfterTheCleanupAResetOnAnotherOpenIsNotUndone) {
  h.Protect();
  h.Write(1, "b.txt", "b");
  ASSERT_EQ(h.Delete(1, u"\\b.txt"), STATUS_SUCCESS);
  ASSERT_EQ(h.BinFiles(1).size(), 1u);
  WString entry = u"\\_VAULTINE_\\" + U(FilterHarness::EntryName("b.txt"));
  PFILE_OBJECT fo = h.Open(1, entry);
  // The cleanup of the first handle ended its pending entry. A reset through this new handle on
  // the bin entry therefore has nothing to undo.
  ASSERT_EQ(RequestSetDisposition(fo, h.program, false), STATUS_SUCCESS);
  h.Close(fo);
  EXPECT_FALSE(h.Exists(1, "b.txt"));
  EXPECT_EQ(h.BinFiles(1).size(), 1u);
}

TEST_F(FilterTest, ADeleteOnCloseOpenMovesTheFileRightAfterTheOpen) {
  h.Protect();
  h.Write(1, "Docs/c.txt", "c");
  // The filter removes delete-on-close before the open reaches the file system, then moves the
  // file after the open. No pending entry is recorded for an open.
  PFILE_OBJECT fo = h.Open(1, u"\\Docs\\c.txt", FILE_DELETE_ON_CLOSE_OPTION);
  ASSERT_TRUE(fo);
  const std::string entry = "Docs/" + FilterHarness::EntryName("c.txt");
  EXPECT_EQ(h.BinFiles(1), std::vector<std::string>{entry});
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  // Nothing is deleted because the option no longer reaches the file system.
  h.Close(fo);  // deletes nothing
  EXPECT_EQ(h.BinFiles(1), std::vector<std::string>{entry});
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + entry), "c");
  EXPECT_TRUE(
      h.DebugHas("\nCreate has succeeded for file: \\Device\\HarddiskVolume1\\Docs\\c.txt\n"));
  EXPECT_TRUE(
      h.DebugHas("\nSuccessfully moved file to the recycle bin in post-create:  "
                 "\\Device\\HarddiskVolume1\\Docs\\c.txt\n"));
}

TEST_F(FilterTest, DeletionsTheRulesDoNotProtectHappenNormally) {
  h.Protect();
  h.Write(1, "keep/x.doc", "x");
  // This first deletion creates the bin folder, so later counts compare against a bin that already
  // exists.
  ASSERT_EQ(h.Delete(1, u"\\keep\\x.doc"), STATUS_SUCCESS);  // makes the bin folder
  const size_t inBin = h.BinFiles(1).size();
  struct Case {
    const char* name;
    std::string make;  // file to write ("" for a folder)
    std::string folder;
    const char16_t* path;
    bool onClose;
    bool directory;
  } cases[] = {
      {"excluded mask, disposition", "t/scratch.tmp", "", u"\\t\\scratch.tmp", false, false},
      {"excluded mask, delete-on-close", "t/old.bak", "", u"\\t\\old.bak", true, false},
      {"folder, disposition", "", "emptydir", u"\\emptydir", false, true},
      {"folder, delete-on-close", "", "otherdir", u"\\otherdir", true, false},
      {"inside the bin", "_VAULTINE_/junk.txt", "", u"\\_VAULTINE_\\junk.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = c.make.empty() ? c.folder : c.make;
    if (c.make.empty()) {
      std::filesystem::create_directories(h.Root(1) + "/" + c.folder);
    } else {
      h.Write(1, c.make, "data");
    }
    const size_t before = h.BinFiles(1).size();
    EXPECT_EQ(c.onClose ? h.DeleteOnClose(1, c.path) : h.Delete(1, c.path, c.directory),
              STATUS_SUCCESS);
    EXPECT_FALSE(h.Exists(1, rel));
    // A case whose file lies inside the bin is deleted for real, so the bin loses that one file.
    // The rfind with position 0 tests whether the path starts with the bin's name.
    EXPECT_EQ(h.BinFiles(1).size(), before - (rel.rfind("_VAULTINE_", 0) == 0 ? 1 : 0));
  }
  // Apart from that, none of the cases added anything to the bin.
  EXPECT_EQ(h.BinFiles(1).size(), inBin);
  EXPECT_TRUE(h.DebugHas("File did NOT pass our filters\n"));
}

TEST_F(FilterTest, NothingIsDivertedWhileProtectionIsOff) {
  // Configured and attached, not started.
  ASSERT_EQ(h.SendRecord(BuildConfigRecord(ConfigInputs{})), STATUS_SUCCESS);
  ASSERT_EQ(h.SendVolumes({testing::DeviceName(1)}), STATUS_SUCCESS);
  h.Write(1, "a.txt", "a");
  h.Write(1, "b.txt", "b");
  EXPECT_EQ(h.Delete(1, u"\\a.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.DeleteOnClose(1, u"\\b.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(h.Exists(1, "a.txt"));
  EXPECT_FALSE(h.Exists(1, "b.txt"));
  EXPECT_TRUE(h.BinFiles(1).empty());
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  // The first place of the pending table was never written.
  EXPECT_EQ(Globals->pending[0].fileObject, nullptr);

  // A new record while protecting leaves the one in force protecting until the next start.
  ASSERT_EQ(h.SendCode(MSG_START), STATUS_SUCCESS);
  // Sending a record while protecting does not replace the rules in force; only the next MSG_START
  // applies it.
  ASSERT_EQ(h.SendRecord(BuildConfigRecord(ConfigInputs{})), STATUS_SUCCESS);
  h.Write(1, "c.txt", "c");
  EXPECT_EQ(h.Delete(1, u"\\c.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.BinFiles(1).size(), 1u);
  ASSERT_EQ(h.SendCode(MSG_START), STATUS_SUCCESS);
  h.Write(1, "d.txt", "d");
  EXPECT_EQ(h.Delete(1, u"\\d.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.BinFiles(1).size(), 2u);
}

TEST_F(FilterTest, TheFolderChainIsMadeWithTheOwnersOfTheFoldersItMirrors) {
  h.Protect();
  h.Write(1, "A/B/C/f.txt", "f");
  // The volume root is set to root's ownership with mode 0755, so the bin folder that mirrors it
  // is expected to match.
  SetOwnership(1, u"\\", {0, 0, 0755});
  SetOwnership(1, u"\\A", {1001, 1002, 0750});
  SetOwnership(1, u"\\A\\B", {1003, 1003, 0700});
  SetOwnership(1, u"\\A\\B\\C", {1004, 1005, 02755});
  // A bin folder that root made before is given the ownership of the folder it mirrors.
  std::filesystem::create_directories(h.Root(1) + "/_VAULTINE_/A");
  // This pre-made folder is root's and open to everyone. The test expects the chain to give it A's
  // owner, group and mode.
  SetOwnership(1, u"\\_VAULTINE_\\A", {0, 0, 0777});

  ASSERT_EQ(h.Delete(1, u"\\A\\B\\C\\f.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.BinFiles(1), std::vector<std::string>{"A/B/C/" + FilterHarness::EntryName("f.txt")});
  struct Case {
    const char16_t* path;
    uint32_t uid, gid, mode;
  } cases[] = {
      {u"\\_VAULTINE_", 0, 0, 0755},
      {u"\\_VAULTINE_\\A", 1001, 1002, 0750},
      {u"\\_VAULTINE_\\A\\B", 1003, 1003, 0700},
      {u"\\_VAULTINE_\\A\\B\\C", 1004, 1005, 02755},
  };
  // Each bin folder must carry the uid, gid and mode, setgid included, of the folder it mirrors.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    FILE_OWNERSHIP_INFORMATION own = Ownership(1, c.path);
    EXPECT_EQ(own.Uid, c.uid);
    EXPECT_EQ(own.Gid, c.gid);
    EXPECT_EQ(own.Mode, c.mode);
  }
}

TEST_F(FilterTest, TheSameEntryNameWithinOneTickTakesTheNextTick) {
  h.Protect();
  for (int i = 0; i < 2; ++i) {
    h.Write(1, "d/same.txt", std::to_string(i));
    ASSERT_EQ(h.Delete(1, u"\\d\\same.txt"), STATUS_SUCCESS);
  }
  // The first entry takes the deletion time. The second has the same name at the same time, so it
  // takes the next tick.
  const std::string first = "d/" + FilterHarness::EntryName("same.txt", testing::kDeletionTime);
  const std::string second =
      "d/" + FilterHarness::EntryName("same.txt", testing::kDeletionTime + 1);
  EXPECT_EQ(h.BinFiles(1), (std::vector<std::string>{first, second}));
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + first), "0");
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + second), "1");

  // Later ticks are tried until one is free, past any small fixed number of tries.
  for (uint64_t t = 2; t <= 40; ++t)
    h.Write(1, "_VAULTINE_/d/" + FilterHarness::EntryName("same.txt", testing::kDeletionTime + t),
            "taken");
  h.Write(1, "d/same.txt", "after 41 taken names");
  ASSERT_EQ(h.Delete(1, u"\\d\\same.txt"), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/d/" +
                              FilterHarness::EntryName("same.txt", testing::kDeletionTime + 41)),
            "after 41 taken names");
  EXPECT_FALSE(h.Exists(1, "d/same.txt"));
  // Three deletions with no statistics request in between, so the counter has not been reset.
  EXPECT_EQ(h.Stats()->moved[0], 3u);
}

TEST_F(FilterTest, WithoutTheTimeInTheNameATakenNameGetsACounter) {
  ConfigInputs inputs;
  VAULTINE_CONFIG record = BuildConfigRecord(inputs);
  // With no time in the entry name, two deletions of the same name at once can only be told apart
  // by the ~1, ~2 counter.
  record.storeDeletionTime = 0;
  h.Protect(record);
  for (int i = 0; i < 3; ++i) {
    h.Write(1, "same.txt", std::to_string(i));
    ASSERT_EQ(h.Delete(1, u"\\same.txt"), STATUS_SUCCESS);
  }
  // The counter goes into both the name field and the stored name. The second field is the
  // deleting process's image name.
  EXPECT_EQ(h.BinFiles(1), (std::vector<std::string>{"(same.txt)(WINWORD.EXE)same.txt",
                                                     "(same~1.txt)(WINWORD.EXE)same~1.txt",
                                                     "(same~2.txt)(WINWORD.EXE)same~2.txt"}));
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/(same~2.txt)(WINWORD.EXE)same~2.txt"), "2");
}

TEST_F(FilterTest, TheProcessNameIsUnknownWithoutTheOffset) {
  // Checked with a process-object layout that holds no name at all.
  h.runtime->UnloadDriver();
  h.admin.reset();
  h.runtime.reset();
  FilterHarness::Options options;
  options.imageNameOffset = 0;
  FilterHarness other(options);
  other.Load();
  EXPECT_EQ(ImageNameOffset.load(), 0u);
  other.Protect();
  other.Write(1, "n.txt", "n");
  ASSERT_EQ(other.Delete(1, u"\\n.txt"), STATUS_SUCCESS);
  // With no offset, the process-name field of the entry reads "?CalcOffset".
  EXPECT_EQ(other.BinFiles(1), std::vector<std::string>{FilterHarness::EntryName(
                                   "n.txt", testing::kDeletionTime, "?CalcOffset")});
}

TEST_F(FilterTest, TwoClientsAndAUserWhoMayOnlyAsk) {
  std::unique_ptr<PortConnection> second;
  ASSERT_EQ(h.runtime->ConnectPort(kFilterPortName, SystemRequestor(), nullptr, 0, &second),
            STATUS_SUCCESS);
  // With the first client gone, the second connection alone configures and starts the filter.
  h.admin->Disconnect();
  EXPECT_EQ(h.SendRecord(BuildConfigRecord(ConfigInputs{}), second.get()), STATUS_SUCCESS);
  EXPECT_EQ(h.SendCode(MSG_START, second.get()), STATUS_SUCCESS);

  Requestor user;
  user.uid = 1000;
  user.imageName = "vaultine";
  std::unique_ptr<PortConnection> userPort;
  ASSERT_EQ(h.runtime->ConnectPort(kFilterPortName, user, nullptr, 0, &userPort), STATUS_SUCCESS);
  // The user with uid 1000 may connect, but changing or stopping protection is refused with
  // STATUS_ACCESS_DENIED.
  EXPECT_EQ(h.SendCode(MSG_STOP, userPort.get()), STATUS_ACCESS_DENIED);
  EXPECT_EQ(h.SendRecord(BuildConfigRecord(ConfigInputs{}), userPort.get()), STATUS_ACCESS_DENIED);
  EXPECT_EQ(h.InstanceCount(userPort.get()), 0u);
  // The refused stop left protection running.
  EXPECT_TRUE(Globals->protection.ProtectionActive());
  second.reset();
  userPort.reset();
  EXPECT_TRUE(h.runtime->Faults().empty());
}

TEST_F(FilterTest, ThePendingTableWrapsAndForgetsEverything) {
  // Entries of file objects that never reach the pipeline: only their addresses are kept.
  auto fake = [](size_t i) { return reinterpret_cast<PFILE_OBJECT>((i + 1) * 64); };
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume1\\f.txt");
  // This fills every place but the last: 16,383 entries.
  for (size_t i = 0; i < kPendingTableSize - 1; ++i)
    ASSERT_TRUE(RecordPendingDelete(0, fake(i), &name));
  EXPECT_EQ(Globals->pendingCount.load(), static_cast<LONG>(kPendingTableSize - 1));
  EXPECT_TRUE(IsPendingDelete(fake(0)));
  // Recording into the last place brings the count back to 0, and the first entry is no longer
  // found: the table has wrapped around.
  ASSERT_TRUE(RecordPendingDelete(0, fake(kPendingTableSize - 1), &name));
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  EXPECT_FALSE(IsPendingDelete(fake(0)));
  // The next entry overwrites the first place and releases the name it held.
  const size_t blocks = h.runtime->PoolBlocks(kQivPagedTag);
  ASSERT_TRUE(RecordPendingDelete(0, fake(kPendingTableSize), &name));
  // An unchanged number of paged blocks means the overwritten place freed its old name as the new
  // one was stored.
  EXPECT_EQ(h.runtime->PoolBlocks(kQivPagedTag), blocks);
  EXPECT_TRUE(IsPendingDelete(fake(kPendingTableSize)));
  PENDING_DELETE copy;
  ASSERT_TRUE(FindPendingDelete(fake(kPendingTableSize), &copy));
  EXPECT_EQ(ViewOf(copy.originalName), ViewOf(name));
  // The copy owns its own name buffer, so the caller frees it.
  QivFreePaged(copy.originalName.Buffer);
  ForgetPendingDelete(fake(kPendingTableSize));
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  // Unloading releases the names still held past the count.
  ASSERT_EQ(h.runtime->UnloadDriver(), STATUS_SUCCESS);
  EXPECT_TRUE(h.runtime->Faults().empty());
  EXPECT_EQ(h.runtime->PoolBlocks(), 0u);
}

// The unload happens with a disposition still pending, two instances attached and a client
// connected.
TEST_F(FilterTest, UnloadWhileAttachedLeavesNothingBehind) {
  h.Protect();
  h.Write(1, "p.txt", "pending");
  PFILE_OBJECT fo = h.Open(1, u"\\p.txt");
  ASSERT_EQ(RequestSetDisposition(fo, h.program, true), STATUS_SUCCESS);
  ASSERT_EQ(h.InstanceCount(), 2u);
  std::unique_ptr<PortConnection> client;
  ASSERT_EQ(h.runtime->ConnectPort(kFilterPortName, SystemRequestor(), nullptr, 0, &client),
            STATUS_SUCCESS);

  ASSERT_EQ(h.runtime->UnloadDriver(), STATUS_SUCCESS);
  EXPECT_EQ(Globals, nullptr);
  EXPECT_TRUE(h.runtime->Faults().empty());
  EXPECT_EQ(h.runtime->PoolBlocks(), 0u);
  EXPECT_EQ(h.runtime->AssertionFailures(), 0u);
  LeU32 code;
  code = MSG_GET_VERSION;
  ULONG returned;
  // Once unloaded, the port is gone, and the client's send fails with STATUS_PORT_DISCONNECTED.
  EXPECT_EQ(client->Send(code.bytes, 4, nullptr, 0, &returned), STATUS_PORT_DISCONNECTED);
  // The handle opened before still works, without the filter.
  h.Close(fo);
  // With no filter left to clean up, the diverted file stays in the bin and is not moved back.
  EXPECT_EQ(h.BinFiles(1).size(), 1u);
  h.Write(1, "q.txt", "q");
  // Without the filter, this deletion really deletes, and the bin keeps its single entry.
  EXPECT_EQ(h.Delete(1, u"\\q.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(h.Exists(1, "q.txt"));
  EXPECT_EQ(h.BinFiles(1).size(), 1u);
}

TEST_F(FilterTest, AllocationFailuresRefuseTheDeletion) {
  h.Protect();
  h.Write(1, "m.txt", "m");
  // Only allocations with the filter's paged tag fail. The file cannot be kept, so the deletion is
  // refused and the file stays where it was.
  h.runtime->SetPoolFailure([](POOL_TYPE, size_t, ULONG tag) { return tag == kQivPagedTag; });
  EXPECT_EQ(h.Delete(1, u"\\m.txt"), kRefusedDeletionStatus);
  h.runtime->SetPoolFailure(nullptr);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/m.txt"), "m");
  EXPECT_TRUE(h.BinFiles(1).empty());
  EXPECT_TRUE(h.DebugHas("QIV: PagedPool allocation failed, size: "));
  // The failed allocation also trips at least one of the runtime's assertions.
  EXPECT_GT(h.runtime->AssertionFailures(), 0u);
}

// ---- Kept or refused ---------------------------------------------------------------------------

// The text of the status note "refused"; empty when there is none.
std::string RefusedNote() {
  // The first note whose topic is "refused" is returned.
  for (const auto& [topic, text] : ReadStatusNotes())
    if (topic == "refused") return text;
  return std::string();
}

TEST_F(FilterTest, AFileThatCannotReachItsBinFolderIsKeptHigherUpOrRefused) {
  // Where d/keep.txt goes when its bin folder _VAULTINE_/d cannot be used: the bin folder
  // itself, as long as it shows the file to nobody whom d keeps out, under a name that carries
  // the original folder; otherwise nowhere, and the deletion is refused.
  const std::string keptAtTheBin = "(keep.txt)(" +
                                   Utf16ToUtf8(FormatBinTime(testing::kDeletionTime)) +
                                   ")(WINWORD.EXE)(d)keep.txt";
  struct Case {
    const char* what;
    std::function<void(FilterHarness&)> setUp;
    mode_t folderMode;  // of d
    std::string entry;  // relative to the bin; empty when the deletion is refused
  };
  // This folder lies outside the volume and is the target of the link case. Every case checks it
  // stays empty, which shows nothing was moved through the link.
  const std::string outside = h.dir.path() + "/outside";
  std::filesystem::create_directories(outside);
  // The expected outcomes follow the reachability rule. With d at 0755, the bin (0755, root's) is
  // no wider, so the entry stays at the bin. At 0700 or 0750 the bin would show the file to
  // others, so the deletion is refused. A bin made by a user is never used. A user's folder below
  // the bin fails its check, so the entry falls back to the bin.
  const Case cases[] = {
      {"the bin's name taken by a file",
       [](FilterHarness& f) { f.Write(1, "_VAULTINE_", "not a folder"); }, 0755, ""},
      {"a link in place of a bin folder",
       [&](FilterHarness& f) {
         std::filesystem::create_directories(f.Root(1) + "/_VAULTINE_");
         std::filesystem::create_directory_symlink(outside, f.Root(1) + "/_VAULTINE_/d");
       },
       0755, keptAtTheBin},
      {"a file in place of a bin folder",
       [](FilterHarness& f) { f.Write(1, "_VAULTINE_/d", "not a folder"); }, 0755, keptAtTheBin},
      {"a file in place of the bin folder of a private folder",
       [](FilterHarness& f) { f.Write(1, "_VAULTINE_/d", "not a folder"); }, 0700, ""},
      {"a bin folder of a group-readable folder, taken by a file",
       [](FilterHarness& f) { f.Write(1, "_VAULTINE_/d", "not a folder"); }, 0750, ""},
      {"the bin folder made by a user",
       [](FilterHarness& f) {
         std::filesystem::create_directories(f.Root(1) + "/_VAULTINE_");
         ASSERT_EQ(chown((f.Root(1) + "/_VAULTINE_").c_str(), 1000, 1000), 0);
       },
       0755, ""},
      {"a bin folder below made by another user than the folder's owner",
       [](FilterHarness& f) {
         std::filesystem::create_directories(f.Root(1) + "/_VAULTINE_/d");
         ASSERT_EQ(chown((f.Root(1) + "/_VAULTINE_/d").c_str(), 1000, 1000), 0);
         ASSERT_EQ(chmod((f.Root(1) + "/_VAULTINE_/d").c_str(), 0777), 0);
       },
       0755, keptAtTheBin},
  };
  // The root's mode decides the mode the bin is made with, and so which fallbacks count as no
  // wider.
  ASSERT_EQ(chmod(h.Root(1).c_str(), 0755), 0);
  h.Protect();
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty bin.
    std::filesystem::remove_all(h.Root(1) + "/_VAULTINE_");
    c.setUp(h);
    h.Write(1, "d/keep.txt", c.what);
    ASSERT_EQ(chmod((h.Root(1) + "/d").c_str(), c.folderMode), 0);
    // Through both ways a program deletes.
    for (const bool onClose : {false, true}) {
      SCOPED_TRACE(onClose ? "delete on close" : "disposition");
      // A file kept by the previous pass was moved away, so it is written again.
      if (!h.Exists(1, "d/keep.txt")) h.Write(1, "d/keep.txt", c.what);
      const NTSTATUS s =
          onClose ? h.DeleteOnClose(1, u"\\d\\keep.txt") : h.Delete(1, u"\\d\\keep.txt");
      if (c.entry.empty()) {
        // The file stays and the caller is told.
        EXPECT_EQ(s, kRefusedDeletionStatus);
        EXPECT_EQ(testing::ReadFile(h.Root(1) + "/d/keep.txt"), c.what);
        // Refusals are counted once for each way of deleting, matching how the note counts them.
        ++refusals;
      } else {
        EXPECT_EQ(s, STATUS_SUCCESS);
        EXPECT_FALSE(h.Exists(1, "d/keep.txt"));
        const std::string entry = h.Root(1) + "/_VAULTINE_/" + c.entry;
        EXPECT_EQ(testing::ReadFile(entry), c.what);
        // The name still tells where the file came from.
        WString folder;
        // Decoding with no separation characters still recovers the original folder field.
        EXPECT_TRUE(
            qivDecodeBinEntryName(Utf8ToUtf16(c.entry), u"", nullptr, nullptr, nullptr, &folder));
        EXPECT_EQ(folder, u"d");
        // Removing the entry lets the next pass reuse the same entry name.
        std::filesystem::remove(entry);
      }
      EXPECT_TRUE(std::filesystem::is_empty(outside));
      EXPECT_EQ(Globals->pendingCount.load(), 0);
    }
  }
  EXPECT_TRUE(
      h.DebugHas("QIV: deletion refused, the file stays in place: " + h.Root(1) + "/d/keep.txt: "));
  const std::string note = RefusedNote();
  // The note must begin with the total count and the last refused path. An rfind at position 0
  // returns 0 only for a prefix.
  EXPECT_EQ(note.rfind(std::to_string(refusals) +
                           " deletion(s) refused since the filter loaded; "
                           "the last: " +
                           h.Root(1) + "/d/keep.txt: ",
                       0),
            0u)
      << note;

  // A refused open left no handle behind: once protection is off the file goes normally.
  ASSERT_EQ(h.SendCode(MSG_STOP), STATUS_SUCCESS);
  h.Write(1, "d/keep.txt", "last");
  EXPECT_EQ(h.DeleteOnClose(1, u"\\d\\keep.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(h.Exists(1, "d/keep.txt"));
}

TEST_F(FilterTest, ANestedBinNameGetsItsMissingParentsAsTheBinFolderDoes) {
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  // None of the folders \no, \no\such or \no\such\bin exists yet.
  record.undeleteDir.Set(u"\\no\\such\\bin\\");
  // With the root at 0751, each missing parent is expected to be root's with mode 0751.
  ASSERT_EQ(chmod(h.Root(1).c_str(), 0751), 0);
  h.Protect(record);
  h.Write(1, "d/n.txt", "nested");
  ASSERT_EQ(h.Delete(1, u"\\d\\n.txt"), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/no/such/bin/d/" + FilterHarness::EntryName("n.txt")),
            "nested");
  for (const char* level : {"/no", "/no/such", "/no/such/bin"}) {
    struct stat st;
    ASSERT_EQ(lstat((h.Root(1) + level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_uid, 0u) << level;
    EXPECT_EQ(st.st_mode & 07777, 0751u) << level;
  }
}

TEST_F(FilterTest, TheBinIsTheFolderSpelledAsTheRecordSaysMadeAtAttach) {
  ASSERT_EQ(chmod(h.Root(1).c_str(), 0751), 0);
  h.Protect();
  // Made when the volume was attached, before any deletion: root's, with the root's mode.
  struct stat st;
  // Checked straight after Protect, before any deletion has run.
  ASSERT_EQ(lstat((h.Root(1) + "/_VAULTINE_").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // Another spelling of the bin's name is an ordinary folder whose files are protected.
  h.Write(1, "_vaultine_/x.txt", "x");
  // The bin's name is matched with its exact case, so "_vaultine_" is ordinary, and its file goes
  // to a mirrored folder inside the bin.
  ASSERT_EQ(h.Delete(1, u"\\_vaultine_\\x.txt"), STATUS_SUCCESS);
  EXPECT_EQ(h.BinFiles(1),
            std::vector<std::string>{"_vaultine_/" + FilterHarness::EntryName("x.txt")});
  // The bin itself is not: deleting there deletes.
  h.Write(1, "_VAULTINE_/y.txt", "y");
  // Files already in the bin are not protected again, so this deletion is real.
  ASSERT_EQ(h.Delete(1, u"\\_VAULTINE_\\y.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(h.Exists(1, "_VAULTINE_/y.txt"));
}

TEST_F(FilterTest, BackupModeWithoutABackupFolderKeepsTheEntryInTheFilesOwnFolder) {
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  // Backup mode is on but no backup folder is configured, so the entry stays beside the file under
  // its entry name.
  record.backupMode = 1;
  h.Protect(record);
  h.Write(1, "docs/b.txt", "b");
  ASSERT_EQ(h.Delete(1, u"\\docs\\b.txt"), STATUS_SUCCESS);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/docs/" + FilterHarness::EntryName("b.txt")), "b");
  EXPECT_FALSE(h.Exists(1, "docs/b.txt"));
}

TEST_F(FilterTest, APathTooLongForTheBinIsRefusedNotSpilledAtTheBinRoot) {
  h.Protect();
  std::string folder;
  WString path;
  for (int i = 0; i < 9; ++i) {  // 9 × 121 code units: the bin path passes 1024
    const std::string level(120, static_cast<char>('a' + i));
    folder += level + "/";
    path += u"\\" + Utf8ToUtf16(level);
  }
  h.Write(1, folder + "deep.txt", "deep");
  // The deletion is refused rather than placing the entry at the top of the bin, where it would
  // lose its folders.
  EXPECT_EQ(h.Delete(1, path + u"\\deep.txt"), kRefusedDeletionStatus);
  EXPECT_EQ(testing::ReadFile(h.Root(1) + "/" + folder + "deep.txt"), "deep");
  EXPECT_TRUE(h.BinFiles(1).empty());
}

TEST_F(FilterTest, ALongNameIsShortenedAndKeptInFullWithTheEntry) {
  h.Protect();
  std::string cjk;
  // The three-byte UTF-8 character repeated 45 times, plus ".txt", makes 139 bytes before the
  // entry fields are added.
  for (int i = 0; i < 45; ++i) cjk += "\xE6\x96\x87";  // 45 × U+6587, 135 bytes
  const std::string names[] = {
      std::string(196, 'x') + ".jpeg",
      std::string(196, 'x') + "y.jpeg",  // same start: its own entry all the same
      cjk + ".txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    h.Write(1, "long/" + name, name);
    ASSERT_EQ(h.Delete(1, u"\\long\\" + Utf8ToUtf16(name)), STATUS_SUCCESS);
    EXPECT_FALSE(h.Exists(1, "long/" + name));
  }
  const std::vector<std::string> entries = h.BinFiles(1);
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> found;
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    const std::string leaf = entry.substr(entry.rfind('/') + 1);
    // Each stored name fits the 255-byte name limit.
    EXPECT_LE(leaf.size(), 255u);
    WString decoded;
    ASSERT_TRUE(qivDecodeBinEntryName(Utf8ToUtf16(leaf), kDefaultSeparationChars, &decoded, nullptr,
                                      nullptr, nullptr));
    // A shortened name contains a ~ and keeps the original extension.
    EXPECT_NE(decoded.find(u'~'), WString::npos);
    EXPECT_EQ(decoded.substr(decoded.rfind(u'.')), Utf8ToUtf16(leaf.substr(leaf.rfind('.'))));
    BinEntryAttributes attributes;
    ASSERT_EQ(ReadBinEntryAttributes(Utf8ToUtf16(h.Root(1) + "/_VAULTINE_/" + entry), &attributes),
              ERROR_SUCCESS);
    const std::string full = Utf16ToUtf8(attributes.fullName);
    // Each file's content is its own name, so a match shows the stored attribute holds that
    // entry's full original name.
    EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + entry), full);
    EXPECT_EQ(attributes.deleterUid, h.program.uid);
    found.insert(full);
  }
  EXPECT_EQ(found, std::set<std::string>(std::begin(names), std::end(names)));
}

TEST_F(FilterTest, EveryEntryCarriesItsDeleter) {
  h.Protect();
  h.Write(1, "u.txt", "u");
  ASSERT_EQ(h.Delete(1, u"\\u.txt"), STATUS_SUCCESS);
  BinEntryAttributes attributes;
  ASSERT_EQ(
      ReadBinEntryAttributes(
          Utf8ToUtf16(h.Root(1) + "/_VAULTINE_/" + FilterHarness::EntryName("u.txt")), &attributes),
      ERROR_SUCCESS);
  // This test expects a deleter uid of 0, and the earlier test expects h.program.uid; both hold
  // only when the harness's program runs as uid 0.
  EXPECT_EQ(attributes.deleterUid, 0u);
  // The full-name attribute is written only for shortened names.
  EXPECT_TRUE(attributes.fullName.empty());  // a name that fits carries no copy
}

TEST_F(FilterTest, AChainChangedWhileTrustedIsCheckedAgainBeforeTheEntryGoesIn) {
  // The first deletion in d finds the chain _VAULTINE_/d the filter's own, and the next ones
  // within its trust take it as it is. What happens to it in between must still be noticed.
  const std::string outside = h.dir.path() + "/outside";
  std::filesystem::create_directories(outside);
  const std::string keptAtTheBin =
      "(b.txt)(" + Utf16ToUtf8(FormatBinTime(testing::kDeletionTime)) + ")(WINWORD.EXE)(d)b.txt";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string entry;  // where b.txt must be, relative to the bin
  };
  const std::string binFolder = h.Root(1) + "/_VAULTINE_/d";
  // If the removed folder is simply made again, the usual entry results. A link or a file in its
  // place makes the move into the trusted chain fail, so the chain is walked again and the entry
  // falls back to the bin.
  const Case cases[] = {
      {"the bin folder removed", [&] { std::filesystem::remove_all(binFolder); },
       "d/" + FilterHarness::EntryName("b.txt")},
      {"a link to a folder outside in its place",
       [&] {
         std::filesystem::remove_all(binFolder);
         std::filesystem::create_directory_symlink(outside, binFolder);
       },
       keptAtTheBin},
      {"a file in its place",
       [&] {
         std::filesystem::remove_all(binFolder);
         h.Write(1, "_VAULTINE_/d", "not a folder");
       },
       keptAtTheBin},
  };
  ASSERT_EQ(chmod(h.Root(1).c_str(), 0755), 0);
  h.Protect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(h.Root(1) + "/_VAULTINE_");
    h.Write(1, "d/a.txt", "a");
    h.Write(1, "d/b.txt", c.what);
    // The first deletion walks the chain and trusts it for the next two seconds.
    ASSERT_EQ(h.Delete(1, u"\\d\\a.txt"), STATUS_SUCCESS);
    ASSERT_TRUE(h.Exists(1, "_VAULTINE_/d/" + FilterHarness::EntryName("a.txt")));
    // The change happens within that trust, so only the failed move can reveal it.
    c.change();
    EXPECT_EQ(h.Delete(1, u"\\d\\b.txt"), STATUS_SUCCESS);
    EXPECT_FALSE(h.Exists(1, "d/b.txt"));
    EXPECT_EQ(testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + c.entry), c.what);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove_all(binFolder);  // (a link is removed, not followed)
  }
}

TEST_F(FilterTest, AFileOnAnotherMountGoesToThatMountsBinAndNothingIsMadeInTheVolumes) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string mnt = h.Root(1) + "/mnt";
  std::filesystem::create_directories(mnt);
  // A separate tmpfs is mounted inside the volume root, so a rename from it into the volume's bin
  // would cross file systems.
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_EQ(chmod(h.Root(1).c_str(), 0755), 0);
  h.Protect();
  // Twice: once with the chains to be checked, once with them trusted.
  for (const char* name : {"x.txt", "y.txt"}) {
    SCOPED_TRACE(name);
    h.Write(1, std::string("mnt/sub/") + name, name);
    ASSERT_EQ(h.Delete(1, u"\\mnt\\sub\\" + Utf8ToUtf16(name)), STATUS_SUCCESS);
    // The bin is at the top of the mount, and the folders below it mirror the file's path from the
    // volume root: mnt/sub.
    EXPECT_EQ(testing::ReadFile(mnt + "/_VAULTINE_/mnt/sub/" + FilterHarness::EntryName(name)),
              name);
  }
  // The volume's own bin holds nothing made for them.
  EXPECT_FALSE(std::filesystem::exists(h.Root(1) + "/_VAULTINE_/mnt"));
}

// ---- Loading ---------------------------------------------------------------------------------

class FilterLoadTest : public ::testing::Test {
 protected:
  // Stores a value of the given size: the record is truncated when shorter, and zero-filled past
  // it when longer.
  void StoreRecord(size_t bytes, void (*edit)(VAULTINE_CONFIG&) = nullptr) {
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine", 0,
                       KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    std::vector<uint8_t> value(bytes, 0);
    VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
    if (edit) edit(record);
    // Copies at most the record's size; any bytes beyond stay zero.
    std::memcpy(value.data(), &record, std::min(bytes, kConfigRecordSize));
    ASSERT_EQ(RegSetValueEx(key, kStoredConfigValue, REG_BINARY, value.data(),
                            static_cast<int64_t>(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Removing the key keeps a stored record from carrying over to the next test.
  void TearDown() override {
    (void)RegDeleteKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\qivVaultine");
  }
};

TEST_F(FilterLoadTest, WithoutAStoredRecordStartWaitsForARecord) {
  FilterHarness h;
  h.Load();
  EXPECT_TRUE(h.DebugHas("End Driver Entry, status==0"));
  EXPECT_NE(ImageNameOffset.load(), 0u);
  // With no record, MSG_START has nothing to apply and returns STATUS_INVALID_PARAMETER.
  EXPECT_EQ(h.SendCode(MSG_START), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(h.SendRecord(BuildConfigRecord(ConfigInputs{})), STATUS_SUCCESS);
  EXPECT_EQ(h.SendCode(MSG_START), STATUS_SUCCESS);
}

TEST_F(FilterLoadTest, AStoredRecordConfiguresButProtectsNothingBeforeStart) {
  for (size_t bytes :
       {kConfigRecordSize, kConfigRecordSize + 4, kConfigRecordSize - 1, kConfigRecordSize + 5}) {
    SCOPED_TRACE(bytes);
    StoreRecord(bytes);
    FilterHarness h;
    h.Load();
    const bool applied = bytes == kConfigRecordSize;  // a value of another size is no record
    EXPECT_EQ(Globals->protection.ConfigLoaded(), applied);
    ASSERT_EQ(h.SendVolumes({testing::DeviceName(1)}), STATUS_SUCCESS);
    h.Write(1, "a.txt", "a");
    // A record loaded from the registry configures but does not start, so the deletion really
    // happens.
    EXPECT_EQ(h.Delete(1, u"\\a.txt"), STATUS_SUCCESS);
    EXPECT_TRUE(h.BinFiles(1).empty());
    EXPECT_EQ(h.SendCode(MSG_START), applied ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
  }
}

TEST_F(FilterLoadTest, AStoredRecordTheFilterCannotHonourLeavesItUnconfigured) {
  // A bin folder named as the volume root itself cannot be used, so the load leaves the filter
  // unconfigured.
  StoreRecord(kConfigRecordSize, [](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\"); });
  FilterHarness h;
  h.Load();
  EXPECT_FALSE(Globals->protection.ConfigLoaded());
  EXPECT_EQ(h.SendCode(MSG_START), STATUS_INVALID_PARAMETER);
}

TEST_F(FilterLoadTest, NoMemoryForTheGlobalBlock) {
  FilterHarness h;
  // Only non-paged allocations fail, which the test expects to stop the load at the global block.
  h.runtime->SetPoolFailure([](POOL_TYPE type, size_t, ULONG) { return type == NonPagedPool; });
  EXPECT_EQ(h.runtime->LoadDriver(DriverEntry, kFilterServiceName), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(h.runtime->DriverLoaded());
  EXPECT_EQ(Globals, nullptr);
  // The failed load leaves no pool blocks and no global block behind.
  EXPECT_EQ(h.runtime->PoolBlocks(), 0u);
  EXPECT_TRUE(h.runtime->Faults().empty());
}

TEST_F(FilterLoadTest, A129thVolumeRefusesDeletionsAndStopDetachesEveryVolume) {
  FilterHarness::Options options;
  options.volumes = 129;
  FilterHarness h(options);
  h.Load();
  h.Protect(BuildConfigRecord(ConfigInputs{}), 129);
  EXPECT_EQ(h.InstanceCount(), 129u);
  for (int n = 1; n <= 129; ++n) {
    h.Write(n, "f.txt", std::to_string(n));
    // No slot for the 129th volume: its file cannot be kept, so it is not deleted either.
    ASSERT_EQ(h.Delete(n, u"\\f.txt"), n <= 128 ? STATUS_SUCCESS : kRefusedDeletionStatus);
    EXPECT_EQ(h.Exists(n, "f.txt"), n > 128);
    EXPECT_EQ(h.BinFiles(n).size(), n <= 128 ? 1u : 0u) << n;
  }
  EXPECT_EQ(h.Stats()->count, 128u);
  // MSG_STOP detaches every volume and also drops the loaded record.
  ASSERT_EQ(h.SendCode(MSG_STOP), STATUS_SUCCESS);
  EXPECT_EQ(h.InstanceCount(), 0u);
  EXPECT_FALSE(Globals->protection.ConfigLoaded());
}

}  // namespace
}  // namespace vlt
