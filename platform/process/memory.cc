// Large memory blocks: anonymous private mappings.
#include "platform/process/memory.h"

#include <sys/mman.h>

namespace vlt {

void* VirtualAlloc(size_t size) {
  // mmap rejects a zero length, so 0 maps one byte, rounded up to a page; VirtualFree repeats this
  // so that munmap sees the same length.
  if (size == 0) size = 1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool VirtualFree(void* block, size_t size) {
  if (!block) return true;
  if (size == 0) size = 1;
  return munmap(block, size) == 0;
}

}  // namespace vlt
