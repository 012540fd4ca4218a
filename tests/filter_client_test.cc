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
#include "platform/fltlib/fltlib.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/regfile.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

// Each test runs as root against a service entry named qivVaultine whose image is the
// fake_filter_host binary; a test that needs another image rewrites the entry before starting.
class FilterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves only SetUp, which is why TearDown checks IsAdministrator again before it
    // touches the filter.
    if (!IsAdministrator()) GTEST_SKIP() << "needs root";
    ServiceEntry e;
    e.name = u"qivVaultine";
    e.imagePath = Utf8ToUtf16(e2e::BinPath("fake_filter_host"));
    e.type = SERVICE_FILE_SYSTEM_DRIVER;
    ASSERT_EQ(WriteServiceEntry(e, false), 0);
    // Every message the client would show is collected in shown, so a test can assert that a
    // failure was reported exactly once, or that nothing was.
    qivSetErrorMessageReporter([this](const std::u16string& t) { shown.push_back(t); });
  }
  void TearDown() override {
    // The reporter captures this, so it is reset before the fixture goes away; protection and the
    // loaded filter are then ended so that the next test starts from an unloaded filter.
    qivSetErrorMessageReporter(nullptr);
    if (IsAdministrator()) {
      (void)qivStopProtection();
      if (LoadedFilterPid(u"qivVaultine")) (void)FilterUnload(u"qivVaultine");
    }
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans every
  // registry and service write of the test.
  testing::ScopedMachineRoot dir_;
  std::vector<std::u16string> shown;
};

TEST_F(FilterClientTest, StatesThroughStartAndStop) {
  // Before any start the filter is not loaded and no port is held, so the instance count has
  // nothing to ask.
  EXPECT_EQ(qivQueryFilterState(), 1);   // not loaded
  EXPECT_EQ(qivGetInstanceCount(), -1);  // no port held
  VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
  // The command is cleared here so the check below shows that qivStartProtection writes it into
  // the caller's record, turning 0 into 2.
  record.command = 0;
  // An empty volume list: configuration and start are sent, nothing is attached.
  ASSERT_EQ(qivStartProtection({}, record, true), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(record.command), 2u);
  EXPECT_EQ(qivQueryFilterState(), 2);
  VAULTINE_CONFIG stored{};
  // The stored record matches the caller's byte for byte, command 2 included, so the record is
  // stored after the command is set.
  ASSERT_EQ(qivLoadConfig(stored), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&stored, &record, sizeof record), 0);

  // The driver already loaded: the start goes on; one volume protects.
  ASSERT_EQ(qivStartProtection({u"\\Device\\HarddiskVolume1"}, record, true), S_OK);
  // State 3 and one instance follow from the single attached volume, which is also stored and can
  // be read back below.
  EXPECT_EQ(qivQueryFilterState(), 3);
  EXPECT_EQ(qivGetInstanceCount(), 1);
  std::vector<std::u16string> volumes;
  ASSERT_EQ(qivLoadAttachedVolumes(volumes), ERROR_SUCCESS);
  EXPECT_EQ(volumes, std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});

  // One stop detaches every volume and releases the port, so the second call fails; TearDown's
  // unchecked stop tolerates that failure.
  EXPECT_EQ(qivStopProtection(), S_OK);
  EXPECT_EQ(qivQueryFilterState(), 2);                               // loaded, detached
  EXPECT_EQ(qivStopProtection(), static_cast<HRESULT>(0x80070006));  // no port
  // None of these calls failed, so nothing reached the reporter.
  EXPECT_TRUE(shown.empty());
}

TEST_F(FilterClientTest, AFailedStartShowsTheErrorText) {
  // With the image missing, loading fails; because the third argument is true, the failure is
  // reported once, as a fixed prefix followed by the system's text for the error.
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
  // This is checked separately so the comparison above cannot pass only because the system text is
  // empty on both sides.
  EXPECT_FALSE(qivSystemErrorText(2).empty());
  shown.clear();
  // With the third argument false the start still fails, but the reporter receives nothing; shown
  // is cleared first so that only this call is measured.
  EXPECT_NE(qivStartProtection({}, record, false), S_OK);
  EXPECT_TRUE(shown.empty());
}

// The service key as text, for before-and-after comparisons.
std::u16string ExportServiceKey() {
  // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value; on failure the test is marked failed and the returned text may be empty.
  std::u16string text;
  EXPECT_EQ(RegExportText(u"HKEY_LOCAL_MACHINE\\" + std::u16string(kFilterServiceKey), &text),
            ERROR_SUCCESS);
  return text;
}

// A failed start leaves the stored volumes and record as they were, so that the next boot
// protects what the last good start protected.
TEST_F(FilterClientTest, AFailedStartChangesNothingStored) {
  // A good record and Volume1 are stored first; each case then tries to start on Volume2 and
  // Volume3, and the stored values must stay as they were.
  const VAULTINE_CONFIG good = BuildConfigRecord(ConfigInputs{});
  ASSERT_EQ(qivSaveConfig(good), ERROR_SUCCESS);
  ASSERT_EQ(qivSaveAttachedVolumes({u"\\Device\\HarddiskVolume1"}), ERROR_SUCCESS);
  VAULTINE_CONFIG badDir = good;
  badDir.undeleteDir.Set(u"\\..\\");
  // A null imagePath means the fake host, so the last two cases reach a running filter that
  // rejects the record, while the first fails before any filter runs.
  struct Case {
    const char* label;
    const char16_t* imagePath;  // of the filter host
    VAULTINE_CONFIG record;
    HRESULT result;
  } cases[] = {
      {"no filter host", u"/nonexistent/host", good, static_cast<HRESULT>(0x80070002)},
      {"a record the filter cannot honour", nullptr, badDir,
       HResultFromNtStatus(STATUS_INVALID_PARAMETER)},
      {"the all-zero record", nullptr, VAULTINE_CONFIG{},
       HResultFromNtStatus(STATUS_INVALID_PARAMETER)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceEntry e;
    e.name = u"qivVaultine";
    e.imagePath =
        c.imagePath ? std::u16string(c.imagePath) : Utf8ToUtf16(e2e::BinPath("fake_filter_host"));
    e.type = SERVICE_FILE_SYSTEM_DRIVER;
    ASSERT_EQ(WriteServiceEntry(e, false), 0);
    // The whole service key is exported before and after, so any value the failed start wrote
    // would show as a difference, not only the two checked below.
    const std::u16string before = ExportServiceKey();
    EXPECT_EQ(qivStartProtection({u"\\Device\\HarddiskVolume2", u"\\Device\\HarddiskVolume3"},
                                 c.record, false),
              c.result);
    EXPECT_EQ(ExportServiceKey(), before);
    std::vector<std::u16string> volumes;
    ASSERT_EQ(qivLoadAttachedVolumes(volumes), ERROR_SUCCESS);
    EXPECT_EQ(volumes, std::vector<std::u16string>{u"\\Device\\HarddiskVolume1"});
    // Whatever the cause of the failure, no volume may end up attached (state 3).
    EXPECT_NE(qivQueryFilterState(), 3);
  }
}

// What the programs read back: only a whole record the filter can honour.
TEST_F(FilterClientTest, LoadConfigTakesOnlyARecordTheFilterCanHonour) {
  const VAULTINE_CONFIG good = BuildConfigRecord(ConfigInputs{});
  // These are the good record's raw bytes; every case below writes straight to the VaultineConfig
  // value, bypassing qivSaveConfig, to see what qivLoadConfig accepts.
  const std::string goodBytes(reinterpret_cast<const char*>(&good), sizeof good);
  std::string noBackslash = goodBytes;
  noBackslash[4] = 'x';  // "x_VAULTINE_\"
  struct Case {
    const char* label;
    std::string value;
    DWORD type;
    LONG result;
  } cases[] = {
      {"a whole record", goodBytes, REG_BINARY, ERROR_SUCCESS},
      {"100 bytes", goodBytes.substr(0, 100), REG_BINARY, ERROR_INVALID_DATA},
      {"6452 bytes", goodBytes.substr(0, 6452), REG_BINARY, ERROR_INVALID_DATA},
      {"a bin folder without backslash", noBackslash, REG_BINARY, ERROR_INVALID_DATA},
      {"all bytes 0xFF", std::string(kConfigRecordSize, '\xFF'), REG_BINARY, ERROR_INVALID_DATA},
      {"a record stored as text", goodBytes, REG_SZ, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same value, so no state carries over from one case to the next.
    ASSERT_EQ(qivRegWriteValue(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey,
                               static_cast<int64_t>(c.value.size()), c.type, c.value.data(),
                               u"VaultineConfig"),
              ERROR_SUCCESS);
    VAULTINE_CONFIG record;
    // The buffer is filled with 0x5A so that a rejected load can be seen to have left it alone;
    // one byte is sampled.
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(qivLoadConfig(record), c.result);
    if (c.result == ERROR_SUCCESS)
      EXPECT_EQ(std::memcmp(&record, &good, sizeof record), 0);
    else
      EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[100], 0x5A);  // left as it was
  }
}

TEST_F(FilterClientTest, AttachedVolumeValues) {
  // Four names are saved and then three; the enumeration shows that a save removes numbered values
  // beyond the new list rather than only overwriting the first ones.
  ASSERT_EQ(qivSaveAttachedVolumes({u"a", u"b", u"c", u"d"}), ERROR_SUCCESS);
  ASSERT_EQ(qivSaveAttachedVolumes({u"x", u"y", u"z"}), ERROR_SUCCESS);
  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  ASSERT_TRUE(qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, false, false, names,
                               texts, types, sizes));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"AttachedVolume0", u"AttachedVolume1",
                                                u"AttachedVolume2"}));
  // An un-numbered value with the AttachedVolume prefix and a value with another name are added by
  // hand, to see which ones a load picks up.
  ASSERT_EQ(qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, REG_SZ, u"extra",
                                 u"AttachedVolumeX"),
            ERROR_SUCCESS);
  ASSERT_EQ(
      qivRegWriteTextValue(u"", HKEY_LOCAL_MACHINE, kAttachedVolumesKey, REG_SZ, u"no", u"Other"),
      ERROR_SUCCESS);
  // The vector starts non-empty, so the result shows that a load replaces its contents rather than
  // appending; AttachedVolumeX follows the numbered names and Other is ignored.
  std::vector<std::u16string> loaded{u"stale"};
  ASSERT_EQ(qivLoadAttachedVolumes(loaded), ERROR_SUCCESS);
  EXPECT_EQ(loaded, (std::vector<std::u16string>{u"x", u"y", u"z", u"extra"}));
  // After clearing, a load still succeeds and yields an empty list rather than an error.
  ASSERT_EQ(qivClearAttachedVolumes(), ERROR_SUCCESS);
  ASSERT_EQ(qivLoadAttachedVolumes(loaded), ERROR_SUCCESS);
  EXPECT_TRUE(loaded.empty());
}

TEST_F(FilterClientTest, LoadConfigLeavesTheBufferWhenNothingIsStored) {
  VAULTINE_CONFIG record;
  // Nothing has been saved in this test, so the load reports file-not-found and the 0x5A fill
  // stays in place.
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(qivLoadConfig(record), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[100], 0x5A);
}

}  // namespace
}  // namespace vlt
