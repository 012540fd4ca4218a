// UTF-8/UTF-16 conversion and simple case mapping.
#include "platform/base/text.h"

#include <locale.h>
#include <wctype.h>

namespace vlt {
namespace {

// Each malformed input unit or byte is replaced by this one code point.
constexpr char32_t kReplacement = 0xFFFD;

// The caller passes only valid scalar values, at most 0x10FFFF and not surrogates. Above 0xFFFF
// the value is split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving high
// 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The byte count is chosen by range, from 1 to 4 bytes. For example, U+20AC becomes E2, then
// 0x80|0x02 = 82, then 0x80|0x2C = AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C.UTF-8 locale, created once; towupper_l on it is thread-safe.
locale_t Utf8Locale() {
  // A function-local static is initialised once, even when several threads call at the same time.
  // When C.UTF-8 is not installed, the plain "C" locale is used instead.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A byte of the form 10xxxxxx, or one from 0xF8 up, cannot start a sequence and is replaced
      // alone.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // When a sequence would run past the end, only its lead byte is consumed. Any continuation
    // bytes that follow are then each replaced in turn.
    if (i + len > s.size()) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin[len] is the smallest value that really needs len bytes, so overlong forms are refused.
    // "\xC0\x80" decodes to 0, which is below 0x80, so it is replaced. Advancing a single byte
    // then makes the 0x80 a second U+FFFD. Values above 0x10FFFF and encoded surrogates are
    // refused too.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // The pair is combined back into one value: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate with no low one after it, or a stray low surrogate, becomes U+FFFD, which
      // is written as EF BF BD.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

char16_t UpcaseChar(char16_t c) {
  // ASCII is mapped without a locale call. Surrogate halves are returned unchanged because they
  // have no case.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  wint_t u = towupper_l(static_cast<wint_t>(c), Utf8Locale());
  // A mapping that would need two UTF-16 units leaves c as it is, so Upcase and Downcase always
  // keep the string's length.
  return u < 0x10000 ? static_cast<char16_t>(u) : c;
}

char16_t DowncaseChar(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  wint_t u = towlower_l(static_cast<wint_t>(c), Utf8Locale());
  return u < 0x10000 ? static_cast<char16_t>(u) : c;
}

std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpcaseChar(c);
  return out;
}

std::u16string Downcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = DowncaseChar(c);
  return out;
}

// Strings are ordered by the numeric values of their upper-cased code units, not by any collation.
// When one string is a prefix of the other, the shorter one sorts first. "abc" vs "ABD" differ at
// 'C' < 'D', giving -1.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = UpcaseChar(a[i]), y = UpcaseChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Each unit maps to exactly one unit, so strings of different lengths can never match. The size
  // test therefore settles those without any mapping.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

std::u16string ToU16(uint64_t n) {
  std::u16string out;
  do {
    // Digits are produced least significant first, so each one is inserted at the front. The
    // do-while makes 0 yield "0".
    out.insert(out.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n);
  return out;
}

bool ParseU64(std::u16string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    uint64_t d = c - u'0';
    // v*10+d fits only if v <= (UINT64_MAX-d)/10. For "18446744073709551616", the last step has v
    // = 1844674407370955161 and d = 6, against a limit of 1844674407370955160, so it fails. *out
    // is left untouched on every failure.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace vlt
