// Field types of the records that cross the filter's port and the registry.
//
// The records are packed little-endian byte layouts, some of odd size, so their fields are byte
// arrays with accessors: a record can sit at any address, be copied byte for byte, and reads the
// same on every processor. All types here are trivially copyable and zero-filled by `{}`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/wintypes.h"

namespace vlt {

// An unsigned 32-bit little-endian field.
struct LeU32 {
  uint8_t bytes[4];

  constexpr operator uint32_t() const {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }
  constexpr LeU32& operator=(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
};
static_assert(sizeof(LeU32) == 4 && alignof(LeU32) == 1);

// A field of N UTF-16LE code units. As text it holds a NUL-terminated string that never fills
// the field (the last code unit is room for the NUL); SetUnits fills it with plain code units.
template <size_t N>
struct LeText {
  static constexpr size_t kUnits = N;
  uint8_t bytes[2 * N];

  constexpr char16_t At(size_t i) const {
    return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  constexpr void SetAt(size_t i, char16_t c) {
    bytes[2 * i] = static_cast<uint8_t>(c);
    bytes[2 * i + 1] = static_cast<uint8_t>(c >> 8);
  }

  // Code units before the first NUL; N when the field holds none (a malformed field is read
  // within its bounds, never past them).
  constexpr size_t Length() const {
    size_t n = 0;
    while (n < N && At(n) != 0) ++n;
    return n;
  }
  WString Get() const {
    WString s(Length(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = At(i);
    return s;
  }
  // Writes text cut to N - 1 code units and NUL-fills the rest of the field.
  constexpr void Set(WStringView text) { SetUnits(text.substr(0, N - 1)); }
  // Writes up to N code units and NUL-fills the rest; no terminator is kept.
  constexpr void SetUnits(WStringView units) {
    size_t n = units.size() < N ? units.size() : N;
    for (size_t i = 0; i < N; ++i) SetAt(i, i < n ? units[i] : u'\0');
  }
};
static_assert(sizeof(LeText<64>) == 128 && alignof(LeText<64>) == 1);

}  // namespace vlt
