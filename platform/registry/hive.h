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

// The process's hive object for a path, opened on first use and kept while the path is the same.
std::shared_ptr<Hive> GetHive(uint32_t root, DWORD* error);

}  // namespace vlt::reg
