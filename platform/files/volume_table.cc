// The volume table in the machine hive, and its per-process cache.
#include "platform/files/volume_table.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/files/paths.h"
#include "platform/registry/registry.h"

namespace vlt {
namespace {

// Value names inside the table key and inside each letter's key; the layout is set out in
// volume_table.h.
constexpr char16_t kTarget[] = u"Target";
constexpr char16_t kRoot[] = u"Root";
constexpr char16_t kLabel[] = u"Label";
constexpr char16_t kType[] = u"Type";
constexpr char16_t kNextDevice[] = u"NextDevice";
constexpr char16_t kNetworkRoot[] = u"NetworkRoot";

// ---- registry values ----

std::string SzBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

LONG SetSz(HKEY key, std::u16string_view name, std::u16string_view text) {
  std::string b = SzBytes(text);
  // The size passed includes the terminator added by SzBytes.
  return RegSetValueEx(key, name, REG_SZ, b.data(), static_cast<int64_t>(b.size()));
}

LONG SetDword(HKEY key, std::u16string_view name, DWORD v) {
  // The DWORD is handed over as its own four bytes, in host byte order.
  return RegSetValueEx(key, name, REG_DWORD, &v, sizeof v);
}

// A text value; empty when missing or not text.
std::u16string GetSz(HKEY key, std::u16string_view name) {
  DWORD type = 0;
  std::string bytes;
  if (RegQueryValueBytes(key, name, &type, &bytes) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::u16string text;
  // Reads little-endian byte pairs; a trailing odd byte is dropped and the first NUL ends the
  // text. Callers treat the empty result of a missing value as "absent", e.g. LoadVolumeTable's
  // check for incomplete entries.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<unsigned char>(bytes[i]) |
                 static_cast<char16_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

bool GetDword(HKEY key, std::u16string_view name, DWORD* v) {
  DWORD type = 0, size = sizeof *v;
  // A value of another type or size counts as missing, so callers keep their default, as at the
  // Type read in LoadVolumeTable.
  return RegQueryValueEx(key, name, &type, v, &size) == ERROR_SUCCESS && type == REG_DWORD &&
         size == sizeof *v;
}

// Closes a key when it goes out of scope.
struct KeyCloser {
  // kNoKey marks that nothing was opened, so an early return before or after a failed open closes
  // nothing.
  HKEY key = kNoKey;
  ~KeyCloser() {
    if (key != kNoKey) RegCloseKey(key);
  }
};

std::string DefaultNetworkRoot() {
  return VaultineRoot() + "/network";
}

// ---- the cache ----

// What the machine hive files looked like: a commit changes the write-ahead log, a
// checkpoint the database file.
struct HiveStamp {
  // Compares the identity and content of each file: the inode catches a file that was replaced,
  // size and mtime catch one changed in place; a missing file is all zeros, so two missing files
  // compare equal.
  struct File {
    bool exists = false;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const File&) const = default;
  } db, wal;
  bool operator==(const HiveStamp&) const = default;
};

HiveStamp::File StampOf(const std::string& path) {
  HiveStamp::File f;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.ino = st.st_ino;
    f.size = st.st_size;
    // Modification time in nanoseconds since the epoch, from seconds and nanoseconds.
    f.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return f;
}

HiveStamp CurrentStamp(const std::string& machineRoot) {
  std::string hive = machineRoot + "/registry/machine.hive";
  // A committed write shows up in the "-wal" file, a checkpoint in the main file, so both are
  // stamped.
  return HiveStamp{StampOf(hive), StampOf(hive + "-wal")};
}

// File timestamps are coarse (a few milliseconds), so two commits can leave equal stamps; a
// snapshot is therefore also read again once it is this old.
constexpr auto kMaxSnapshotAge = std::chrono::seconds(1);

struct TableCache {
  std::mutex mu;  // guards everything below
  std::string machineRoot;
  HiveStamp stamp;
  std::chrono::steady_clock::time_point loadedAt;
  // Readers hold a shared pointer to an immutable table, so a reload that swaps in a new snapshot
  // never changes a table already handed out.
  std::shared_ptr<const VolumeTable> table;
};

TableCache& Cache() {
  static TableCache* cache = new TableCache;  // used until the very end of the process
  return *cache;
}

void InvalidateCache() {
  TableCache& c = Cache();
  std::lock_guard<std::mutex> hold(c.mu);
  // The next CurrentVolumeTable call then reloads even when the stamp and age still match; this is
  // how a writing process sees its own edit at once, even when the file timestamps have not moved.
  c.table.reset();
}

// ---- checks for new volumes ----

bool RealDirectory(const std::string& dir, std::string* real) {
  // Relative paths are refused before realpath, so they never resolve against the working
  // directory; the test's "relative" case gets ERROR_PATH_NOT_FOUND.
  if (dir.empty() || dir[0] != '/') return false;
  char buf[PATH_MAX];
  // realpath removes links, "." and "..", so the stored roots can be compared as plain strings by
  // IsInside.
  if (!realpath(dir.c_str(), buf)) return false;
  struct stat st;
  // A path that exists but is not a directory, such as a regular file, is refused.
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *real = buf;
  return true;
}

// True when inner is outer or lies below it.
bool IsInside(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  // Matches only at a component boundary: inner "/vol/cc" against outer "/vol/c" shares the
  // prefix, but the next character is 'c', not '/', so the result is false.
  return inner.compare(0, outer.size(), outer) == 0 &&
         (inner.size() == outer.size() || inner[outer.size()] == '/');
}

LONG OpenTable(REGSAM access, bool create, HKEY* key) {
  // Writers create the key on first use; readers only open it, so that a missing key can mean an
  // empty table.
  if (create)
    return RegCreateKeyEx(HKEY_LOCAL_MACHINE, kVolumeTableKey, REG_OPTION_NON_VOLATILE, access, key,
                          nullptr);
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVolumeTableKey, 0, access, key);
}

DWORD WriteDrive(HKEY table, const VolumeEntry& e) {
  // The letter's key is created if needed. Root is written only when set, so a substitute has
  // none. The steps stop at the first failure and return its error.
  KeyCloser k;
  std::u16string name(1, e.letter);
  LONG rc = RegCreateKeyEx(table, name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &k.key, nullptr);
  if (rc == ERROR_SUCCESS) rc = SetSz(k.key, kTarget, e.target);
  if (rc == ERROR_SUCCESS && !e.root.empty()) rc = SetSz(k.key, kRoot, Utf8ToUtf16(e.root));
  if (rc == ERROR_SUCCESS) rc = SetSz(k.key, kLabel, e.label);
  if (rc == ERROR_SUCCESS) rc = SetDword(k.key, kType, e.driveType);
  return static_cast<DWORD>(rc);
}

// Runs fn on the table key inside one machine-hive transaction, then drops the cache.
DWORD EditTable(const std::function<DWORD(HKEY table, const VolumeTable& current)>& fn) {
  // The current table is loaded inside the transaction, so fn's checks (letter in use, overlapping
  // roots, next device number) see the same state it writes on top of.
  DWORD result = RegTransaction(HKEY_LOCAL_MACHINE, [&]() -> LONG {
    VolumeTable current;
    DWORD rc = LoadVolumeTable(&current);
    if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
    KeyCloser t;
    rc = static_cast<DWORD>(OpenTable(KEY_ALL_ACCESS, true, &t.key));
    if (rc != ERROR_SUCCESS) return static_cast<LONG>(rc);
    return static_cast<LONG>(fn(t.key, current));
  });
  // The cache is dropped whether or not the edit succeeded.
  InvalidateCache();
  return result;
}

std::string Narrow(std::u16string_view s) {
  return Utf16ToUtf8(s);
}

}  // namespace

bool ParseDriveType(std::string_view text, DWORD* type) {
  static const struct {
    const char* name;
    DWORD type;
  } kTypes[] = {{"fixed", DRIVE_FIXED},
                {"removable", DRIVE_REMOVABLE},
                {"remote", DRIVE_REMOTE},
                {"cdrom", DRIVE_CDROM},
                {"ramdisk", DRIVE_RAMDISK}};
  // Exact, case-sensitive match against the five names; the out value is left untouched when
  // nothing matches.
  for (const auto& t : kTypes) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

std::string DriveTypeName(DWORD type) {
  switch (type) {
    case DRIVE_FIXED:
      return "fixed";
    case DRIVE_REMOVABLE:
      return "removable";
    case DRIVE_REMOTE:
      return "remote";
    case DRIVE_CDROM:
      return "cdrom";
    case DRIVE_RAMDISK:
      return "ramdisk";
    default:
      return "";
  }
}

char16_t ParseDriveLetter(std::u16string_view text) {
  // Accepts one to three characters: a letter, then an optional ':', then an optional '\' or '/';
  // e.g. "CC" fails the ':' check and "1:" fails the letter check.
  if (text.empty() || text.size() > 3) return 0;
  char16_t c = UpcaseChar(text[0]);
  if (c < u'A' || c > u'Z') return 0;
  if (text.size() >= 2 && text[1] != u':') return 0;
  if (text.size() == 3 && text[2] != u'\\' && text[2] != u'/') return 0;
  return c;
}

bool VolumeEntry::IsSubstitute() const {
  return StartsWithNoCase(target, kDosDevicesPrefix);
}

const VolumeEntry* VolumeTable::FindLetter(char16_t letter) const {
  // Stored letters are upper case (LoadVolumeTable takes them from ParseDriveLetter), so the
  // argument is upcased to match.
  letter = UpcaseChar(letter);
  for (const auto& d : drives)
    if (d.letter == letter) return &d;
  return nullptr;
}

const VolumeEntry* VolumeTable::FindDevice(std::u16string_view device) const {
  for (const auto& d : drives)
    if (!d.IsSubstitute() && EqualsNoCase(d.target, device)) return &d;
  return nullptr;
}

DWORD LoadVolumeTable(VolumeTable* table) {
  // The table is reset first, so on any return it holds only what this call read.
  table->drives.clear();
  table->networkRoot = DefaultNetworkRoot();
  KeyCloser t;
  LONG rc = OpenTable(KEY_READ, false, &t.key);
  // With no table key yet, the result is an empty table with the default network root, and that
  // counts as success.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::u16string net = GetSz(t.key, kNetworkRoot);
  // An empty or missing NetworkRoot keeps the default, which keeps networkRoot non-empty.
  if (!net.empty()) table->networkRoot = Utf16ToUtf8(net);
  std::u16string name;
  for (DWORD i = 0; (rc = RegEnumKeyEx(t.key, i, &name)) == ERROR_SUCCESS; ++i) {
    // Only one-character key names that ParseDriveLetter accepts become drives; a key named "c" is
    // read as 'C'.
    char16_t letter = name.size() == 1 ? ParseDriveLetter(name) : 0;
    if (!letter) continue;  // not a drive: left alone
    KeyCloser k;
    // A letter key that cannot be opened is skipped rather than failing the whole load.
    if (RegOpenKeyEx(t.key, name, 0, KEY_READ, &k.key) != ERROR_SUCCESS) continue;
    VolumeEntry e;
    e.letter = letter;
    e.target = GetSz(k.key, kTarget);
    e.root = Utf16ToUtf8(GetSz(k.key, kRoot));
    e.label = GetSz(k.key, kLabel);
    if (!GetDword(k.key, kType, &e.driveType)) e.driveType = DRIVE_FIXED;
    // A drive needs a target, and a non-substitute also needs a root; without these it could not
    // be resolved.
    if (e.target.empty() || (!e.IsSubstitute() && e.root.empty())) continue;  // incomplete
    table->drives.push_back(std::move(e));
  }
  // Enumeration normally ends with ERROR_NO_MORE_ITEMS; any other error is returned, with the
  // drives read so far left in the table.
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

std::shared_ptr<const VolumeTable> CurrentVolumeTable() {
  TableCache& c = Cache();
  std::string machineRoot = VaultineRoot();
  // The stamp is taken before loading, so a commit that lands during the load changes the stamp
  // seen by the next call, which then reloads.
  HiveStamp stamp = CurrentStamp(machineRoot);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(c.mu);
    // All four must hold: a table is cached, it came from the same machine root, the hive files
    // are unchanged, and it is younger than kMaxSnapshotAge.
    if (c.table && c.machineRoot == machineRoot && c.stamp == stamp &&
        now - c.loadedAt < kMaxSnapshotAge)
      return c.table;
  }
  // The load runs outside the lock, so concurrent callers may each load; the last one to store its
  // table wins, and each caller gets a complete table.
  auto fresh = std::make_shared<VolumeTable>();
  if (LoadVolumeTable(fresh.get()) != ERROR_SUCCESS) {
    // On failure the partial result is dropped, giving the documented empty table with the default
    // network root.
    fresh->drives.clear();
    fresh->networkRoot = DefaultNetworkRoot();
  }
  std::lock_guard<std::mutex> hold(c.mu);
  c.machineRoot = machineRoot;
  c.stamp = stamp;
  c.loadedAt = now;
  c.table = fresh;
  return fresh;
}

DWORD AddVolume(const NewVolume& v, std::u16string* device, std::string* reason) {
  std::string root;
  // Checks run in this order: real directory, letter, UTF-8; the letter is not upcased here, so
  // 'c' is refused.
  if (!RealDirectory(v.root, &root)) {
    *reason = "directory does not exist: " + v.root;
    return ERROR_PATH_NOT_FOUND;
  }
  if (v.letter < u'A' || v.letter > u'Z') {
    *reason = "not a drive letter";
    return ERROR_INVALID_PARAMETER;
  }
  // The root is stored as REG_SZ text; a replacement character after conversion is taken to mean
  // its bytes are not valid UTF-8, and the root is refused.
  if (Utf8ToUtf16(root).find(u'\uFFFD') != std::u16string::npos) {
    *reason = "directory name is not valid UTF-8: " + root;
    return ERROR_INVALID_NAME;
  }
  return EditTable([&](HKEY table, const VolumeTable& current) -> DWORD {
    if (const VolumeEntry* used = current.FindLetter(v.letter)) {
      *reason = Narrow(used->DriveName()) + " is already in use";
      return ERROR_ALREADY_EXISTS;
    }
    // Overlap is checked both ways against every volume root: a root equal to an existing one
    // counts as inside it, and a parent of one counts as holding it.
    for (const auto& d : current.drives) {
      // Substitutes have no root and cannot overlap.
      if (d.root.empty()) continue;
      if (IsInside(root, d.root)) {
        *reason = root + " lies inside the root of " + Narrow(d.DriveName()) + " (" + d.root + ")";
        return ERROR_INVALID_PARAMETER;
      }
      if (IsInside(d.root, root)) {
        *reason = root + " holds the root of " + Narrow(d.DriveName()) + " (" + d.root + ")";
        return ERROR_INVALID_PARAMETER;
      }
    }
    // Device numbers start at 1 and only grow; a table edited by hand never makes one reused.
    DWORD next = 1;
    // If NextDevice is missing, next stays 1. Any existing HarddiskVolumeN at or above next then
    // pushes it past N; e.g. NextDevice 3 and a hand-written HarddiskVolume7 give 8.
    GetDword(table, kNextDevice, &next);
    for (const auto& d : current.drives) {
      uint64_t n = 0;
      if (StartsWithNoCase(d.target, kHarddiskVolumePrefix) &&
          ParseU64(std::u16string_view(d.target).substr(std::size(kHarddiskVolumePrefix) - 1),
                   &n) &&
          n >= next)
        next = static_cast<DWORD>(n + 1);
    }
    VolumeEntry e;
    e.letter = v.letter;
    e.target = kHarddiskVolumePrefix + ToU16(next);
    e.root = root;
    e.label = v.label;
    e.driveType = v.driveType;
    DWORD rc = WriteDrive(table, e);
    // NextDevice is set past the number just used, so RemoveVolume followed by AddVolume gets a
    // new number.
    if (rc == ERROR_SUCCESS) rc = static_cast<DWORD>(SetDword(table, kNextDevice, next + 1));
    // device may be null when the caller does not need the name.
    if (rc == ERROR_SUCCESS && device) *device = e.target;
    if (rc != ERROR_SUCCESS)
      *reason = "the volume table cannot be written (error " + std::to_string(rc) + ")";
    return rc;
  });
}

DWORD AddSubstitute(char16_t letter, std::u16string_view folder, std::string* reason) {
  letter = UpcaseChar(letter);
  if (letter < u'A' || letter > u'Z') {
    *reason = "not a drive letter";
    return ERROR_INVALID_PARAMETER;
  }
  std::u16string target = kDosDevicesPrefix;
  if (folder.size() > 2 && folder[0] == u'\\' && folder[1] == u'\\') {
    target += u"UNC";
    target += folder.substr(1);
  } else if (ParseDriveLetter(folder.substr(0, 2))) {
    target += folder;
  } else {
    *reason = "a substitute takes a drive or network path: " + Narrow(folder);
    return ERROR_INVALID_PARAMETER;
  }
  while (target.size() > 7 && (target.back() == u'\\' || target.back() == u'/')) target.pop_back();
  return EditTable([&](HKEY table, const VolumeTable& current) -> DWORD {
    if (const VolumeEntry* used = current.FindLetter(letter)) {
      *reason = Narrow(used->DriveName()) + " is already in use";
      return ERROR_ALREADY_EXISTS;
    }
    LinuxPath p;
    // The folder is resolved against the table as it stands in the transaction, and must be an
    // existing directory.
    if (ResolvePathIn(current, folder, &p) != ERROR_SUCCESS || !IsLinuxDirectory(p.path)) {
      *reason = "directory does not exist: " + Narrow(folder);
      return ERROR_PATH_NOT_FOUND;
    }
    VolumeEntry e;
    e.letter = letter;
    e.target = target;
    // A substitute has no root and no label, so WriteDrive writes only Target, an empty Label and
    // Type.
    e.driveType = DRIVE_FIXED;
    DWORD rc = WriteDrive(table, e);
    if (rc != ERROR_SUCCESS) *reason = "the volume table cannot be written";
    return rc;
  });
}

DWORD AddAlias(char16_t letter, char16_t existing, std::string* reason) {
  letter = UpcaseChar(letter);
  if (letter < u'A' || letter > u'Z') {
    *reason = "not a drive letter";
    return ERROR_INVALID_PARAMETER;
  }
  return EditTable([&](HKEY table, const VolumeTable& current) -> DWORD {
    if (const VolumeEntry* used = current.FindLetter(letter)) {
      *reason = Narrow(used->DriveName()) + " is already in use";
      return ERROR_ALREADY_EXISTS;
    }
    // existing is matched in either case by FindLetter. Only a volume can be aliased, so an alias
    // always shares a real device name.
    const VolumeEntry* of = current.FindLetter(existing);
    if (!of || of->IsSubstitute()) {
      *reason = "no volume is declared as " + Narrow(std::u16string{existing, u':'});
      return ERROR_FILE_NOT_FOUND;
    }
    // The alias copies target, root, label and type, so FindDevice on that target still returns
    // the earlier letter.
    VolumeEntry e = *of;
    e.letter = letter;
    DWORD rc = WriteDrive(table, e);
    if (rc != ERROR_SUCCESS) *reason = "the volume table cannot be written";
    return rc;
  });
}

DWORD RemoveVolume(char16_t letter) {
  letter = UpcaseChar(letter);
  return EditTable([&](HKEY table, const VolumeTable& current) -> DWORD {
    if (!current.FindLetter(letter)) return ERROR_FILE_NOT_FOUND;
    // Only the letter's key is deleted; NextDevice is left unchanged, so the removed device number
    // is not handed out again.
    return static_cast<DWORD>(RegDeleteKey(table, std::u16string(1, letter)));
  });
}

DWORD SetNetworkRoot(const std::string& dir, std::string* reason) {
  if (dir.empty()) {
    return EditTable([&](HKEY table, const VolumeTable&) -> DWORD {
      // Deleting the value restores the default on the next load; a value that is already missing
      // counts as success.
      LONG rc = RegDeleteValue(table, kNetworkRoot);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
    });
  }
  std::string real;
  if (!RealDirectory(dir, &real)) {
    *reason = "directory does not exist: " + dir;
    return ERROR_PATH_NOT_FOUND;
  }
  return EditTable([&](HKEY table, const VolumeTable&) -> DWORD {
    // The resolved real path is stored, not the argument as given.
    return static_cast<DWORD>(SetSz(table, kNetworkRoot, Utf8ToUtf16(real)));
  });
}

}  // namespace vlt
