// TMThread: the Control Center's maintenance worker.
//
// A background thread at idle priority that runs the maintenance pass (common/qivMaintenancePass,
// the same pass `vaultinectl maintain` runs) over every protected volume: at once when started,
// then again after pauses that grow from one minute to two hours (one minute apart while passes
// keep deleting), and writes what it does to the window's log.
//
// The worker reads the window's settings through TMaintenanceHost and hands its log lines to the
// host's thread with a blocking call: whoever waits for the worker to end on that thread must
// keep processing events meanwhile. The machine-wide mutex "VaultineMaintenanceMutex" keeps two
// passes from running at once, in this process or any other (the command line's included).
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/qivMaintenancePass.h"
#include "control/qivMaintenanceSettings.h"
#include "driver/config_record.h"
#include "platform/clock/clock.h"

class QObject;

namespace vlt {
class NamedMutex;
}

// What the worker needs from the window that owns it.
class TMaintenanceHost {
 public:
  virtual ~TMaintenanceHost() = default;
  // Any thread: the checked volumes' drive names ("C:"), or with objectPath their devices.
  virtual void GetSelectedVolumes(std::vector<std::u16string>& volumes, bool objectPath) = 0;
  // Any thread: the bin directory of a volume ("C:\_VAULTINE_").
  virtual QString GetUndeleteDirForVolume(const QString& volName) = 0;
  // Any thread: the limits that apply to a volume; true when stored ones were found.
  virtual bool GetMaintenanceSettingsForVolume(const QString& volName,
                                               TQivVaultineMaintenanceVolume& settings) = 0;
  // Any thread: builds (and stores) the configuration record from the pages.
  virtual void GetConfig(std::vector<std::u16string>* volumes, vlt::VAULTINE_CONFIG& config) = 0;
  // Appends a line to the log. Runs on LogContext()'s thread only.
  virtual void AddLog(const QString& str) = 0;
  // The object on whose thread AddLog runs; null: any thread may call it.
  virtual QObject* LogContext() = 0;
};

// The limits of the shared maintenance pass that a volume's settings give.
qivMaintenanceLimits qivLimitsOfSettings(const TQivVaultineMaintenanceVolume& settings);

class TMThread : public QThread {
  Q_OBJECT

 public:
  static constexpr int kShortPauseMs = 60'000;
  static constexpr int kLongestPauseMs = 7'200'000;

  // Create: the worker is made suspended (Start runs it, at idle priority). clock gives the
  // current time and the local time of the change times of entries whose names do not decode.
  explicit TMThread(TMaintenanceHost* host, const vlt::Clock& clock = vlt::SystemClock());
  // REQUIRES: the thread is not running (the owner stops it and waits first).
  ~TMThread() override;

  // Starts the thread at idle priority.
  void Start();
  // True from the first instruction of the thread body on; never reset.
  bool IsRunning() const { return running; }
  // Asks the worker to stop: a pause or a wait for the mutex ends at once; a pass stops after
  // the file or bin listing at hand. Any thread.
  void RequestStop();
  bool StopRequested() const { return stop_; }

  // One pass over the checked volumes under the maintenance mutex; the number of files deleted.
  // 0 when the mutex could not be had (or the wait for it was stopped).
  virtual int DoMaintenance();
  // One pass over the volume of drive volName ("C:"); the number of files it deleted.
  int DoMaintenanceOnVolume(const QString& volName);

  // Removes every entry equal to kDeletedMarker.
  static void RemoveDeletedMarkers(std::vector<std::u16string>& list);

 protected:
  void run() override;
  // The thread body: passes and pauses until a stop is requested.
  void Execute();
  // Waits ms milliseconds or until a stop is requested; false when stopped.
  virtual bool Pause(int ms);

 private:
  class PassHost;

  // Hands str to the host's log on its thread and waits until it has been added.
  void Log(const QString& str);
  void SyncLog();

  TMaintenanceHost* host_;
  const vlt::Clock& clock_;
  QString logStr;  // the line being handed to the log; worker thread only
  std::atomic<bool> running{false};
  std::atomic<bool> stop_{false};
  std::mutex pauseLock_;  // guards the wake-up of a pause by RequestStop
  std::condition_variable pauseWake_;
};
