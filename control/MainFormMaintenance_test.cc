// The maintenance settings: their stored form, and the Maintenance page of the window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "common/desktop/qivOptions.h"
#include "common/qivRegistry.h"
#include "control/MainForm.h"
#include "control/formTestSupport.h"
#include "control/qivMaintenanceSettings.h"

namespace vlt::testing {
namespace {

using MaintenanceTest = FormTest;

// The item texts are collected in combo order so a whole list can be compared in one expectation.
QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items.append(box->itemText(i));
  return items;
}

// Storing writes seven values, each named by the volume followed by the field, as DWORDs with
// booleans as 0 or 1. Reading them back must give a record equal to the stored one, volName
// included.
TEST_F(MaintenanceTest, StoredValuesInTheirOrderAndReadBack) {
  TQivVaultineMaintenanceVolume s;
  s.volName = "C:";
  s.alwaysDeleteIfDaysOldEnabled = false;
  s.alwaysDeleteIfDaysOld = 30;
  s.maintainMaximumSize = false;
  s.maximumSize = 250;
  s.maximumSizeAsPercentage = false;
  s.minimumFreeSpace = 7;
  s.minimumFreeSpaceAsPercentage = false;
  ASSERT_TRUE(StoreMaintenanceSettings(s));

  std::vector<std::u16string> names, texts;
  std::vector<DWORD> types, sizes;
  ASSERT_TRUE(qivRegEnumValues(u"", HKEY_LOCAL_MACHINE, kSettingsKey, false, false, names, texts,
                               types, sizes));
  // The expected order puts MaximumSizeAsPercentage before MaximumSize, unlike the struct's field
  // order.
  EXPECT_EQ(names, (std::vector<std::u16string>{
                       u"C:AlwaysDeleteIfDaysOldEnabled", u"C:AlwaysDeleteIfDaysOld",
                       u"C:MaintainMaximumSize", u"C:MaximumSizeAsPercentage", u"C:MaximumSize",
                       u"C:MinimumFreeSpace", u"C:MinimumFreeSpaceAsPercentage"}));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"0", u"30", u"0", u"0", u"250", u"7", u"0"}));
  for (DWORD t : types) EXPECT_EQ(t, REG_DWORD);

  TQivVaultineMaintenanceVolume loaded;
  EXPECT_TRUE(LoadMaintenanceSettings("C:", loaded));
  EXPECT_EQ(loaded, s);
}

// D: stores only MaximumSize and is not found, yet 77 is still read. E: and F:, which also store
// MinimumFreeSpaceAsPercentage, are found. In F:, a 2 reads as false and a string value leaves the
// default.
TEST_F(MaintenanceTest, MissingAndMalformedValues) {
  const TQivVaultineMaintenanceVolume defaults;
  ASSERT_TRUE(qivWriteInt("D:MaximumSize", 77));
  ASSERT_TRUE(qivWriteInt("E:MaximumSize", 77));
  ASSERT_TRUE(qivWriteInt("E:MinimumFreeSpaceAsPercentage", 1));
  ASSERT_TRUE(qivWriteInt("F:MaintainMaximumSize", 2));  // not 1: false
  ASSERT_TRUE(qivWriteString("F:MaximumSize", "99"));    // not an integer: not taken
  ASSERT_TRUE(qivWriteInt("F:MinimumFreeSpaceAsPercentage", 1));
  const struct {
    const char* key;
    bool found;
    int32_t maximumSize;
    bool maintainMaximumSize;
  } cases[] = {
      {"C:", false, defaults.maximumSize, true},
      {"D:", false, 77, true},  // partly stored: the caller takes the defaults
      {"E:", true, 77, true},
      {"F:", true, defaults.maximumSize, false},
  };
  // Each case also checks that volName becomes the key, whether or not the values were found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TQivVaultineMaintenanceVolume s;
    EXPECT_EQ(LoadMaintenanceSettings(c.key, s), c.found);
    EXPECT_EQ(s.volName, QLatin1String(c.key));
    EXPECT_EQ(s.maximumSize, c.maximumSize);
    EXPECT_EQ(s.maintainMaximumSize, c.maintainMaximumSize);
  }
}

// The maximumSize preset to 1 shows that a miss overwrites every field with the defaults. These
// are 10 days enabled, a maximum of 10 % maintained, and 5 % minimum free space.
TEST_F(MaintenanceTest, SettingsForAVolume) {
  DeclareDrive(u'C');
  auto form = Create();
  TQivVaultineMaintenanceVolume s;
  s.maximumSize = 1;
  EXPECT_FALSE(form->GetMaintenanceSettingsForVolume("C:", s));
  EXPECT_EQ(s.volName, "C:");
  EXPECT_TRUE(s.alwaysDeleteIfDaysOldEnabled);
  EXPECT_EQ(s.alwaysDeleteIfDaysOld, 10);
  EXPECT_TRUE(s.maintainMaximumSize);
  EXPECT_EQ(s.maximumSize, 10);
  EXPECT_TRUE(s.maximumSizeAsPercentage);
  EXPECT_EQ(s.minimumFreeSpace, 5);
  EXPECT_TRUE(s.minimumFreeSpaceAsPercentage);

  // Different values are stored under the all-volumes key (33) and under C: (44), so the result
  // shows which key was read.
  TQivVaultineMaintenanceVolume all;
  all.volName = "ALL VOLUMES";
  all.maximumSize = 33;
  ASSERT_TRUE(StoreMaintenanceSettings(all));
  TQivVaultineMaintenanceVolume drive;
  drive.volName = "C:";
  drive.maximumSize = 44;
  ASSERT_TRUE(StoreMaintenanceSettings(drive));
  EXPECT_TRUE(form->GetMaintenanceSettingsForVolume("C:", s));
  EXPECT_EQ(s.maximumSize, 33) << "one set serves all volumes";
  EXPECT_EQ(s.volName, "C:");
  // The worker follows the option once it is applied.
  form->CheckBoxMaintenanceSameForAllVolumes->setChecked(false);
  // The box is unchecked but not yet applied, so the all-volumes value 33 is still returned.
  EXPECT_TRUE(form->GetMaintenanceSettingsForVolume("C:", s));
  EXPECT_EQ(s.maximumSize, 33);
  form->ButtonApply->click();
  // The drive's set is stored again after Apply, so the read below sees 44 whatever Apply wrote
  // for C:.
  ASSERT_TRUE(StoreMaintenanceSettings(drive));
  EXPECT_TRUE(form->GetMaintenanceSettingsForVolume("C:", s));
  EXPECT_EQ(s.maximumSize, 44);
}

// A fresh form starts with one set for all volumes. Apply stores the page's values under "ALL
// VOLUMES" as the name prefix.
TEST_F(MaintenanceTest, PageListsKeysAndStoresUnderTheShownOne) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  DeclareDrive(u'E');
  auto form = Create();
  EXPECT_EQ(Items(form->ComboBoxMaintenanceVolume), QStringList{"ALL VOLUMES"});
  EXPECT_EQ(form->ComboBoxMaintenanceVolume->currentText(), "ALL VOLUMES");
  form->SpinEditMaintenanceDaysOld->setValue(20);
  form->ButtonApply->click();
  int32_t days = 0;
  EXPECT_TRUE(qivReadInt("ALL VOLUMESAlwaysDeleteIfDaysOld", days));
  EXPECT_EQ(days, 20);

  // Unchecking D, protecting network shares and leaving the shared set refills the combo. The
  // previously shown "ALL VOLUMES" is no longer listed, so the first drive is selected.
  form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);  // D
  form->CheckBoxProtectNetwork->setChecked(true);
  form->CheckBoxMaintenanceSameForAllVolumes->setChecked(false);
  EXPECT_EQ(Items(form->ComboBoxMaintenanceVolume), (QStringList{"C:", "E:", "Network Shares"}));
  EXPECT_EQ(form->ComboBoxMaintenanceVolume->currentText(), "C:");

  // Choosing a drive without stored settings shows the defaults.
  form->ComboBoxMaintenanceVolume->setCurrentIndex(1);
  // The change handler is called directly so the page loads E:'s settings.
  form->ComboBoxMaintenanceVolumeChange();
  EXPECT_EQ(form->SpinEditMinFreeSpace->value(), 5);
  EXPECT_EQ(form->SpinEditMaintenanceDaysOld->value(), 10);
  EXPECT_TRUE(form->CheckBoxMaintainMaximumSize->isChecked());
  form->SpinEditMaintenanceMaxBinSize->setValue(12);
  form->ButtonApply->click();
  int32_t size = 0;
  EXPECT_TRUE(qivReadInt("E:MaximumSize", size));
  EXPECT_EQ(size, 12);
  // Only the shown key is written: C: still has nothing stored.
  EXPECT_FALSE(qivReadInt("C:MaximumSize", size));
  EXPECT_EQ(form->ComboBoxMaintenanceVolume->currentText(), "E:") << "the refill keeps the choice";
}

// Switching units clamps the current value into the new range: 250 MB and 5000 MB both become 100
// %. The day count stays within 1..365.
TEST_F(MaintenanceTest, UnitsSetTheRanges) {
  auto form = Create();
  QSpinBox* size = form->SpinEditMaintenanceMaxBinSize;
  form->RadioButtonMaximumSizeMegaBytes->setChecked(true);
  size->setValue(250);
  EXPECT_EQ(size->value(), 250);
  EXPECT_EQ(size->maximum(), 10000);
  form->RadioButtonMaximumSizePercentage->setChecked(true);
  EXPECT_EQ(size->value(), 100);

  QSpinBox* free = form->SpinEditMinFreeSpace;
  form->RadioButtonMinimumSizeMegabytes->setChecked(true);
  free->setValue(5000);
  EXPECT_EQ(free->value(), 5000);
  form->RadioButtonMinimumSizePercentage->setChecked(true);
  EXPECT_EQ(free->value(), 100);
  EXPECT_EQ(form->SpinEditMaintenanceDaysOld->maximum(), 365);
  EXPECT_EQ(form->SpinEditMaintenanceDaysOld->minimum(), 1);
}

// After a restart the keys are those of the drives protected then; with no drive protected
// the page has no key and Apply stores nothing for it.
TEST_F(MaintenanceTest, KeysAfterARestart) {
  // The first session applies per-volume settings with only D: protected. A new form must then
  // list just D:, read back from what was applied.
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  {
    auto form = Create();
    form->CheckBoxMaintenanceSameForAllVolumes->setChecked(false);
    form->ListViewVolumes->topLevelItem(0)->setCheckState(0, Qt::Unchecked);  // C
    form->ButtonApply->click();
  }
  {
    auto form = Create();
    EXPECT_EQ(Items(form->ComboBoxMaintenanceVolume), QStringList{"D:"});
    // With no drive protected and per-volume settings, the refill leaves the combo empty.
    form->ListViewVolumes->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    form->ButtonApply->click();
    EXPECT_TRUE(Items(form->ComboBoxMaintenanceVolume).isEmpty());
  }
  auto form = Create();
  // The page now has no key, so Apply must not store a value whose name is the bare field name.
  form->SpinEditMaintenanceDaysOld->setValue(3);
  form->ButtonApply->click();
  int32_t days = 0;
  EXPECT_FALSE(qivReadInt("AlwaysDeleteIfDaysOld", days));
}

// At start-up the page shows the stored settings of the selected key.
TEST_F(MaintenanceTest, StartUpShowsTheStoredSettings) {
  // The stored megabyte value 2500 is above the percentage maximum. Seeing it whole shows that the
  // units are set before the values at start-up.
  TQivVaultineMaintenanceVolume all;
  all.volName = "ALL VOLUMES";
  all.maximumSize = 2500;
  all.maximumSizeAsPercentage = false;
  all.maintainMaximumSize = false;
  all.alwaysDeleteIfDaysOld = 99;
  ASSERT_TRUE(StoreMaintenanceSettings(all));
  auto form = Create();
  EXPECT_EQ(form->SpinEditMaintenanceMaxBinSize->value(), 2500);
  EXPECT_TRUE(form->RadioButtonMaximumSizeMegaBytes->isChecked());
  EXPECT_FALSE(form->CheckBoxMaintainMaximumSize->isChecked());
  EXPECT_EQ(form->SpinEditMaintenanceDaysOld->value(), 99);
  // Showing the stored settings does not count as an edit, so Apply stays disabled.
  EXPECT_FALSE(form->ButtonApply->isEnabled());
  TQivVaultineMaintenanceVolume read;
  form->ReadMaintenancePage(read);
  EXPECT_EQ(read, all);
}

}  // namespace
}  // namespace vlt::testing
