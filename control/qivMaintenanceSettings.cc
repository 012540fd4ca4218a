// The stored maintenance limits of a volume.
#include "control/qivMaintenanceSettings.h"

#include "common/desktop/qivOptions.h"

namespace {

// The value names after the key, in the order they are written and read.
constexpr char kDaysOldEnabled[] = "AlwaysDeleteIfDaysOldEnabled";
constexpr char kDaysOld[] = "AlwaysDeleteIfDaysOld";
constexpr char kMaintainMaximumSize[] = "MaintainMaximumSize";
constexpr char kMaximumSizeAsPercentage[] = "MaximumSizeAsPercentage";
constexpr char kMaximumSize[] = "MaximumSize";
constexpr char kMinimumFreeSpace[] = "MinimumFreeSpace";
constexpr char kMinimumFreeSpaceAsPercentage[] = "MinimumFreeSpaceAsPercentage";

}  // namespace

// A default-constructed copy replaces every field, and only volName is carried over from before.
void DefaultMaintenanceSettings(TQivVaultineMaintenanceVolume& settings) {
  TQivVaultineMaintenanceVolume defaults;
  defaults.volName = settings.volName;
  settings = defaults;
}

bool LoadMaintenanceSettings(const QString& key, TQivVaultineMaintenanceVolume& s) {
  // A value that is not stored leaves its field as it was, so the caller's prior contents or the
  // defaults remain.
  s.volName = key;
  qivReadBool(key + kDaysOldEnabled, s.alwaysDeleteIfDaysOldEnabled);
  qivReadInt(key + kDaysOld, s.alwaysDeleteIfDaysOld);
  qivReadBool(key + kMaintainMaximumSize, s.maintainMaximumSize);
  qivReadBool(key + kMaximumSizeAsPercentage, s.maximumSizeAsPercentage);
  qivReadInt(key + kMaximumSize, s.maximumSize);
  qivReadInt(key + kMinimumFreeSpace, s.minimumFreeSpace);
  // Only this last read decides the result; the success of the earlier reads is ignored.
  return qivReadBool(key + kMinimumFreeSpaceAsPercentage, s.minimumFreeSpaceAsPercentage);
}

bool StoreMaintenanceSettings(const TQivVaultineMaintenanceVolume& s) {
  const QString& key = s.volName;
  // Each write is placed before "&& ok" so that a failed write does not skip the writes after it.
  bool ok = qivWriteBool(key + kDaysOldEnabled, s.alwaysDeleteIfDaysOldEnabled);
  ok = qivWriteInt(key + kDaysOld, s.alwaysDeleteIfDaysOld) && ok;
  ok = qivWriteBool(key + kMaintainMaximumSize, s.maintainMaximumSize) && ok;
  ok = qivWriteBool(key + kMaximumSizeAsPercentage, s.maximumSizeAsPercentage) && ok;
  ok = qivWriteInt(key + kMaximumSize, s.maximumSize) && ok;
  ok = qivWriteInt(key + kMinimumFreeSpace, s.minimumFreeSpace) && ok;
  // The result is false when any of the seven writes failed.
  return qivWriteBool(key + kMinimumFreeSpaceAsPercentage, s.minimumFreeSpaceAsPercentage) && ok;
}
