#include "common/qivSysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(AllocLarge, BlocksAreZeroedWritableAndDistinct) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(qivAllocLarge(size));
    ASSERT_NE(p, nullptr);
    size_t usable = size ? size : 1;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[usable - 1], 0);
    std::memset(p, 0xAB, usable);
    EXPECT_EQ(p[usable - 1], 0xAB);
    qivFreeLarge(p);
  }
}

TEST(AllocLarge, RefusedRequestGivesNull) {
  EXPECT_EQ(qivAllocLarge(~size_t{0} - 4096), nullptr);
}

TEST(AllocLarge, UnrecordedBlocksAreIgnored) {
  int onStack = 7;
  qivFreeLarge(&onStack);  // not ours: must not be unmapped or crash
  EXPECT_EQ(onStack, 7);
  qivFreeLarge(nullptr);

  // A recorded block is forgotten when freed: freeing it again leaves memory alone.
  void* p = qivAllocLarge(8192);
  ASSERT_NE(p, nullptr);
  qivFreeLarge(p);
  qivFreeLarge(p);
}

TEST(AllocLarge, ThreadsShareTheRegistry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto* p = static_cast<char*>(qivAllocLarge(65536));
        ASSERT_NE(p, nullptr);
        p[65535] = 1;
        qivFreeLarge(p);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
