// .reg export and import.
#include "platform/registry/regfile.h"

#include <cstdio>
#include <vector>

#include "platform/base/text.h"

namespace vlt {
namespace {

// Export writes this line followed by a blank line; import requires it, exactly, as the first
// non-blank line.
constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";
// A hex line is broken after a comma once it reaches this length; the continuation starts with two
// spaces.
constexpr size_t kWrapColumn = 76;

// Two lowercase digits of the low 8 bits: 0xAB gives "ab".
std::u16string Hex2(unsigned b) {
  static const char16_t* digits = u"0123456789abcdef";
  return {digits[(b >> 4) & 15], digits[b & 15]};
}

// Only backslash and quote are escaped on export; a newline or CR passes through unchanged, though
// import also reads \n, \r and \0.
std::u16string Escape(std::u16string_view s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

// True when data is a UTF-16 text with exactly one NUL, at its end.
bool IsPlainText(const std::string& data, std::u16string* text) {
  // Reads the bytes as little-endian UTF-16: 'h',0,'i',0,0,0 gives "hi". An odd size or fewer than
  // 2 bytes is not text.
  if (data.size() < 2 || data.size() % 2) return false;
  size_t n = data.size() / 2;
  std::u16string t(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    t[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  // Text with an inner NUL or without the final one cannot be written as a quoted string, since
  // import adds back exactly one NUL.
  if (t.back() != 0) return false;
  t.pop_back();
  if (t.find(u'\0') != std::u16string::npos) return false;
  *text = std::move(t);
  return true;
}

void AppendValue(std::u16string& out, const std::u16string& name, DWORD type,
                 const std::string& data) {
  // An empty name is the key's default value, written "@".
  std::u16string line = name.empty() ? u"@=" : u"\"" + Escape(name) + u"\"=";
  std::u16string text;
  if (type == REG_SZ && IsPlainText(data, &text)) {
    out += line + u"\"" + Escape(text) + u"\"\r\n";
    return;
  }
  // Only a 4-byte REG_DWORD is a dword line. Bytes 78 56 34 12 are read little-endian as
  // 0x12345678 and written "dword:12345678"; any other size falls through to hex.
  if (type == REG_DWORD && data.size() == 4) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[i]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += line + u"dword:" + Utf8ToUtf16(buf) + u"\r\n";
    return;
  }
  if (type == REG_BINARY) {
    line += u"hex:";
  } else {
    char buf[16];
    // Any type but REG_BINARY names itself in lowercase hex: type 7 gives "hex(7):". A REG_SZ that
    // is not plain text also ends up here.
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    line += Utf8ToUtf16(buf);
  }
  for (size_t i = 0; i < data.size(); ++i) {
    line += Hex2(static_cast<unsigned char>(data[i]));
    // No comma or wrap after the last byte, so a wrapped line always ends with ",\" and empty data
    // leaves "hex:" alone.
    if (i + 1 < data.size()) {
      line += u",";
      if (line.size() >= kWrapColumn) {
        out += line + u"\\\r\n";
        line = u"  ";
      }
    }
  }
  out += line + u"\r\n";
}

LONG ExportKey(HKEY key, const std::u16string& path, std::u16string& out) {
  // Writes the key's section, then its values in enumeration order, a blank line, and then each
  // subkey's section recursively, so parents always come before children.
  out += u"[" + path + u"]\r\n";
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    DWORD type = 0, size = 0;
    // Only the name and type come from the enumeration; the bytes are read separately by name.
    LONG rc = RegEnumValue(key, i, &name, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc) return rc;
    std::string data;
    rc = RegQueryValueBytes(key, name, &type, &data);
    if (rc) return rc;
    AppendValue(out, name, type, data);
  }
  out += u"\r\n";
  // All subkey names are collected before any subkey is opened, and each subkey is then exported
  // as path\child.
  std::vector<std::u16string> children;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    LONG rc = RegEnumKeyEx(key, i, &name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc) return rc;
    children.push_back(name);
  }
  for (const auto& c : children) {
    HKEY sub;
    LONG rc = RegOpenKeyEx(key, c, 0, KEY_READ, &sub);
    if (rc) return rc;
    rc = ExportKey(sub, path + u"\\" + c, out);
    RegCloseKey(sub);
    if (rc) return rc;
  }
  return ERROR_SUCCESS;
}

// Splits "ROOT\rest" into a root key and the rest.
bool SplitKeyPath(std::u16string_view p, HKEY* root, std::u16string* rest) {
  // With no backslash the whole text is the root and the rest is empty: "ROOT\A\B" gives rest
  // "A\B". Only the text before the first backslash is given to RegParseRoot.
  size_t slash = p.find(u'\\');
  std::u16string_view first = p.substr(0, slash);
  if (!RegParseRoot(first, root)) return false;
  *rest = slash == std::u16string_view::npos ? u"" : std::u16string(p.substr(slash + 1));
  return true;
}

// One parsed instruction of a .reg file.
struct Op {
  enum Kind { CreateKey, DeleteTree, SetValue, DeleteValue } kind;
  HKEY root = 0;
  std::u16string key;
  std::u16string name;
  DWORD type = 0;
  std::string data;
  // Used to name the file line when applying this instruction fails.
  int line = 0;  // where the instruction stands in the file
};

// Parses the whole file into ops before anything is written; the first problem stops parsing and
// error becomes "line N: why", N being the first physical line of the logical line being read.
struct Parser {
  std::vector<Op> ops;
  std::string error;
  int line = 0;

  // Returns false so callers can write return Fail(...).
  bool Fail(const std::string& why) {
    error = "line " + std::to_string(line) + ": " + why;
    return false;
  }

  // Parses a quoted text at s[i] (which is '"'); i ends after the closing quote.
  bool Quoted(std::u16string_view s, size_t& i, std::u16string* out) {
    // Skips the opening quote. A backslash at the very end leaves the loop and reports
    // unterminated text.
    ++i;
    out->clear();
    while (i < s.size()) {
      char16_t c = s[i++];
      if (c == u'"') return true;
      if (c == u'\\') {
        if (i >= s.size()) break;
        c = s[i++];
        if (c == u'n')
          c = u'\n';
        else if (c == u'r')
          c = u'\r';
        else if (c == u'0')
          c = u'\0';
        else if (c != u'\\' && c != u'"')
          return Fail("unknown escape in quoted text");
      }
      out->push_back(c);
    }
    return Fail("unterminated quoted text");
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // Empty or blank input is zero bytes; otherwise bytes are separated by commas, with blanks
  // allowed around them. "01, 2,ff" gives 01 02 ff, and a trailing comma fails as a missing byte.
  bool HexBytes(std::u16string_view s, std::string* out) {
    out->clear();
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    };
    skipSpace();
    if (i == s.size()) return true;
    for (;;) {
      skipSpace();
      if (i + 1 >= s.size() + 0 && i >= s.size()) return Fail("hex byte expected");
      int hi = i < s.size() ? HexDigit(s[i]) : -1;
      int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      if (hi < 0) return Fail("hex byte expected");
      // A lone digit before a comma or the end is taken as a whole byte: "a" gives 0x0a.
      if (lo < 0) {  // a single digit is a byte too
        out->push_back(static_cast<char>(hi));
        i += 1;
      } else {
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      }
      skipSpace();
      if (i == s.size()) return true;
      if (s[i] != u',') return Fail("',' expected between hex bytes");
      ++i;
    }
  }

  // Key and value names the registry can hold: no NUL, and within the registry's lengths.
  bool KeyNameOk(std::u16string_view path) {
    // Every backslash-separated part is checked against kMaxKeyNameLength; empty parts pass.
    if (path.find(u'\0') != std::u16string_view::npos) return Fail("a key name holds a NUL");
    size_t start = 0;
    for (;;) {
      size_t end = path.find(u'\\', start);
      size_t n = (end == std::u16string_view::npos ? path.size() : end) - start;
      if (n > kMaxKeyNameLength)
        return Fail("a key name is longer than " + std::to_string(kMaxKeyNameLength) +
                    " characters");
      if (end == std::u16string_view::npos) return true;
      start = end + 1;
    }
  }
  bool ValueNameOk(std::u16string_view name) {
    if (name.find(u'\0') != std::u16string_view::npos) return Fail("a value name holds a NUL");
    if (name.size() > kMaxValueNameLength)
      return Fail("a value name is longer than " + std::to_string(kMaxValueNameLength) +
                  " characters");
    return true;
  }

  bool Section(std::u16string_view s, HKEY* root, std::u16string* key) {
    // The caller has checked that s starts with '['; "[-ROOT\Key]" marks a deletion of that tree.
    if (s.back() != u']') return Fail("']' expected at the end of a key line");
    std::u16string_view inner = s.substr(1, s.size() - 2);
    bool remove = !inner.empty() && inner[0] == u'-';
    if (remove) inner.remove_prefix(1);
    if (!SplitKeyPath(inner, root, key)) return Fail("unknown root key");
    if (!KeyNameOk(*key)) return false;
    ops.push_back(Op{remove ? Op::DeleteTree : Op::CreateKey, *root, *key, u"", 0, "", line});
    // With no key in effect, any value line until the next section fails in Value.
    if (remove) *root = 0;  // values after a deletion have no key
    return true;
  }

  bool Value(std::u16string_view s, HKEY root, const std::u16string& key) {
    // Also rejects value lines before the first section, where root is still 0.
    if (!root) return Fail("value outside a key section");
    size_t i = 0;
    std::u16string name;
    if (s[0] == u'@') {
      i = 1;
    } else if (s[0] == u'"') {
      if (!Quoted(s, i, &name)) return false;
      if (!ValueNameOk(name)) return false;
    } else {
      return Fail("value name expected");
    }
    while (i < s.size() && s[i] == u' ') ++i;
    if (i >= s.size() || s[i] != u'=') return Fail("'=' expected after the value name");
    ++i;
    while (i < s.size() && s[i] == u' ') ++i;
    std::u16string_view d = s.substr(i);
    // Defaults to setting a REG_SZ value; the branches below change the kind, type and data.
    Op op{Op::SetValue, root, key, name, REG_SZ, "", line};
    if (d == u"-") {
      op.kind = Op::DeleteValue;
    } else if (!d.empty() && d[0] == u'"') {
      size_t j = 0;
      std::u16string text;
      if (!Quoted(d, j, &text)) return false;
      if (j != d.size()) return Fail("text after the closing quote");
      // Stored as little-endian UTF-16 with a final NUL, which is what IsPlainText accepts on
      // export, so a quoted string survives a round trip.
      text.push_back(u'\0');
      for (char16_t c : text) {
        op.data.push_back(static_cast<char>(c & 0xFF));
        op.data.push_back(static_cast<char>(c >> 8));
      }
    } else if (StartsWithNoCase(d, u"dword:")) {
      std::u16string_view h = d.substr(6);
      if (h.empty() || h.size() > 8) return Fail("dword needs 1 to 8 hex digits");
      uint32_t v = 0;
      for (char16_t c : h) {
        int x = HexDigit(c);
        if (x < 0) return Fail("dword needs 1 to 8 hex digits");
        v = v * 16 + static_cast<uint32_t>(x);
      }
      op.type = REG_DWORD;
      for (int b = 0; b < 4; ++b) op.data.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
    } else if (StartsWithNoCase(d, u"hex:")) {
      op.type = REG_BINARY;
      if (!HexBytes(d.substr(4), &op.data)) return false;
    } else if (StartsWithNoCase(d, u"hex(")) {
      // The type lies between "hex(" and ")", takes at least one digit, and must be followed by
      // ':'.
      size_t close = d.find(u')');
      if (close == std::u16string_view::npos || close == 4 || close + 1 >= d.size() ||
          d[close + 1] != u':')
        return Fail("hex(type): expected");
      uint32_t t = 0;
      for (size_t k = 4; k < close; ++k) {
        int x = HexDigit(d[k]);
        // Checked before the multiply so t never goes past 32 bits: "hex(100000000)", with nine
        // digits, fails.
        if (x < 0 || t > 0x0FFFFFFF) return Fail("bad type in hex(type)");
        t = t * 16 + static_cast<uint32_t>(x);
      }
      op.type = t;
      if (!HexBytes(d.substr(close + 2), &op.data)) return false;
    } else {
      return Fail("unknown value data");
    }
    ops.push_back(std::move(op));
    return true;
  }

  bool Parse(std::u16string_view text) {
    // Split into physical lines, remembering where each starts.
    std::vector<std::u16string_view> lines;
    size_t i = 0;
    // The <= keeps the final segment, even when empty after a last newline, so line n + 1 is the
    // file's line number.
    while (i <= text.size()) {
      size_t j = text.find(u'\n', i);
      if (j == std::u16string_view::npos) j = text.size();
      std::u16string_view l = text.substr(i, j - i);
      if (!l.empty() && l.back() == u'\r') l.remove_suffix(1);
      lines.push_back(l);
      i = j + 1;
    }
    size_t n = 0;
    // Header: the first non-empty line.
    while (n < lines.size() && lines[n].find_first_not_of(u" \t") == std::u16string_view::npos) ++n;
    line = static_cast<int>(n + 1);
    if (n >= lines.size() || lines[n] != kHeader)
      return Fail("the file does not start with \"Windows Registry Editor Version 5.00\"");
    ++n;
    HKEY root = 0;
    std::u16string key;
    while (n < lines.size()) {
      line = static_cast<int>(n + 1);
      std::u16string logical;
      // Join continuation lines (a trailing backslash outside quotes on hex data).
      for (;;) {
        std::u16string_view l = lines[n++];
        // Leading blanks are trimmed, which drops the two-space indent that export puts on
        // continuation lines.
        size_t b = l.find_first_not_of(u" \t");
        l = b == std::u16string_view::npos ? std::u16string_view() : l.substr(b);
        size_t e = l.find_last_not_of(u" \t");
        l = e == std::u16string_view::npos ? std::u16string_view() : l.substr(0, e + 1);
        bool more = !l.empty() && l.back() == u'\\' && n < lines.size() &&
                    (logical + std::u16string(l)).find(u"=hex") != std::u16string::npos;
        if (more) l.remove_suffix(1);
        logical += l;
        if (!more) break;
      }
      // Empty logical lines and lines starting with ';' are comments.
      if (logical.empty() || logical[0] == u';') continue;
      if (logical[0] == u'[') {
        if (!Section(logical, &root, &key)) return false;
      } else if (!Value(logical, root, key)) {
        return false;
      }
    }
    return true;
  }
};

// A [-KEY] section: the tree goes; a key that is not there is no error.
LONG DeleteTree(HKEY root, const std::u16string& path) {
  LONG rc = RegDeleteTree(root, path);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Each instruction opens and closes its own key handle. CreateKey and SetValue create a missing
// key, while deleting a value of a missing key, or a missing value, succeeds.
LONG Apply(const Op& op) {
  HKEY k;
  LONG rc;
  switch (op.kind) {
    case Op::CreateKey:
      rc = RegCreateKeyEx(op.root, op.key, 0, KEY_WRITE, &k, nullptr);
      if (rc == ERROR_SUCCESS) RegCloseKey(k);
      return rc;
    case Op::DeleteTree:
      return DeleteTree(op.root, op.key);
    case Op::SetValue:
      rc = RegCreateKeyEx(op.root, op.key, 0, KEY_WRITE, &k, nullptr);
      if (rc) return rc;
      rc = RegSetValueEx(k, op.name, op.type, op.data.data(), static_cast<int64_t>(op.data.size()));
      RegCloseKey(k);
      return rc;
    case Op::DeleteValue:
      rc = RegOpenKeyEx(op.root, op.key, 0, KEY_WRITE, &k);
      if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
      if (rc) return rc;
      rc = RegDeleteValue(k, op.name);
      RegCloseKey(k);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
  }
  // Reached only when kind holds no listed enumerator.
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

std::string RegFileBytes(std::u16string_view text) {
  // UTF-16LE with its FF FE byte-order mark, the form export writes: "A" becomes FF FE 41 00.
  std::string out = "\xff\xfe";
  out.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string RegFileText(const std::string& bytes) {
  // A UTF-16LE byte-order mark means two bytes per unit, with an odd last byte dropped; a UTF-8
  // mark is stripped; anything else is read as UTF-8.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string t;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      t.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return t;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xef\xbb\xbf") == 0)
    return Utf8ToUtf16(std::string_view(bytes).substr(3));
  return Utf8ToUtf16(bytes);
}

LONG RegExportText(std::u16string_view keyPath, std::u16string* text) {
  HKEY root;
  std::u16string rest;
  if (!SplitKeyPath(keyPath, &root, &rest)) return ERROR_INVALID_PARAMETER;
  HKEY k;
  LONG rc = RegOpenKeyEx(root, rest, 0, KEY_READ, &k);
  if (rc) return rc;
  std::u16string out = std::u16string(kHeader) + u"\r\n\r\n";
  std::u16string path = RegRootName(root);
  // The rest of the path is taken from RegKeyPath after the root name and its separator, so the
  // export spells the key as RegKeyPath gives it, not as the caller typed it.
  if (!rest.empty()) path += u"\\" + RegKeyPath(k).substr(path.size() + 1);
  rc = ExportKey(k, path, out);
  RegCloseKey(k);
  // *text is set only when the whole export succeeded.
  if (rc == ERROR_SUCCESS) *text = std::move(out);
  return rc;
}

LONG RegImportBytes(const std::string& bytes, std::string* error) {
  Parser p;
  // Parse errors come back before any write, so a malformed file changes nothing.
  if (!p.Parse(RegFileText(bytes))) {
    *error = p.error;
    return ERROR_INVALID_DATA;
  }
  // Group the roots touched and nest one transaction per hive around the whole apply.
  std::vector<HKEY> roots;
  // Roots are collected once each, in the order they first appear.
  for (const Op& op : p.ops) {
    bool seen = false;
    for (HKEY r : roots) seen |= r == op.root;
    if (!seen) roots.push_back(op.root);
  }
  size_t failedOp = 0;
  std::function<LONG(size_t)> run = [&](size_t level) -> LONG {
    // Each level wraps the next in a RegTransaction on one root; the innermost level applies every
    // instruction in file order, and the first failure stops the rest and is returned through
    // every level.
    if (level < roots.size()) return RegTransaction(roots[level], [&] { return run(level + 1); });
    for (size_t i = 0; i < p.ops.size(); ++i) {
      if (LONG rc = Apply(p.ops[i])) {
        failedOp = i;
        return rc;
      }
    }
    return ERROR_SUCCESS;
  };
  LONG rc = run(0);
  if (rc) {
    const Op& op = p.ops[failedOp];
    *error = "line " + std::to_string(op.line) + ": cannot write " +
             Utf16ToUtf8(RegRootName(op.root)) + "\\" + Utf16ToUtf8(op.key) + " (error " +
             std::to_string(rc) + ")";
  }
  return rc;
}

}  // namespace vlt
