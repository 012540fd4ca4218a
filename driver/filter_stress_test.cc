// Many programs deleting at once: 16 threads delete 10,000 protected files, half by
// disposition and half by delete-on-close, while another client keeps reading the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "driver/filter.h"
#include "driver/filter_test_support.h"

namespace vlt {
namespace {

using testing::FilterHarness;

// Each thread takes every sixteenth file, starting at its own number, so the 10,000 files split
// evenly: 10000 / 16 = 625 deletions per thread.
constexpr int kThreads = 16;
constexpr int kFiles = 10000;

std::string Content(int file) {
  // The length changes with the file number, so a mixed-up entry would show as a content mismatch.
  // For example, file 200 is "file 200 " followed by 6 x's, since 200 % 97 = 6.
  return "file " + std::to_string(file) + " " + std::string(static_cast<size_t>(file % 97), 'x');
}

TEST(FilterStressTest, SixteenThreadsDeleteTenThousandFiles) {
  FilterHarness::Options options;
  options.volumes = 1;
  options.systemClock = true;
  FilterHarness h(options);
  h.Load();
  h.Protect(BuildConfigRecord(ConfigInputs{}), 1);
  std::map<std::string, int> originals;  // path below the volume -> file number
  for (int f = 0; f < kFiles; ++f) {
    // The folder comes from f % kThreads, the same rule that picks the deleting thread. Each
    // thread therefore deletes only in its own folder: f = 37 goes to t5/f37.dat and is deleted by
    // thread 5.
    std::string rel = "t" + std::to_string(f % kThreads) + "/f" + std::to_string(f) + ".dat";
    h.Write(1, rel, Content(f));
    originals[rel] = f;
  }

  std::atomic<bool> go{false};
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int f = t; f < kFiles; f += kThreads) {
        WString path = U("\\t" + std::to_string(t) + "\\f" + std::to_string(f) + ".dat");
        // Odd numbers are deleted on close and even numbers by disposition, 5,000 each, so both
        // ways of diverting run at the same time.
        NTSTATUS s = f % 2 ? h.DeleteOnClose(1, path) : h.Delete(1, path);
        if (s != STATUS_SUCCESS) ++failures;
      }
      --running;
    });
  }
  // Another client reads (and resets) the counters meanwhile; nothing may be counted twice or
  // lost.
  std::unique_ptr<PortConnection> reader;
  ASSERT_EQ(h.runtime->ConnectPort(kFilterPortName, SystemRequestor(), nullptr, 0, &reader),
            STATUS_SUCCESS);
  uint64_t counted = 0;
  // The threads are released only once the reader is connected, so its reads overlap the deletions
  // from the start.
  go = true;
  auto stats = std::make_unique<VOLUME_STATS>();
  auto readCounters = [&] {
    LeU32 code;
    code = MSG_GET_VOLUME_STATS;
    ULONG returned;
    ASSERT_EQ(reader->Send(code.bytes, 4, stats.get(), kVolumeStatsSize, &returned),
              STATUS_SUCCESS);
    // Each statistics request resets the slot's counter, so the total comes from summing the moved
    // value of every read. The count guard skips reads made before the volume has a slot.
    if (stats->count > 0) counted += stats->moved[0];
  };
  while (running.load() > 0) {
    readCounters();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : threads) t.join();
  // A final read after the join picks up moves made after the loop's last read.
  readCounters();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counted, static_cast<uint64_t>(kFiles));

  // Every file is in the bin below its own folder, whole.
  std::vector<std::string> entries = h.BinFiles(1);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kFiles));
  int intact = 0;
  for (const std::string& entry : entries) {
    size_t slash = entry.rfind('/');
    WString name;
    ASSERT_TRUE(qivDecodeBinEntryName(U(entry.substr(slash + 1)), kDefaultSeparationChars, &name,
                                      nullptr, nullptr, nullptr))
        << entry;
    // The entry's folder plus its decoded original name rebuilds the key the file was written
    // under. Erasing it afterwards means no two entries can claim the same original.
    auto it = originals.find(entry.substr(0, slash + 1) + Utf16ToUtf8(name));
    ASSERT_NE(it, originals.end()) << entry;
    EXPECT_FALSE(h.Exists(1, it->first));
    if (testing::ReadFile(h.Root(1) + "/_VAULTINE_/" + entry) == Content(it->second)) ++intact;
    originals.erase(it);
  }
  EXPECT_EQ(intact, kFiles);

  // Nothing is held or left pending.
  EXPECT_FALSE(Globals->protection.LockHeld());
  // A state of 1 means the mutex is signalled, that is, no thread still owns it.
  EXPECT_EQ(KeReadStateMutex(&Globals->pendingMutex), 1);
  EXPECT_EQ(KeReadStateMutex(&Globals->volumeMutex), 1);
  EXPECT_EQ(Globals->pendingCount.load(), 0);
  EXPECT_TRUE(h.runtime->Faults().empty());
  EXPECT_EQ(h.runtime->AssertionFailures(), 0u);
  reader.reset();
  ASSERT_EQ(h.runtime->UnloadDriver(), STATUS_SUCCESS);
  EXPECT_EQ(h.runtime->PoolBlocks(), 0u);
}

}  // namespace
}  // namespace vlt
