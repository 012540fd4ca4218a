// The maintenance limits of one volume and where the settings store keeps them.
//
// The settings of a key ("ALL VOLUMES", a drive name such as "C:", or "Network Shares") are
// seven values named by the key followed by the field's name ("C:MaximumSize"). Booleans are
// integers 1 or 0, numbers 32-bit integers. Callable from any thread (each value is one call on
// the settings store). REQUIRES: the settings store is open.
#pragma once

#include <QString>
#include <cstdint>

inline constexpr char kAllVolumesKey[] = "ALL VOLUMES";
inline constexpr char kNetworkSharesKey[] = "Network Shares";

struct TQivVaultineMaintenanceVolume {
  QString volName;  // the key the settings belong to
  bool alwaysDeleteIfDaysOldEnabled = true;
  int32_t alwaysDeleteIfDaysOld = 10;
  bool maintainMaximumSize = true;
  int32_t maximumSize = 10;
  bool maximumSizeAsPercentage = true;  // else megabytes
  int32_t minimumFreeSpace = 5;
  bool minimumFreeSpaceAsPercentage = true;  // else megabytes

  bool operator==(const TQivVaultineMaintenanceVolume&) const = default;
};

// Sets every field but volName to its default.
void DefaultMaintenanceSettings(TQivVaultineMaintenanceVolume& settings);
// volName := key; every stored value replaces its field. True when the last value
// ("MinimumFreeSpaceAsPercentage") exists; otherwise the caller takes the defaults.
bool LoadMaintenanceSettings(const QString& key, TQivVaultineMaintenanceVolume& settings);
// Writes the seven values under settings.volName, in their fixed order. False when a write
// failed (a read-only store).
bool StoreMaintenanceSettings(const TQivVaultineMaintenanceVolume& settings);
