// The process's handle table.
#include "platform/base/handles.h"

#include <mutex>
#include <unordered_map>

namespace vlt {
namespace {

std::mutex g_mutex;  // guards g_table and g_next
std::unordered_map<intptr_t, std::shared_ptr<HandleObject>> g_table;
intptr_t g_next = 4;  // multiples of 4, as handle values usually are

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  intptr_t h;
  // Takes the next free multiple of 4, wrapping back to 4 before overflow. A value still in use is
  // skipped, so a live handle is never issued twice, and -1 (INVALID_HANDLE_VALUE) is never
  // produced.
  do {
    h = g_next;
    g_next = g_next >= (INTPTR_MAX - 4) ? 4 : g_next + 4;
  } while (g_table.count(h));
  g_table[h] = std::move(object);
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table.find(reinterpret_cast<intptr_t>(handle));
  return it == g_table.end() ? nullptr : it->second;
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(reinterpret_cast<intptr_t>(handle));
    if (it == g_table.end()) return false;
    object = std::move(it->second);
    g_table.erase(it);
  }
  // Close() runs after the lock is released, with the local shared_ptr keeping the object alive.
  // Close() may therefore register or close handles itself without blocking on g_mutex.
  object->Close();
  return true;
}

}  // namespace vlt
