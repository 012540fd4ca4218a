// Writing and reading the volume list of message 5, and the names of the statistics reply.
#include "driver/port_messages.h"

#include <cstring>

namespace vlt {
namespace {

char16_t UnitAt(const uint8_t* bytes, size_t offset) {
  return static_cast<char16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void PutUnit(uint8_t* bytes, size_t offset, char16_t c) {
  bytes[offset] = static_cast<uint8_t>(c);
  bytes[offset + 1] = static_cast<uint8_t>(c >> 8);
}

}  // namespace

size_t WriteVolumeList(const std::vector<WString>& names, VOLUME_LIST* list) {
  std::memset(list, 0, sizeof *list);
  list->command = MSG_ATTACH_VOLUMES;
  size_t offset = 0;  // within list->names
  size_t written = 0;
  for (const WString& name : names) {
    if (name.empty()) continue;
    size_t bytes = (name.size() + 1) * 2;
    if (offset + bytes > sizeof list->names) break;
    for (char16_t c : name) {
      PutUnit(list->names, offset, c);
      offset += 2;
    }
    offset += 2;  // the NUL, already zero
    ++written;
  }
  return written;
}

std::vector<WString> ParseVolumeList(const uint8_t* request, size_t length) {
  // A name must start before byte 65538 of the request, and read only units wholly inside it.
  constexpr size_t kLastStart = 65538;
  std::vector<WString> names;
  size_t offset = 4;
  while (offset < kLastStart && offset + 2 <= length) {
    WString name;
    while (offset + 2 <= length) {
      char16_t c = UnitAt(request, offset);
      offset += 2;
      if (c == u'\0') break;
      name.push_back(c);
    }
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

void SetStatsName(VOLUME_STATS* stats, size_t slot, WStringView name) {
  uint8_t* cell = stats->name[slot];
  std::memset(cell, 0, kStatsNameBytes);
  size_t n = name.size() < kStatsNameBytes / 2 ? name.size() : kStatsNameBytes / 2;
  for (size_t i = 0; i < n; ++i) PutUnit(cell, 2 * i, name[i]);
}

WString StatsName(const VOLUME_STATS& stats, size_t slot) {
  WString name;
  for (size_t i = 0; i + 2 <= kStatsNameBytes; i += 2) {
    char16_t c = UnitAt(stats.name[slot], i);
    if (c == u'\0') break;
    name.push_back(c);
  }
  return name;
}

}  // namespace vlt
