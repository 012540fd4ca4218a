// The headers that open every FUSE request and reply, as the kernel lays them out (host byte
// order). Shared by the INIT relay and the ring transport, which both read and write them below
// libfuse.
#pragma once

#include <stdint.h>

namespace vlt::fuse::wire {

// Opens every request the kernel sends.
struct InHeader {
  uint32_t len;
  uint32_t opcode;
  uint64_t unique;
  uint64_t nodeid;
  uint32_t uid, gid, pid;
  uint16_t extlen, padding;
};
static_assert(sizeof(InHeader) == 40);

// Opens every reply the kernel is given.
struct OutHeader {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};
static_assert(sizeof(OutHeader) == 16);

}  // namespace vlt::fuse::wire
