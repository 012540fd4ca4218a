/*
 * Exercises the registry API end to end against real hive files: case rules, value order and
 * bytes, error codes, access rights, concurrent writers, damaged hives, transactions, and .reg
 * import and export. Each test runs in a fixture that points the machine root and the user
 * configuration folder at a fresh temporary directory, so every hive a test touches is made there.
 * The helpers create keys and record their handles so TearDown closes them, and Set and Get pass
 * raw bytes through RegSetValueEx and RegQueryValueBytes. Tests that need another user or
 * concurrent writers fork children, which open their own handles and report through their exit
 * code.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/registry/regfile.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

// Each test gets a machine of its own: a fresh VAULTINE_ROOT and user configuration folder.
class RegistryTest : public ::testing::Test {
 protected:
  // The previous values are saved first so TearDown can put them back. The registry finds both
  // hives from these two variables, as the tests that change the root mid-test show, so pointing
  // them at the temporary directory redirects HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER alike.
  void SetUp() override {
    oldRoot_ = getenv("VAULTINE_ROOT");
    oldConfig_ = getenv("XDG_CONFIG_HOME");
    setenv("VAULTINE_ROOT", (dir_.path() + "/root").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
  }
  // Every handle recorded in open_ is closed before the variables are restored, and RegCloseKey's
  // result is ignored; handles that tests push themselves are closed here too.
  void TearDown() override {
    for (HKEY k : open_) RegCloseKey(k);
    setenv("VAULTINE_ROOT", oldRoot_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
  }
  // Opens or creates the key with full access and records the handle for TearDown. A failed create
  // counts as a test failure, but the handle is still recorded and returned, so later calls on it
  // fail with their own error.
  HKEY Create(HKEY root, std::u16string_view path) {
    HKEY k = kNoKey;
    EXPECT_EQ(RegCreateKeyEx(root, path, 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    open_.push_back(k);
    return k;
  }
  // Packs the 32-bit value into four bytes in host byte order, the form REG_DWORD data is compared
  // against throughout.
  static std::string Dword(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
  // The string's exact length is passed, so embedded NULs stay part of the data.
  static LONG Set(HKEY k, std::u16string_view name, DWORD type, const std::string& data) {
    return RegSetValueEx(k, name, type, data.data(), static_cast<int64_t>(data.size()));
  }
  // A failed read counts as a test failure, and the caller then compares whatever
  // RegQueryValueBytes left in the string.
  static std::string Get(HKEY k, std::u16string_view name, DWORD* type = nullptr) {
    std::string bytes;
    DWORD t = 0;
    EXPECT_EQ(RegQueryValueBytes(k, name, &t, &bytes), ERROR_SUCCESS);
    if (type) *type = t;
    return bytes;
  }
  // Runs fn in a child process as the user "nobody"; returns its exit code.
  static int AsNobody(const std::function<int()>& fn) {
    // The group is dropped before the user, because after the user id changes setresgid is no
    // longer permitted. Exit code 100 means the switch failed and 101 means the child did not exit
    // normally, such as by a signal; the callers' functions return other codes.
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
      // _exit skips the child's atexit handlers and test framework teardown, so only the parent
      // reports results.
      _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  }

  // The per-test directory; SetUp places the root and config folders below it.
  testing::TempDir dir_;
  std::string oldRoot_, oldConfig_;
  std::vector<HKEY> open_;
};

// The value is written under two spellings and read under a third. The second Set replaces the
// first value rather than adding one, enumeration shows the spelling first written, and RegKeyPath
// gives the names as created, not as opened.
TEST_F(RegistryTest, KeysAndValuesAreCaseInsensitiveAndCasePreserving) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Lumivane\\Vaultine");
  ASSERT_EQ(Set(k, u"MixedCase", REG_DWORD, Dword(7)), ERROR_SUCCESS);
  ASSERT_EQ(Set(k, u"MIXEDCASE", REG_DWORD, Dword(8)), ERROR_SUCCESS);  // same value

  HKEY again = kNoKey;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\lumivane\\VAULTINE", 0, KEY_READ, &again),
            ERROR_SUCCESS);
  open_.push_back(again);
  EXPECT_EQ(Get(again, u"mixedcase"), Dword(8));
  std::u16string name;
  ASSERT_EQ(RegEnumValue(again, 0, &name, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, u"MixedCase");
  EXPECT_EQ(RegEnumValue(again, 1, &name, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegKeyPath(again), u"HKEY_LOCAL_MACHINE\\Software\\Lumivane\\Vaultine");

  // Opening with a lower-case path reaches the existing key, and enumeration still returns the sub
  // key's stored spelling.
  HKEY sw = Create(HKEY_LOCAL_MACHINE, u"software");
  ASSERT_EQ(RegEnumKeyEx(sw, 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Lumivane");
  DWORD disposition = 0;
  HKEY k2;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\LUMIVANE", 0, KEY_READ, &k2, &disposition),
      ERROR_SUCCESS);
  open_.push_back(k2);
  // Create on an existing key, spelled differently, opens it rather than making a second one.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
}

// Eight values of different types are written, including the default value and an empty REG_NONE,
// and then the first is overwritten. Enumeration must give names and types in write order, with
// index 0 still first and holding the new bytes.
TEST_F(RegistryTest, ValuesEnumerateInCreationOrderAndKeepTypeAndBytes) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Order");
  struct Case {
    std::u16string name;
    DWORD type;
    std::string data;
  } cases[] = {
      {u"zeta", REG_SZ, std::string("a\0\0\0", 4)},
      {u"alpha", REG_BINARY, std::string("\x00\xff\x10", 3)},
      {u"", REG_DWORD, Dword(0xdeadbeef)},
      {u"multi", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
      {u"q", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {u"none", REG_NONE, std::string()},
      {u"big", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x00", 4)},
      {u"exp", REG_EXPAND_SZ, std::string("%\0\0\0", 4)},
  };
  for (const auto& c : cases) ASSERT_EQ(Set(k, c.name, c.type, c.data), ERROR_SUCCESS);
  ASSERT_EQ(Set(k, u"zeta", REG_SZ, std::string("b\0\0\0", 4)), ERROR_SUCCESS);  // keeps place
  // Data is null in the enumeration call, so only name, type and size come back; Get then reads
  // the bytes by the returned name.
  for (DWORD i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::u16string name;
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegEnumValue(k, i, &name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(name, cases[i].name);
    EXPECT_EQ(type, cases[i].type);
    EXPECT_EQ(Get(k, name), i == 0 ? std::string("b\0\0\0", 4) : cases[i].data);
  }
}

TEST_F(RegistryTest, ErrorCodes) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"E");
  ASSERT_EQ(Set(k, u"v", REG_BINARY, "12345678"), ERROR_SUCCESS);
  HKEY none;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"E\\missing", 0, KEY_READ, &none),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(k, u"missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // The 4-byte buffer is smaller than the 8-byte value. ERROR_MORE_DATA must put 8 in size and
  // leave the buffer's x bytes untouched.
  char buf[4] = {'x', 'x', 'x', 'x'};
  DWORD size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(k, u"v", nullptr, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  // A negative size is refused before anything is written, so no value named neg exists
  // afterwards.
  EXPECT_EQ(RegSetValueEx(k, u"neg", REG_BINARY, buf, -1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueEx(k, u"neg", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  std::u16string name;
  EXPECT_EQ(RegEnumKeyEx(k, 0, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValue(k, u"missing"), ERROR_FILE_NOT_FOUND);
  // A handle value never returned by an open gives ERROR_INVALID_HANDLE on close and on write
  // alike.
  EXPECT_EQ(RegCloseKey(0x1234567), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Set(0x1234567, u"x", REG_NONE, ""), ERROR_INVALID_HANDLE);

  // A key with sub keys is not deleted by RegDeleteKey; a deleted key's handle says so.
  Create(HKEY_LOCAL_MACHINE, u"E\\child");
  // E cannot be deleted while E\\child exists. Once the child is gone, E can be deleted, and the
  // handle k, opened before that, then reports ERROR_KEY_DELETED for writes and reads.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"E"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"E\\child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"E"), ERROR_SUCCESS);
  EXPECT_EQ(Set(k, u"v", REG_NONE, ""), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueEx(k, u"v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);

  HKEY remote;
  // Any named machine is refused; the empty name stands for the local machine.
  EXPECT_EQ(RegConnectRegistry(u"\\\\elsewhere", HKEY_LOCAL_MACHINE, &remote), ERROR_BAD_NETPATH);
  EXPECT_EQ(RegConnectRegistry(u"", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
}

// The key was just created with full access, but this handle was opened with KEY_READ only, so it
// lacks KEY_SET_VALUE and the write is refused.
TEST_F(RegistryTest, ReadOnlyHandleRefusesWrites) {
  Create(HKEY_LOCAL_MACHINE, u"RO");
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"RO", 0, KEY_READ, &k), ERROR_SUCCESS);
  open_.push_back(k);
  EXPECT_EQ(Set(k, u"x", REG_NONE, ""), ERROR_ACCESS_DENIED);
}

// The pattern changes from byte to byte, so a truncated read or altered bytes would not compare
// equal. The comparison sits inside EXPECT_TRUE so a failure does not print the whole mebibyte.
TEST_F(RegistryTest, OneMebibyteValueRoundTrips) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Big");
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  ASSERT_EQ(Set(k, u"blob", REG_BINARY, data), ERROR_SUCCESS);
  EXPECT_TRUE(Get(k, u"blob") == data);
}

// Root is needed both to write the machine hive and to switch users in the child.
TEST_F(RegistryTest, MachineHiveIsReadOnlyForOrdinaryUsers) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Shared");
  ASSERT_EQ(Set(k, u"v", REG_DWORD, Dword(5)), ERROR_SUCCESS);
  // The folders above a temporary root must let the user reach the hive.
  chmod(dir_.path().c_str(), 0755);
  // Each return code names the failing step: 1 and 6 are opens that should succeed, 2 is a wrong
  // read, and 3, 4, 5 and 7 are writes that were not refused. MAXIMUM_ALLOWED must succeed yet
  // grant only reading, so the write through m is still denied.
  int rc = AsNobody([] {
    HKEY r;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &r)) return 1;
    DWORD v = 0, size = 4;
    if (RegQueryValueEx(r, u"v", nullptr, &v, &size) || v != 5) return 2;
    HKEY w;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_WRITE, &w) != ERROR_ACCESS_DENIED)
      return 3;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Shared\\New", 0, KEY_ALL_ACCESS, &w, nullptr) !=
        ERROR_ACCESS_DENIED)
      return 4;
    if (RegSetValueEx(r, u"v", REG_NONE, nullptr, 0) != ERROR_ACCESS_DENIED) return 5;
    HKEY m;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Shared", 0, MAXIMUM_ALLOWED, &m)) return 6;
    if (RegSetValueEx(m, u"v", REG_NONE, nullptr, 0) != ERROR_ACCESS_DENIED) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The parent still reads 5, so none of the child's refused writes landed.
  EXPECT_EQ(Get(k, u"v"), Dword(5));
}

TEST_F(RegistryTest, FourProcessesWritingAtOnceLoseNothing) {
  // The key is created before forking so each child only opens it. A child exits 1 if the open
  // fails and 2 if any write fails.
  Create(HKEY_LOCAL_MACHINE, u"Race");
  constexpr int kProcs = 4, kValues = 200;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      HKEY k;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Race", 0, KEY_ALL_ACCESS, &k)) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        // Names are unique per process and index, and the data encodes both. For example, process
        // 2's value 74 is p2v74 and holds 200074, so a lost or crossed write shows in the count or
        // the sampled data.
        std::u16string name = u"p" + ToU16(p) + u"v" + ToU16(i);
        uint32_t v = p * 100000 + i;
        if (RegSetValueEx(k, name, REG_DWORD, &v, 4)) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // This reopens the existing key and records it for TearDown; the value count must be exactly 4 ×
  // 200 = 800.
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Race");
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, &count, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count, static_cast<DWORD>(kProcs * kValues));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kValues; i += 37)
      EXPECT_EQ(Get(k, u"p" + ToU16(p) + u"v" + ToU16(i)), Dword(p * 100000 + i));
}

TEST_F(RegistryTest, DamagedHiveFileGivesBadDatabase) {
  // A first machine with a real hive, to cut short.
  Create(HKEY_LOCAL_MACHINE, u"Some\\Keys");
  for (int i = 0; i < 200; ++i) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, u"Some\\Keys\\k" + ToU16(i));
    ASSERT_EQ(Set(k, u"v", REG_BINARY, std::string(500, 'x')), ERROR_SUCCESS);
  }
  // Move everything from the write-ahead log into the database file before copying it.
  std::string path = VaultineRoot() + "/registry/machine.hive";
  // A TRUNCATE checkpoint moves the log's contents into the main file and empties the log, so the
  // bytes read next form a complete database on their own. The size check makes sure there is a
  // real multi-page hive to cut in half.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string good = testing::ReadFile(path);
  ASSERT_GT(good.size(), 8192u);

  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no hive file
    bool existed;                        // the marker of a made hive is there
  } cases[] = {
      {"not a database", std::string(4096, 'j'), true},
      {"truncated", good.substr(0, good.size() / 2), true},
      {"empty", std::string(), true},
      {"empty, made by an older program", std::string(), false},
      {"missing after it existed", std::nullopt, true},
  };
  // Each case gets a new root so the good machine is untouched. The .created marker tells the
  // registry a hive was made before, so a missing file is then an error rather than a hive still
  // to be made; an empty file is an error with or without the marker.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir other;
    setenv("VAULTINE_ROOT", other.path().c_str(), 1);
    const std::string hive = other.path() + "/registry/machine.hive";
    if (c.existed) other.WriteFile("registry/machine.hive.created", "");
    if (c.content) other.WriteFile("registry/machine.hive", *c.content);
    HKEY k;
    // Open, create and the check must all refuse the hive, and create must not replace the damaged
    // file with a new one.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Some", 0, KEY_READ, &k), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Some", 0, KEY_ALL_ACCESS, &k, nullptr),
              ERROR_BADDB);
    std::string path;
    EXPECT_EQ(RegCheckHive(HKEY_LOCAL_MACHINE, &path), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(path, hive);
    // Nothing made it again or wrote into it.
    struct stat st;
    if (c.content)
      EXPECT_EQ(testing::ReadFile(hive), *c.content);
    else
      EXPECT_NE(stat(hive.c_str(), &st), 0);
    // A copy is kept aside for recovery, byte for byte.
    std::string copy;
    // Only cases with a file have something to copy. The copy's name starts with the hive path
    // plus .damaged-, and it holds the same bytes.
    if (c.content) {
      ASSERT_EQ(RegKeepDamagedHive(HKEY_LOCAL_MACHINE, &copy), ERROR_SUCCESS);
      EXPECT_EQ(copy.rfind(hive + ".damaged-", 0), 0u) << copy;
      EXPECT_EQ(testing::ReadFile(copy), *c.content);
    } else {
      EXPECT_EQ(RegKeepDamagedHive(HKEY_LOCAL_MACHINE, &copy), ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST_F(RegistryTest, AHiveIsMadeOnlyOnTheFirstStart) {
  testing::TempDir fresh;
  setenv("VAULTINE_ROOT", fresh.path().c_str(), 1);
  std::string path;
  // A hive that was never made is no fault, and the check creates no file.
  EXPECT_EQ(RegCheckHive(HKEY_CURRENT_USER, &path), ERROR_SUCCESS);  // never made: no fault
  ASSERT_EQ(RegCheckHive(HKEY_LOCAL_MACHINE, &path), ERROR_SUCCESS);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);  // the check makes nothing
  // Creating under HKEY_LOCAL_MACHINE needs an administrator, so other users stop here. After the
  // first create, the .created marker exists and the check still passes.
  if (!IsAdministrator()) return;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"First");
  RegCloseKey(k);
  EXPECT_EQ(stat((path + ".created").c_str(), &st), 0);
  EXPECT_EQ(RegCheckHive(HKEY_LOCAL_MACHINE, &path), ERROR_SUCCESS);
}

// A new machine key is owned by Administrators without owner full control. The new owner and
// access setting must then read back through RegGetKeySecurity.
TEST_F(RegistryTest, KeySecurityOwnerAndAccess) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Sec");
  KeySecurity s;
  ASSERT_EQ(RegGetKeySecurity(k, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.owner, u"Administrators");
  EXPECT_FALSE(s.userFullControl);
  ASSERT_EQ(RegSetKeyOwner(k, u"root"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyAccess(k, true), ERROR_SUCCESS);
  ASSERT_EQ(RegGetKeySecurity(k, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.owner, u"root");
  EXPECT_TRUE(s.userFullControl);
}

TEST_F(RegistryTest, TransactionAppliesAllOrNothing) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Tx");
  // The write inside succeeds, but the lambda's non-zero return rolls it back and RegTransaction
  // passes that code on, so the value is absent afterwards.
  LONG rc = RegTransaction(HKEY_LOCAL_MACHINE, [&] {
    EXPECT_EQ(Set(k, u"a", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    return static_cast<LONG>(ERROR_INVALID_DATA);
  });
  EXPECT_EQ(rc, static_cast<LONG>(ERROR_INVALID_DATA));
  EXPECT_EQ(RegQueryValueEx(k, u"a", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// .reg files ---------------------------------------------------------------------------------

TEST_F(RegistryTest, RegFileImportsEveryForm) {
  // Covers each form: @ for the default value, escaped backslash and quote in strings, dword, hex
  // continued with a backslash onto an indented line, typed hex(n) data, =- deleting a value, and
  // [-key] deleting a key created just above it.
  const std::string file =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
      "@=\"default\"\r\n"
      "\"Text\"=\"C:\\\\dir \\\"quoted\\\"\"\r\n"
      "\"Num\"=dword:0000001f\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03,ff\r\n"
      "\"Exp\"=hex(2):25,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Test\\Sub]\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Test\\Sub]\r\n";
  std::string error;
  // The error text is added to the failure message to show which line the importer rejected.
  ASSERT_EQ(RegImportBytes(file, &error), ERROR_SUCCESS) << error;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Test");
  DWORD type;
  EXPECT_EQ(Get(k, u"", &type), std::string("d\0e\0f\0a\0u\0l\0t\0\0\0", 16));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Get(k, u"Text"), RegFileBytes(u"C:\\dir \"quoted\"").substr(2) + std::string(2, '\0'));
  EXPECT_EQ(Get(k, u"Num", &type), Dword(0x1f));
  EXPECT_EQ(Get(k, u"Bin", &type), std::string("\x01\x02\x03\xff", 4));
  EXPECT_EQ(type, REG_BINARY);
  Get(k, u"Exp", &type);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  Get(k, u"Multi", &type);
  EXPECT_EQ(type, REG_MULTI_SZ);
  Get(k, u"Q", &type);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(RegQueryValueEx(k, u"Gone", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY sub;
  EXPECT_EQ(RegOpenKeyEx(k, u"Sub", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
}

// Each malformed file must fail with an error that starts with its line number and must leave the
// machine exactly as before. Key A stays absent and a full export is unchanged, even when earlier
// lines of the same file were valid writes.
TEST_F(RegistryTest, MalformedRegFileChangesNothingAndNamesTheLine) {
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"REGEDIT4\r\n", "line 1:"},
      {"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:1\r\n"
       "\"w\"=dword:123456789\r\n",
       "line 4:"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:zz\n", "line 3:"},
      {"Windows Registry Editor Version 5.00\n\"v\"=\"x\"\n", "line 2:"},
      {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\A]\n", "line 2:"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v=\"x\"\n", "line 3:"},
      // Names the registry cannot hold, after lines that would have written something.
      {std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n"
                   "[HKEY_LOCAL_MACHINE\\A\\x") +
           '\0' + "y]\n",
       "line 4: a key name holds a NUL"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n"
       "\"x\\0y\"=dword:2\n",
       "line 4: a value name holds a NUL"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\\" + std::string(256, 'k') +
           "]\n",
       "line 2: a key name is longer than 255 characters"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"" +
           std::string(16384, 'v') + "\"=dword:1\n",
       "line 3: a value name is longer than 16383 characters"},
  };
  // This export, taken before any import, is the reference every case is compared with.
  std::u16string before;
  ASSERT_EQ(RegExportText(u"HKEY_LOCAL_MACHINE", &before), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 120));
    std::string error;
    EXPECT_NE(RegImportBytes(c.file, &error), ERROR_SUCCESS);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    HKEY k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    std::u16string after;
    ASSERT_EQ(RegExportText(u"HKEY_LOCAL_MACHINE", &after), ERROR_SUCCESS);
    EXPECT_EQ(after, before);
  }
  // Names at the limits are taken, and the same limits hold for the registry's own calls.
  std::string error;
  // Names exactly at the limits (255 and 16383 units) import and read back. One unit more, or an
  // embedded NUL, is refused by RegCreateKeyEx and RegSetValueEx with ERROR_INVALID_PARAMETER.
  const std::string longKey(255, 'k'), longValue(16383, 'v');
  ASSERT_EQ(RegImportBytes("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\\" +
                               longKey + "]\n\"" + longValue + "\"=dword:1\n",
                           &error),
            ERROR_SUCCESS)
      << error;
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"A\\" + Utf8ToUtf16(longKey));
  EXPECT_EQ(Get(k, Utf8ToUtf16(longValue)), Dword(1));
  HKEY bad;
  // The explicit length keeps the embedded NUL inside the string instead of ending it there.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::u16string(u"A\\x\0y", 5), 0, KEY_ALL_ACCESS,
                           &bad, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"A\\" + std::u16string(256, u'k'), 0,
                           KEY_ALL_ACCESS, &bad, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Set(k, std::u16string(u"x\0y", 3), REG_DWORD, Dword(2)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Set(k, std::u16string(16384, u'v'), REG_DWORD, Dword(2)), ERROR_INVALID_PARAMETER);
}

// Stores values a .reg text must carry exactly, including an odd-length REG_SZ, a two-byte
// REG_DWORD, an empty REG_BINARY and a REG_NONE. The big value is 300 bytes of i mod 256, running
// 0 to 255 and then 0 to 43.
TEST_F(RegistryTest, ExportThenImportGivesBackTheSameKeysTypesAndBytes) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Round");
  Create(HKEY_LOCAL_MACHINE, u"Software\\Round\\Empty");
  HKEY sub = Create(HKEY_LOCAL_MACHINE, u"Software\\Round\\Sub");
  std::string big(300, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i);
  ASSERT_EQ(Set(k, u"", REG_SZ, RegFileBytes(u"d\"e\\f").substr(2) + std::string(2, '\0')), 0);
  ASSERT_EQ(Set(k, u"odd sz", REG_SZ, std::string("abc", 3)), 0);  // not a clean text
  ASSERT_EQ(Set(k, u"dw", REG_DWORD, Dword(42)), 0);
  ASSERT_EQ(Set(k, u"short dw", REG_DWORD, "ab"), 0);
  ASSERT_EQ(Set(k, u"bin", REG_BINARY, big), 0);
  ASSERT_EQ(Set(k, u"empty", REG_BINARY, ""), 0);
  ASSERT_EQ(Set(k, u"none", REG_NONE, "z"), 0);
  ASSERT_EQ(Set(sub, u"Qu\"ote", REG_QWORD, "12345678"), 0);

  std::u16string text;
  // The path uses the short root and lower case, yet the text must show the full root name and the
  // stored spelling.
  ASSERT_EQ(RegExportText(u"HKLM\\software\\round", &text), ERROR_SUCCESS);
  EXPECT_NE(text.find(u"[HKEY_LOCAL_MACHINE\\Software\\Round\\Sub]"), std::u16string::npos);
  // Import into a second, empty machine and export again: the same text.
  testing::TempDir other;
  // Changing the root variable mid-test switches to a second, empty machine; TearDown still
  // restores the original value.
  setenv("VAULTINE_ROOT", other.path().c_str(), 1);
  std::string error;
  ASSERT_EQ(RegImportBytes(RegFileBytes(text), &error), ERROR_SUCCESS) << error;
  std::u16string again;
  ASSERT_EQ(RegExportText(u"HKEY_LOCAL_MACHINE\\Software\\Round", &again), ERROR_SUCCESS);
  // Both texts are compared as UTF-8 so a mismatch prints readable text.
  EXPECT_EQ(Utf16ToUtf8(again), Utf16ToUtf8(text));
  HKEY k2 = Create(HKEY_LOCAL_MACHINE, u"Software\\Round");
  DWORD type;
  // The odd values come back with type and bytes unchanged rather than being normalized on export
  // or import.
  EXPECT_EQ(Get(k2, u"odd sz", &type), "abc");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_TRUE(Get(k2, u"bin") == big);
  EXPECT_EQ(Get(k2, u"short dw", &type), "ab");
  EXPECT_EQ(type, REG_DWORD);
}

}  // namespace
}  // namespace vlt
