// What kind of system this is, as the system's version checks ask it.
//
// The platform answers as a current 64-bit NT system: version 10.0, build 19045, platform
// NT. Programs here are native 64-bit programs (never under a 32-bit emulation layer).
#pragma once

#include <cstdint>

namespace vlt {

struct OsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  bool nt = true;
};

inline OsVersion GetOsVersion() {
  return OsVersion{};
}

// True: the system is a 64-bit one.
inline bool SystemIs64Bit() {
  return sizeof(void*) == 8;
}

}  // namespace vlt
