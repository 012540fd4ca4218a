// Registry keys and values over the SQLite hives.
#include "platform/registry/registry.h"

#include <errno.h>
#include <time.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/base/text.h"
#include "platform/registry/hive.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

using reg::GetHive;
using reg::Hive;
using reg::kRootKeyId;

// Rights that change a key or its security. Grant refuses any request holding one of these bits
// when the hive is read-only.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS | WRITE_DAC | WRITE_OWNER;
// Granted for MAXIMUM_ALLOWED or backup-restore requests, and to predefined keys, whenever the
// hive is writable.
constexpr REGSAM kAllRights = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;

// What a handle points at.
struct KeyRef {
  // The shared pointer keeps the hive object alive for as long as any handle copy refers to it.
  std::shared_ptr<Hive> hive;
  // The predefined key this handle descends from. RegKeyPath turns it into the root name, and Walk
  // uses it to tell the current-user hive apart.
  HKEY root = 0;
  // Row id in the keys table; kRootKeyId when the handle is a predefined key itself.
  int64_t id = 0;
  // Fixed when the handle is opened. CheckRight tests every later operation against it, so a
  // handle opened for reading stays read-only.
  REGSAM granted = 0;
  // Built from the stored names that Walk returns, so it keeps the case the key was created with,
  // not the case of the request.
  std::u16string path;  // below the root, without leading backslash
};

std::mutex g_handlesMutex;  // guards g_handles and g_nextHandle
// Lookup copies an entry out under the mutex, so operations work on their own KeyRef without
// holding g_handlesMutex.
std::unordered_map<HKEY, KeyRef> g_handles;
// Next candidate handle value. NewHandle wraps it back to 1 and skips values still in the map.
HKEY g_nextHandle = 1;

// Both keys and vals are matched on this upper-cased form, so "Run" and "RUN" resolve to the same
// row.
std::string Fold(std::u16string_view name) {
  return Utf16ToUtf8(Upcase(name));
}

// Resolves a predefined or opened key. Predefined keys grant what the caller may have.
LONG Lookup(HKEY key, KeyRef* ref) {
  // Predefined keys never enter g_handles. Each use resolves them afresh to the root row of their
  // hive, so closing them is a no-op.
  if (IsPredefinedKey(key)) {
    DWORD err = 0;
    auto hive = GetHive(key, &err);
    if (!hive) return static_cast<LONG>(err);
    ref->hive = hive;
    ref->root = key;
    ref->id = kRootKeyId;
    // A predefined key's rights depend only on whether its hive is writable, not on any request.
    ref->granted = hive->writable() ? kAllRights : KEY_READ;
    ref->path.clear();
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  *ref = it->second;
  return ERROR_SUCCESS;
}

// Hands out the next free value. After a wrap, the loop steps past values that are still open, so
// a live handle is never reused.
HKEY NewHandle(const KeyRef& ref) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  HKEY h;
  do {
    h = g_nextHandle;
    // Handles stay below 0x7FFFFFFF, the value that marks no key.
    g_nextHandle = g_nextHandle >= 0x7FFFFFFEu ? 1 : g_nextHandle + 1;
  } while (g_handles.count(h));
  g_handles[h] = ref;
  return h;
}

// Empty parts are dropped: "a\\\\b\\" gives {"a","b"}, and "" or "\\" give nothing. The loop runs
// while i <= size so that the last part is taken before i passes the end.
std::vector<std::u16string_view> SplitPath(std::u16string_view p) {
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string_view::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// An empty base means the key sits directly under the root, so no leading backslash is written.
std::u16string JoinPath(std::u16string_view base, std::u16string_view name) {
  if (base.empty()) return std::u16string(name);
  return std::u16string(base) + u"\\" + std::u16string(name);
}

// REQUIRES: hive mutex held. 0 = found (*child set), 2 = missing, other = error.
LONG FindChild(Hive& h, int64_t parent, std::u16string_view name, int64_t* child,
               std::u16string* stored = nullptr) {
  // A hive with no data has no keys at all, so every lookup reports the key as missing.
  if (!h.present()) return ERROR_FILE_NOT_FOUND;
  sqlite3_stmt* s = h.Stmt("SELECT id, name FROM keys WHERE parent=?1 AND fold=?2");
  if (!s) return ERROR_BADDB;
  std::string fold = Fold(name);
  sqlite3_bind_int64(s, 1, parent);
  // SQLITE_TRANSIENT makes SQLite copy the text, because fold is a local string that is destroyed
  // after this call.
  sqlite3_bind_text(s, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    *child = sqlite3_column_int64(s, 0);
    // Hands back the name as stored, so the caller's path keeps the stored case rather than the
    // requested one.
    if (stored) *stored = Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    // The statement is cached by the hive, so it is reset on every path before being handed out
    // again.
    sqlite3_reset(s);
    return ERROR_SUCCESS;
  }
  sqlite3_reset(s);
  // SQLITE_DONE means no matching row; any other code is a database failure mapped to a Windows
  // code.
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : static_cast<LONG>(Hive::MapError(rc));
}

// REQUIRES: hive mutex held.
bool KeyExists(Hive& h, int64_t id) {
  // Used to tell a key deleted behind an open handle apart from a merely missing value or sub key.
  if (!h.present()) return false;
  sqlite3_stmt* s = h.Stmt("SELECT 1 FROM keys WHERE id=?1");
  if (!s) return false;
  sqlite3_bind_int64(s, 1, id);
  bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_reset(s);
  return found;
}

// The rights a caller gets on a key of this hive for a request, or 0 when refused.
REGSAM Grant(const Hive& h, DWORD options, REGSAM access) {
  // The WOW64 view flags are stripped so that they never count as requested rights.
  access &= ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  // Backup-restore opens give everything, but only to an administrator on a writable hive;
  // otherwise the request is refused.
  if (options & REG_OPTION_BACKUP_RESTORE)
    return IsAdministrator() && h.writable() ? kAllRights : 0;
  // MAXIMUM_ALLOWED is never refused: it falls back to KEY_READ on a read-only hive.
  if (access & MAXIMUM_ALLOWED) return h.writable() ? kAllRights : KEY_READ;
  if ((access & ACCESS_SYSTEM_SECURITY) && !IsAdministrator()) return 0;
  if ((access & kWriteRights) && !h.writable()) return 0;
  // A request for no rights at all still gets KEY_QUERY_VALUE. Any other request is granted
  // exactly as asked.
  return access == 0 ? KEY_QUERY_VALUE : access;
}

// Every bit of right must be present: a handle granted only KEY_QUERY_VALUE fails a KEY_SET_VALUE
// check.
LONG CheckRight(const KeyRef& ref, REGSAM right) {
  return (ref.granted & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Where the last enumeration call on a handle stopped, so that asking for the next index
// continues from there instead of counting from the first entry again (which made walking a
// key quadratic). A cursor holds only while the hive is unchanged since it was taken: by this
// connection (total changes) and by any other (data_version); otherwise the index is counted.
struct EnumCursor {
  // The key the cursor was taken on. A handle that now points elsewhere counts again from the
  // start.
  int64_t keyId = 0;
  int64_t index = -1;    // the index last returned
  int64_t lastId = 0;    // values: the id of that value
  std::string lastFold;  // sub keys: the folded name of that key
  // sqlite3_total_changes64 at the time the cursor was saved. The -1 default never matches,
  // because CursorFor rejects negative current values.
  int64_t changes = -1;
  int64_t dataVersion = -1;
};
// Sub keys and values keep separate positions, so walking both on one handle at once does not
// reset either.
struct EnumCursors {
  EnumCursor values, keys;
};
std::mutex g_cursorsMutex;  // guards g_cursors
// Keyed by handle value. RegCloseKey erases the entry, so a later handle given the same value
// starts with no stale cursor.
std::unordered_map<HKEY, EnumCursors> g_cursors;

// The hive's change counters. REQUIRES: hive mutex held.
void HiveVersion(Hive& h, int64_t* changes, int64_t* dataVersion) {
  *changes = -2;
  *dataVersion = -2;
  sqlite3_stmt* s = h.Stmt("PRAGMA data_version");
  if (!s) return;  // never matches a saved cursor
  if (sqlite3_step(s) == SQLITE_ROW) *dataVersion = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  *changes = sqlite3_total_changes64(sqlite3_db_handle(s));
}

// The cursor of a handle when it continues at index, else nullopt. REQUIRES: hive mutex held.
std::optional<EnumCursor> CursorFor(HKEY key, bool values, const KeyRef& ref, DWORD index,
                                    int64_t changes, int64_t dataVersion) {
  // The hive mutex is taken first by the caller and g_cursorsMutex inside it, never the other way
  // round.
  std::lock_guard<std::mutex> lock(g_cursorsMutex);
  auto it = g_cursors.find(key);
  if (it == g_cursors.end()) return std::nullopt;
  const EnumCursor& c = values ? it->second.values : it->second.keys;
  // The cursor is used only for the index right after the last one returned. Example: after index
  // 4, a request for 5 continues from the cursor, while a request for 4 again, or for 7, falls
  // back to OFFSET.
  if (changes < 0 || c.keyId != ref.id || c.index + 1 != static_cast<int64_t>(index) ||
      c.changes != changes || c.dataVersion != dataVersion)
    return std::nullopt;
  return c;
}

// Replaces only the cursor of the given kind; the other kind's position is kept.
void SaveCursor(HKEY key, bool values, const EnumCursor& c) {
  std::lock_guard<std::mutex> lock(g_cursorsMutex);
  EnumCursors& all = g_cursors[key];
  (values ? all.values : all.keys) = c;
}

// Opens or creates the path below ref. REQUIRES: hive mutex held; inside a transaction when
// create is set.
LONG Walk(KeyRef& ref, std::u16string_view subKey, bool create, bool* created) {
  Hive& h = *ref.hive;
  // A missing root row means the hive has no root, so the result is FILE_NOT_FOUND. A missing row
  // for an opened key means that key was deleted after the handle was opened.
  if (!KeyExists(h, ref.id)) return ref.id == kRootKeyId ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  for (std::u16string_view part : SplitPath(subKey)) {
    // Checked per part, after SplitPath has dropped empty parts.
    if (part.size() > kMaxKeyNameLength || part.find(u'\0') != std::u16string_view::npos)
      return ERROR_INVALID_PARAMETER;
    int64_t child = 0;
    std::u16string stored;
    LONG rc = FindChild(h, ref.id, part, &child, &stored);
    // Only a missing part is created. Database errors from FindChild are returned without
    // inserting anything.
    if (rc == ERROR_FILE_NOT_FOUND && create) {
      sqlite3_stmt* s =
          h.Stmt("INSERT INTO keys(parent,name,fold,owner,userfull) VALUES(?1,?2,?3,?4,?5)");
      if (!s) return ERROR_BADDB;
      std::string name = Utf16ToUtf8(part), fold = Fold(part);
      // Keys created in the current-user hive are owned by the current user and carry userfull=1.
      // All other hives get "Administrators" and 0.
      bool userHive = ref.root == HKEY_CURRENT_USER;
      std::string owner = Utf16ToUtf8(userHive ? CurrentUserName() : u"Administrators");
      sqlite3_bind_int64(s, 1, ref.id);
      sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 4, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 5, userHive ? 1 : 0);
      int src = sqlite3_step(s);
      sqlite3_reset(s);
      if (src != SQLITE_DONE) return static_cast<LONG>(Hive::MapError(src));
      // The new row's id becomes the parent of the next part. Creating "a\\b\\c" where only "a"
      // exists inserts "b" and then "c".
      child = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
      stored = std::u16string(part);
      // Set if any level was inserted; OpenOrCreate reports this as REG_CREATED_NEW_KEY.
      if (created) *created = true;
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
    // ref moves down one level per part. ref is modified in place, so on failure it may already
    // point partway along the path.
    ref.id = child;
    ref.path = JoinPath(ref.path, stored);
  }
  return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY root, std::u16string_view subKey, DWORD options, REGSAM access, HKEY* result,
                  DWORD* disposition, bool create) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = kNoKey;
  KeyRef ref;
  if (LONG rc = Lookup(root, &ref)) return rc;
  // The new handle's rights come from this request against the hive, not from the rights of the
  // parent handle.
  REGSAM granted = Grant(*ref.hive, options, access);
  if (!granted) return ERROR_ACCESS_DENIED;
  // Creating below an opened handle needs KEY_CREATE_SUB_KEY on that handle (CheckRight is
  // non-zero when it is missing). An empty path only reopens the same key and needs no such right.
  if (create && !IsPredefinedKey(root) && CheckRight(ref, KEY_CREATE_SUB_KEY) &&
      !SplitPath(subKey).empty())
    return ERROR_ACCESS_DENIED;
  // Held across the walk and the whole transaction, so no other thread of this process changes the
  // hive in between.
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  bool created = false;
  LONG rc;
  if (create) {
    // On a read-only hive, create behaves like open. A missing key becomes ACCESS_DENIED, because
    // it could not be created.
    if (!ref.hive->writable()) {
      // A reader may still open an existing key through create.
      rc = Walk(ref, subKey, false, nullptr);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_ACCESS_DENIED;
    } else {
      if (DWORD b = ref.hive->Begin()) return static_cast<LONG>(b);
      rc = Walk(ref, subKey, true, &created);
      if (rc) {
        // Undoes every level Walk had already inserted before the part that failed.
        ref.hive->Rollback();
      } else {
        rc = static_cast<LONG>(ref.hive->Commit());
      }
    }
  } else {
    rc = Walk(ref, subKey, false, nullptr);
  }
  if (rc) return rc;
  // A predefined root's broad rights do not carry over; only what Grant allowed for this request
  // does.
  ref.granted = granted;
  *result = NewHandle(ref);
  // REG_CREATED_NEW_KEY if any part of the path was inserted, even when the first parts already
  // existed.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Runs a write on a key: checks the right, locks the hive, wraps it in a transaction and
// tells a deleted key apart. fn returns a Windows code.
template <typename Fn>
LONG WriteOp(HKEY key, REGSAM right, Fn fn) {
  // Shared by every write: the caller's lambda runs inside one transaction and under the hive
  // mutex.
  KeyRef ref;
  if (LONG rc = Lookup(key, &ref)) return rc;
  if (LONG rc = CheckRight(ref, right)) return rc;
  // A handle holding the right is still refused when its hive is read-only.
  if (!ref.hive->writable()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  if (DWORD b = ref.hive->Begin()) return static_cast<LONG>(b);
  // Checked inside the transaction, so a key deleted through another handle gives
  // ERROR_KEY_DELETED instead of writing rows for a key id that no longer exists.
  LONG rc = KeyExists(*ref.hive, ref.id) ? fn(ref) : ERROR_KEY_DELETED;
  // Any non-zero code from fn rolls back the whole write.
  if (rc) {
    ref.hive->Rollback();
    return rc;
  }
  return static_cast<LONG>(ref.hive->Commit());
}

// Reads run without a transaction. fn itself must tell a deleted key apart from a missing entry.
template <typename Fn>
LONG ReadOp(HKEY key, REGSAM right, Fn fn) {
  KeyRef ref;
  if (LONG rc = Lookup(key, &ref)) return rc;
  if (LONG rc = CheckRight(ref, right)) return rc;
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  // A hive with no data makes every read report FILE_NOT_FOUND.
  if (!ref.hive->present()) return ERROR_FILE_NOT_FOUND;
  return fn(ref);
}

// Copies a value out under the buffer rules of query and enumeration.
LONG CopyData(sqlite3_stmt* s, int typeCol, int dataCol, DWORD* type, void* data, DWORD* size) {
  // Takes the data from the current row, so it must run before the statement is reset.
  const void* blob = sqlite3_column_blob(s, dataCol);
  DWORD n = static_cast<DWORD>(sqlite3_column_bytes(s, dataCol));
  // The type is written even when the buffer turns out to be too small.
  if (type) *type = static_cast<DWORD>(sqlite3_column_int64(s, typeCol));
  if (data) {
    // A data buffer without a size is rejected, because its capacity cannot be known.
    if (!size) return ERROR_INVALID_PARAMETER;
    // Example: a 10-byte value with *size 4 sets *size to 10 and returns ERROR_MORE_DATA without
    // copying anything.
    if (*size < n) {
      *size = n;
      return ERROR_MORE_DATA;
    }
    if (n) std::memcpy(data, blob, n);
  }
  // With data null, this reports the needed size only; RegQueryValueBytes uses this for its first
  // call.
  if (size) *size = n;
  return ERROR_SUCCESS;
}

}  // namespace

// Open only: a missing part of the path fails with FILE_NOT_FOUND instead of being created.
LONG RegOpenKeyEx(HKEY root, std::u16string_view subKey, DWORD options, REGSAM access,
                  HKEY* result) {
  return OpenOrCreate(root, subKey, options, access, result, nullptr, false);
}

// Creates each missing part of the path and opens the last one.
LONG RegCreateKeyEx(HKEY root, std::u16string_view subKey, DWORD options, REGSAM access,
                    HKEY* result, DWORD* disposition) {
  return OpenOrCreate(root, subKey, options, access, result, disposition, true);
}

// Predefined keys are not in g_handles, so closing one always succeeds and changes nothing.
LONG RegCloseKey(HKEY key) {
  if (IsPredefinedKey(key)) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g_cursorsMutex);
    // The cursor goes first, so a handle value reused later starts its enumerations from scratch.
    g_cursors.erase(key);
  }
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  return g_handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Only the local machine is accepted. The result is the predefined root itself, not a new handle.
LONG RegConnectRegistry(std::u16string_view machine, HKEY root, HKEY* result) {
  size_t i = 0;
  while (i < machine.size() && machine[i] == u'\\') ++i;
  machine = machine.substr(i);
  if (!machine.empty() && !EqualsNoCase(machine, ComputerName())) return ERROR_BAD_NETPATH;
  if (!IsPredefinedKey(root)) return ERROR_INVALID_HANDLE;
  *result = root;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::u16string_view name, DWORD type, const void* data, int64_t size) {
  // A null data pointer is allowed only with size 0.
  if (size < 0 || size > kMaxValueSize || (!data && size > 0)) return ERROR_INVALID_PARAMETER;
  if (name.size() > kMaxValueNameLength || name.find(u'\0') != std::u16string_view::npos)
    return ERROR_INVALID_PARAMETER;
  return WriteOp(key, KEY_SET_VALUE, [&](KeyRef& ref) -> LONG {
    sqlite3_stmt* s = ref.hive->Stmt(
        "INSERT INTO vals(key,name,fold,type,data) VALUES(?1,?2,?3,?4,?5)"
        " ON CONFLICT(key,fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    if (!s) return ERROR_BADDB;
    std::string n = Utf16ToUtf8(name), fold = Fold(name);
    sqlite3_bind_int64(s, 1, ref.id);
    sqlite3_bind_text(s, 2, n.data(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, type);
    // For size 0, the empty literal keeps the pointer non-null, so SQLite stores an empty blob
    // rather than NULL.
    sqlite3_bind_blob(s, 5, size ? data : "", static_cast<int>(size), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : static_cast<LONG>(Hive::MapError(rc));
  });
}

LONG RegQueryValueEx(HKEY key, std::u16string_view name, DWORD* type, void* data, DWORD* size) {
  return ReadOp(key, KEY_QUERY_VALUE, [&](KeyRef& ref) -> LONG {
    sqlite3_stmt* s = ref.hive->Stmt("SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    if (!s) return ERROR_BADDB;
    std::string fold = Fold(name);
    sqlite3_bind_int64(s, 1, ref.id);
    sqlite3_bind_text(s, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    LONG result;
    if (rc == SQLITE_ROW) {
      result = CopyData(s, 0, 1, type, data, size);
    } else if (rc == SQLITE_DONE) {
      // With no row, the answer depends on the key. An existing key, or the root, means the value
      // is missing; an opened key that is gone gives ERROR_KEY_DELETED.
      result = KeyExists(*ref.hive, ref.id) || ref.id == kRootKeyId ? ERROR_FILE_NOT_FOUND
                                                                    : ERROR_KEY_DELETED;
    } else {
      result = static_cast<LONG>(Hive::MapError(rc));
    }
    sqlite3_reset(s);
    return result;
  });
}

// Probes the size first, then reads. If the value grew between the two calls, MORE_DATA starts the
// pair again.
LONG RegQueryValueBytes(HKEY key, std::u16string_view name, DWORD* type, std::string* bytes) {
  for (;;) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, type, nullptr, &size);
    if (rc) return rc;
    // Sized to the probed length. The resize after the second call trims it if the value shrank in
    // between.
    bytes->assign(size, '\0');
    rc = RegQueryValueEx(key, name, type, bytes->data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // changed in between
    if (rc == ERROR_SUCCESS) bytes->resize(size);
    return rc;
  }
}

// Deleting a value that is absent is an error, decided by the row count of the DELETE.
LONG RegDeleteValue(HKEY key, std::u16string_view name) {
  return WriteOp(key, KEY_SET_VALUE, [&](KeyRef& ref) -> LONG {
    sqlite3_stmt* s = ref.hive->Stmt("DELETE FROM vals WHERE key=?1 AND fold=?2");
    if (!s) return ERROR_BADDB;
    std::string fold = Fold(name);
    sqlite3_bind_int64(s, 1, ref.id);
    sqlite3_bind_text(s, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return static_cast<LONG>(Hive::MapError(rc));
    // sqlite3_changes counts the rows removed by this statement. A count of 0 means there was no
    // value by that name.
    return sqlite3_changes(sqlite3_db_handle(s)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

// Deletes one key's values (dv: "DELETE FROM vals WHERE key=?1") and the key's own row (dk:
// "DELETE FROM keys WHERE id=?1"). Returns SQLITE_DONE or the failing step's code.
// REQUIRES: a transaction is open.
int DeleteKeyRow(sqlite3_stmt* dv, sqlite3_stmt* dk, int64_t id) {
  // Values go before the key row, and the loop stops at the first step that does not return
  // SQLITE_DONE.
  for (sqlite3_stmt* st : {dv, dk}) {
    sqlite3_bind_int64(st, 1, id);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_DONE;
}

}  // namespace

LONG RegDeleteKey(HKEY root, std::u16string_view subKey) {
  // An empty path, or one made only of backslashes, would name the handle's own key, so it is
  // refused.
  if (SplitPath(subKey).empty()) return ERROR_ACCESS_DENIED;  // a key does not delete itself
  KeyRef ref;
  if (LONG rc = Lookup(root, &ref)) return rc;
  if (!ref.hive->writable()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  // The path is resolved before the transaction opens; its failure needs no rollback.
  if (LONG rc = Walk(ref, subKey, false, nullptr)) return rc;
  if (DWORD b = ref.hive->Begin()) return static_cast<LONG>(b);
  // Only a leaf key can be deleted here. Any child makes the call fail with ERROR_ACCESS_DENIED,
  // and nothing is removed.
  sqlite3_stmt* c = ref.hive->Stmt("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  if (!c) {
    ref.hive->Rollback();
    return ERROR_BADDB;
  }
  sqlite3_bind_int64(c, 1, ref.id);
  bool hasChildren = sqlite3_step(c) == SQLITE_ROW;
  sqlite3_reset(c);
  if (hasChildren) {
    ref.hive->Rollback();
    return ERROR_ACCESS_DENIED;
  }
  sqlite3_stmt* dv = ref.hive->Stmt("DELETE FROM vals WHERE key=?1");
  sqlite3_stmt* dk = ref.hive->Stmt("DELETE FROM keys WHERE id=?1");
  if (!dv || !dk) {
    ref.hive->Rollback();
    return ERROR_BADDB;
  }
  const int rc = DeleteKeyRow(dv, dk, ref.id);
  if (rc != SQLITE_DONE) {
    ref.hive->Rollback();
    return static_cast<LONG>(Hive::MapError(rc));
  }
  return static_cast<LONG>(ref.hive->Commit());
}

// Deletes the key at the path together with everything below it, in one transaction.
LONG RegDeleteTree(HKEY root, std::u16string_view subKey) {
  if (SplitPath(subKey).empty()) return ERROR_ACCESS_DENIED;  // a key does not delete itself
  KeyRef ref;
  if (LONG rc = Lookup(root, &ref)) return rc;
  if (!ref.hive->writable()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  if (LONG rc = Walk(ref, subKey, false, nullptr)) return rc;
  sqlite3_stmt* children = ref.hive->Stmt("SELECT id FROM keys WHERE parent=?1");
  sqlite3_stmt* dv = ref.hive->Stmt("DELETE FROM vals WHERE key=?1");
  sqlite3_stmt* dk = ref.hive->Stmt("DELETE FROM keys WHERE id=?1");
  // All statements are prepared before Begin, so a preparation failure returns without opening a
  // transaction.
  if (!children || !dv || !dk) return ERROR_BADDB;
  if (DWORD b = ref.hive->Begin()) return static_cast<LONG>(b);
  // Every key below, level by level (each found through the parent index), then each key's
  // values and the key itself: one step per key and value, however deep or wide the tree.
  std::vector<int64_t> ids{ref.id};
  int rc = SQLITE_DONE;
  // ids grows while it is read, which gives a breadth-first walk. With A holding B and C, and B
  // holding D, the list becomes A, B, C, D.
  for (size_t i = 0; i < ids.size() && rc == SQLITE_DONE; ++i) {
    sqlite3_bind_int64(children, 1, ids[i]);
    // The loop ends on SQLITE_DONE, which lets the outer loop go on, or on an error, which stops
    // it.
    while ((rc = sqlite3_step(children)) == SQLITE_ROW)
      ids.push_back(sqlite3_column_int64(children, 0));
    sqlite3_reset(children);
  }
  // Rows are removed parent first. That is allowed because all deletes share one transaction.
  for (size_t i = 0; i < ids.size() && rc == SQLITE_DONE; ++i) rc = DeleteKeyRow(dv, dk, ids[i]);
  if (rc != SQLITE_DONE) {
    ref.hive->Rollback();
    return static_cast<LONG>(Hive::MapError(rc));
  }
  return static_cast<LONG>(ref.hive->Commit());
}

// Sub keys are listed in folded-name order. With a valid cursor, the next name is found by "fold
// >" the last one returned instead of skipping index rows with OFFSET.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string* name) {
  return ReadOp(key, KEY_ENUMERATE_SUB_KEYS, [&](KeyRef& ref) -> LONG {
    int64_t changes = 0, dataVersion = 0;
    HiveVersion(*ref.hive, &changes, &dataVersion);
    std::optional<EnumCursor> cursor = CursorFor(key, false, ref, index, changes, dataVersion);
    sqlite3_stmt* s =
        cursor
            ? ref.hive->Stmt(
                  "SELECT name, fold FROM keys WHERE parent=?1 AND fold>?2 ORDER BY fold LIMIT 1")
            : ref.hive->Stmt(
                  "SELECT name, fold FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    if (!s) return ERROR_BADDB;
    sqlite3_bind_int64(s, 1, ref.id);
    if (cursor)
      sqlite3_bind_text(s, 2, cursor->lastFold.data(), static_cast<int>(cursor->lastFold.size()),
                        SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(s, 2, index);
    int rc = sqlite3_step(s);
    // Stays ERROR_NO_MORE_ITEMS when the key still exists and has no entry at this index.
    LONG result = ERROR_NO_MORE_ITEMS;
    if (rc == SQLITE_ROW) {
      *name = Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      EnumCursor next;
      next.keyId = ref.id;
      next.index = index;
      // Copied with its byte length, because it is bound back as text on the next call.
      next.lastFold.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(s, 1)));
      next.changes = changes;
      next.dataVersion = dataVersion;
      SaveCursor(key, false, next);
      result = ERROR_SUCCESS;
    } else if (rc != SQLITE_DONE) {
      result = static_cast<LONG>(Hive::MapError(rc));
    } else if (!KeyExists(*ref.hive, ref.id)) {
      result = ERROR_KEY_DELETED;
    }
    sqlite3_reset(s);
    return result;
  });
}

// Values are listed in row-id order. Because the upsert keeps the id, this is the order in which
// the values were first created.
LONG RegEnumValue(HKEY key, DWORD index, std::u16string* name, DWORD* type, void* data,
                  DWORD* size) {
  return ReadOp(key, KEY_QUERY_VALUE, [&](KeyRef& ref) -> LONG {
    int64_t changes = 0, dataVersion = 0;
    HiveVersion(*ref.hive, &changes, &dataVersion);
    std::optional<EnumCursor> cursor = CursorFor(key, true, ref, index, changes, dataVersion);
    sqlite3_stmt* s =
        cursor ? ref.hive->Stmt(
                     "SELECT name, type, data, id FROM vals WHERE key=?1 AND id>?2 ORDER BY id"
                     " LIMIT 1")
               : ref.hive->Stmt(
                     "SELECT name, type, data, id FROM vals WHERE key=?1 ORDER BY id LIMIT 1"
                     " OFFSET ?2");
    if (!s) return ERROR_BADDB;
    sqlite3_bind_int64(s, 1, ref.id);
    // The same parameter holds the last value id when a cursor is used, and the row offset
    // otherwise.
    sqlite3_bind_int64(s, 2, cursor ? cursor->lastId : static_cast<int64_t>(index));
    int rc = sqlite3_step(s);
    LONG result = ERROR_NO_MORE_ITEMS;
    if (rc == SQLITE_ROW) {
      if (name) *name = Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      // The cursor is saved even when CopyData returns MORE_DATA. Asking for the same index again
      // then uses OFFSET, and the following index uses the cursor.
      result = CopyData(s, 1, 2, type, data, size);
      EnumCursor next;
      next.keyId = ref.id;
      next.index = index;
      next.lastId = sqlite3_column_int64(s, 3);
      next.changes = changes;
      next.dataVersion = dataVersion;
      SaveCursor(key, true, next);
    } else if (rc != SQLITE_DONE) {
      result = static_cast<LONG>(Hive::MapError(rc));
    } else if (!KeyExists(*ref.hive, ref.id)) {
      result = ERROR_KEY_DELETED;
    }
    sqlite3_reset(s);
    return result;
  });
}

// Counts direct sub keys and values. maxDataLen is the longest value's size in bytes, and coalesce
// makes it 0 when the key has no values.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values, DWORD* maxDataLen) {
  return ReadOp(key, KEY_QUERY_VALUE, [&](KeyRef& ref) -> LONG {
    if (!KeyExists(*ref.hive, ref.id)) return ERROR_KEY_DELETED;
    sqlite3_stmt* k = ref.hive->Stmt("SELECT count(*) FROM keys WHERE parent=?1");
    sqlite3_stmt* v =
        ref.hive->Stmt("SELECT count(*), coalesce(max(length(data)),0) FROM vals WHERE key=?1");
    if (!k || !v) return ERROR_BADDB;
    sqlite3_bind_int64(k, 1, ref.id);
    sqlite3_bind_int64(v, 1, ref.id);
    // Both aggregate queries always yield one row, so no row is treated as a database failure.
    if (sqlite3_step(k) != SQLITE_ROW || sqlite3_step(v) != SQLITE_ROW) {
      sqlite3_reset(k);
      sqlite3_reset(v);
      return ERROR_BADDB;
    }
    if (subKeys) *subKeys = static_cast<DWORD>(sqlite3_column_int64(k, 0));
    if (values) *values = static_cast<DWORD>(sqlite3_column_int64(v, 0));
    if (maxDataLen) *maxDataLen = static_cast<DWORD>(sqlite3_column_int64(v, 1));
    sqlite3_reset(k);
    sqlite3_reset(v);
    return ERROR_SUCCESS;
  });
}

LONG RegGetKeySecurity(HKEY key, KeySecurity* security) {
  KeyRef ref;
  if (LONG rc = Lookup(key, &ref)) return rc;
  if (LONG rc = CheckRight(ref, READ_CONTROL)) return rc;
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  // The root row is also looked up by id, so even predefined keys report their stored owner.
  if (!ref.hive->present()) return ERROR_FILE_NOT_FOUND;
  sqlite3_stmt* s = ref.hive->Stmt("SELECT owner, userfull FROM keys WHERE id=?1");
  if (!s) return ERROR_BADDB;
  sqlite3_bind_int64(s, 1, ref.id);
  int rc = sqlite3_step(s);
  // No row for the handle's id means the key was deleted after it was opened.
  LONG result = ERROR_KEY_DELETED;
  if (rc == SQLITE_ROW) {
    security->owner = Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    security->userFullControl = sqlite3_column_int(s, 1) != 0;
    result = ERROR_SUCCESS;
  }
  sqlite3_reset(s);
  return result;
}

LONG RegSetKeyOwner(HKEY key, std::u16string_view owner) {
  // Rejected before any lock or transaction is taken.
  if (owner.empty()) return ERROR_INVALID_OWNER;
  return WriteOp(key, WRITE_OWNER, [&](KeyRef& ref) -> LONG {
    sqlite3_stmt* s = ref.hive->Stmt("UPDATE keys SET owner=?2 WHERE id=?1");
    if (!s) return ERROR_BADDB;
    std::string o = Utf16ToUtf8(owner);
    sqlite3_bind_int64(s, 1, ref.id);
    sqlite3_bind_text(s, 2, o.data(), static_cast<int>(o.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : static_cast<LONG>(Hive::MapError(rc));
  });
}

// Sets or clears the userfull flag that RegGetKeySecurity reports.
LONG RegSetKeyAccess(HKEY key, bool userFullControl) {
  return WriteOp(key, WRITE_DAC, [&](KeyRef& ref) -> LONG {
    sqlite3_stmt* s = ref.hive->Stmt("UPDATE keys SET userfull=?2 WHERE id=?1");
    if (!s) return ERROR_BADDB;
    sqlite3_bind_int64(s, 1, ref.id);
    sqlite3_bind_int(s, 2, userFullControl ? 1 : 0);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : static_cast<LONG>(Hive::MapError(rc));
  });
}

// Only the five predefined roots have names; any other handle gives an empty string.
std::u16string RegRootName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return u"HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return u"HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return u"HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return u"HKEY_USERS";
    case HKEY_CURRENT_CONFIG:
      return u"HKEY_CURRENT_CONFIG";
    default:
      return std::u16string();
  }
}

// Matches the long or short form without regard to case, so "hklm" gives HKEY_LOCAL_MACHINE. *root
// is left untouched when nothing matches.
bool RegParseRoot(std::u16string_view name, HKEY* root) {
  static const struct {
    const char16_t* longName;
    const char16_t* shortName;
    HKEY key;
  } kRoots[] = {
      {u"HKEY_CLASSES_ROOT", u"HKCR", HKEY_CLASSES_ROOT},
      {u"HKEY_CURRENT_USER", u"HKCU", HKEY_CURRENT_USER},
      {u"HKEY_LOCAL_MACHINE", u"HKLM", HKEY_LOCAL_MACHINE},
      {u"HKEY_USERS", u"HKU", HKEY_USERS},
      {u"HKEY_CURRENT_CONFIG", u"HKCC", HKEY_CURRENT_CONFIG},
  };
  for (const auto& r : kRoots) {
    if (EqualsNoCase(name, r.longName) || EqualsNoCase(name, r.shortName)) {
      *root = r.key;
      return true;
    }
  }
  return false;
}

// Root name plus the stored path, such as "HKEY_CURRENT_USER\\Software\\X". An unknown handle
// gives an empty string.
std::u16string RegKeyPath(HKEY key) {
  KeyRef ref;
  if (Lookup(key, &ref)) return std::u16string();
  std::u16string p = RegRootName(ref.root);
  if (!ref.path.empty()) p += u"\\" + ref.path;
  return p;
}

// An empty path means the root has no hive file, which is reported as an invalid handle.
LONG RegCheckHive(HKEY root, std::string* path) {
  bool writable = false;
  *path = reg::HivePath(root, &writable);
  if (path->empty()) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(reg::CheckHiveFile(*path));
}

LONG RegKeepDamagedHive(HKEY root, std::string* copyPath) {
  bool writable = false;
  const std::string path = reg::HivePath(root, &writable);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  // The name is "damaged-" followed by the UTC date and time as year, month, day, "T", hour,
  // minute, second.
  strftime(stamp, sizeof stamp, "damaged-%Y%m%dT%H%M%S", &t);
  // Several copies in one second (boot, then the service) get a counter.
  int e = reg::KeepHiveCopy(path, stamp, copyPath);
  // Up to 98 more names, with suffixes "-2" through "-99", are tried while the name is already
  // taken. Past that, EEXIST becomes ERROR_ALREADY_EXISTS.
  for (int n = 2; e == EEXIST && n < 100; ++n)
    e = reg::KeepHiveCopy(path, std::string(stamp) + "-" + std::to_string(n), copyPath);
  // Maps the errno from KeepHiveCopy to a Windows code. Any errno not listed becomes
  // ERROR_REGISTRY_IO_FAILED.
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Runs fn inside one transaction on root's hive. Any non-zero code from fn rolls back everything
// fn wrote.
LONG RegTransaction(HKEY root, const std::function<LONG()>& fn) {
  KeyRef ref;
  if (LONG rc = Lookup(root, &ref)) return rc;
  if (!ref.hive->writable()) return ERROR_ACCESS_DENIED;
  // The mutex is recursive, so Reg calls inside fn on the same hive can take it again on this
  // thread.
  std::lock_guard<std::recursive_mutex> lock(ref.hive->mutex());
  if (DWORD b = ref.hive->Begin()) return static_cast<LONG>(b);
  LONG rc = fn();
  if (rc) {
    ref.hive->Rollback();
    return rc;
  }
  return static_cast<LONG>(ref.hive->Commit());
}

}  // namespace vlt
