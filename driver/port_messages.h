// The messages of the filter's communication port, shared by the filter and its clients.
//
// Every request begins with an unsigned 32-bit message code. The fixed-size records of the
// volume list (message 5) and the volume statistics (message 8) are packed little-endian
// layouts; both are zero-filled before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/wire.h"
#include "platform/base/wintypes.h"

namespace vlt {

inline constexpr char16_t kFilterPortName[] = u"\\qivVaultinePort";
// A DWORD beside the stored record under the filter's service key, read with each record the
// filter receives: 0 lets a rename replace a protected file without keeping it; any other value,
// and no value, keeps the replaced file in the bin.
inline constexpr char16_t kKeepReplacedFilesValue[] = u"KeepReplacedFiles";

inline constexpr DWORD MSG_GET_VERSION = 1;         // reply: FILTER_INTERFACE_VERSION
inline constexpr DWORD MSG_SET_CONFIG = 2;          // request: the whole VAULTINE_CONFIG
inline constexpr DWORD MSG_START = 3;               // start protecting
inline constexpr DWORD MSG_DETACH_ALL = 4;          // detach every volume, reset
inline constexpr DWORD MSG_ATTACH_VOLUMES = 5;      // request: VOLUME_LIST
inline constexpr DWORD MSG_STOP = 6;                // as 4
inline constexpr DWORD MSG_GET_INSTANCE_COUNT = 7;  // reply: unsigned 32-bit count
inline constexpr DWORD MSG_GET_VOLUME_STATS = 8;    // reply: VOLUME_STATS

inline constexpr DWORD FILTER_INTERFACE_VERSION = 256;

// Length of the requests that carry only their code.
inline constexpr DWORD kMessageCodeSize = 4;

// Message 5: native volume names, each a UTF-16 string and one NUL code unit; an empty name
// ends the list.
struct VOLUME_LIST {
  LeU32 command;
  uint8_t names[65536];
};
inline constexpr size_t kVolumeListSize = 65540;
static_assert(sizeof(VOLUME_LIST) == kVolumeListSize);
static_assert(offsetof(VOLUME_LIST, names) == 4);
static_assert(std::is_trivially_copyable_v<VOLUME_LIST>);

// Zero-fills the list, sets code 5 and adds the names in order, stopping at the first name
// that with its NUL would not fit. Empty names are skipped, since one would end the list.
// Returns the number of names written.
size_t WriteVolumeList(const std::vector<WString>& names, VOLUME_LIST* list);

// The names of a received list (bytes from offset 4 of a request of length bytes). Parsing
// stops at an empty name, or when the next name would start at byte 65538 of the request or
// later; a name that runs to the end of the request without its NUL ends there. Never reads
// outside the request.
std::vector<WString> ParseVolumeList(const uint8_t* request, size_t length);

// Message 8 reply: one cell per volume slot of the filter.
inline constexpr size_t kVolumeSlotCount = 128;
inline constexpr size_t kStatsNameBytes = 4096;
struct VOLUME_STATS {
  LeU32 count;                                      // slots in use
  LeU32 hash[kVolumeSlotCount];                     // name hash of slot i
  uint8_t name[kVolumeSlotCount][kStatsNameBytes];  // UTF-16 volume name, no terminator
  LeU32 moved[kVolumeSlotCount];                    // files moved since the last request
};
inline constexpr size_t kVolumeStatsSize = 525316;
static_assert(sizeof(VOLUME_STATS) == kVolumeStatsSize);
static_assert(offsetof(VOLUME_STATS, hash) == 4);
static_assert(offsetof(VOLUME_STATS, name) == 516);
static_assert(offsetof(VOLUME_STATS, moved) == 524804);
static_assert(std::is_trivially_copyable_v<VOLUME_STATS>);

// Writes a slot's volume name into its cell, cut to the cell's 2048 code units.
void SetStatsName(VOLUME_STATS* stats, size_t slot, WStringView name);
// A slot's volume name: the cell's code units up to the first NUL.
WString StatsName(const VOLUME_STATS& stats, size_t slot);

}  // namespace vlt
