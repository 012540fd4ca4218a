// vaultinectl reg import/export and setup, run as real processes on a temporary machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

// Runs vaultinectl as separate processes against the temporary machine root that dir_ holds for
// each test. It checks reg setup, import and export only through exit codes, standard output,
// standard error and files written under that root. One test imports a file and reads it back, and
// the other feeds a broken file and checks that none of it lands.
class VaultinectlRegTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  testing::ScopedMachineRoot dir_;
};

TEST_F(VaultinectlRegTest, SetupThenImportAndExportAsFiles) {
  ASSERT_EQ(e2e::RunProgram("vaultinectl", {"setup"}).exitCode, 0);
  // A second setup must also succeed, so setup can run again on a machine that is already set up.
  ASSERT_EQ(e2e::RunProgram("vaultinectl", {"setup"}).exitCode, 0);  // idempotent
  dir_.WriteFile("in.reg",
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo]\r\n"
                 "\"Name\"=\"Vault\"\r\n\"Count\"=dword:00000003\r\n");
  auto imp = e2e::RunProgram("vaultinectl", {"reg", "import", dir_.path() + "/in.reg"});
  ASSERT_EQ(imp.exitCode, 0) << imp.err;

  auto exp = e2e::RunProgram("vaultinectl",
                             {"reg", "export", "HKLM\\SOFTWARE\\Demo", dir_.path() + "/out.reg"});
  ASSERT_EQ(exp.exitCode, 0) << exp.err;
  std::u16string text = RegFileText(testing::ReadFile(dir_.path() + "/out.reg"));
  EXPECT_NE(text.find(u"\"Count\"=dword:00000003"), std::u16string::npos);

  // The path "-" sends the export of the whole hive to standard output, which is read here from
  // all.out.
  auto all = e2e::RunProgram("vaultinectl", {"reg", "export", "HKEY_LOCAL_MACHINE", "-"});
  ASSERT_EQ(all.exitCode, 0);
  EXPECT_NE(all.out.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]"),
            std::string::npos);
  EXPECT_NE(all.out.find("\"Name\"=\"Vault\""), std::string::npos);
}

TEST_F(VaultinectlRegTest, MalformedImportFailsWithTheLineAndChangesNothing) {
  ASSERT_EQ(e2e::RunProgram("vaultinectl", {"setup"}).exitCode, 0);
  std::string file =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n"
      "\"a\"=dword:1\n\"b\"=hex:1,\n";
  auto r = e2e::RunProgram("vaultinectl", {"reg", "import", "-"}, file);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 4:"), std::string::npos) << r.err;
  auto exp = e2e::RunProgram("vaultinectl", {"reg", "export", "HKLM\\SOFTWARE\\Bad", "-"});
  EXPECT_EQ(exp.exitCode, 1);
  EXPECT_NE(exp.err.find("no such key"), std::string::npos);
  // "reg" alone is bad usage, exit code 2.
  EXPECT_EQ(e2e::RunProgram("vaultinectl", {"reg"}).exitCode, 2);
}

}  // namespace
}  // namespace vlt
