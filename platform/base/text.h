// UTF-16 text helpers used across the platform layer.
//
// Conversion between UTF-16 (the layer's strings) and UTF-8 (Linux system calls, SQLite) happens
// here and nowhere else. Invalid input (lone surrogates, malformed UTF-8) becomes U+FFFD.
// Case mapping is the simple one-to-one mapping of the C.UTF-8 locale, independent of the
// process locale, so that case-insensitive comparisons give the same answer everywhere.
// All functions are thread-safe and keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlt {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

char16_t UpcaseChar(char16_t c);
char16_t DowncaseChar(char16_t c);
std::u16string Upcase(std::u16string_view s);
std::u16string Downcase(std::u16string_view s);

// Case-insensitive comparisons under the simple upper-case mapping.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
// -1, 0 or 1, comparing the upper-cased code units.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// Decimal text of a number, and a parse of one (false on anything but digits, or overflow).
std::u16string ToU16(uint64_t n);
bool ParseU64(std::u16string_view s, uint64_t* out);

// Short form for literals in the system's code: U("text") is a std::u16string.
inline std::u16string U(std::string_view utf8) {
  return Utf8ToUtf16(utf8);
}

}  // namespace vlt
