// One registry hive: a SQLite database of keys and values, shared by every handle of this
// process that points into it.
//
// Schema: keys(id, parent, name, fold, owner, userfull) with the root key id 1, and
// vals(id, key, name, fold, type, data); "fold" is the upper-cased name, unique per parent (keys)
// or per key (values), so lookups are case-insensitive while names keep their case. Values
// enumerate by id, which is their creation order.
//
// Locking: every operation takes the hive's recursive mutex, so one connection serves all
// threads; Begin()/Commit() nest, and only the outermost pair touches SQLite (BEGIN IMMEDIATE).
// Across processes SQLite's own locks (WAL, busy timeout) serialize writers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/wintypes.h"

namespace vlt::reg {

inline constexpr int64_t kRootKeyId = 1;

class Hive {
 public:
  // Opens (and, when writable, creates) the hive file. *error receives 0 or a Windows code:
  // 1009 when the file is not a database or fails its check.
  static std::shared_ptr<Hive> Open(const std::string& path, bool writable, DWORD* error);
  ~Hive();

  bool writable() const { return writable_; }
  // False when the file does not exist and could not be created (a reader of a missing hive):
  // every key is then missing.
  bool present() const { return db_ != nullptr; }

  std::recursive_mutex& mutex() { return mu_; }

  // A cached prepared statement, reset and with cleared bindings.
  // REQUIRES: mutex() held for as long as the statement is used.
  sqlite3_stmt* Stmt(const char* sql);

  // Nested write transaction. REQUIRES: mutex() held from Begin to Commit/Rollback.
  DWORD Begin();
  DWORD Commit();
  void Rollback();
  bool inTransaction() const { return depth_ > 0; }

  // Converts a SQLite result code into a Windows error code.
  static DWORD MapError(int rc);

 private:
  Hive() = default;
  DWORD Init();

  std::string path_;
  bool writable_ = false;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::map<const char*, sqlite3_stmt*> stmts_;  // guarded by mu_
  int depth_ = 0;                               // guarded by mu_
  bool failed_ = false;                         // an inner Rollback; guarded by mu_
};

// The hive file of a predefined key for the current machine root and user, or empty when the
// root has no hive here. writable tells whether this process may write it.
std::string HivePath(uint32_t root, bool* writable);

// The file whose presence says that the hive at hivePath was made: "<hivePath>.created". It is
// written when a writer first opens the hive; a hive missing while its marker exists is damaged
// (ERROR_BADDB), never made again empty. An administrator who means to start over with an
// empty registry removes the marker as well.
std::string HiveMarkerPath(const std::string& hivePath);

// Opens the hive file read-only and checks it: 0, or the error an open gives (ERROR_BADDB for a
// file that is not a database, fails its check, is empty, or is missing after it existed).
DWORD CheckHiveFile(const std::string& path);

// Copies the hive file and its write-ahead log to "<path>.<suffix>" and "<path>.<suffix>-wal"
// (new files, mode 0600, synced), so that a damaged hive can be recovered by hand. 0 and
// *copyPath set, or an errno value (ENOENT when there is no file to copy; EEXIST when a copy of
// that name exists).
int KeepHiveCopy(const std::string& path, const std::string& suffix, std::string* copyPath);

// The process's hive object for a path, opened on first use and kept while the path is the same.
std::shared_ptr<Hive> GetHive(uint32_t root, DWORD* error);

}  // namespace vlt::reg
