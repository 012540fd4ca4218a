// The maintenance worker: the pause schedule and the window's side of the shared maintenance
// pass (its volumes, bin directories, limits and log).
#include "control/qivMaintenanceThread.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <chrono>

#include "common/desktop/qivOptions.h"

namespace {

QString Q(const std::u16string& s) {
  return QString::fromStdU16String(s);
}

qivLimitUnit UnitOf(bool percent) {
  return percent ? qivLimitUnit::Percent : qivLimitUnit::MegaBytes;
}

}  // namespace

// This is a field-for-field mapping; for example, maximumSizeAsPercentage false gives
// qivLimitUnit::MegaBytes.
qivMaintenanceLimits qivLimitsOfSettings(const TQivVaultineMaintenanceVolume& s) {
  qivMaintenanceLimits limits;
  limits.ageRule = s.alwaysDeleteIfDaysOldEnabled;
  limits.days = s.alwaysDeleteIfDaysOld;
  limits.sizeRule = s.maintainMaximumSize;
  limits.maximumSize = s.maximumSize;
  limits.maximumSizeUnit = UnitOf(s.maximumSizeAsPercentage);
  limits.minimumFreeSpace = s.minimumFreeSpace;
  limits.minimumFreeSpaceUnit = UnitOf(s.minimumFreeSpaceAsPercentage);
  return limits;
}

// The window's side of a pass: what the worker's host says, and the worker's log and stop.
class TMThread::PassHost : public qivMaintenanceHost {
 public:
  // Lives on the stack for one pass only, so worker_ always outlives it.
  explicit PassHost(TMThread* worker) : worker_(worker) {}
  std::u16string BinDirectoryOf(const std::u16string& drive) override {
    return worker_->host_->GetUndeleteDirForVolume(Q(drive)).toStdU16String();
  }
  qivMaintenanceLimits LimitsOf(const std::u16string& drive) override {
    TQivVaultineMaintenanceVolume settings;
    // The found/not-found result is ignored; settings starts at its defaults (10 days, 10 %, 5 %),
    // so those apply when nothing is stored.
    worker_->host_->GetMaintenanceSettingsForVolume(Q(drive), settings);
    return qivLimitsOfSettings(settings);
  }
  std::u16string SeparationChars() override {
    vlt::VAULTINE_CONFIG record{};
    // No volume list is asked for; only the separation characters are read from the built record.
    worker_->host_->GetConfig(nullptr, record);
    return record.separationChar.Get();
  }
  void Log(const std::u16string& line) override { worker_->Log(Q(line)); }
  bool StopRequested() override { return worker_->StopRequested(); }
  void Finished(const std::u16string& drive, double localNow, int count) override {
    // Each value's name is followed by the drive name, giving one value per volume.
    qivWriteFloat(QString::fromLatin1(kLastMaintenanceValue) + Q(drive), localNow);
    qivWriteInt(QString::fromLatin1(kDeletedFilesValue) + Q(drive), count);
  }

 private:
  TMThread* worker_;
};

// --- The worker ---

TMThread::TMThread(TMaintenanceHost* host, const vlt::Clock& clock) : host_(host), clock_(clock) {}

TMThread::~TMThread() = default;

void TMThread::Start() {
  start(QThread::IdlePriority);
}

void TMThread::RequestStop() {
  {
    // stop_ is set under the lock so that a Pause between its predicate check and its wait cannot
    // miss the notification.
    std::lock_guard<std::mutex> guard(pauseLock_);
    stop_ = true;
  }
  pauseWake_.notify_all();
}

bool TMThread::Pause(int ms) {
  std::unique_lock<std::mutex> guard(pauseLock_);
  // wait_for with a predicate returns the predicate's value, so negating it gives true only when
  // the full time has passed without a stop.
  return !pauseWake_.wait_for(guard, std::chrono::milliseconds(ms),
                              [this] { return stop_.load(); });
}

void TMThread::run() {
  Execute();
}

void TMThread::Execute() {
  // Set before the first pass so that a waiter polling IsRunning can request a stop.
  running = true;
  int pause = kShortPauseMs;
  while (!StopRequested()) {
    // While passes keep finding work they follow each other a minute apart.
    int deleted = DoMaintenance();
    while (deleted >= 1 && !StopRequested()) {
      // A stop that comes during a short pause ends the run of passes at once.
      if (!Pause(kShortPauseMs)) break;
      deleted = DoMaintenance();
    }
    if (StopRequested()) break;
    // The result is ignored because the loop condition checks for a stop again.
    Pause(pause);
    // The pause doubles (60 000, 120 000, … 3 840 000) and is capped at 7 200 000; it is never
    // reset, so later passes that delete only add minute pauses before the doubled pause.
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

int TMThread::DoMaintenance() {
  std::vector<std::u16string> drives;
  // false asks for drive names such as "C:", not device paths.
  host_->GetSelectedVolumes(drives, false);
  PassHost pass(this);
  return qivMaintainVolumes(drives, pass, clock_);
}

void TMThread::RemoveDeletedMarkers(std::vector<std::u16string>& list) {
  qivRemoveDeletedMarkers(list);
}

int TMThread::DoMaintenanceOnVolume(const QString& volName) {
  PassHost pass(this);
  return qivMaintainVolume(volName.toStdU16String(), pass, clock_);
}

void TMThread::Log(const QString& str) {
  logStr = str;
  QObject* context = host_->LogContext();
  // On the context's own thread a blocking queued call would wait on itself, so the line is added
  // directly there and when no context is given.
  if (!context || context->thread() == QThread::currentThread())
    SyncLog();
  else
    QMetaObject::invokeMethod(
        context, [this] { SyncLog(); }, Qt::BlockingQueuedConnection);
}

void TMThread::SyncLog() {
  host_->AddLog(logStr);
}
