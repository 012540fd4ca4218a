// The mount tests run on /dev/fuse unless the run asks for the ring
// (VAULTINE_FUSE_TRANSPORT=uring), in which case every test is skipped where the kernel has no ring
// transport for FUSE.
#include "platform/fuse/fuse_ring.h"
#include "platform/fuse/ring_test_environment.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

namespace vlt::fuse {
namespace {

[[maybe_unused]] ::testing::Environment* const kTransport =
    ::testing::AddGlobalTestEnvironment(new RingTestEnvironment);

TEST(FuseRingTest, TheKernelExpectsAQueuePerPossibleCpu) {
  // The kernel numbers its queues by CPU: every CPU this process may run on has one.
  const int queues = RingQueueCount();
  ASSERT_GT(queues, 0);
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      EXPECT_LT(cpu, queues);
    }
  }
}

}  // namespace
}  // namespace vlt::fuse
