// System helpers of the user-side library: large memory blocks.
#pragma once

#include <cstddef>

// Reserves and commits at least size bytes (size 0 counts as 1) of zero-filled read/write
// memory and records the block. Returns null when the system refuses; callers treat that as out
// of memory. Thread-safe.
[[nodiscard]] void* qivAllocLarge(size_t size);

// Frees a block of qivAllocLarge. A block that is not recorded (never handed out, or already
// freed) is ignored. Thread-safe.
void qivFreeLarge(void* block);
