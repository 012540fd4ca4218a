// System helpers of the user-side library.
#include "common/qivSysUtils.h"

#include <mutex>
#include <unordered_map>

#include "platform/process/memory.h"

namespace {

// The blocks handed out by qivAllocLarge with their sizes. Shared between the window thread and
// the maintenance worker. Never destroyed: blocks still recorded when the program ends are not
// freed, and a late call from another thread must not meet a destroyed registry.
struct LargeBlocks {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;  // guarded by lock
};

LargeBlocks& Blocks() {
  static LargeBlocks* blocks = new LargeBlocks;
  return *blocks;
}

}  // namespace

void* qivAllocLarge(size_t size) {
  void* block = vlt::VirtualAlloc(size);
  if (!block) return nullptr;
  LargeBlocks& b = Blocks();
  std::lock_guard<std::mutex> hold(b.lock);
  b.sizes.emplace(block, size);
  return block;
}

void qivFreeLarge(void* block) {
  if (!block) return;
  size_t size;
  LargeBlocks& b = Blocks();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    auto it = b.sizes.find(block);
    if (it == b.sizes.end()) return;
    size = it->second;
    b.sizes.erase(it);
  }
  vlt::VirtualFree(block, size);
}
