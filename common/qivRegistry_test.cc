/*
 * Exercises the registry helpers end to end: local and remote machine names, the 64-bit view flag,
 * writes that must not create keys, the "(default)" value name, each writer and the text that
 * value enumeration gives, key enumeration, tree deletion, ownership and security reset,
 * privileges, and the assert raised for the no-key root. The fixture collects assert captions
 * through qivSetAssertReporter in SetUp and removes the reporter in TearDown, so a test can count
 * them. MakeKey and Exists work under HKEY_LOCAL_MACHINE on the local machine. Several tests read
 * back with the raw RegOpenKeyEx and RegQueryValueEx to check what the helpers stored. Checks that
 * need administrator rights are skipped or narrowed otherwise.
 */
#include "common/qivRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/qivErrors.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

using namespace vlt;

namespace {

class QivRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the caption is kept; the second argument, the message, is dropped.
    qivSetAssertReporter([this](const std::u16string& caption, const std::u16string&) {
      asserts.push_back(caption);
    });
  }
  // The lambda captures this, so it must not stay installed once the fixture is gone.
  void TearDown() override { qivSetAssertReporter(nullptr); }
  void MakeKey(std::u16string_view path) {
    HKEY k;
    // An ASSERT in a void helper returns from MakeKey only; the calling test goes on.
    ASSERT_EQ(qivRegCreateKey(u"", HKEY_LOCAL_MACHINE, path, nullptr, KEY_ALL_ACCESS, 0, u"", &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  bool Exists(std::u16string_view path) {
    HKEY k;
    // With backupFallback false, a key this user is denied reads as missing.
    LONG rc = qivRegOpenKey(u"", HKEY_LOCAL_MACHINE, path, true, false, KEY_READ, 0, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  }
  vlt::testing::ScopedMachineRoot dir_;
  std::vector<std::u16string> asserts;
};

TEST_F(QivRegistryTest, LocalMachineNames) {
  struct Case {
    std::u16string name;
    bool local;
  } cases[] = {
      {u"", true},
      {u"local", true},
      {u"LOCALHOST", true},
      {u"\\\\localhost ", true},
      {u"127.0.0.1", true},
      {u"(local)", true},
      {u"\\\\(local)", true},
      {ComputerName(), true},
      {u"\\\\" + Upcase(ComputerName()), true},
      {u"server7", false},
      {u"\\\\fileserver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(qivIsLocalMachine(c.name), c.local);
  }
  HKEY k;
  // A remote name goes through the remote connection, which fails with 53 even when the backup
  // fallback is requested.
  EXPECT_EQ(
      qivRegOpenKey(u"\\\\server7", HKEY_LOCAL_MACHINE, u"Software", true, true, KEY_READ, 0, &k),
      ERROR_BAD_NETPATH);
  EXPECT_EQ(
      qivRegCreateKey(u"server7", HKEY_LOCAL_MACHINE, u"X", nullptr, KEY_ALL_ACCESS, 0, u"", &k),
      ERROR_BAD_NETPATH);
}

TEST_F(QivRegistryTest, ViewFlagIsLeftOutBelowWow6432NodeAndOnRemoteMachines) {
  // This expects a 64-bit system, where a local access outside Wow6432Node carries
  // KEY_WOW64_64KEY; the next two checks show Wow6432Node is matched in any case.
  EXPECT_EQ(qivRegViewFlag(u"", u"Software\\Lumivane"), KEY_WOW64_64KEY);
  EXPECT_EQ(qivRegViewFlag(u"", u"Software\\WOW6432NODE\\Lumivane"), 0u);
  EXPECT_EQ(qivRegViewFlag(u"localhost", u"software\\Wow6432Node"), 0u);
  // A remote machine never gets the view flag.
  EXPECT_EQ(qivRegViewFlag(u"server7", u"Software\\Lumivane"), 0u);
}

TEST_F(QivRegistryTest, WritingUnderAMissingKeyFailsAndCreatesNothing) {
  // The write only opens an existing key and never creates one, so the key must still be missing
  // afterwards.
  EXPECT_EQ(qivRegWriteDword(u"", HKEY_LOCAL_MACHINE, u"Software\\Missing", 5, u"v"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(u"Software\\Missing"));
  HKEY k;
  // 0x1234 is not a predefined root, so the create fails rather than making a key.
  EXPECT_EQ(qivRegCreateKey(u"", 0x1234, u"x", nullptr, KEY_ALL_ACCESS, 0, u"", &k),
            ERROR_FILE_NOT_FOUND);  // not a predefined root
}

TEST_F(QivRegistryTest, DefaultValueNameInAnyCaseIsTheUnnamedValue) {
  MakeKey(u"Software\\D");
  ASSERT_EQ(
      qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, u"Software\\D", REG_SZ, u"x", u"(Default)"),
      ERROR_SUCCESS);
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\D", 0, KEY_READ, &k), ERROR_SUCCESS);
  char16_t buf[8] = {};
  DWORD size = sizeof buf, type = 0;
  // The empty value name is the unnamed value that "(Default)" was written to.
  ASSERT_EQ(RegQueryValueEx(k, u"", &type, buf, &size), ERROR_SUCCESS);
  // Two UTF-16 code units of 2 bytes each.
  EXPECT_EQ(size, 4u);  // "x" and its NUL
  EXPECT_EQ(buf[0], u'x');
  EXPECT_EQ(qivRegDeleteValue(u"", HKEY_LOCAL_MACHINE, u"Software\\D", false, u"(DEFAULT)"),
            ERROR_SUCCESS);
  // The value's absence is checked through the handle opened before the delete.
  EXPECT_EQ(RegQueryValueEx(k, u"", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(QivRegistryTest, WritersAndTheTextOfEnumeratedValues) {
  MakeKey(u"Software\\E");
  HKEY k;
  ASSERT_EQ(
      qivRegOpenKey(u"", HKEY_LOCAL_MACHINE, u"Software\\E", true, true, KEY_ALL_ACCESS, 0, &k),
      ERROR_SUCCESS);
  // Read big-endian, 0x00000102 is 258 in decimal.
  unsigned char big[4] = {0, 0, 1, 2};
  unsigned char bin[3] = {0x0A, 0xFF, 0x00};
  // 40000 bytes is more than the first enumeration buffer holds, so the value is read again at its
  // reported size.
  std::string huge(40000, 'z');
  ASSERT_EQ(qivRegWriteText(k, u"sz", u"hello", REG_SZ), ERROR_SUCCESS);
  ASSERT_EQ(qivRegWriteTextOrEmpty(k, u"empty", u"", REG_SZ), ERROR_SUCCESS);
  // The largest double word; the decimal text must be unsigned.
  ASSERT_EQ(qivRegWriteDword(u"", HKEY_LOCAL_MACHINE, u"Software\\E", 4294967295u, u"dw"),
            ERROR_SUCCESS);
  ASSERT_EQ(qivRegSetValue(k, u"be", big, 4, REG_DWORD_BIG_ENDIAN), ERROR_SUCCESS);
  ASSERT_EQ(qivRegWriteStrings(k, u"multi", {u"a", u"bc", u"d"}), ERROR_SUCCESS);
  ASSERT_EQ(qivRegSetValue(k, u"bin", bin, 3, REG_BINARY), ERROR_SUCCESS);
  ASSERT_EQ(qivRegSetValue(k, u"huge", huge.data(), static_cast<int64_t>(huge.size()), REG_BINARY),
            ERROR_SUCCESS);
  // "neg" is never written, so the enumeration below finds seven values.
  EXPECT_EQ(qivRegSetValue(k, u"neg", bin, -1, REG_BINARY), ERROR_INVALID_PARAMETER);
  DWORD size = 0;
  // With a null buffer only the size is reported; an empty text written by qivRegWriteTextOrEmpty
  // has 0 bytes.
  ASSERT_EQ(qivRegQueryValue(k, u"empty", nullptr, &size, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(qivRegQueryValue(k, u"multi", nullptr, &size, nullptr), ERROR_SUCCESS);
  // a\0 bc\0 d\0 \0 is 8 UTF-16 units, which is 16 bytes.
  EXPECT_EQ(size, 16u);  // a, bc, d each with a NUL, and the closing NUL
  RegCloseKey(k);

  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  ASSERT_TRUE(qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, u"Software\\E", false, false, names, texts,
                               types, sizes));
  ASSERT_EQ(names.size(), 7u);
  std::vector<std::u16string> wantNames = {u"sz",    u"empty", u"dw",  u"be",
                                           u"multi", u"bin",   u"huge"};
  // The expected order is the writing order, as the registry enumerates these values.
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(texts[0], u"hello");
  EXPECT_EQ(texts[1], u"");
  EXPECT_EQ(texts[2], u"4294967295");
  EXPECT_EQ(texts[3], u"258");
  EXPECT_EQ(texts[4], u"a;bc;d");
  // Each byte becomes two hex digits and a space, including the last byte.
  EXPECT_EQ(texts[5], u"0A FF 00 ");
  EXPECT_EQ(sizes[6], 40000u);            // read again with the size reported
  // Each of the 4095 bytes gives 3 characters, 12285 in all, although the value holds 40000 bytes.
  EXPECT_EQ(texts[6].size(), 4095u * 3);  // at most 4095 bytes as hex
  EXPECT_EQ(types[4], REG_MULTI_SZ);

  std::vector<std::u16string> n2, t2;
  std::vector<DWORD> ty2, s2;
  ASSERT_TRUE(
      qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, u"Software\\E", false, true, n2, t2, ty2, s2));
  // Read as a plain string, the multi-string stops at its first NUL.
  EXPECT_EQ(t2[4], u"a");  // all as text: the first string of the multi-string
  // A missing key gives false even with the backup fallback on.
  EXPECT_FALSE(
      qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, u"Software\\Nope", true, false, n2, t2, ty2, s2));
}

TEST_F(QivRegistryTest, EnumKeysAppends) {
  MakeKey(u"Software\\K\\b");
  MakeKey(u"Software\\K\\A");
  // The list is appended to, so the entry already in it stays first.
  std::vector<std::u16string> names = {u"kept"};
  ASSERT_TRUE(qivRegEnumKeys(u"", HKEY_LOCAL_MACHINE, u"Software\\K", false, names));
  // A comes before b although b was created first; the expected order is the registry's
  // enumeration order.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"A", u"b"}));
  EXPECT_FALSE(qivRegEnumKeys(u"", HKEY_LOCAL_MACHINE, u"Software\\None", true, names));
}

TEST_F(QivRegistryTest, DeleteKeyTreeRemovesEverythingBelow) {
  MakeKey(u"Software\\Lumivane\\Vaultine\\Settings\\Deep\\Deeper");
  MakeKey(u"Software\\Lumivane\\Vaultine\\Other");
  MakeKey(u"Software\\Lumivane\\Keep");
  // A value in the tree checks that keys holding values are removed too.
  ASSERT_EQ(
      qivRegWriteDword(u"", HKEY_LOCAL_MACHINE, u"Software\\Lumivane\\Vaultine\\Other", 1, u"v"),
      ERROR_SUCCESS);
  // Deleting the existing tree is only checked as administrator; the sibling Keep must survive.
  if (IsAdministrator()) {
    EXPECT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, u"Software\\Lumivane\\Vaultine"));
    EXPECT_FALSE(Exists(u"Software\\Lumivane\\Vaultine"));
    EXPECT_TRUE(Exists(u"Software\\Lumivane\\Keep"));
  }
  // A path that never existed counts as deleted.
  EXPECT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, u"Software\\Never\\There"));
  EXPECT_FALSE(Exists(u"Software\\Never\\There"));
}

TEST_F(QivRegistryTest, OwnershipAndSecurityReset) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  MakeKey(u"Software\\Owned");
  ASSERT_EQ(qivRegTakeOwnership(u"", HKEY_LOCAL_MACHINE, u"Software\\Owned"), ERROR_SUCCESS);
  ASSERT_EQ(qivRegResetKeySecurity(u"", HKEY_LOCAL_MACHINE, u"Software\\Owned"), ERROR_SUCCESS);
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Owned", 0, KEY_READ, &k), ERROR_SUCCESS);
  KeySecurity s;
  ASSERT_EQ(RegGetKeySecurity(k, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.owner, CurrentUserName());
  EXPECT_TRUE(s.userFullControl);
  RegCloseKey(k);
  // Opening the key on a remote machine is refused, and that failure before the write is reported
  // as ERROR_GEN_FAILURE.
  EXPECT_EQ(qivRegTakeOwnership(u"server7", HKEY_LOCAL_MACHINE, u"Software\\Owned"),
            ERROR_GEN_FAILURE);
}

TEST_F(QivRegistryTest, PrivilegesAndAdministrator) {
  EXPECT_EQ(qivIsAdmin(), IsAdministrator());
  // The test process is expected not to hold SeTcbPrivilege, whether or not it runs as
  // administrator.
  EXPECT_EQ(qivEnablePrivilege(u"SeTcbPrivilege"), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(PrivilegeEnabled(u"SeTcbPrivilege"));
  if (IsAdministrator()) {
    EXPECT_EQ(qivEnablePrivilege(u"SeLoadDriverPrivilege"), ERROR_SUCCESS);
  }
}

TEST_F(QivRegistryTest, NoKeyRootReportsTheInternalError) {
  HKEY k;
  // Only failure is checked for the return code; the caption of the single assert is checked
  // below.
  EXPECT_NE(qivRegOpenKey(u"", kHKeyNone, u"Software", true, false, KEY_READ, 0, &k),
            ERROR_SUCCESS);
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0], u"Assertion Failed: HKEY=NONE");
}

}  // namespace
