// Maintenance from what is stored, with no window: the protected volumes, the bin directory of
// the stored record, and the maintenance limits the Control Center's Apply stored, read straight
// from the registry. This is the host of the maintenance pass for `vaultinectl maintain` and its
// timer.
//
// Limits are stored in the settings key ("Software\Lumivane\Vaultine\Settings" under
// HKEY_LOCAL_MACHINE) as seven values named by a key ("ALL VOLUMES", or a drive name such as
// "C:") and the field's name; the key is "ALL VOLUMES" while the Control Center's "Use the same
// maintenance settings for all volumes" is checked (its saved state, checked when never saved).
// Booleans are double words 1 or 0 (true only for 1), numbers 32-bit double words.
//
// Any user may read; recording the time and count of a pass needs write access to the key (an
// administrator). Thread-safe: nothing is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/qivMaintenancePass.h"
#include "driver/config_record.h"

inline constexpr char16_t kStoredSettingsKey[] = u"Software\\Lumivane\\Vaultine\\Settings";
inline constexpr char16_t kAllVolumesName[] = u"ALL VOLUMES";
inline constexpr char16_t kSameForAllVolumesValue[] =
    u"MainForm.CheckBoxMaintenanceSameForAllVolumesChecked";

// The stored limits of a drive ("C:"): the shared ones or the drive's own, as the Control
// Center's worker takes them. True when they were found; otherwise *limits holds the defaults.
bool qivLoadStoredMaintenanceLimits(const std::u16string& drive, qivMaintenanceLimits* limits);

// The drive names ("C:") of the stored protected volumes, in their stored order; a volume that
// no drive letter names (a network share, a device no longer declared) is left out.
std::vector<std::u16string> qivStoredProtectedDrives();

// The bin directory of a drive under the record's bin name ("C:" and "\_VAULTINE_\" give
// "C:\_VAULTINE_"). Empty when the name would make anything but a folder of its own below the
// root the bin (empty, "." or ".."): a pass there would purge the volume itself.
std::u16string qivBinDirectoryOfDrive(const std::u16string& drive,
                                      const vlt::VAULTINE_CONFIG& record);

// The limits given on a command line, replacing the stored ones for one run.
struct qivLimitOverrides {
  std::optional<double> days;  // the age rule on, with this many days
  std::optional<std::pair<int64_t, qivLimitUnit>> maximumSize;  // the size rule on
  std::optional<std::pair<int64_t, qivLimitUnit>> minimumFreeSpace;
};

// Parses "BYTES" or "PCT%" (a whole number); false for anything else.
bool qivParseSizeLimit(const std::string& text, std::pair<int64_t, qivLimitUnit>* limit);

// The pass's host over the stored settings. The record is read once, when the host is made
// (a missing record gives the Control Center's default one).
class qivStoredMaintenanceHost : public qivMaintenanceHost {
 public:
  explicit qivStoredMaintenanceHost(qivLimitOverrides overrides = {});

  std::u16string BinDirectoryOf(const std::u16string& drive) override;
  qivMaintenanceLimits LimitsOf(const std::u16string& drive) override;
  std::u16string SeparationChars() override;
  void Log(const std::u16string& line) override;
  void Deleting(const std::u16string& path, const std::u16string& name, qivMaintenanceReason reason,
                uint64_t bytes, bool dryRun) override;
  void WaitingForOtherPass() override;
  // Writes "LastMaintenance" + drive and "NumberOfDeletedFiles" + drive, as the worker does.
  void Finished(const std::u16string& drive, double localNow, int count) override;

  // Where the lines go (standard output unless set).
  std::function<void(const std::string& utf8Line)> out;
  // Whether the record was read from the registry.
  bool recordStored() const { return recordStored_; }

 private:
  void Print(const std::u16string& line);

  qivLimitOverrides overrides_;
  vlt::VAULTINE_CONFIG record_{};
  bool recordStored_ = false;
};
