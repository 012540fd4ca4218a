// File names across the layer: Linux names <-> Windows names.
//
// A Linux name may hold characters that a Windows name cannot: \ : * ? " < > | and the control
// characters U+0001..U+001F. Each of them crosses the layer as the private-use character
// U+F000 + c, and back. A Linux name that is not valid UTF-8 keeps its stray bytes the same
// way: byte b (0x80..0xFF) becomes U+F000 + b. So every Linux name has a Windows name that
// leads back to it, and no Windows name ever turns into a separator or a path on Linux: the
// Linux side of a name never holds "/" or NUL.
//
// A Linux name that already holds one of those private-use characters as UTF-8 shares its
// Windows name with the name that holds the original character; the Windows name leads to the
// latter.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vlt {

inline constexpr char16_t kMappedCharBase = 0xF000;

// True for the characters that a Windows name cannot hold and that cross as U+F000 + c.
constexpr bool IsWindowsReservedChar(char32_t c) {
  return (c >= 0x01 && c <= 0x1F) || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|';
}

// The Windows form of one Linux file name (a single component, never a path).
std::u16string LinuxNameToWindows(std::string_view linuxName);
// Appends it to out, for callers that build paths.
void AppendLinuxNameAsWindows(std::string_view linuxName, std::u16string* out);

// The Linux form of one Windows file name (a single component). The caller has already refused
// separators; the result never holds "/" or NUL when the input holds neither "/" nor NUL.
// A lone surrogate becomes U+FFFD.
std::string WindowsNameToLinux(std::u16string_view windowsName);
void AppendWindowsNameAsLinux(std::u16string_view windowsName, std::string* out);

}  // namespace vlt
