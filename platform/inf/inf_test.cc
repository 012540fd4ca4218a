/*
 * Tests parsing and installing the DefaultInstall section of a sample INF file into the machine
 * hive. The first test checks that the values are written and that a second install changes
 * nothing. The second test checks that each of several faulty variants is refused with an error
 * naming the fault, and that the exported Services tree stays as before. Install chains ParseInf
 * and InstallInfSection and returns whichever error came first. Services() exports the whole
 * Services key as text, so comparing two exports catches any stray write.
 */
#include "platform/inf/inf.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/text.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

// Two services, the second with values below its key, in the form the filter's INF has.
constexpr char kInf[] =
    "[Version]\n"
    "Signature = \"$Windows NT$\"\n"
    "[DefaultInstall]\n"
    "[DefaultInstall.Services]\n"
    "AddService = %First%,0x10,First.Service\n"
    "AddService = %Second%,,Second.Service\n"
    "[First.Service]\n"
    "ServiceBinary = %12%\\first\n"
    "ServiceType = 2\n"
    "StartType = 3\n"
    "[Second.Service]\n"
    "DisplayName = %Second%\n"
    "ServiceBinary = %12%\\second\n"
    "ServiceType = 0x10\n"
    "StartType = 2\n"
    "AddReg = Second.AddReg\n"
    "[Second.AddReg]\n"
    "HKR,\"Instances\",\"DefaultInstance\",0x00000000,%Instance%\n"
    "HKR,\"Instances\\\"%Instance%,\"Flags\",0x00010001,1\n"
    "[Strings]\n"
    "First = \"firstSvc\"\n"
    "Second = \"secondSvc\"\n"
    "Instance = \"An Instance\"\n";

class InfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tests write below HKEY_LOCAL_MACHINE, so without administrator rights they are skipped
    // rather than reported as failures.
    if (!IsAdministrator()) GTEST_SKIP() << "needs root: services live in the machine hive";
  }
  static std::u16string Services() {
    std::u16string text;
    LONG rc = RegExportText(u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services", &text);
    // A failed export becomes text naming the code rather than an empty string, so that comparing
    // it with another export cannot pass by accident.
    return rc == ERROR_SUCCESS ? text : u"<error " + ToU16(rc) + u">";
  }
  // Parses and installs text; the error of whichever step failed, empty on success.
  static std::string Install(const std::string& text) {
    InfFile inf;
    std::string error;
    // u"/sys" is the system directory given to the parser, so "%12%\first" becomes "/sys/first",
    // the ImagePath the first test looks for.
    if (!ParseInf(Utf8ToUtf16(text), u"/sys", &inf, &error)) return error;
    if (InstallInfSection(inf, u"DefaultInstall", &error) != ERROR_SUCCESS) return error;
    return std::string();
  }
  testing::ScopedMachineRoot machine_;
};

TEST_F(InfTest, AWholeSectionInstallsEveryServiceAndValue) {
  ASSERT_EQ(Install(kInf), "");
  HKEY k;
  // The key comes from the second AddReg line: HKR is secondSvc's key, and the subkey "Instances\"
  // followed by the expanded %Instance% gives "Instances\An Instance".
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                         u"SYSTEM\\CurrentControlSet\\Services\\secondSvc\\Instances\\An Instance",
                         0, KEY_READ, &k),
            ERROR_SUCCESS);
  // The value was written with flag 0x00010001, a double word, so it reads back into the 4-byte
  // flags as the number 1.
  DWORD flags = 0, size = 4;
  EXPECT_EQ(RegQueryValueEx(k, u"Flags", nullptr, &flags, &size), ERROR_SUCCESS);
  EXPECT_EQ(flags, 1u);
  RegCloseKey(k);
  const std::u16string services = Services();
  // First.Service has neither DisplayName nor AddReg, yet its ServiceBinary still appears as
  // ImagePath with %12% expanded.
  EXPECT_NE(services.find(u"\"ImagePath\"=\"/sys/first\""), std::u16string::npos);
  // Installed again, nothing changes.
  ASSERT_EQ(Install(kInf), "");
  // The whole export must match, so a second install may neither add a value nor change one.
  EXPECT_EQ(Services(), services);
}

// A faulty file is refused whole: the error names the line and no key is written, also when
// the fault lies after lines that would have written something.
TEST_F(InfTest, AFaultAnywhereWritesNothing) {
  const std::string inf = kInf;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = inf;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // A pattern that is not found returns the text unchanged; that install then succeeds, and the
    // case fails on the empty error.
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // Line numbers in the expected errors count the lines of kInf from 1: the AddService lines are 5
  // and 6, and the two HKR lines are 18 and 19.
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  } cases[] = {
      {"a bad AddReg flag", replaced(",0x00010001,1", ",0x4,1"),
       "line 19: unsupported AddReg flags 0x4"},
      {"an AddReg flag that is no number", replaced(",0x00010001,1", ",zz,1"),
       "line 19: bad flags"},
      {"an HKLM line", replaced("HKR,\"Instances\",", "HKLM,\"Instances\","),
       "line 18: only HKR entries are supported"},
      {"an undefined string", replaced("%Instance%\n", "%Nowhere%\n"),
       "line 18: %Nowhere% is not defined in [Strings]"},
      {"an undefined service name", replaced("%Second%,,", "%Third%,,"),
       "line 6: %Third% is not defined in [Strings]"},
      {"a second service without a start type", replaced("StartType = 2\n", ""),
       "[Second.Service]: ServiceType and StartType are needed"},
      {"a missing AddReg section", replaced("[Second.AddReg]", "[Other.AddReg]"),
       "no section [Second.AddReg]"},
      // Written only when the transaction runs: a key name the registry cannot hold.
      {"a key name over the registry's limit",
       replaced("\"Instances\",", "\"" + std::string(300, 'k') + "\","),
       "cannot write SYSTEM\\CurrentControlSet\\Services\\secondSvc\\" + std::string(300, 'k')},
  };
  // A service already installed, which must stay as it is.
  HKEY other;
  // A key named other that is not in kInf, so each comparison also shows that a failed install
  // leaves unrelated services untouched.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\other", 0,
                           KEY_ALL_ACCESS, &other, nullptr),
            ERROR_SUCCESS);
  // The four bytes are the REG_DWORD 3.
  ASSERT_EQ(RegSetValueEx(other, u"Start", REG_DWORD, "\3\0\0\0", 4), ERROR_SUCCESS);
  RegCloseKey(other);
  const std::u16string before = Services();
  // Confirms that the export lists the new key, so an export that misses keys cannot make every
  // later comparison pass.
  ASSERT_NE(before.find(u"other"), std::u16string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = Install(c.text);
    // rfind(prefix, 0) is 0 only when error begins with c.error, so each expected error need only
    // be a prefix, and an empty error fails.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // Compared after every case: the cases run one after another against the same hive, and the
    // before text was taken only once.
    EXPECT_EQ(Services(), before);
  }
}

}  // namespace
}  // namespace vlt
