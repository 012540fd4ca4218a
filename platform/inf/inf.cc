// INF parsing and service installation.
#include "platform/inf/inf.h"

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

namespace vlt {
namespace {

// Cuts only spaces and tabs; an empty or all-blank input gives an empty string.
std::u16string Trim(std::u16string_view s) {
  size_t b = s.find_first_not_of(u" \t");
  if (b == std::u16string_view::npos) return std::u16string();
  size_t e = s.find_last_not_of(u" \t");
  return std::u16string(s.substr(b, e - b + 1));
}

// Splits a line into comma-separated values, honouring quotes ("" inside quotes is a quote).
std::vector<std::u16string> SplitValues(std::u16string_view s) {
  std::vector<std::u16string> out;
  std::u16string cur;
  // wasQuoted marks a value holding a quoted part; such a value is kept untrimmed, so blanks
  // inside its quotes survive.
  bool quoted = false, wasQuoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'"') {
      // Inside quotes a doubled quote is one literal quote: "a""b" gives a"b.
      if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
        cur.push_back(u'"');
        ++i;
      } else {
        // Blanks outside the quotes of a quoted value are not part of it.
        if (!quoted && !wasQuoted && Trim(cur).empty()) cur.clear();
        quoted = !quoted;
        wasQuoted = true;
      }
    } else if (c == u',' && !quoted) {
      out.push_back(wasQuoted ? cur : Trim(cur));
      cur.clear();
      wasQuoted = false;
    } else if (quoted || !wasQuoted || (c != u' ' && c != u'\t')) {
      cur.push_back(c);
    }
  }
  // The last value is always pushed, so an empty line gives one empty value and "a," gives "a" and
  // "".
  out.push_back(wasQuoted ? cur : Trim(cur));
  return out;
}

// Replaces %name% from strings, %11% and %12% by the system directory and %% by %. A name
// that is not defined is put into *undefined (the first one) and left as it stands.
std::u16string Substitute(std::u16string_view s,
                          const std::map<std::u16string, std::u16string>& strings,
                          const std::u16string& systemDir, std::u16string* undefined) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != u'%') {
      out.push_back(s[i++]);
      continue;
    }
    size_t close = s.find(u'%', i + 1);
    // A % with no closing % is kept as text.
    if (close == std::u16string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    // Names are looked up downcased, matching the keys stored from [Strings].
    std::u16string name = Downcase(s.substr(i + 1, close - i - 1));
    // %% gives a single %.
    if (name.empty()) {
      out.push_back(u'%');
    } else if (name == u"11" || name == u"12") {
      out += systemDir;
    } else if (auto it = strings.find(name); it != strings.end()) {
      out += it->second;
    } else {
      // Only the first undefined name is recorded; later ones are still left in place.
      if (undefined && undefined->empty()) *undefined = std::u16string(s.substr(i, close - i + 1));
      out.append(s.substr(i, close - i + 1));
    }
    i = close + 1;
  }
  return out;
}

// Accepts decimal, or hexadecimal after 0x, with blanks around and any case, up to 0xFFFFFFFF.
bool ParseNumber(std::u16string_view s, DWORD* v) {
  std::u16string t = Downcase(Trim(s));
  uint64_t n = 0;
  if (t.rfind(u"0x", 0) == 0) {
    // "0x" alone has no digits.
    if (t.size() == 2) return false;
    for (size_t i = 2; i < t.size(); ++i) {
      char16_t c = t[i];
      int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
      // Checked before shifting in a digit so the value never passes 32 bits: after eight digits
      // of 0x100000000, n is 0x10000000 and the ninth digit is refused, while 0xFFFFFFFF passes
      // with n at 0xFFFFFFF before its last digit.
      if (d < 0 || n > 0xFFFFFFFu) return false;
      n = n * 16 + d;
    }
  } else if (!ParseU64(t, &n) || n > 0xFFFFFFFFu) {
    return false;
  }
  *v = static_cast<DWORD>(n);
  return true;
}

// An image path in Linux form: backslashes after a Linux directory become slashes.
std::u16string ImagePathOf(const std::u16string& binary) {
  std::u16string p = binary;
  // Only a path starting with '/' is changed: "/opt/x\\svc" gives "/opt/x/svc"; other paths stay
  // as written.
  if (!p.empty() && p[0] == u'/')
    for (auto& c : p)
      if (c == u'\\') c = u'/';
  return p;
}

// One registry value an AddReg line writes below a service key.
struct RegWrite {
  std::u16string keyPath;  // below HKEY_LOCAL_MACHINE
  std::u16string name;
  DWORD type = REG_SZ;
  std::string data;
};

// Prefixes an error with the INF line it comes from.
std::string AtLine(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Reads the lines of an AddReg section into writes below serviceKey, checking every line.
LONG PlanAddReg(const InfFile& inf, std::u16string_view section, const std::u16string& serviceKey,
                std::vector<RegWrite>* writes, std::string* error) {
  const auto* lines = inf.Section(section);
  if (!lines) {
    *error = "no section [" + Utf16ToUtf8(section) + "]";
    return ERROR_INVALID_DATA;
  }
  for (const InfLine& l : *lines) {
    std::vector<std::u16string> v = l.values;
    if (!l.key.empty()) v.insert(v.begin(), l.key);  // "HKR" parsed as a key would not be
    // HKR, subkey, value name and flags are needed; the data fields follow.
    if (v.size() < 4 || !EqualsNoCase(v[0], u"HKR")) {
      *error = AtLine(l.line, "only HKR entries are supported");
      return ERROR_INVALID_DATA;
    }
    DWORD flags = 0;
    if (!ParseNumber(v[3], &flags)) {
      *error = AtLine(l.line, "bad flags");
      return ERROR_INVALID_DATA;
    }
    RegWrite w;
    w.keyPath = serviceKey;
    // An empty subkey writes the value on the service key itself.
    if (!v[1].empty()) w.keyPath += u"\\" + v[1];
    w.name = v[2];
    // Appends t as UTF-16 little-endian bytes (low byte first) plus a two-byte terminator.
    auto text = [&](const std::u16string& t) {
      for (char16_t c : t) {
        w.data.push_back(static_cast<char>(c & 0xFF));
        w.data.push_back(static_cast<char>(c >> 8));
      }
      w.data.append(2, '\0');
    };
    // Only these exact flag values are taken; any combination of them falls to default.
    switch (flags) {
      case 0x00010001: {
        DWORD n = 0;
        if (v.size() < 5 || !ParseNumber(v[4], &n)) {
          *error = AtLine(l.line, "bad number");
          return ERROR_INVALID_DATA;
        }
        w.type = REG_DWORD;
        // The DWORD is stored little-endian, low byte first.
        for (int b = 0; b < 4; ++b) w.data.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
        break;
      }
      case 0x00010000:
        w.type = REG_MULTI_SZ;
        for (size_t i = 4; i < v.size(); ++i) text(v[i]);
        // A second terminator ends the list: values a and b give a\0b\0\0, and no values give just
        // \0.
        w.data.append(2, '\0');
        break;
      case 0x00000001:
        w.type = REG_BINARY;
        for (size_t i = 4; i < v.size(); ++i) {
          DWORD b = 0;
          // Each byte is written as hex without a prefix: ff gives 255, while 100 passes
          // ParseNumber but is over 0xFF and refused.
          if (!ParseNumber(u"0x" + v[i], &b) || b > 0xFF) {
            *error = AtLine(l.line, "bad byte");
            return ERROR_INVALID_DATA;
          }
          w.data.push_back(static_cast<char>(b));
        }
        break;
      case 0x00000000:
      case 0x00020000:
        w.type = flags == 0x00020000 ? REG_EXPAND_SZ : REG_SZ;
        // A line with no data writes an empty string (only the terminator).
        text(v.size() > 4 ? v[4] : std::u16string());
        break;
      default:
        // Anything else would be written as something it does not mean.
        *error = AtLine(l.line, "unsupported AddReg flags " + Utf16ToUtf8(v[3]));
        return ERROR_INVALID_DATA;
    }
    writes->push_back(std::move(w));
  }
  return ERROR_SUCCESS;
}

LONG ApplyWrite(const RegWrite& w) {
  HKEY key;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, w.keyPath, 0, KEY_ALL_ACCESS, &key, nullptr);
  if (rc) return rc;
  rc = RegSetValueEx(key, w.name, w.type, w.data.data(), static_cast<int64_t>(w.data.size()));
  RegCloseKey(key);
  return rc;
}

}  // namespace

const std::vector<InfLine>* InfFile::Section(std::u16string_view name) const {
  // Sections are stored under downcased names, so a lookup ignores case.
  auto it = sections.find(Downcase(name));
  return it == sections.end() ? nullptr : &it->second;
}

std::u16string InfFile::Value(std::u16string_view section, std::u16string_view key) const {
  if (const auto* lines = Section(section))
    for (const auto& l : *lines)
      if (EqualsNoCase(l.key, key) && !l.values.empty()) return l.values[0];
  return std::u16string();
}

bool ParseInf(const std::u16string& text, const std::u16string& systemDirectory, InfFile* inf,
              std::string* error) {
  // Pass 1: logical lines by section, raw.
  struct Raw {
    std::u16string section, content;
    int line;
  };
  std::vector<Raw> raws;
  std::u16string section;
  std::u16string pending;
  int pendingLine = 0;
  int lineNo = 0;
  size_t i = 0;
  // <= lets a last line without a newline be read; text ending in a newline reads one more, empty,
  // line.
  while (i <= text.size()) {
    size_t j = text.find(u'\n', i);
    if (j == std::u16string::npos) j = text.size();
    std::u16string l = text.substr(i, j - i);
    i = j + 1;
    ++lineNo;
    // Drops the CR of a CRLF line end.
    if (!l.empty() && l.back() == u'\r') l.pop_back();
    // A byte-order mark is dropped from the start of any line.
    if (!l.empty() && l[0] == 0xFEFF) l.erase(0, 1);
    // Cut a comment outside quotes.
    bool quoted = false;
    for (size_t k = 0; k < l.size(); ++k) {
      // Quotes are tracked so a ';' inside a quoted value does not start a comment.
      if (l[k] == u'"') quoted = !quoted;
      if (l[k] == u';' && !quoted) {
        l.resize(k);
        break;
      }
    }
    l = Trim(l);
    // Set only when no continuation is open, so errors name the first physical line of a continued
    // line.
    if (pending.empty()) pendingLine = lineNo;
    // A trailing backslash joins the next line, with no blank in between.
    if (!l.empty() && l.back() == u'\\') {
      pending += l.substr(0, l.size() - 1);
      continue;
    }
    l = pending + l;
    pending.clear();
    if (l.empty()) continue;
    if (l[0] == u'[') {
      if (l.back() != u']') {
        *error = "line " + std::to_string(pendingLine) + ": ']' expected";
        return false;
      }
      section = Downcase(Trim(l.substr(1, l.size() - 2)));
      // A section with no lines still exists, so Section finds it.
      inf->sections[section];
      continue;
    }
    if (section.empty()) {
      *error = "line " + std::to_string(pendingLine) + ": a line outside any section";
      return false;
    }
    // Lines are kept raw because [Strings] may come after the lines that use it.
    raws.push_back({section, l, pendingLine});
  }
  // Strings first, then the substitution of every other line.
  std::map<std::u16string, std::u16string> strings;
  for (const Raw& r : raws) {
    if (r.section != u"strings") continue;
    size_t eq = r.content.find(u'=');
    if (eq == std::u16string::npos) continue;
    auto v = SplitValues(r.content.substr(eq + 1));
    // Only the first value after '=' is kept; a repeated name keeps its last definition.
    strings[Downcase(Trim(r.content.substr(0, eq)))] = v.empty() ? u"" : v[0];
  }
  for (const Raw& r : raws) {
    InfLine line;
    line.line = r.line;
    std::u16string content = r.content;
    size_t eq = std::u16string::npos;
    bool quoted = false;
    // The first '=' outside quotes splits the key from the values; a line without one has only
    // values.
    for (size_t k = 0; k < content.size(); ++k) {
      if (content[k] == u'"') quoted = !quoted;
      if (content[k] == u'=' && !quoted) {
        eq = k;
        break;
      }
    }
    std::u16string values = content;
    std::u16string undefined;
    if (eq != std::u16string::npos) {
      // The key is substituted too, so a key may come from [Strings].
      line.key = Substitute(Trim(content.substr(0, eq)), strings, systemDirectory, &undefined);
      values = content.substr(eq + 1);
    }
    for (auto& v : SplitValues(values))
      line.values.push_back(Substitute(v, strings, systemDirectory, &undefined));
    // A string the file does not define would become a literal "%name%" key or path.
    if (!undefined.empty()) {
      *error = "line " + std::to_string(r.line) + ": " + Utf16ToUtf8(undefined) +
               " is not defined in [Strings]";
      return false;
    }
    // [Strings] lines are also stored, like any other section.
    inf->sections[r.section].push_back(std::move(line));
  }
  return true;
}

LONG InstallInfSection(const InfFile& inf, std::u16string_view section, std::string* error) {
  if (!inf.Section(section)) {
    *error = "no section [" + Utf16ToUtf8(section) + "]";
    return ERROR_INVALID_DATA;
  }
  // The services section is the install section's name plus ".Services"; without one there is
  // nothing to install, which counts as success.
  const auto* services = inf.Section(std::u16string(section) + u".Services");
  if (!services) return ERROR_SUCCESS;
  // First every line is read and checked; only a section without fault is written, and then in
  // one transaction, so that a failure leaves no service key half made.
  struct Service {
    ServiceEntry entry;
    bool keepStart = false;
    std::vector<RegWrite> writes;
  };
  std::vector<Service> plan;
  for (const InfLine& l : *services) {
    // Other directives in the services section are passed over.
    if (!EqualsNoCase(l.key, u"AddService")) continue;
    if (l.values.size() < 3 || l.values[0].empty()) {
      *error = AtLine(l.line, "AddService = name, flags, section");
      return ERROR_INVALID_DATA;
    }
    DWORD flags = 0;
    // An empty flags field means 0.
    if (!l.values[1].empty() && !ParseNumber(l.values[1], &flags)) {
      *error = AtLine(l.line, "bad AddService flags");
      return ERROR_INVALID_DATA;
    }
    const std::u16string& install = l.values[2];
    if (!inf.Section(install)) {
      *error = "no section [" + Utf16ToUtf8(install) + "]";
      return ERROR_INVALID_DATA;
    }
    Service svc;
    ServiceEntry& e = svc.entry;
    e.name = l.values[0];
    // The name becomes one component of the registry key path built below, so a separator there is
    // refused.
    if (e.name.find_first_of(u"\\/") != std::u16string::npos) {
      *error = AtLine(l.line, "bad service name " + Utf16ToUtf8(e.name));
      return ERROR_INVALID_DATA;
    }
    e.displayName = inf.Value(install, u"DisplayName");
    e.description = inf.Value(install, u"Description");
    e.imagePath = ImagePathOf(inf.Value(install, u"ServiceBinary"));
    e.group = inf.Value(install, u"LoadOrderGroup");
    if (!ParseNumber(inf.Value(install, u"ServiceType"), &e.type) ||
        !ParseNumber(inf.Value(install, u"StartType"), &e.start)) {
      *error = "[" + Utf16ToUtf8(install) + "]: ServiceType and StartType are needed";
      return ERROR_INVALID_DATA;
    }
    // Missing or unreadable ErrorControl gives 1.
    DWORD errorControl = 1;
    if (ParseNumber(inf.Value(install, u"ErrorControl"), &errorControl))
      e.errorControl = errorControl;
    // Flag 0x10 is passed on to WriteServiceEntry as keepStart.
    svc.keepStart = (flags & 0x10) != 0;
    const std::u16string serviceKey = std::u16string(kServicesKeyPath) + u"\\" + e.name;
    // Every AddReg line of the install section is read, and each may name several sections; any
    // fault returns before the transaction, so nothing is written.
    for (const InfLine& il : *inf.Section(install))
      if (EqualsNoCase(il.key, u"AddReg"))
        for (const auto& regSection : il.values)
          if (LONG rc = PlanAddReg(inf, regSection, serviceKey, &svc.writes, error)) return rc;
    plan.push_back(std::move(svc));
  }
  // Any error code returned from here ends the transaction.
  return RegTransaction(HKEY_LOCAL_MACHINE, [&]() -> LONG {
    for (const Service& svc : plan) {
      if (LONG rc = WriteServiceEntry(svc.entry, svc.keepStart)) {
        *error = "cannot write the service key of " + Utf16ToUtf8(svc.entry.name);
        return rc;
      }
      for (const RegWrite& w : svc.writes) {
        if (LONG rc = ApplyWrite(w)) {
          *error = "cannot write " + Utf16ToUtf8(w.keyPath) + " (error " + std::to_string(rc) + ")";
          return rc;
        }
      }
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace vlt
