// Counted strings, the string hash, 8-bit conversion and debug print.
#include <stdio.h>
#include <string.h>

#include "platform/base/text.h"
#include "platform/fltmgr/kernel.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {
namespace {

// Tag of the buffers allocated here; RtlFreeUnicodeString frees with it, so freeing a string that
// was allocated with another tag is reported as a tag mismatch.
constexpr ULONG kRtlStringTag = PoolTag("RtlS");
// 32767 code units is 65534 bytes, the largest even byte count that fits in a USHORT.
constexpr size_t kMaxUnicodeUnits = 32767;

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* s, const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  // The text is capped at 32766 units so that MaximumLength, which also counts the terminator,
  // still fits in a USHORT.
  if (n > kMaxUnicodeUnits - 1) n = kMaxUnicodeUnits - 1;
  s->Buffer = const_cast<char16_t*>(text);
  s->Length = static_cast<USHORT>(n * sizeof(char16_t));
  // For u"ab", Length is 4 and MaximumLength is 6, counting the terminator; a null text gives 0
  // for both.
  s->MaximumLength = text ? static_cast<USHORT>((n + 1) * sizeof(char16_t)) : 0;
}

UNICODE_STRING UnicodeStringOver(WStringView view) {
  UNICODE_STRING s;
  size_t n = view.size() > kMaxUnicodeUnits ? kMaxUnicodeUnits : view.size();
  s.Buffer = const_cast<char16_t*>(view.data());
  s.Length = static_cast<USHORT>(n * sizeof(char16_t));
  // No terminator is counted, because a view need not be terminated.
  s.MaximumLength = s.Length;
  return s;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dest, const ANSI_STRING* src,
                                      BOOLEAN allocate) {
  if (!dest || !src) return STATUS_INVALID_PARAMETER;
  // A null Buffer reads as empty text; src->Length counts the UTF-8 bytes that are converted.
  std::u16string wide = Utf8ToUtf16(std::string_view(src->Buffer ? src->Buffer : "", src->Length));
  // Text longer than 32766 units is rejected so that the allocated terminator still fits in a
  // USHORT length.
  if (wide.size() > kMaxUnicodeUnits - 1) return STATUS_INVALID_PARAMETER;
  const size_t bytes = wide.size() * sizeof(char16_t);
  if (allocate) {
    auto* buf = static_cast<char16_t*>(
        ExAllocatePoolWithTag(PagedPool, bytes + sizeof(char16_t), kRtlStringTag));
    if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
    dest->Buffer = buf;
    dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  } else if (dest->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(dest->Buffer, wide.data(), bytes);
  if (dest->MaximumLength >= bytes + sizeof(char16_t)) dest->Buffer[wide.size()] = 0;
  dest->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  // Resets the string to empty, so a second call frees nothing.
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kRtlStringTag);
  *s = UNICODE_STRING{};
}

NTSTATUS RtlHashUnicodeString(const UNICODE_STRING* s, BOOLEAN caseInsensitive, ULONG algorithm,
                              ULONG* hash) {
  if (!s || !hash) return STATUS_INVALID_PARAMETER;
  if (algorithm != HASH_STRING_ALGORITHM_DEFAULT && algorithm != HASH_STRING_ALGORITHM_X65599)
    return STATUS_INVALID_PARAMETER;
  ULONG h = 0;
  // For "ab", h becomes 97, then 97 * 65599 + 98 = 6363201. With caseInsensitive, "AB" and "ab"
  // hash alike.
  for (char16_t c : ViewOf(*s)) h = h * 65599u + (caseInsensitive ? UpcaseChar(c) : c);
  *hash = h;
  return STATUS_SUCCESS;
}

// ---- Debug print -----------------------------------------------------------------------------

namespace {

// The numeric value of an argument, whatever integer alternative holds it.
bool AsInteger(const DbgArg& a, int64_t* v) {
  if (auto p = std::get_if<int64_t>(&a)) {
    *v = *p;
    return true;
  }
  // Unsigned values are reinterpreted as signed here; %u and %x cast them back, so their bits are
  // kept.
  if (auto p = std::get_if<uint64_t>(&a)) {
    *v = static_cast<int64_t>(*p);
    return true;
  }
  return false;
}

// Consumes one argument per directive, in order. A mismatched type prints "<bad>", a missing
// argument prints "<missing>", and extra arguments are ignored.
std::string FormatArgs(const char* format, std::initializer_list<DbgArg> args) {
  std::string out;
  auto next = args.begin();
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      out.push_back(*f);
      continue;
    }
    // "%%" consumes no argument.
    if (f[1] == '%') {
      out.push_back('%');
      ++f;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::string directive = "%";
    const char* p = f + 1;
    while (*p && strchr("-+ #0", *p)) directive.push_back(*p++);
    while (*p >= '0' && *p <= '9') directive.push_back(*p++);
    if (*p == '.') {
      directive.push_back(*p++);
      while (*p >= '0' && *p <= '9') directive.push_back(*p++);
    }
    bool wide = false;
    // Length modifiers, including the I64 and I32 digits, are dropped; 'w' marks the text as
    // UTF-16 for %ws and %wZ.
    while (*p && strchr("hlLwI6432", *p)) {
      if (*p == 'w') wide = true;
      ++p;
    }
    const char conv = *p;
    // A trailing '%', or a directive with no conversion letter, ends the output there.
    if (!conv) break;
    f = p;
    if (next == args.end()) {
      out += "<missing>";
      continue;
    }
    const DbgArg& arg = *next++;
    char buf[64];
    int64_t v;
    switch (conv) {
      case 'd':
      case 'i':
        if (!AsInteger(arg, &v)) {
          out += "<bad>";
          break;
        }
        // The kept flags, width and precision get "ll" appended, so "%08ld" prints a 64-bit value
        // as "%08lld"; output longer than 63 characters is cut by snprintf.
        snprintf(buf, sizeof buf, (directive + "lld").c_str(), static_cast<long long>(v));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
        if (!AsInteger(arg, &v)) {
          out += "<bad>";
          break;
        }
        // A negative signed argument shows its 64-bit form, so -1 with %x prints ffffffffffffffff.
        snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(),
                 static_cast<unsigned long long>(v));
        out += buf;
        break;
      case 'c':
        if (!AsInteger(arg, &v)) {
          out += "<bad>";
          break;
        }
        // %c ignores any width or flags.
        out.push_back(static_cast<char>(v));
        break;
      case 'p':
        if (auto q = std::get_if<const void*>(&arg)) {
          snprintf(buf, sizeof buf, "%p", *q);
          out += buf;
        } else {
          out += "<bad>";
        }
        break;
      case 's':
      case 'S':
        // %S is always UTF-16, like %ws.
        if (wide || conv == 'S') {
          auto q = std::get_if<const char16_t*>(&arg);
          if (!q) {
            out += "<bad>";
          } else if (!*q) {
            out += "(null)";
          } else {
            out += Utf16ToUtf8(*q);
          }
        } else {
          auto q = std::get_if<const char*>(&arg);
          out += q ? (*q ? *q : "(null)") : "<bad>";
        }
        break;
      case 'Z':
        if (auto q = std::get_if<const UNICODE_STRING*>(&arg)) {
          out += *q ? Utf16ToUtf8(ViewOf(**q)) : "(null)";
        } else {
          out += "<bad>";
        }
        break;
      // An unknown conversion still consumes its argument.
      default:
        out += "<bad format>";
        break;
    }
  }
  return out;
}

}  // namespace

ULONG DbgPrintArgs(const char* format, std::initializer_list<DbgArg> args) {
  // CurrentImpl requires a runtime; a null format prints an empty line of output.
  CurrentImpl().Debug(FormatArgs(format ? format : "", args));
  return STATUS_SUCCESS;
}

}  // namespace vlt
