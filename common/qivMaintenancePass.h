// The maintenance pass: what keeps each bin within its limits of age, size and free space.
//
// One pass over a volume lists its bin once, deletes the entries older than the age limit, then
// the oldest entries while the bin is above its maximum size, then the oldest while the volume
// is below its minimum of free space. The bins at the tops of other file systems mounted below
// the volume (see qivMountBinDirectories) get the same pass with the same limits, a limit in
// percent and the free space taken against the file system each lies on. The Control Center's
// worker and `vaultinectl maintain` both run these same functions; each supplies, through
// qivMaintenanceHost, where a volume's bin lies, which limits apply and where the lines of the log
// go.
//
// Sizes count the space an entry takes on disk (its allocated blocks), not its apparent size:
// a sparse file of 40 GB that holds a few blocks must not push every other entry out of the
// bin.
//
// Entries are deleted by the path the listing gave, through operations that never pass a link,
// so that a folder swapped for a link after the listing cannot lead a delete out of the bin.
//
// Passes over all volumes hold the machine-wide mutex "VaultineMaintenanceMutex", so that the
// worker of any Control Center and the command line (its timer included) never run a pass at
// the same time. Thread-safe as far as the host is: a pass keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace vlt {
class NamedMutex;
}

inline constexpr char16_t kMaintenanceMutexName[] = u"VaultineMaintenanceMutex";
// What an entry of the working lists becomes once its file has been deleted in a pass.
inline constexpr char16_t kDeletedMarker[] = u"___QIVDELETED___";
inline constexpr char kLastMaintenanceValue[] = "LastMaintenance";
inline constexpr char kDeletedFilesValue[] = "NumberOfDeletedFiles";

// How a size limit is given.
enum class qivLimitUnit { Percent, MegaBytes, Bytes };

// The limits a pass enforces on one volume. The free space rule has no switch: it always applies.
struct qivMaintenanceLimits {
  bool ageRule = true;
  double days = 10;  // entries strictly older than this many days go
  bool sizeRule = true;
  int64_t maximumSize = 10;
  qivLimitUnit maximumSizeUnit = qivLimitUnit::Percent;
  int64_t minimumFreeSpace = 5;
  qivLimitUnit minimumFreeSpaceUnit = qivLimitUnit::Percent;

  bool operator==(const qivMaintenanceLimits&) const = default;
};

// Why a pass deletes an entry.
enum class qivMaintenanceReason { TooOld, BinExceedsSize, DiskSpace };

// What a pass needs from whoever runs it. Called on the pass's thread.
class qivMaintenanceHost {
 public:
  virtual ~qivMaintenanceHost() = default;
  // The bin directory of a drive ("C:" gives "C:\_VAULTINE_"); empty when the drive has none
  // that may be maintained.
  virtual std::u16string BinDirectoryOf(const std::u16string& drive) = 0;
  // The limits that apply to a drive.
  virtual qivMaintenanceLimits LimitsOf(const std::u16string& drive) = 0;
  // The separation characters the entries' names are decoded with.
  virtual std::u16string SeparationChars() = 0;
  // A line of the log ("Starting maintenance on volume C:", ...).
  virtual void Log(const std::u16string& line) = 0;
  // An entry the pass deletes (or, in a dry run, would delete). path is its path in the bin,
  // name its original name (the entry's own name when it does not decode). The default logs
  // the line the Control Center shows.
  virtual void Deleting(const std::u16string& path, const std::u16string& name,
                        qivMaintenanceReason reason, uint64_t bytes, bool dryRun);
  // The mutex is held by another pass (a Control Center's worker, another vaultinectl): the wait
  // for it begins.
  virtual void WaitingForOtherPass() {}
  // Asked between volumes, after a bin listing and after each entry: true ends the pass there.
  virtual bool StopRequested() { return false; }
  // A volume's pass ran all its rules (not stopped, not a dry run): where its time and count
  // are recorded.
  virtual void Finished(const std::u16string& drive, double localNow, int count) {
    (void)drive, (void)localNow, (void)count;
  }
};

// The process's maintenance mutex: created (not owned) at its first use and kept for the life
// of the process. Null when it cannot be created; the next call tries again.
vlt::NamedMutex* qivMaintenanceMutex();

// The sort key of a deletion time (a date-time value): its whole days padded with "0" to at
// least 5 digits, ".", its fraction times 100,000,000 cut to an integer and padded to 8 digits.
// Compared as text, keys order times oldest first.
std::u16string qivMaintenanceSortKey(double deletionTime);

// Removes every folder below binDir that is empty, deepest first, then binDir itself when it is
// empty. Never passes a link.
void qivRemoveEmptyBinFolders(const std::u16string& binDir);

// Removes every entry equal to kDeletedMarker.
void qivRemoveDeletedMarkers(std::vector<std::u16string>& list);

// A limit in bytes: amount in percent of totalBytes, in megabytes, or in bytes.
int64_t qivLimitBytes(int64_t amount, qivLimitUnit unit, uint64_t totalBytes);

// One pass over the bins of drive ("C:"); the number of entries it deleted (or, with dryRun,
// would delete: then nothing is deleted and nothing recorded). clock gives the current time and
// the local time of the change times of entries whose names do not decode.
int qivMaintainVolume(const std::u16string& drive, qivMaintenanceHost& host,
                      const vlt::Clock& clock, bool dryRun = false);

// One pass over the drives in order, under the maintenance mutex: waits for it without limit
// (asking host.StopRequested() every 200 ms). The number of entries deleted; 0 and *locked
// false when the mutex could not be had or the wait was stopped.
int qivMaintainVolumes(const std::vector<std::u16string>& drives, qivMaintenanceHost& host,
                       const vlt::Clock& clock, bool dryRun = false, bool* locked = nullptr);
