// For test programs that run on either transport: /dev/fuse unless the run asks for the ring
// (VAULTINE_FUSE_TRANSPORT=uring). Asked for the ring, it switches the kernel's ring transport on
// where it can (as root) and otherwise skips every test with the reason.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

#include "platform/fuse/fuse_ring.h"

namespace vlt::fuse {

class RingTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* asked = getenv("VAULTINE_FUSE_TRANSPORT");
    if (!asked) return;  // /dev/fuse
    if (strcmp(asked, "uring") != 0 || KernelOffersRing()) return;
    if (geteuid() == 0 && EnableKernelRing() == 0 && KernelOffersRing()) {
      std::cerr << "switched the fuse module's enable_uring on for the ring transport\n";
      return;
    }
    GTEST_SKIP() << "the kernel offers no io_uring transport for FUSE (no enable_uring "
                    "parameter, or it cannot be switched on)";
  }
};

}  // namespace vlt::fuse
