// The maintenance worker: the pause schedule, the pass over all volumes under the maintenance
// mutex, and the age, size and free space rules of one volume's pass.
#include "control/qivMaintenanceThread.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/desktop/qivOptions.h"
#include "common/qivBinScanner.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"
#include "platform/mutex/named_mutex.h"

namespace {

// How long one wait for the mutex lasts before a stop request is looked at again.
constexpr vlt::DWORD kMutexPollMs = 200;

constexpr char kStartingText[] = "Starting maintenance on volume ";
constexpr char kDeletingText[] = "Deleting file: ";
constexpr char kTooOldText[] = " (too old)";
constexpr char kSizeReasonText[] = " (reason: bin exceeds size)";
constexpr char kDiskReasonText[] = " (reason: disk space)";
constexpr char kElapsedText[] = "..execution time: ";

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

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

DiskSpace QueryDiskSpace(const QString& volName) {
  DiskSpace d;
  uint64_t available = 0;
  d.known = vlt::Fs().GetDiskFreeSpaceEx(volName.toStdU16String() + u"\\", &available, &d.total,
                                         &d.totalFree) == vlt::ERROR_SUCCESS &&
            d.total > 0;
  if (!d.known) d.total = d.totalFree = 0;
  return d;
}

uint64_t SizeOf(const std::u16string& text) {
  uint64_t size = 0;
  return vlt::ParseU64(text, &size) ? size : 0;
}

// A limit given in percent of the volume's size or in megabytes, in bytes.
int64_t LimitBytes(int32_t amount, bool percent, uint64_t totalBytes) {
  if (percent) return static_cast<int64_t>(amount * 0.01 * static_cast<double>(totalBytes));
  return static_cast<int64_t>(amount) * 1048576;
}

}  // namespace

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

// --- The worker ---

TMThread::TMThread(TMaintenanceHost* host, const vlt::Clock& clock) : host_(host), clock_(clock) {}

TMThread::~TMThread() = default;

void TMThread::Start() {
  start(QThread::IdlePriority);
}

void TMThread::RequestStop() {
  {
    std::lock_guard<std::mutex> guard(pauseLock_);
    stop_ = true;
  }
  pauseWake_.notify_all();
}

bool TMThread::Pause(int ms) {
  std::unique_lock<std::mutex> guard(pauseLock_);
  return !pauseWake_.wait_for(guard, std::chrono::milliseconds(ms),
                              [this] { return stop_.load(); });
}

void TMThread::run() {
  Execute();
}

void TMThread::Execute() {
  running = true;
  int pause = kShortPauseMs;
  while (!StopRequested()) {
    // While passes keep finding work they follow each other a minute apart.
    int deleted = DoMaintenance();
    while (deleted >= 1 && !StopRequested()) {
      if (!Pause(kShortPauseMs)) break;
      deleted = DoMaintenance();
    }
    if (StopRequested()) break;
    Pause(pause);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

int TMThread::DoMaintenance() {
  vlt::NamedMutex* mutex = qivMaintenanceMutex();
  if (!mutex) return 0;
  // The wait has no limit, but is taken in slices so that a stop request ends it.
  vlt::DWORD wait = vlt::WAIT_TIMEOUT;
  while (!StopRequested() && (wait = mutex->Wait(kMutexPollMs)) == vlt::WAIT_TIMEOUT) {
  }
  if (wait != vlt::WAIT_OBJECT_0) {
    if (wait == vlt::WAIT_ABANDONED) (void)mutex->Release();
    return 0;
  }
  int result = 0;
  std::vector<std::u16string> drives;
  host_->GetSelectedVolumes(drives, false);
  for (const std::u16string& drive : drives) {
    if (StopRequested()) break;
    result += DoMaintenanceOnVolume(Q(drive));
  }
  (void)mutex->Release();
  return result;
}

void TMThread::RemoveDeletedMarkers(std::vector<std::u16string>& list) {
  list.erase(std::remove(list.begin(), list.end(), std::u16string(kDeletedMarker)), list.end());
}

int TMThread::DoMaintenanceOnVolume(const QString& volName) {
  if (!qivIsVolumeAccessible(volName.toStdU16String())) return 0;
  const std::u16string binDir = host_->GetUndeleteDirForVolume(volName).toStdU16String();
  // The bin must be a folder of its own: a link in its place is not followed.
  vlt::FileAttributeData binData;
  if (vlt::Fs().GetFileAttributesEx(binDir, false, &binData) != vlt::ERROR_SUCCESS ||
      !(binData.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY) ||
      (binData.dwFileAttributes & vlt::FILE_ATTRIBUTE_REPARSE_POINT) || StopRequested())
    return 0;
  qivRemoveEmptyBinFolders(binDir);

  QElapsedTimer ticks;
  ticks.start();
  Log(QString::fromLatin1(kStartingText) + volName);
  const DiskSpace disk = QueryDiskSpace(volName);
  TQivVaultineMaintenanceVolume settings;
  host_->GetMaintenanceSettingsForVolume(volName, settings);
  vlt::VAULTINE_CONFIG record{};
  host_->GetConfig(nullptr, record);
  const std::u16string separators = record.separationChar.Get();

  int count = 0;
  std::vector<std::u16string> files, sizes;
  qivListBinFiles(binDir, &files, &sizes, true);

  // The deletion time of entry i: decoded from its name, else the time it entered the bin (its
  // change time), else now, so that an entry without a readable time is neither taken for the
  // oldest nor kept for ever. Decoded once, when first needed.
  std::vector<double> times(files.size(), NAN);
  std::vector<std::u16string> names(files.size());
  const double now = vlt::LocalNow(clock_);
  auto decode = [&](size_t i) {
    if (!std::isnan(times[i])) return;
    const std::u16string entry = LastComponent(files[i]);
    double time = 0;
    if (vlt::qivDecodeBinEntryName(entry, separators, &names[i], &time, nullptr, nullptr, clock_)) {
      times[i] = time;
      return;
    }
    names[i] = entry;
    vlt::FILETIME changed = 0;
    times[i] = vlt::GetChangeTimeNoFollow(files[i], &changed) == vlt::ERROR_SUCCESS
                   ? vlt::FileTimeToDateTime(vlt::UtcToLocalFileTime(clock_, changed))
                   : now;
  };
  // Deletes entry i. Its result is not looked at: a file that cannot be deleted counts as
  // deleted, and its size as freed.
  auto remove = [&](size_t i) {
    (void)vlt::DeleteFileNoFollow(files[i]);
    files[i] = sizes[i] = kDeletedMarker;
    ++count;
  };

  bool stopped = StopRequested();
  if (!stopped && settings.alwaysDeleteIfDaysOldEnabled) {
    for (size_t i = 0; i < files.size(); ++i) {
      decode(i);
      if (now - times[i] > settings.alwaysDeleteIfDaysOld) {
        Log(QString::fromLatin1(kDeletingText) + Q(names[i]) + QString::fromLatin1(kTooOldText));
        remove(i);
      }
      if ((stopped = StopRequested())) break;
    }
  }

  if (!stopped) {
    // The times follow their entries when the markers go.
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
    RemoveDeletedMarkers(files);
    RemoveDeletedMarkers(sizes);

    uint64_t total = 0;
    std::vector<std::pair<std::u16string, size_t>> order;
    order.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      decode(i);
      total += SizeOf(sizes[i]);
      order.emplace_back(qivMaintenanceSortKey(times[i]), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t next = 0;  // the first key not yet taken

    if (settings.maintainMaximumSize) {
      if (settings.maximumSizeAsPercentage && !disk.known) {
        Log(QStringLiteral("The size of volume %1 cannot be read: its bin size limit in percent "
                           "is not applied")
                .arg(volName));
      } else {
        const int64_t limit =
            LimitBytes(settings.maximumSize, settings.maximumSizeAsPercentage, disk.total);
        while (static_cast<int64_t>(total) > limit && next < order.size()) {
          const size_t i = order[next++].second;
          const uint64_t size = SizeOf(sizes[i]);
          Log(QString::fromLatin1(kDeletingText) + Q(files[i]) +
              QString::fromLatin1(kSizeReasonText));
          remove(i);
          total -= size;
          if ((stopped = StopRequested())) break;
        }
      }
    }

    if (!stopped) {
      const DiskSpace again = QueryDiskSpace(volName);
      if (!disk.known || !again.known) {
        Log(QStringLiteral("The free space of volume %1 cannot be read: its free space limit is "
                           "not applied")
                .arg(volName));
      } else {
        int64_t free = static_cast<int64_t>(again.totalFree);
        const int64_t minimum = LimitBytes(settings.minimumFreeSpace,
                                           settings.minimumFreeSpaceAsPercentage, again.total);
        while (free < minimum && next < order.size()) {
          const size_t i = order[next++].second;
          const uint64_t size = SizeOf(sizes[i]);
          Log(QString::fromLatin1(kDeletingText) + Q(files[i]) +
              QString::fromLatin1(kDiskReasonText));
          remove(i);
          total -= size;
          free += static_cast<int64_t>(size);
          if ((stopped = StopRequested())) break;
        }
      }
    }
    if (!stopped) {
      qivWriteFloat(QString::fromLatin1(kLastMaintenanceValue) + volName, vlt::LocalNow(clock_));
      qivWriteInt(QString::fromLatin1(kDeletedFilesValue) + volName, count);
    }
  }

  Log(QString::fromLatin1(kElapsedText) + QString::number(ticks.elapsed()) + QStringLiteral(" ms"));
  return count;
}

void TMThread::Log(const QString& str) {
  logStr = str;
  QObject* context = host_->LogContext();
  if (!context || context->thread() == QThread::currentThread())
    SyncLog();
  else
    QMetaObject::invokeMethod(
        context, [this] { SyncLog(); }, Qt::BlockingQueuedConnection);
}

void TMThread::SyncLog() {
  host_->AddLog(logStr);
}
