// Registry utilities over the platform registry.
#include "common/qivRegistry.h"

#include <cstring>
#include <memory>

#include "common/qivErrors.h"
#include "common/qivSysUtils.h"
#include "platform/base/osversion.h"
#include "platform/base/text.h"
#include "platform/users/users.h"

using namespace vlt;

namespace {

// The access asked for when a key is opened to set or delete values, or when its subkeys are
// deleted.
constexpr REGSAM kWriteAccess = 0x20006;
// The access asked for when a key's values are listed by qivRegEnumValues.
constexpr REGSAM kReadAccess = 0x20019;
// The size of the first buffer each value's data is read into while listing. A value larger than
// this gets a second buffer of the size the registry reports.
constexpr size_t kEnumDataBuffer = 32767;
// At most this many data bytes are shown as hex, three characters each, so the hex text of a large
// binary value stops at 12285 characters.
constexpr size_t kMaxHexBytes = 4095;

// The 64-bit test, made once: an NT system of version 5 or later with build 2600 or later on
// a 64-bit system.
bool Is64BitWindows() {
  // The lambda runs on the first call only; its result is kept for the rest of the process, so the
  // version and system queries are made once.
  static const bool is64 = [] {
    OsVersion v = GetOsVersion();
    return v.nt && v.major >= 5 && v.build >= 2600 && SystemIs64Bit();
  }();
  return is64;
}

// "(default)", in any case, becomes an empty name, so a caller's "(default)" reaches the key's
// unnamed value; every other name passes through unchanged.
std::u16string_view ValueName(std::u16string_view name) {
  return EqualsNoCase(name, u"(default)") ? std::u16string_view() : name;
}

// Gives the text as UTF-16 bytes, low byte first: u"ab" gives 61 00 62 00, and with withNul two
// more zero bytes, 6 in all, for the terminator.
std::string TextBytes(std::u16string_view text, bool withNul) {
  std::string bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  if (withNul) bytes.append(2, '\0');
  return bytes;
}

// Reads byte pairs low byte first, stopping at the first zero character or when fewer than two
// bytes remain; an odd final byte is dropped, so 5 bytes yield at most two characters.
std::u16string BytesText(const unsigned char* p, size_t n) {
  std::u16string t;
  for (size_t i = 0; i + 1 < n; i += 2) {
    char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    t.push_back(c);
  }
  return t;
}

// A buffer of qivAllocLarge, freed on scope exit.
class LargeBuffer {
 public:
  // The pointer is null when the allocation fails, and callers check get() before use. Copying is
  // deleted so that the buffer is freed only once.
  explicit LargeBuffer(size_t size) : p_(static_cast<unsigned char*>(qivAllocLarge(size))) {}
  ~LargeBuffer() { qivFreeLarge(p_); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  unsigned char* get() const { return p_; }

 private:
  unsigned char* p_;
};

// Turns value data into display text. Double words give decimal text: bytes 01 02 00 00 give
// "513", or "258" when stored big-endian as 00 00 01 02. Multi-strings are joined with ";"
// ("a\0b\0\0" gives "a;b"). String types decode as text, and anything else becomes hex such as "0A
// FF ". With allAsText, every type is decoded as UTF-16 text.
std::u16string DataText(DWORD type, const unsigned char* p, size_t n, bool allAsText) {
  // Reads at most four bytes, low byte first. Data shorter than four bytes leaves the missing high
  // bytes zero.
  auto le32 = [&] {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  };
  if (type == REG_DWORD && !allAsText) return ToU16(le32());
  if (type == REG_DWORD_BIG_ENDIAN && !allAsText) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < n; ++i) v = (v << 8) | p[i];
    return ToU16(v);
  }
  if (type == REG_MULTI_SZ && !allAsText) {
    std::u16string joined;
    size_t i = 0;
    bool first = true;
    while (i + 1 < n) {
      std::u16string s;
      while (i + 1 < n) {
        char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
        i += 2;
        if (c == 0) break;
        s.push_back(c);
      }
      if (s.empty()) break;  // the closing empty string
      if (!first) joined += u";";
      joined += s;
      first = false;
    }
    return joined;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || allAsText)
    return BytesText(p, n);
  static const char16_t* digits = u"0123456789ABCDEF";
  std::u16string hex;
  for (size_t i = 0; i < n && i < kMaxHexBytes; ++i) {
    hex.push_back(digits[p[i] >> 4]);
    hex.push_back(digits[p[i] & 15]);
    hex.push_back(u' ');
  }
  return hex;
}

// Deletes everything below a key; the result is that of the last deletion, or of the open.
bool DeleteSubKeys(std::u16string_view machine, HKEY root, const std::u16string& subKey) {
  // On NT, ownership is taken and the key's security is reset first, so that the open and the
  // deletions below can succeed. Their results are ignored, and the open decides.
  if (GetOsVersion().nt) {
    (void)qivRegTakeOwnership(machine, root, subKey);
    (void)qivRegResetKeySecurity(machine, root, subKey);
  }
  HKEY key;
  LONG rc = qivRegOpenKey(machine, root, subKey, true, false,
                          kWriteAccess | qivRegViewFlag(machine, subKey), REG_OPTION_BACKUP_RESTORE,
                          &key);
  if (rc) return false;
  std::vector<std::u16string> names;
  // All names are collected before anything is deleted, so that no deletion shifts the indices
  // this enumeration walks.
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    if (RegEnumKeyEx(key, i, &name)) break;
    names.push_back(name);
  }
  bool ok = true;
  // Each child's own subtree is cleared before the child is deleted. Only the last RegDeleteKey
  // sets the result; the recursive results are dropped, and a key with no subkeys gives true.
  for (const auto& name : names) {
    DeleteSubKeys(machine, root, subKey + u"\\" + name);
    ok = RegDeleteKey(key, name) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

// Any failure other than "not found", such as access denied, counts as the key existing. A caller
// that deletes a key therefore reports failure when it cannot even look.
bool KeyExists(std::u16string_view machine, HKEY root, std::u16string_view subKey) {
  HKEY key;
  LONG rc = qivRegOpenKey(machine, root, subKey, true, false,
                          MAXIMUM_ALLOWED | qivRegViewFlag(machine, subKey),
                          REG_OPTION_BACKUP_RESTORE, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc != ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool qivIsLocalMachine(std::u16string_view machine) {
  std::u16string m(machine);
  size_t lead = m.find_first_not_of(u'\\');
  m = lead == std::u16string::npos ? u"" : m.substr(lead);
  while (!m.empty() && m.back() == u' ') m.pop_back();
  std::u16string lower = Downcase(m);
  // The lowercase copy finds the marker, and the same span is cut from both strings so that they
  // stay in step.
  for (size_t at; (at = lower.find(u"(local)")) != std::u16string::npos;) {
    lower.erase(at, 7);
    m.erase(at, 7);
  }
  return m.empty() || lower == u"local" || lower == u"localhost" || lower == u"127.0.0.1" ||
         EqualsNoCase(m, ComputerName());
}

// The 64-bit view flag is asked for only on a local 64-bit system. Remote machines get no flag,
// and so do paths containing "\wow6432node" in any case, which name the 32-bit view themselves.
REGSAM qivRegViewFlag(std::u16string_view machine, std::u16string_view subKey) {
  if (!Is64BitWindows() || !qivIsLocalMachine(machine)) return 0;
  if (Downcase(subKey).find(u"\\wow6432node") != std::u16string::npos) return 0;
  return KEY_WOW64_64KEY;
}

// *key is kNoKey unless an open succeeds. The open with the given options is retried without them
// on access denied. With backupFallback, any failure other than "not found" leads to two more
// attempts with backup-restore and the maximum allowed access, first with subkey enumeration and
// then without it.
LONG qivRegOpenKey(std::u16string_view machine, HKEY root, std::u16string_view subKey, bool connect,
                   bool backupFallback, REGSAM access, DWORD options, HKEY* key) {
  *key = kNoKey;
  if (connect && !qivIsLocalMachine(machine)) {
    HKEY remote;
    if (LONG rc = RegConnectRegistry(machine, root, &remote)) return rc;
    root = remote;
  }
  REGSAM view = qivRegViewFlag(machine, subKey);
  // A key of kHKeyNone raises an assertion before it is opened.
  if (root == kHKeyNone) qivAssert(false, u"HKEY=NONE");
  LONG rc = RegOpenKeyEx(root, subKey, options, access | view, key);
  if (rc == ERROR_ACCESS_DENIED) rc = RegOpenKeyEx(root, subKey, 0, access | view, key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && backupFallback) {
    rc = RegOpenKeyEx(root, subKey, REG_OPTION_BACKUP_RESTORE,
                      view | MAXIMUM_ALLOWED | KEY_ENUMERATE_SUB_KEYS, key);
    if (rc) rc = RegOpenKeyEx(root, subKey, REG_OPTION_BACKUP_RESTORE, view | MAXIMUM_ALLOWED, key);
  }
  return rc;
}

// Only predefined roots are accepted; any other root gives "not found". The security attributes
// and the class name are ignored. On access denied, the create is retried as non-volatile.
LONG qivRegCreateKey(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                     const void* /*securityAttributes*/, REGSAM access, DWORD options,
                     std::u16string_view /*className*/, HKEY* key) {
  *key = kNoKey;
  if (!IsPredefinedKey(root)) return ERROR_FILE_NOT_FOUND;
  if (!qivIsLocalMachine(machine)) {
    HKEY remote;
    if (LONG rc = RegConnectRegistry(machine, root, &remote)) return rc;
    root = remote;
  }
  REGSAM view = qivRegViewFlag(machine, subKey);
  LONG rc = RegCreateKeyEx(root, subKey, options, access | view, key, nullptr);
  if (rc == ERROR_ACCESS_DENIED)
    rc = RegCreateKeyEx(root, subKey, REG_OPTION_NON_VOLATILE, access | view, key, nullptr);
  return rc;
}

// A negative size is refused before it reaches the registry.
LONG qivRegSetValue(HKEY key, std::u16string_view name, const void* data, int64_t size,
                    DWORD type) {
  if (size < 0) return ERROR_INVALID_PARAMETER;
  return RegSetValueEx(key, ValueName(name), type, data, size);
}

LONG qivRegQueryValue(HKEY key, std::u16string_view name, void* buffer, DWORD* size, DWORD* type) {
  return RegQueryValueEx(key, ValueName(name), type, buffer, size);
}

// The stored size includes the terminator: u"ab" is written as 6 bytes.
LONG qivRegWriteText(HKEY key, std::u16string_view name, std::u16string_view text, DWORD type) {
  std::string bytes = TextBytes(text, true);
  return qivRegSetValue(key, name, bytes.data(), static_cast<int64_t>(bytes.size()), type);
}

LONG qivRegWriteTextOrEmpty(HKEY key, std::u16string_view name, std::u16string_view text,
                            DWORD type) {
  // Empty text is written as zero bytes of data, with no lone terminator.
  if (text.empty()) return qivRegSetValue(key, name, nullptr, 0, type);
  return qivRegWriteText(key, name, text, type);
}

// Each string keeps its own terminator and one more ends the list. {"a","b"} gives 10 bytes, and
// an empty list gives just two zero bytes.
LONG qivRegWriteStrings(HKEY key, std::u16string_view name,
                        const std::vector<std::u16string>& strings) {
  std::string bytes;
  for (const auto& s : strings) bytes += TextBytes(s, true);
  bytes.append(2, '\0');
  return qivRegSetValue(key, name, bytes.data(), static_cast<int64_t>(bytes.size()), REG_MULTI_SZ);
}

LONG qivRegWriteValue(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                      int64_t size, DWORD type, const void* data, std::u16string_view name) {
  HKEY key;
  // A remote machine is connected to, and the backup-restore attempts are allowed.
  LONG rc = qivRegOpenKey(machine, root, subKey, true, true, kWriteAccess, 0, &key);
  if (rc) return rc;
  rc = qivRegSetValue(key, name, data, size, type);
  RegCloseKey(key);
  return rc;
}

LONG qivRegWriteTextValue(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                          DWORD type, std::u16string_view text, std::u16string_view name) {
  std::string bytes = TextBytes(text, true);
  return qivRegWriteValue(machine, root, subKey, static_cast<int64_t>(bytes.size()), type,
                          bytes.data(), name);
}

LONG qivRegWriteDword(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                      DWORD number, std::u16string_view name) {
  // The number is stored low byte first: 0x12345678 is written as 78 56 34 12.
  unsigned char le[4] = {
      static_cast<unsigned char>(number & 0xFF), static_cast<unsigned char>((number >> 8) & 0xFF),
      static_cast<unsigned char>((number >> 16) & 0xFF), static_cast<unsigned char>(number >> 24)};
  return qivRegWriteValue(machine, root, subKey, 4, REG_DWORD, le, name);
}

LONG qivRegDeleteValue(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                       bool backupFallback, std::u16string_view name) {
  HKEY key;
  LONG rc = qivRegOpenKey(machine, root, subKey, true, backupFallback, kWriteAccess, 0, &key);
  if (rc) return rc;
  rc = RegDeleteValue(key, ValueName(name));
  RegCloseKey(key);
  return rc;
}

// Names longer than 4096 characters are cut to 4096. They are appended to what names already holds
// only after the key is closed. The result is false only when the key cannot be opened.
bool qivRegEnumKeys(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                    bool backupFallback, std::vector<std::u16string>& names) {
  HKEY key;
  if (qivRegOpenKey(machine, root, subKey, true, backupFallback,
                    KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, 0, &key))
    return false;
  std::vector<std::u16string> batch;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    if (RegEnumKeyEx(key, i, &name)) break;
    if (name.size() > 4096) name.resize(4096);
    batch.push_back(std::move(name));
  }
  RegCloseKey(key);
  names.insert(names.end(), batch.begin(), batch.end());
  return true;
}

// Each value is read into a fresh buffer; when its data is larger, it is read again into a buffer
// of the reported size. Running out of memory or any other error ends the listing but still
// returns true. The four vectors grow together, and sizes holds each value's data length in bytes.
bool qivRegEnumValues(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                      bool backupFallback, bool allAsText, std::vector<std::u16string>& names,
                      std::vector<std::u16string>& texts, std::vector<DWORD>& types,
                      std::vector<DWORD>& sizes) {
  HKEY key;
  if (qivRegOpenKey(machine, root, subKey, true, backupFallback, kReadAccess, 0, &key))
    return false;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    DWORD type = 0;
    DWORD size = kEnumDataBuffer;
    LargeBuffer buffer(kEnumDataBuffer);
    if (!buffer.get()) break;  // out of memory ends the listing
    LONG rc = RegEnumValue(key, i, &name, &type, buffer.get(), &size);
    std::unique_ptr<LargeBuffer> bigger;
    const unsigned char* data = buffer.get();
    if (rc == ERROR_MORE_DATA) {
      bigger = std::make_unique<LargeBuffer>(size);
      if (!bigger->get()) break;
      rc = RegEnumValue(key, i, &name, &type, bigger->get(), &size);
      data = bigger->get();
    }
    if (rc) break;
    if (name.size() > 4096) name.resize(4096);
    names.push_back(name);
    texts.push_back(DataText(type, data, size, allAsText));
    types.push_back(type);
    sizes.push_back(size);
  }
  RegCloseKey(key);
  return true;
}

bool qivRegDeleteKeyTree(std::u16string_view machine, HKEY root, std::u16string_view subKey) {
  std::u16string path(subKey);
  bool exists = true;
  // At most two rounds: clear the subkeys, delete the key itself if it opens for writing, then
  // check whether it still exists. The result is true only when the key is gone.
  for (int attempt = 0; attempt < 2 && exists; ++attempt) {
    DeleteSubKeys(machine, root, path);
    HKEY key;
    if (qivRegOpenKey(machine, root, path, true, false,
                      kWriteAccess | qivRegViewFlag(machine, path), 0, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      (void)RegDeleteKey(root, path);
    }
    exists = KeyExists(machine, root, path);
  }
  return !exists;
}

// Makes the current user the key's owner, creating the key if it is missing. An unknown user, a
// failed open or a failed read of the security all give ERROR_GEN_FAILURE. A remote key is opened
// with the maximum allowed access and no view flag.
LONG qivRegTakeOwnership(std::u16string_view machine, HKEY root, std::u16string_view subKey) {
  std::u16string user = CurrentUserName();
  if (user.empty()) return ERROR_GEN_FAILURE;
  bool local = qivIsLocalMachine(machine);
  HKEY key;
  LONG rc;
  if (local) {
    rc = RegCreateKeyEx(
        root, subKey, REG_OPTION_BACKUP_RESTORE,
        ACCESS_SYSTEM_SECURITY | WRITE_DAC | WRITE_OWNER | qivRegViewFlag(machine, subKey), &key,
        nullptr);
  } else {
    HKEY remote;
    rc = RegConnectRegistry(machine, root, &remote);
    if (rc == ERROR_SUCCESS)
      rc =
          RegCreateKeyEx(remote, subKey, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED, &key, nullptr);
  }
  if (rc) return ERROR_GEN_FAILURE;
  KeySecurity security;
  rc = RegGetKeySecurity(key, &security);
  if (rc == ERROR_SUCCESS)
    rc = RegSetKeyOwner(key, user);
  else
    rc = ERROR_GEN_FAILURE;
  RegCloseKey(key);
  return rc;
}

LONG qivRegResetKeySecurity(std::u16string_view machine, HKEY root, std::u16string_view subKey) {
  // The three privileges are requested one by one and their results ignored; the open below
  // decides whether the reset can go ahead.
  for (const char16_t* p : {u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeTcbPrivilege"})
    (void)qivEnablePrivilege(p);
  if (!qivIsLocalMachine(machine)) {
    HKEY remote;
    if (LONG rc = RegConnectRegistry(machine, root, &remote)) return rc;
    root = remote;
  }
  HKEY key;
  // The key is created if it is missing, opened with access to its security and its access list.
  LONG rc = RegCreateKeyEx(root, subKey, REG_OPTION_BACKUP_RESTORE,
                           ACCESS_SYSTEM_SECURITY | WRITE_DAC | qivRegViewFlag(machine, subKey),
                           &key, nullptr);
  if (rc) return rc;
  rc = RegSetKeyAccess(key, true);
  RegCloseKey(key);
  return rc;
}

DWORD qivEnablePrivilege(std::u16string_view privilege) {
  return EnablePrivilege(privilege);
}

bool qivIsAdmin() {
  return IsAdministrator();
}
