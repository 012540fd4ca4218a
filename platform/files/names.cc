// Name mapping between Linux and Windows file names.
#include "platform/files/names.h"

#include <array>

namespace vlt {
namespace {

void PutUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF). Returns its length, or 0 when the bytes there are not one.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(b)) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

namespace {

// The code unit of each ASCII byte: itself, or U+F000 + b for the characters Windows names
// cannot hold.
constexpr std::array<char16_t, 0x80> MakeAsciiUnits() {
  std::array<char16_t, 0x80> units{};
  for (char16_t b = 0; b < 0x80; ++b)
    units[b] = IsWindowsReservedChar(b) ? static_cast<char16_t>(kMappedCharBase + b) : b;
  return units;
}
constexpr std::array<char16_t, 0x80> kAsciiUnits = MakeAsciiUnits();

// Writes the Windows form of name from `to` on and returns the end. A name never takes more
// UTF-16 code units than it has bytes (a sequence of n bytes gives one unit, or two for n = 4;
// a stray byte gives one), so name.size() units of room always suffice.
char16_t* WriteLinuxNameAsWindows(std::string_view name, char16_t* to) {
  size_t i = 0;
  while (i < name.size()) {
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      *to++ = kAsciiUnits[b];
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(name, i, &cp);
    if (len == 0) {
      *to++ = static_cast<char16_t>(kMappedCharBase + b);  // a stray byte
      ++i;
      continue;
    }
    if (cp < 0x10000) {
      *to++ = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    i += len;
  }
  return to;
}

}  // namespace

void AppendLinuxNameAsWindows(std::string_view name, std::u16string* out) {
  // Directory listings convert every name: a name of usual length (Linux allows 255 bytes) is
  // converted on the stack and appended in one piece; a longer text gets room in out itself,
  // which is cut back afterwards.
  constexpr size_t kOnStack = 256;
  if (name.size() <= kOnStack) {
    char16_t units[kOnStack];
    const char16_t* end = WriteLinuxNameAsWindows(name, units);
    out->append(units, static_cast<size_t>(end - units));
    return;
  }
  const size_t start = out->size();
  out->resize(start + name.size());
  const char16_t* end = WriteLinuxNameAsWindows(name, out->data() + start);
  out->resize(static_cast<size_t>(end - out->data()));
}

std::u16string LinuxNameToWindows(std::string_view name) {
  std::u16string out;
  out.reserve(name.size());
  AppendLinuxNameAsWindows(name, &out);
  return out;
}

void AppendWindowsNameAsLinux(std::u16string_view name, std::string* out) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c >= kMappedCharBase && c <= kMappedCharBase + 0xFF &&
               (IsWindowsReservedChar(c - kMappedCharBase) || c >= kMappedCharBase + 0x80)) {
      out->push_back(static_cast<char>(c - kMappedCharBase));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
               name[i + 1] <= 0xDFFF) {
      PutUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (name[i + 1] - 0xDC00), out);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      PutUtf8(0xFFFD, out);
    } else {
      PutUtf8(c, out);
    }
  }
}

std::string WindowsNameToLinux(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendWindowsNameAsLinux(name, &out);
  return out;
}

}  // namespace vlt
