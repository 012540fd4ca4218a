// The Maintenance page of the main window: which key the page edits, showing and reading its
// limits, and the ranges of the size boxes.
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include "common/qivErrors.h"
#include "control/MainForm.h"

// The key comes from the applied snapshot, not from the live check box, so unchecking "same for
// all volumes" changes the lookup only after Apply. When nothing is stored under the key, the
// defaults fill every field. volName is always set to the asked volume, even when the values were
// read under the all-volumes key. The result tells whether stored settings were found.
bool TMainForm::GetMaintenanceSettingsForVolume(const QString& volName,
                                                TQivVaultineMaintenanceVolume& settings) {
  const QString key = Applied().sameForAllVolumes ? QString::fromLatin1(kAllVolumesKey) : volName;
  const bool found = LoadMaintenanceSettings(key, settings);
  if (!found) DefaultMaintenanceSettings(settings);
  settings.volName = volName;
  return found;
}

// Every control is copied into s. volName is the combo's current text, so it is the key the page
// stands for, and it is empty when the combo has no items.
void TMainForm::ReadMaintenancePage(TQivVaultineMaintenanceVolume& s) {
  s.volName = ComboBoxMaintenanceVolume->currentText();
  s.alwaysDeleteIfDaysOldEnabled = CheckBoxMaintenanceDaysOld->isChecked();
  s.alwaysDeleteIfDaysOld = SpinEditMaintenanceDaysOld->value();
  s.maintainMaximumSize = CheckBoxMaintainMaximumSize->isChecked();
  s.maximumSize = SpinEditMaintenanceMaxBinSize->value();
  s.maximumSizeAsPercentage = RadioButtonMaximumSizePercentage->isChecked();
  s.minimumFreeSpace = SpinEditMinFreeSpace->value();
  s.minimumFreeSpaceAsPercentage = RadioButtonMinimumSizePercentage->isChecked();
}

void TMainForm::ShowMaintenanceSettings(const TQivVaultineMaintenanceVolume& s) {
  // Callers must select the key in the combo before showing its settings, so the shown key and the
  // values stay paired.
  qivAssert(s.volName == ComboBoxMaintenanceVolume->currentText(), u"ShowMaintenanceSettings");
  // The units first, so that each box has the range of its unit when it takes its value.
  (s.maximumSizeAsPercentage ? RadioButtonMaximumSizePercentage : RadioButtonMaximumSizeMegaBytes)
      ->setChecked(true);
  (s.minimumFreeSpaceAsPercentage ? RadioButtonMinimumSizePercentage
                                  : RadioButtonMinimumSizeMegabytes)
      ->setChecked(true);
  // This sets the ranges explicitly after the units are chosen. If the percentage range of 0..100
  // were still in force, a stored 2500 MB would be clamped to 100 by the setValue below.
  UpdateMaintenanceLimits();
  SpinEditMaintenanceMaxBinSize->setValue(s.maximumSize);
  SpinEditMinFreeSpace->setValue(s.minimumFreeSpace);
  SpinEditMaintenanceDaysOld->setValue(s.alwaysDeleteIfDaysOld);
  CheckBoxMaintenanceDaysOld->setChecked(s.alwaysDeleteIfDaysOldEnabled);
  CheckBoxMaintainMaximumSize->setChecked(s.maintainMaximumSize);
}

// The settings load straight under the shown text, not through the applied snapshot. With "ALL
// VOLUMES" shown, that text is itself the key, and a key with nothing stored shows the defaults.
void TMainForm::ComboBoxMaintenanceVolumeChange() {
  TQivVaultineMaintenanceVolume settings;
  const QString key = ComboBoxMaintenanceVolume->currentText();
  if (!LoadMaintenanceSettings(key, settings)) DefaultMaintenanceSettings(settings);
  settings.volName = key;
  ShowMaintenanceSettings(settings);
}

// The list holds either the single all-volumes key, or the checked drives in list order followed
// by the network key when network shares are protected. The current text is saved first so the
// refill can keep the user's choice.
void TMainForm::FillMaintenanceVolumes() {
  const QString remembered = ComboBoxMaintenanceVolume->currentText();
  QStringList items;
  if (CheckBoxMaintenanceSameForAllVolumes->isChecked()) {
    items.append(QString::fromLatin1(kAllVolumesKey));
  } else {
    std::vector<std::u16string> drives;
    GetSelectedVolumes(drives, false);
    for (const auto& d : drives) items.append(QString::fromStdU16String(d));
    if (CheckBoxProtectNetwork->isChecked()) items.append(QString::fromLatin1(kNetworkSharesKey));
  }
  // While the combo is cleared and refilled it emits no index or text change signals, so the
  // intermediate states are not seen by its listeners.
  QSignalBlocker quiet(ComboBoxMaintenanceVolume);
  ComboBoxMaintenanceVolume->setUpdatesEnabled(false);
  ComboBoxMaintenanceVolume->clear();
  ComboBoxMaintenanceVolume->addItems(items);
  const int kept = items.indexOf(remembered);
  // The remembered key keeps its place if it is still listed; otherwise the first item is chosen,
  // or -1 when the list is empty. For example, items C:, E: with E: remembered select index 1.
  ComboBoxMaintenanceVolume->setCurrentIndex(kept >= 0 ? kept : (items.isEmpty() ? -1 : 0));
  ComboBoxMaintenanceVolume->setUpdatesEnabled(true);
}

// The percentage units allow 0..100 and megabytes allow 0..10000. Switching a box holding 250 MB
// to percent therefore leaves 100.
void TMainForm::UpdateMaintenanceLimits() {
  // Lowering the maximum lowers a value above it.
  SpinEditMaintenanceMaxBinSize->setRange(
      0, RadioButtonMaximumSizePercentage->isChecked() ? 100 : 10000);
  SpinEditMinFreeSpace->setRange(0, RadioButtonMinimumSizePercentage->isChecked() ? 100 : 10000);
}
