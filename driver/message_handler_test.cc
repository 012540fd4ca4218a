/*
 * Tests drive a real MessageHandler and ProtectionState against FakeFrame, which keeps its volume
 * table in plain vectors and counts resets and detaches so each test can check what the handler
 * did to the frame. Requests are built as byte vectors: Code writes a little-endian message code,
 * and RecordBytes copies a config record at a chosen length. The fixture's Send sets reply to
 * 0xDEAD first, so a test can tell whether Handle wrote the reply length at all. The cases cover
 * refusals that change nothing, who may send what, the protection states with a staged record,
 * attachment, statistics that reset on reading, and readers racing record swaps.
 */
#include "driver/message_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/config_record.h"

namespace vlt {
namespace {

// A filter frame with a volume table: attaching a known name adds an instance and a slot.
class FakeFrame : public FilterFrame {
 public:
  // Only these names attach; any other name is skipped, as an unresolved name is in a real frame.
  std::vector<WString> known = {u"\\Device\\HarddiskVolume1", u"\\Device\\HarddiskVolume2"};
  std::vector<WString> attached;
  // Kept parallel to attached: AttachVolume appends 0, and tests assign values directly to stand
  // for interception.
  std::vector<uint32_t> moved;  // per slot, as interception would count
  int resets = 0;
  int detaches = 0;

  void AttachVolume(WStringView name) override {
    for (const WString& k : known)
      if (k == name) {
        attached.emplace_back(name);
        moved.push_back(0);
      }
  }
  void DetachAllVolumes() override {
    ++detaches;
    attached.clear();
  }
  DWORD InstanceCount() override { return static_cast<DWORD>(attached.size()); }
  void ResetTables() override {
    ++resets;
    // Zeroes the counters but keeps their number and leaves attached alone, so slots survive a
    // reset in this fake.
    moved.assign(moved.size(), 0);
  }
  void TakeSlotStatistics(VOLUME_STATS* stats) override {
    stats->count = static_cast<uint32_t>(attached.size());
    for (size_t i = 0; i < attached.size(); ++i) {
      // The hash is the slot index plus 100, so slot 1 reports 101.
      stats->hash[i] = static_cast<uint32_t>(i + 100);
      SetStatsName(stats, i, attached[i]);
      stats->moved[i] = moved[i];
      // Each counter is cleared as it is read, so a second read reports 0 unless new moves were
      // counted.
      moved[i] = 0;
    }
  }
};

// A handler whose statistics buffer can be refused, as when memory runs out.
class TestHandler : public MessageHandler {
 public:
  using MessageHandler::MessageHandler;
  bool refuseBuffer = false;

 protected:
  std::unique_ptr<VOLUME_STATS> NewStatsBuffer() override {
    // When refuseBuffer is false, the real zero-filled allocation is kept, so only the refusal
    // path differs.
    return refuseBuffer ? nullptr : MessageHandler::NewStatsBuffer();
  }
};

std::vector<uint8_t> Code(DWORD code, size_t length = 4) {
  std::vector<uint8_t> b(length, 0);
  // Writes the low byte first and stops at length, so Code(MSG_START, 3) gives three bytes; any
  // extra length is zero padding.
  for (int i = 0; i < 4 && i < static_cast<int>(length); ++i)
    b[i] = static_cast<uint8_t>(code >> (8 * i));
  return b;
}

std::vector<uint8_t> RecordBytes(const VAULTINE_CONFIG& r, size_t length = kConfigRecordSize) {
  std::vector<uint8_t> b(length, 0);
  // Copies at most the record's size; a longer length leaves trailing zero bytes, and a shorter
  // one cuts the record off.
  std::memcpy(b.data(), &r, std::min(length, kConfigRecordSize));
  return b;
}

class MessageHandlerTest : public ::testing::Test {
 protected:
  ProtectionState state;
  FakeFrame frame;
  TestHandler handler{state, frame};
  // Sized for the largest reply, the statistics, so every message fits.
  std::vector<uint8_t> out = std::vector<uint8_t>(kVolumeStatsSize);
  DWORD reply = 0xDEAD;

  NTSTATUS Send(const std::vector<uint8_t>& in, DWORD outLength = 0, bool admin = true) {
    reply = 0xDEAD;
    return handler.Handle(admin, in.data(), static_cast<DWORD>(in.size()),
                          outLength ? out.data() : nullptr, outLength, &reply);
  }
  uint32_t OutU32(size_t off = 0) const {
    return out[off] | out[off + 1] << 8 | out[off + 2] << 16 |
           static_cast<uint32_t>(out[off + 3]) << 24;
  }
  void Configure() {
    ASSERT_EQ(Send(RecordBytes(BuildConfigRecord(ConfigInputs{}))), STATUS_SUCCESS);
  }
};

TEST_F(MessageHandlerTest, RefusedRequestsChangeNothing) {
  Configure();
  ASSERT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);
  VAULTINE_CONFIG other = BuildConfigRecord(ConfigInputs{});
  // Only this field differs from the default record, so a refused record that had still been
  // applied would show 12345.
  other.fileSizeMin = 12345;
  // Whole records the filter could not honour.
  auto malformed = [&](void (*edit)(VAULTINE_CONFIG&)) {
    VAULTINE_CONFIG r = other;
    edit(r);
    return RecordBytes(r);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    DWORD outLength;
    bool admin;
    NTSTATUS status;
    DWORD reply;
  } cases[] = {
      {"3 bytes", Code(MSG_START, 3), 0, true, STATUS_INVALID_PARAMETER, 0xDEAD},
      {"code 0", Code(0), 0, true, STATUS_INVALID_PARAMETER, 0},
      {"code 9", Code(9), 4, true, STATUS_INVALID_PARAMETER, 0},
      {"version without room", Code(MSG_GET_VERSION), 3, true, STATUS_INVALID_PARAMETER, 0},
      {"record of 6452", RecordBytes(other, 6452), 0, true, STATUS_INVALID_PARAMETER, 0},
      {"record of 6454", RecordBytes(other, 6454), 0, true, STATUS_INVALID_PARAMETER, 0},
      {"record from a user", RecordBytes(other), 0, false, STATUS_ACCESS_DENIED, 0},
      {"record with the bin folder \\..\\",
       malformed([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\..\\"); }), 0, true,
       STATUS_INVALID_PARAMETER, 0},
      {"record with a flag byte 0xFF", malformed([](VAULTINE_CONFIG& r) { r.storeProcess = 0xFF; }),
       0, true, STATUS_INVALID_PARAMETER, 0},
      {"record in backup mode with the folder \\..", malformed([](VAULTINE_CONFIG& r) {
         r.backupMode = 1;
         r.backupDir.Set(u"\\..");
       }),
       0, true, STATUS_INVALID_PARAMETER, 0},
      {"record with NUL separators",
       malformed([](VAULTINE_CONFIG& r) { r.separationChar.SetUnits(u"()"); }), 0, true,
       STATUS_INVALID_PARAMETER, 0},
      {"stop from a user", Code(MSG_STOP), 0, false, STATUS_ACCESS_DENIED, 0},
      {"detach from a user", Code(MSG_DETACH_ALL), 0, false, STATUS_ACCESS_DENIED, 0},
      {"statistics from a user", Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize, false,
       STATUS_ACCESS_DENIED, 0},
      {"short volume list", Code(MSG_ATTACH_VOLUMES, kVolumeListSize - 1), 0, true,
       STATUS_INVALID_PARAMETER, 0},
      {"count into 8 bytes", Code(MSG_GET_INSTANCE_COUNT), 8, true, STATUS_INVALID_PARAMETER, 0},
      {"count into 3 bytes", Code(MSG_GET_INSTANCE_COUNT), 3, true, STATUS_INVALID_PARAMETER, 0},
      {"statistics into a short buffer", Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize - 1, true,
       STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.in, c.outLength, c.admin), c.status);
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(state.ProtectionActive());
    EXPECT_EQ(state.config().fileSizeMin, 0u);
    EXPECT_EQ(frame.detaches, 0);
  }
  // No input at all.
  reply = 0xDEAD;
  // A null request with a plausible length is refused at the first check, before the reply length
  // is set.
  EXPECT_EQ(handler.Handle(true, nullptr, 4, nullptr, 0, &reply), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reply, 0xDEADu);
}

TEST_F(MessageHandlerTest, VersionAndCountAreOpenToEveryone) {
  EXPECT_EQ(Send(Code(MSG_GET_VERSION), 4, false), STATUS_SUCCESS);
  EXPECT_EQ(reply, 4u);
  EXPECT_EQ(OutU32(), 256u);
  // The version needs at least 4 bytes of output, while the instance count needs exactly 4.
  EXPECT_EQ(Send(Code(MSG_GET_VERSION), 16, false), STATUS_SUCCESS);  // "at least" 4
  frame.attached = {u"a", u"b", u"c"};
  EXPECT_EQ(Send(Code(MSG_GET_INSTANCE_COUNT), 4, false), STATUS_SUCCESS);
  EXPECT_EQ(reply, 4u);
  EXPECT_EQ(OutU32(), 3u);
}

TEST_F(MessageHandlerTest, ProtectionStates) {
  // With no record loaded, a start is refused and the reply length is still set to 0.
  EXPECT_EQ(Send(Code(MSG_START)), STATUS_INVALID_PARAMETER);  // Unconfigured
  EXPECT_EQ(reply, 0u);
  EXPECT_FALSE(state.ProtectionActive());

  Configure();
  EXPECT_EQ(reply, 0u);
  // One reset, from applying the record while not protecting.
  EXPECT_EQ(frame.resets, 1);  // a record resets the tables
  EXPECT_TRUE(state.ConfigLoaded());
  EXPECT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);
  EXPECT_TRUE(state.ProtectionActive());

  // A new record while protecting waits for the start: the record in force keeps protecting
  // (no moment without protection), then the start swaps the new one in and resets the tables.
  ConfigInputs other;
  other.binDirectory = u"\\Other";
  ASSERT_EQ(Send(RecordBytes(BuildConfigRecord(other))), STATUS_SUCCESS);
  EXPECT_TRUE(state.ProtectionActive());
  // The views still show the record in force; the default bin folder reads back with a trailing
  // backslash.
  EXPECT_EQ(WString(state.views().undeleteDir), u"\\_VAULTINE_\\");
  // Staging a record does not reset the tables.
  EXPECT_EQ(frame.resets, 1);
  EXPECT_EQ(Send(RecordBytes(BuildConfigRecord(other), kConfigRecordSize - 1)),
            STATUS_INVALID_PARAMETER);  // a refused record changes nothing either
  EXPECT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);
  EXPECT_TRUE(state.ProtectionActive());
  EXPECT_EQ(WString(state.views().undeleteDir), u"\\Other\\");
  // The start swaps in the staged record and resets the tables, here for the second time.
  EXPECT_EQ(frame.resets, 2);
  EXPECT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);  // nothing waits: no reset
  EXPECT_EQ(frame.resets, 2);

  // A stop drops a record that was waiting: the next start needs a record of its own.
  ASSERT_EQ(Send(RecordBytes(BuildConfigRecord(ConfigInputs{}))), STATUS_SUCCESS);
  ASSERT_EQ(Send(Code(MSG_STOP)), STATUS_SUCCESS);
  EXPECT_EQ(Send(Code(MSG_START)), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Send(RecordBytes(BuildConfigRecord(other))), STATUS_SUCCESS);
  ASSERT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);
  EXPECT_EQ(WString(state.views().undeleteDir), u"\\Other\\");

  // Both codes take the same path; each pass ends protecting again, so the next code starts from
  // the same state.
  for (DWORD code : {MSG_STOP, MSG_DETACH_ALL}) {
    SCOPED_TRACE(code);
    // Filled directly so the check below can see that detaching emptied it.
    frame.attached = {u"x"};
    EXPECT_EQ(Send(Code(code)), STATUS_SUCCESS);
    EXPECT_EQ(reply, 0u);
    EXPECT_TRUE(frame.attached.empty());
    EXPECT_FALSE(state.ConfigLoaded());
    EXPECT_FALSE(state.ProtectionActive());
    EXPECT_EQ(Send(Code(MSG_START)), STATUS_INVALID_PARAMETER);
    Configure();
    ASSERT_EQ(Send(Code(MSG_START)), STATUS_SUCCESS);
  }
}

TEST_F(MessageHandlerTest, AttachVolumes) {
  VOLUME_LIST list;
  std::vector<uint8_t> bytes(kVolumeListSize);

  // An empty list has an empty first name, so nothing is attached, and the request still succeeds.
  WriteVolumeList({}, &list);  // first name empty
  std::memcpy(bytes.data(), &list, kVolumeListSize);
  EXPECT_EQ(Send(bytes), STATUS_SUCCESS);
  EXPECT_EQ(reply, 0u);
  EXPECT_TRUE(frame.attached.empty());

  WriteVolumeList({u"\\Device\\HarddiskVolume9", u"\\Device\\HarddiskVolume2"}, &list);
  std::memcpy(bytes.data(), &list, kVolumeListSize);
  EXPECT_EQ(Send(bytes), STATUS_SUCCESS);  // an unknown name is skipped silently
  EXPECT_EQ(frame.attached, std::vector<WString>{u"\\Device\\HarddiskVolume2"});
  // No record was sent in this test; attaching neither needs one nor loads one.
  EXPECT_FALSE(state.ConfigLoaded());  // attachment is independent of the state
}

TEST_F(MessageHandlerTest, StatisticsAreReadAndReset) {
  Configure();
  frame.attached = {u"\\Device\\HarddiskVolume1", u"\\Device\\HarddiskVolume2"};
  // Counters for the two attached slots; slot 2 stays unused and must come back as 0.
  frame.moved = {3, 5};
  ASSERT_EQ(Send(Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize), STATUS_SUCCESS);
  EXPECT_EQ(reply, kVolumeStatsSize);
  VOLUME_STATS* stats = new VOLUME_STATS;
  std::memcpy(stats, out.data(), kVolumeStatsSize);
  EXPECT_EQ(stats->count, 2u);
  EXPECT_EQ(stats->hash[1], 101u);
  EXPECT_EQ(StatsName(*stats, 1), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(stats->moved[0], 3u);
  EXPECT_EQ(stats->moved[1], 5u);
  EXPECT_EQ(stats->moved[2], 0u);

  // Filling the output with 0xEE shows that the whole reply comes from the zero-filled buffer,
  // since slot 2's hash and name read back empty.
  std::fill(out.begin(), out.end(), 0xEE);  // the reply is built zero-filled, not left over
  ASSERT_EQ(Send(Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize), STATUS_SUCCESS);
  std::memcpy(stats, out.data(), kVolumeStatsSize);
  // The first read cleared both counters.
  EXPECT_EQ(stats->moved[0], 0u);
  EXPECT_EQ(stats->moved[1], 0u);
  EXPECT_EQ(stats->hash[2], 0u);
  EXPECT_EQ(StatsName(*stats, 2), u"");
  delete stats;

  // Refusing the buffer gives STATUS_INSUFFICIENT_RESOURCES, and the reply length is still 0,
  // since it is set before the switch.
  handler.refuseBuffer = true;
  EXPECT_EQ(Send(Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(reply, 0u);
}

TEST_F(MessageHandlerTest, StatisticsAreRefusedInBackupMode) {
  VAULTINE_CONFIG r = BuildConfigRecord(ConfigInputs{});
  r.backupMode = 1;
  // A folder the check accepts, unlike the \.. of the refused backup-mode case, so the record is
  // applied.
  r.backupDir.Set(u"\\.bin");
  ASSERT_EQ(Send(RecordBytes(r)), STATUS_SUCCESS);
  frame.attached = {u"\\Device\\HarddiskVolume1"};
  frame.moved = {4};
  EXPECT_EQ(Send(Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reply, 0u);
  // The backupMode check refuses the request before TakeSlotStatistics runs, so nothing is read or
  // cleared.
  EXPECT_EQ(frame.moved[0], 4u);  // counters untouched
}

}  // namespace
}  // namespace vlt

namespace vlt {
namespace {

// Records sent while interception reads the views: every reader sees one whole record.
TEST(MessageHandlerConcurrencyTest, ReadersNeverSeeAMixtureOfTwoRecords) {
  ProtectionState state;
  FakeFrame frame;
  MessageHandler handler(state, frame);
  std::vector<uint8_t> records[2];
  for (int i = 0; i < 2; ++i) {
    ConfigInputs in;
    // The two records differ in three fields at once, so a reader that saw parts of both would
    // find them disagreeing.
    in.includeLines = {i ? u"*.b" : u"*.a"};
    in.excludeLines = {i ? u"\\B\\*" : u"\\A\\*"};
    in.fileSizeMin = i;
    records[i] = RecordBytes(BuildConfigRecord(in));
  }
  DWORD reply = 0;
  // Nothing is protecting, so this and every later record is applied at once, not staged.
  ASSERT_EQ(handler.Handle(true, records[0].data(), kConfigRecordSize, nullptr, 0, &reply),
            STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        // The shared lock is held across every read of the views, so the check sees the views
        // between two exclusive applies.
        auto lock = state.LockShared();
        const ConfigViews& v = state.views();
        // The readers compare against the views' upper-cased forms, with ';' ending the first
        // exclude pattern.
        bool a = v.fileFilterInclude == u"*.A";
        bool consistent = a ? v.fileFilterExclude.substr(0, 5) == u"\\A\\*;" && v.fileSizeMin == 0
                            : v.fileFilterInclude == u"*.B" &&
                                  v.fileFilterExclude.substr(0, 5) == u"\\B\\*;" &&
                                  v.fileSizeMin == 1;
        if (!consistent) ++mixtures;
      }
    });
  // Records alternate, so each apply replaces all three fields while the readers run.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(handler.Handle(true, records[i % 2].data(), kConfigRecordSize, nullptr, 0, &reply),
              STATUS_SUCCESS);
  // Readers stop and are joined before the count is checked, so no increment is missed.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixtures.load(), 0);
}

}  // namespace
}  // namespace vlt
