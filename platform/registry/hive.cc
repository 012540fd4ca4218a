// SQLite hives.
#include "platform/registry/hive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/users/users.h"

namespace vlt::reg {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, owner TEXT NOT NULL DEFAULT '',"
    " userfull INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    // Values enumerate in creation order: by (key, id) without sorting the key's values.
    "CREATE INDEX IF NOT EXISTS vals_key ON vals(key);";

bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Leaves the marker that says the hive at path exists (mode 0644, empty). Best effort: without
// it a lost hive is only taken for a first start.
void MarkCreated(const std::string& path) {
  const std::string marker = HiveMarkerPath(path);
  if (FileExists(marker)) return;
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Copies one file; 0 or an errno value.
int CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  char buf[1 << 16];
  int e = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        e = errno;
        break;
      }
      done += w;
    }
    if (e) break;
  }
  if (!e && fsync(out) != 0) e = errno;
  close(in);
  if (close(out) != 0 && !e) e = errno;
  if (e) unlink(to.c_str());
  return e;
}

}  // namespace

DWORD Hive::MapError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::shared_ptr<Hive> Hive::Open(const std::string& path, bool writable, DWORD* error) {
  std::shared_ptr<Hive> h(new Hive());
  h->path_ = path;
  h->writable_ = writable;
  *error = ERROR_SUCCESS;
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  // A hive that existed is never made again: missing or empty, it is reported as damaged so
  // that nobody takes an empty registry for a clean one.
  if (!exists && FileExists(HiveMarkerPath(path))) {
    *error = ERROR_BADDB;
    return nullptr;
  }
  if (exists && st.st_size == 0) {
    *error = ERROR_BADDB;
    return nullptr;
  }
  if (!exists && !writable) return h;  // an empty hive that nobody here may create
  if (writable) {
    size_t slash = path.find_last_of('/');
    if (int e = MakeDirs(path.substr(0, slash), 0755)) {
      *error = e == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
  }
  int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &h->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = MapError(rc);
    return nullptr;
  }
  if (!exists) chmod(path.c_str(), 0644);
  *error = h->Init();
  if (*error) return nullptr;
  if (writable) MarkCreated(path);
  return h;
}

DWORD Hive::Init() {
  sqlite3_busy_timeout(db_, 15000);
  sqlite3_extended_result_codes(db_, 0);
  // Keep the write-ahead log and its index after the last connection closes, so that readers
  // without write access to the folder can still open the hive.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  char* err = nullptr;
  int rc;
  if (writable_) {
    rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return MapError(rc);
    // The last connection to close copies the log into the hive; the log kept is then emptied.
    // Left full, its frames would be read back and copied (and synced) once more by the next
    // process to close the hive, which a command that only reads would pay every time.
    rc = sqlite3_exec(db_, "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapError(rc);
  }
  rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return MapError(rc);
  // A damaged file must not be mistaken for an empty hive.
  sqlite3_stmt* check = nullptr;
  rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &check, nullptr);
  if (rc != SQLITE_OK) return MapError(rc);
  rc = sqlite3_step(check);
  bool ok = rc == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
  sqlite3_finalize(check);
  if (rc != SQLITE_ROW) return MapError(rc);
  if (!ok) return ERROR_BADDB;
  if (writable_) {
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapError(rc);
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db_, "INSERT OR IGNORE INTO keys(id,parent,name,fold) VALUES(1,0,'','')",
                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return MapError(rc);
    }
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapError(rc);
  } else {
    // A reader needs the schema a writer made; a file without it is not a hive.
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db_, "SELECT id FROM keys WHERE id=1", -1, &s, nullptr);
    if (rc != SQLITE_OK) return ERROR_BADDB;
    sqlite3_finalize(s);
  }
  return ERROR_SUCCESS;
}

Hive::~Hive() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

sqlite3_stmt* Hive::Stmt(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    return nullptr;
  stmts_[sql] = s;
  return s;
}

DWORD Hive::Begin() {
  if (!writable_ || !db_) return ERROR_ACCESS_DENIED;
  if (depth_++ > 0) return ERROR_SUCCESS;
  failed_ = false;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    depth_ = 0;
    return MapError(rc);
  }
  return ERROR_SUCCESS;
}

DWORD Hive::Commit() {
  if (--depth_ > 0) return ERROR_SUCCESS;
  if (failed_) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return ERROR_REGISTRY_IO_FAILED;
  }
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return MapError(rc);
  }
  return ERROR_SUCCESS;
}

void Hive::Rollback() {
  if (--depth_ > 0) {
    failed_ = true;  // the outermost Commit rolls back
    return;
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string HivePath(uint32_t root, bool* writable) {
  switch (root) {
    case HKEY_LOCAL_MACHINE:
      *writable = IsAdministrator();
      return VaultineRoot() + "/registry/machine.hive";
    case HKEY_CURRENT_USER:
      *writable = true;
      return UserConfigDir() + "/user.hive";
    default:
      *writable = false;
      return std::string();
  }
}

std::string HiveMarkerPath(const std::string& hivePath) {
  return hivePath + ".created";
}

DWORD CheckHiveFile(const std::string& path) {
  DWORD error = ERROR_SUCCESS;
  Hive::Open(path, false, &error);
  return error;
}

int KeepHiveCopy(const std::string& path, const std::string& suffix, std::string* copyPath) {
  const std::string base = path + "." + suffix;
  int e = 0;
  bool copied = false;
  // The hive and its write-ahead log belong together; the shared-memory index is rebuilt.
  for (const char* part : {"", "-wal"}) {
    const std::string from = path + part;
    if (!FileExists(from)) continue;
    if ((e = CopyFile(from, base + part))) return e;
    copied = true;
  }
  if (!copied) return ENOENT;
  *copyPath = base;
  return 0;
}

std::shared_ptr<Hive> GetHive(uint32_t root, DWORD* error) {
  static std::mutex cacheMutex;  // guards cache
  static std::map<std::string, std::shared_ptr<Hive>> cache;
  bool writable = false;
  std::string path = HivePath(root, &writable);
  if (path.empty()) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::string cacheKey = path + (writable ? "|w" : "|r");
  auto it = cache.find(cacheKey);
  if (it != cache.end() && (it->second->present() || !FileExists(path))) {
    *error = ERROR_SUCCESS;
    return it->second;
  }
  auto hive = Hive::Open(path, writable, error);
  if (hive) cache[cacheKey] = hive;  // a failed open is tried again next time
  return hive;
}

}  // namespace vlt::reg
