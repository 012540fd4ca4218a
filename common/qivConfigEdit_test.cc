// The rules read back from a stored record and checked as the Control Center's pages check them.
#include "common/qivConfigEdit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/qivFilterClient.h"
#include "common/qivMaintenanceStore.h"
#include "common/qivRegistry.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

// A record read back and built again is the same record, byte for byte: config set changes only
// what it is told to.
TEST(ConfigEditTest, InputsOfARecordBuildTheSameRecord) {
  ConfigInputs custom;
  custom.binDirectory = u"\\my bin";
  custom.includeLines = {u"*.doc", u"*.xls"};
  custom.excludeLines = {u"*.tmp"};
  custom.separationChars = u"##";
  custom.fileSizeMin = 10;
  custom.fileSizeMax = 4000000000u;
  custom.keepDirectoryStructure = false;
  custom.protectNewVolumes = false;
  for (const ConfigInputs& in : {ConfigInputs{}, custom}) {
    SCOPED_TRACE(Utf16ToUtf8(in.binDirectory));
    const VAULTINE_CONFIG record = BuildConfigRecord(in);
    const VAULTINE_CONFIG again = BuildConfigRecord(qivConfigInputsOf(record));
    EXPECT_EQ(std::memcmp(&record, &again, sizeof record), 0);
  }
}

TEST(ConfigEditTest, BinDirectoryNames) {
  const struct {
    const char16_t* name;
    bool ok;
  } cases[] = {
      {u"_BIN_", true},
      {u"\\my bin", true},
      {u"a/b", false},
      {u"a\\b", false},
      {u"", false},
      {u"\\", false},
      {u" lead", false},
      {u"..", false},
      {u"WINDOWS", false},
      {u"\\Program Files", false},
      {u"bin*", false},
      {u"x23456789012345678901234567890123456789012345678901234567890123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(qivCheckBinDirectoryName(c.name).empty(), c.ok);
  }
}

TEST(ConfigEditTest, MaskListsMustFitWhole) {
  ConfigInputs in;
  in.excludeLines = {std::u16string(1015, u'a'), u"*.tmp"};  // 1021 with the ";"
  EXPECT_TRUE(qivCheckMaskLists(in).empty());
  in.excludeLines.push_back(u"*.bak");
  EXPECT_NE(qivCheckMaskLists(in).find("exclude"), std::string::npos);
  EXPECT_EQ(qivSplitMasks(u";*.tmp;;*.bak;"), (std::vector<std::u16string>{u"*.tmp", u"*.bak"}));
}

// Storing keeps the Control Center's saved pages in step, so that its window, which rebuilds
// the record from them, builds the same one.
TEST(ConfigEditTest, StoringWritesTheRecordAndTheSavedPages) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: the machine's keys";
  testing::ScopedMachineRoot machine;
  ConfigInputs in;
  in.binDirectory = u"_BIN_";
  in.excludeLines = {u"*.tmp", u"*.bak"};
  in.keepDirectoryStructure = false;
  VAULTINE_CONFIG record{};
  ASSERT_EQ(qivStoreConfigInputs(in, &record), 0);
  VAULTINE_CONFIG stored{};
  ASSERT_EQ(qivLoadConfig(stored), 0);
  EXPECT_EQ(std::memcmp(&record, &stored, sizeof record), 0);
  EXPECT_EQ(stored.fileFilterExclude.Get(), u"*.TMP;*.BAK");
  EXPECT_EQ(stored.undeleteDir.Get(), u"\\_BIN_\\");

  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  ASSERT_TRUE(qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kStoredSettingsKey, false, false, names,
                               texts, types, sizes));
  auto text = [&](const std::u16string& name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return Utf16ToUtf8(texts[i]);
    return std::string("(missing)");
  };
  EXPECT_EQ(text(u"MainForm.MemoFilesExclude"), "*.tmp;*.bak");
  EXPECT_EQ(text(u"MainForm.MemoFilesInclude"), "*");
  EXPECT_EQ(text(u"MainForm.EditUndeleteDir"), "\\_BIN_");
  EXPECT_EQ(text(u"MainForm.CheckBoxMaintainDirectoryStructureChecked"), "0");
}

}  // namespace
}  // namespace vlt
