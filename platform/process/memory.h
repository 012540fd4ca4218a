// Large memory blocks taken straight from the operating system.
//
// Blocks are whole pages, readable and writable, zero-filled, and not part of the C++ heap, so a
// big buffer neither fragments the heap nor stays resident after it is released.
// Thread-safe; keeps no state.
#pragma once

#include <cstddef>

namespace vlt {

// Reserves and commits at least size bytes (size 0 counts as 1). Returns null when the system
// refuses; nothing is left allocated then.
[[nodiscard]] void* VirtualAlloc(size_t size);

// Releases a block of VirtualAlloc, size being the size it was asked for. Returns false when
// the system refuses (the block is then still allocated). Null is ignored (true).
bool VirtualFree(void* block, size_t size);

}  // namespace vlt
