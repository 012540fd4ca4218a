// The maintenance pass: the pass over all volumes under the maintenance mutex, and the age, size
// and free space rules of one volume's pass.
#include "common/qivMaintenancePass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "common/qivBinEntries.h"
#include "common/qivBinScanner.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/mutex/named_mutex.h"

namespace {

// How long one wait for the mutex lasts before a stop request is looked at again.
constexpr vlt::DWORD kMutexPollMs = 200;

constexpr char16_t kStartingText[] = u"Starting maintenance on volume ";
constexpr char16_t kDeletingText[] = u"Deleting file: ";
constexpr char16_t kWouldDeleteText[] = u"Would delete file: ";
constexpr char16_t kTooOldText[] = u" (too old)";
constexpr char16_t kSizeReasonText[] = u" (reason: bin exceeds size)";
constexpr char16_t kDiskReasonText[] = u" (reason: disk space)";
constexpr char16_t kElapsedText[] = u"..execution time: ";
constexpr char16_t kOtherFileSystemText[] = u"..and its bin on the file system mounted at ";

std::u16string LastComponent(const std::u16string& path) {
  return path.substr(path.find_last_of(u'\\') + 1);
}

// The disk figures of a volume. Unknown when the query fails or reports no size: the limits
// that depend on them are then not applied, so that an unreadable disk never empties a bin.
struct DiskSpace {
  bool known = false;
  uint64_t total = 0;
  uint64_t totalFree = 0;
};

DiskSpace QueryDiskSpace(const std::u16string& drive) {
  DiskSpace d;
  uint64_t available = 0;
  d.known = vlt::Fs().GetDiskFreeSpaceEx(drive + u"\\", &available, &d.total, &d.totalFree) ==
                vlt::ERROR_SUCCESS &&
            d.total > 0;
  if (!d.known) d.total = d.totalFree = 0;
  return d;
}

// The space an entry takes on disk; its listed size when it cannot be examined (it vanished, or
// a folder on its way was swapped), which the delete that follows will then not find either.
uint64_t SpaceOf(const std::u16string& path, const std::u16string& listedSize) {
  vlt::EntryStat stat;
  if (vlt::GetEntryStatNoFollow(path, &stat) == vlt::ERROR_SUCCESS) return stat.allocated;
  uint64_t size = 0;
  return vlt::ParseU64(listedSize, &size) ? size : 0;
}

bool Percent(qivLimitUnit unit) {
  return unit == qivLimitUnit::Percent;
}

}  // namespace

void qivMaintenanceHost::Deleting(const std::u16string& path, const std::u16string& name,
                                  qivMaintenanceReason reason, uint64_t, bool dryRun) {
  std::u16string line = dryRun ? kWouldDeleteText : kDeletingText;
  switch (reason) {
    case qivMaintenanceReason::TooOld:
      line += name + kTooOldText;
      break;
    case qivMaintenanceReason::BinExceedsSize:
      line += path + kSizeReasonText;
      break;
    case qivMaintenanceReason::DiskSpace:
      line += path + kDiskReasonText;
      break;
  }
  Log(line);
}

vlt::NamedMutex* qivMaintenanceMutex() {
  static std::mutex lock;
  static std::unique_ptr<vlt::NamedMutex> mutex;  // guarded by lock; kept for the process
  std::lock_guard<std::mutex> guard(lock);
  if (!mutex) (void)vlt::CreateNamedMutex(kMaintenanceMutexName, false, &mutex);
  return mutex.get();
}

std::u16string qivMaintenanceSortKey(double deletionTime) {
  const double whole = std::trunc(deletionTime);
  const long long days = static_cast<long long>(whole);
  const long long part = static_cast<long long>(std::fabs(deletionTime - whole) * 100000000.0);
  char text[48];
  std::snprintf(text, sizeof text, "%05lld.%08lld", days, part);
  return vlt::Utf8ToUtf16(text);
}

void qivRemoveEmptyBinFolders(const std::u16string& binDir) {
  std::vector<std::u16string> folders;
  qivListBinDirectory(binDir, &folders, true, false, true);
  // A folder's path is longer than the paths of the folders above it: longest first removes
  // children before their parents.
  std::stable_sort(
      folders.begin(), folders.end(),
      [](const std::u16string& a, const std::u16string& b) { return a.size() > b.size(); });
  // Only empty folders can be removed, so a failure just means the folder still holds entries.
  for (const std::u16string& folder : folders) (void)vlt::RemoveDirectoryNoFollow(folder);
  (void)vlt::RemoveDirectoryNoFollow(binDir);
}

void qivRemoveDeletedMarkers(std::vector<std::u16string>& list) {
  list.erase(std::remove(list.begin(), list.end(), std::u16string(kDeletedMarker)), list.end());
}

int64_t qivLimitBytes(int64_t amount, qivLimitUnit unit, uint64_t totalBytes) {
  switch (unit) {
    case qivLimitUnit::Percent:
      return static_cast<int64_t>(static_cast<double>(amount) * 0.01 *
                                  static_cast<double>(totalBytes));
    case qivLimitUnit::MegaBytes:
      return amount * 1048576;
    case qivLimitUnit::Bytes:
      return amount;
  }
  return amount;
}

int qivMaintainVolumes(const std::vector<std::u16string>& drives, qivMaintenanceHost& host,
                       const vlt::Clock& clock, bool dryRun, bool* locked) {
  if (locked) *locked = false;
  vlt::NamedMutex* mutex = qivMaintenanceMutex();
  if (!mutex) return 0;
  // The wait has no limit, but is taken in slices so that a stop request ends it.
  vlt::DWORD wait = host.StopRequested() ? vlt::WAIT_TIMEOUT : mutex->Wait(0);
  if (wait == vlt::WAIT_TIMEOUT && !host.StopRequested()) host.WaitingForOtherPass();
  while (wait == vlt::WAIT_TIMEOUT && !host.StopRequested()) wait = mutex->Wait(kMutexPollMs);
  if (wait != vlt::WAIT_OBJECT_0) {
    if (wait == vlt::WAIT_ABANDONED) (void)mutex->Release();
    return 0;
  }
  if (locked) *locked = true;
  int result = 0;
  for (const std::u16string& drive : drives) {
    if (host.StopRequested()) break;
    result += qivMaintainVolume(drive, host, clock, dryRun);
  }
  (void)mutex->Release();
  return result;
}

namespace {

// Whether path is a bin folder of its own: a link in its place is not followed.
bool IsBinFolder(const std::u16string& path) {
  vlt::FileAttributeData data;
  return vlt::Fs().GetFileAttributesEx(path, false, &data) == vlt::ERROR_SUCCESS &&
         (data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY) &&
         !(data.dwFileAttributes & vlt::FILE_ATTRIBUTE_REPARSE_POINT);
}

// The rules applied to one bin folder of a volume: binDir lies at top, the top folder of its file
// system (the drive's root, or the top of another file system mounted below it), whose size and
// free space the size limits are taken against; where names that file system in the log. The
// number of entries deleted; *stopped tells whether a stop request ended it.
int MaintainBin(const std::u16string& binDir, const std::u16string& top,
                const std::u16string& where, const qivMaintenanceLimits& limits,
                const std::u16string& separators, qivMaintenanceHost& host, const vlt::Clock& clock,
                bool dryRun, bool* stoppedOut) {
  if (!dryRun) qivRemoveEmptyBinFolders(binDir);
  const DiskSpace disk = QueryDiskSpace(top);
  int count = 0;
  std::vector<std::u16string> files, sizes;
  qivListBinFiles(binDir, &files, &sizes, true);

  // The deletion time of entry i: decoded from its name, else the time it entered the bin (its
  // change time), else now, so that an entry without a readable time is neither taken for the
  // oldest nor kept for ever. Decoded once, when first needed.
  std::vector<double> times(files.size(), NAN);
  std::vector<std::u16string> names(files.size());
  const double now = vlt::LocalNow(clock);
  auto decode = [&](size_t i) {
    if (!std::isnan(times[i])) return;
    const std::u16string entry = LastComponent(files[i]);
    double time = 0;
    if (vlt::qivDecodeBinEntryName(entry, separators, &names[i], &time, nullptr, nullptr, clock)) {
      times[i] = time;
      return;
    }
    names[i] = entry;
    vlt::FILETIME changed = 0;
    times[i] = vlt::GetChangeTimeNoFollow(files[i], &changed) == vlt::ERROR_SUCCESS
                   ? vlt::FileTimeToDateTime(vlt::UtcToLocalFileTime(clock, changed))
                   : now;
  };
  // Deletes entry i. Its result is not looked at: a file that cannot be deleted counts as
  // deleted, and its size as freed.
  auto remove = [&](size_t i, qivMaintenanceReason reason, uint64_t bytes) {
    host.Deleting(files[i], names[i], reason, bytes, dryRun);
    if (!dryRun) (void)vlt::DeleteFileNoFollow(files[i]);
    files[i] = sizes[i] = kDeletedMarker;
    ++count;
  };

  bool& stopped = *stoppedOut;
  stopped = host.StopRequested();
  if (!stopped && limits.ageRule) {
    for (size_t i = 0; i < files.size(); ++i) {
      decode(i);
      if (now - times[i] > limits.days) remove(i, qivMaintenanceReason::TooOld, 0);
      if ((stopped = host.StopRequested())) break;
    }
  }

  if (!stopped) {
    // The times and names follow their entries when the markers go.
    size_t kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i] == kDeletedMarker) continue;
      if (kept != i) {
        times[kept] = times[i];
        names[kept] = std::move(names[i]);
      }
      ++kept;
    }
    times.resize(kept);
    names.resize(kept);
    qivRemoveDeletedMarkers(files);
    qivRemoveDeletedMarkers(sizes);

    uint64_t total = 0;
    std::vector<uint64_t> space(files.size());
    std::vector<std::pair<std::u16string, size_t>> order;
    order.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      decode(i);
      space[i] = SpaceOf(files[i], sizes[i]);
      total += space[i];
      order.emplace_back(qivMaintenanceSortKey(times[i]), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t next = 0;  // the first key not yet taken

    if (limits.sizeRule) {
      if (Percent(limits.maximumSizeUnit) && !disk.known) {
        host.Log(u"The size of " + where +
                 u" cannot be read: its bin size limit in percent is not applied");
      } else {
        const int64_t limit = qivLimitBytes(limits.maximumSize, limits.maximumSizeUnit, disk.total);
        while (static_cast<int64_t>(total) > limit && next < order.size()) {
          const size_t i = order[next++].second;
          remove(i, qivMaintenanceReason::BinExceedsSize, space[i]);
          total -= space[i];
          if ((stopped = host.StopRequested())) break;
        }
      }
    }

    if (!stopped) {
      const DiskSpace again = QueryDiskSpace(top);
      if (!disk.known || !again.known) {
        host.Log(u"The free space of " + where +
                 u" cannot be read: its free space limit is not applied");
      } else {
        int64_t free = static_cast<int64_t>(again.totalFree);
        const int64_t minimum =
            qivLimitBytes(limits.minimumFreeSpace, limits.minimumFreeSpaceUnit, again.total);
        while (free < minimum && next < order.size()) {
          const size_t i = order[next++].second;
          remove(i, qivMaintenanceReason::DiskSpace, space[i]);
          total -= space[i];
          free += static_cast<int64_t>(space[i]);
          if ((stopped = host.StopRequested())) break;
        }
      }
    }
  }
  return count;
}

}  // namespace

int qivMaintainVolume(const std::u16string& drive, qivMaintenanceHost& host,
                      const vlt::Clock& clock, bool dryRun) {
  if (!qivIsVolumeAccessible(drive)) return 0;
  const std::u16string binDir = host.BinDirectoryOf(drive);
  if (binDir.empty()) return 0;
  // Files deleted on another file system mounted below the drive are kept in a bin at the top of
  // that file system, which the same limits apply to, taken against that file system.
  const std::vector<std::u16string> mountBins = qivMountBinDirectories(drive, binDir);
  const bool ownBin = IsBinFolder(binDir);
  if ((!ownBin && mountBins.empty()) || host.StopRequested()) return 0;

  const auto started = std::chrono::steady_clock::now();
  host.Log(kStartingText + drive);
  const qivMaintenanceLimits limits = host.LimitsOf(drive);
  const std::u16string separators = host.SeparationChars();
  bool stopped = false;
  int count = 0;
  if (ownBin)
    count += MaintainBin(binDir, drive + u"\\", u"volume " + drive, limits, separators, host, clock,
                         dryRun, &stopped);
  const std::u16string binName = binDir.substr(drive.size());  // "\\_VAULTINE_"
  for (const std::u16string& bin : mountBins) {
    if (stopped) break;
    const std::u16string top = bin.substr(0, bin.size() - binName.size() + 1);
    if (!IsBinFolder(bin)) continue;
    host.Log(kOtherFileSystemText + top.substr(0, top.size() - 1));
    count += MaintainBin(bin, top, u"the file system at " + top.substr(0, top.size() - 1), limits,
                         separators, host, clock, dryRun, &stopped);
  }
  if (!stopped && !dryRun) host.Finished(drive, vlt::LocalNow(clock), count);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  host.Log(kElapsedText + vlt::ToU16(static_cast<uint64_t>(elapsed)) + u" ms");
  return count;
}
