// The registry: keys and typed values in SQLite hives.
//
// HKEY_LOCAL_MACHINE is the hive VAULTINE_ROOT/registry/machine.hive; HKEY_CURRENT_USER is the
// hive user.hive in the effective user's configuration directory (platform/base/machine.h).
// Hives are opened in WAL mode with full synchronous writes and a busy timeout; every write is
// one BEGIN IMMEDIATE transaction, so several processes read and write one hive safely and an
// acknowledged write is on disk.
//
// Keys and value names are case-insensitive and case-preserving. Sub keys enumerate in name
// order, values in creation order (a value written again keeps its place). Values keep their
// type and raw bytes. The empty value name is the key's default value.
//
// HKEY_LOCAL_MACHINE is writable by administrators only: anybody else opens it read-only and
// gets ERROR_ACCESS_DENIED on any write (the hive file's permissions enforce the same). Every
// key carries a minimal security record: an owner (a user name) and whether its owner has full
// control in addition to the administrators.
//
// Results are Windows error codes: 0 success, 2 not found, 5 access denied, 6 invalid handle,
// 87 bad parameter, 234 more data (with the size needed), 259 no more items, 1009 the hive
// file is not a database or is damaged, 1018 the key was deleted, 53 a remote machine.
//
// Thread safety: every function may be called from any thread. A key handle may be used by
// several threads at once; closing it while another thread uses it is the caller's error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

namespace vlt {

// Key handles. Predefined keys have the highest bit set; opened keys are small integers.
using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY kNoKey = 0;

inline constexpr bool IsPredefinedKey(HKEY k) {
  return (k & 0x80000000u) != 0;
}

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
using REGSAM = DWORD;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM DELETE_ACCESS = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options of open and create.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;

// Dispositions reported by create.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key name (one path component) and value name, in UTF-16 code units. Names holding a
// NUL are refused as well (ERROR_INVALID_PARAMETER): such a key could never be reached again.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

// Largest value accepted (as the Windows registry: just under 1 GiB is not useful here; values
// beyond 64 MiB are refused with ERROR_INVALID_PARAMETER).
inline constexpr int64_t kMaxValueSize = 64ll << 20;

// Opens an existing key below root (a predefined key or an open key). An empty sub key opens
// root itself again. Access is checked against the caller's rights: writes to
// HKEY_LOCAL_MACHINE need an administrator; MAXIMUM_ALLOWED grants what the caller may have.
// The view flags are accepted and ignored (one view). REG_OPTION_BACKUP_RESTORE needs an
// administrator and grants full access.
[[nodiscard]] LONG RegOpenKeyEx(HKEY root, std::u16string_view subKey, DWORD options, REGSAM access,
                                HKEY* result);

// Creates a key and its missing parents, or opens it. disposition may be null.
[[nodiscard]] LONG RegCreateKeyEx(HKEY root, std::u16string_view subKey, DWORD options,
                                  REGSAM access, HKEY* result, DWORD* disposition);

// Closes an opened key; closing a predefined key does nothing.
LONG RegCloseKey(HKEY key);

// Refuses every machine but the local one with ERROR_BAD_NETPATH; for the local machine gives
// root back.
[[nodiscard]] LONG RegConnectRegistry(std::u16string_view machine, HKEY root, HKEY* result);

// Writes a value (replacing type and data). A negative size or one over kMaxValueSize gives
// ERROR_INVALID_PARAMETER; data may be null only with size 0. REQUIRES: KEY_SET_VALUE.
[[nodiscard]] LONG RegSetValueEx(HKEY key, std::u16string_view name, DWORD type, const void* data,
                                 int64_t size);

// Reads a value. type and size may be null. With data null, *size receives the size. When the
// buffer is too small: ERROR_MORE_DATA and *size = the size needed (buffer left as is).
// REQUIRES: KEY_QUERY_VALUE.
[[nodiscard]] LONG RegQueryValueEx(HKEY key, std::u16string_view name, DWORD* type, void* data,
                                   DWORD* size);

// Convenience: reads a whole value into bytes.
[[nodiscard]] LONG RegQueryValueBytes(HKEY key, std::u16string_view name, DWORD* type,
                                      std::string* bytes);

// Deletes a value. ERROR_FILE_NOT_FOUND when there is none. REQUIRES: KEY_SET_VALUE.
[[nodiscard]] LONG RegDeleteValue(HKEY key, std::u16string_view name);

// Deletes a key that has no sub keys (ERROR_ACCESS_DENIED when it has some, as Windows).
[[nodiscard]] LONG RegDeleteKey(HKEY root, std::u16string_view subKey);

// Deletes a key with every key and value below it, in one transaction; ERROR_FILE_NOT_FOUND when
// there is no such key. Its cost grows with the number of keys and values removed, not with the
// depth of the tree. REQUIRES: write access to the hive.
[[nodiscard]] LONG RegDeleteTree(HKEY root, std::u16string_view subKey);

// Enumerates sub keys by index: ERROR_NO_MORE_ITEMS past the end. Asking for the indexes of a
// handle in order (0, 1, 2, ...) costs the same for every index: each call continues where the
// previous one stopped as long as the hive has not changed in between.
// REQUIRES: KEY_ENUMERATE_SUB_KEYS.
[[nodiscard]] LONG RegEnumKeyEx(HKEY key, DWORD index, std::u16string* name);

// Enumerates values by index, in creation order. data/size as RegQueryValueEx (ERROR_MORE_DATA
// with the size needed, and the name still returned). In-order indexes cost the same for every
// index, as for sub keys. REQUIRES: KEY_QUERY_VALUE.
[[nodiscard]] LONG RegEnumValue(HKEY key, DWORD index, std::u16string* name, DWORD* type,
                                void* data, DWORD* size);

// Counts of sub keys and values, and the longest value data. Any pointer may be null.
[[nodiscard]] LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values, DWORD* maxDataLen);

// Key security. owner is a user name; userFullControl says whether the owner has full control
// beside the administrators. Changing the owner needs an administrator (WRITE_OWNER);
// changing the access list needs WRITE_DAC.
struct KeySecurity {
  std::u16string owner;
  bool userFullControl = false;
};
[[nodiscard]] LONG RegGetKeySecurity(HKEY key, KeySecurity* security);
[[nodiscard]] LONG RegSetKeyOwner(HKEY key, std::u16string_view owner);
[[nodiscard]] LONG RegSetKeyAccess(HKEY key, bool userFullControl);

// The full path of an opened key ("HKEY_LOCAL_MACHINE\\Software\\..."), for messages.
std::u16string RegKeyPath(HKEY key);

// Names of the predefined keys, and a parse of one ("HKLM" and "HKEY_LOCAL_MACHINE" alike).
std::u16string RegRootName(HKEY root);
bool RegParseRoot(std::u16string_view name, HKEY* root);

// Checks the hive file of root without creating it: 0 when it opens or has never been made,
// else the error (ERROR_BADDB for a file that is not a database, fails its check, is empty, or
// is missing after it existed). *path receives the hive file's path.
[[nodiscard]] LONG RegCheckHive(HKEY root, std::string* path);

// Copies the hive file of root (with its write-ahead log) aside as
// "<hive>.damaged-YYYYMMDDTHHMMSS" (with "-N" added when that name is taken), for recovery by
// hand. 0 and *copyPath set, or a Windows
// error code.
[[nodiscard]] LONG RegKeepDamagedHive(HKEY root, std::string* copyPath);

// Runs fn inside one write transaction on the hive of root: everything fn writes through
// handles of that hive lands together or, when fn returns non-zero, not at all. Calls on other
// threads wait for it. Used by .reg import.
[[nodiscard]] LONG RegTransaction(HKEY root, const std::function<LONG()>& fn);

}  // namespace vlt
