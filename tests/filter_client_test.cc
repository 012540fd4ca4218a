// The configuration store and filter client against a stand-in filter host process.
#include "common/qivFilterClient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "common/qivErrors.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

class FilterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
    ServiceEntry e;
    e.name = u"qivVaultine";
    e.imagePath = Utf8ToUtf16(e2e::BinPath("fake_filter_host"));
    e.type = SERVICE_FILE_SYSTEM_DRIVER;
    ASSERT_EQ(WriteServiceEntry(e, false), 0);
    qivSetErrorMessageReporter([this](const std::u16string& t) { shown.push_back(t); });
  }
  void TearDown() override {
    qivSetErrorMessageReporter(nullptr);
    if (IsAdministrator()) {
      (void)qivStopProtection();
      if (LoadedFilterPid(u"qivVaultine")) (void)FilterUnload(u"qivVaultine");
    }
  }
  testing::ScopedMachineRoot dir_;
  std::vector<std::u16string> shown;
};

TEST_F(FilterClientTest, StatesThroughStartAndStop) {
  EXPECT_EQ(qivQueryFilterState(), 1);   // not loaded
  EXPECT_EQ(qivGetInstanceCount(), -1);  // no port held
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  record.command = 0;
  // An empty volume list: configuration and start are sent, nothing is attached.
  ASSERT_EQ(qivStartProtection({}, record, true), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(record.command), 2u);
  EXPECT_EQ(qivQueryFilterState(), 2);
  VAULTINE_CONFIG stored{};
  ASSERT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&stored, &record, sizeof record), 0);

  // The driver already loaded: the start goes on; one volume protects.
  ASSERT_EQ(qivStartProtection({u"\\Device\\HarddiskVolume1"}, record, true), S_OK);
  EXPECT_EQ(qivQueryFilterState(), 3);
  EXPECT_EQ(qivGetInstanceCount(), 1);
  std::vector<std::u16string> volumes;
  ASSERT_EQ(qivLoadAttachedVolumes(volumes), ERROR_SUCCESS);
  EXPECT_EQ(volumes, std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});

  EXPECT_EQ(qivStopProtection(), S_OK);
  EXPECT_EQ(qivQueryFilterState(), 2);                               // loaded, detached
  EXPECT_EQ(qivStopProtection(), static_cast<HRESULT>(0x80070006));  // no port
  EXPECT_TRUE(shown.empty());
}

TEST_F(FilterClientTest, AFailedStartShowsTheErrorText) {
  ServiceEntry broken;
  broken.name = u"qivVaultine";
  broken.imagePath = u"/nonexistent/host";
  broken.type = SERVICE_FILE_SYSTEM_DRIVER;
  ASSERT_EQ(WriteServiceEntry(broken, false), 0);
  VAULTINE_CONFIG record{};
  HRESULT hr = qivStartProtection({u"\\Device\\HarddiskVolume1"}, record, true);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], u"Error: could not start undelete filter. " + qivSystemErrorText(2));
  EXPECT_FALSE(qivSystemErrorText(2).empty());
  std::vector<std::u16string> volumes{u"x"};
  ASSERT_EQ(qivLoadAttachedVolumes(volumes), ERROR_SUCCESS);
  EXPECT_TRUE(volumes.empty());  // cleared by the start, not written by the failed one
  shown.clear();
  EXPECT_NE(qivStartProtection({}, record, false), S_OK);
  EXPECT_TRUE(shown.empty());
}

TEST_F(FilterClientTest, AttachedVolumeValues) {
  ASSERT_EQ(qivSaveAttachedVolumes({u"a", u"b", u"c", u"d"}), ERROR_SUCCESS);
  ASSERT_EQ(qivSaveAttachedVolumes({u"x", u"y", u"z"}), ERROR_SUCCESS);
  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  ASSERT_TRUE(qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, false, false, names,
                               texts, types, sizes));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"AttachedVolume0", u"AttachedVolume1",
                                                u"AttachedVolume2"}));
  ASSERT_EQ(qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, REG_SZ, u"extra",
                                 u"AttachedVolumeX"),
            ERROR_SUCCESS);
  ASSERT_EQ(
      qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, REG_SZ, u"no", u"Other"),
      ERROR_SUCCESS);
  std::vector<std::u16string> loaded{u"stale"};
  ASSERT_EQ(qivLoadAttachedVolumes(loaded), ERROR_SUCCESS);
  EXPECT_EQ(loaded, (std::vector<std::u16string>{u"x", u"y", u"z", u"extra"}));
  ASSERT_EQ(qivClearAttachedVolumes(), ERROR_SUCCESS);
  ASSERT_EQ(qivLoadAttachedVolumes(loaded), ERROR_SUCCESS);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(FilterClientTest, LoadConfigLeavesTheBufferWhenNothingIsStored) {
  VAULTINE_CONFIG record;
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(qivLoadConfig(record), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[100], 0x5A);
}

}  // namespace
}  // namespace vlt
