// The filter's protection state: the configuration record in force, the views the rules and the
// naming read, and the flags ConfigLoaded and ProtectionActive.
//
//   Unconfigured (0, 0) --record--> Configured (1, 0) --start--> Protecting (1, 1)
//   Unconfigured, Configured --record--> Configured;  any state --reset--> Unconfigured
//   Protecting --record--> Protecting (the record waits) --start--> Protecting (with it)
//
// A record that arrives while protecting does not switch protection off: the record in force
// keeps protecting until the start that follows swaps the new one in, in one step, so that the
// usual resending of record and start never opens a moment in which deletions go unprotected.
//
// Applying a record replaces the texts that interception reads, so the state carries the
// shared/exclusive configuration lock: interception holds it shared from the rule decision to
// the end of the naming, so that it sees either the old or the new record, never a mixture;
// Apply, Start and Reset run with it held exclusively. Lock order: this lock before the filter's
// volume-table lock and its pending-table mutex.
#pragma once

#include <atomic>

#include "driver/config_record.h"
#include "driver/config_views.h"
#include "platform/fltmgr/kernel.h"

namespace vlt {

class ProtectionState {
 public:
  ProtectionState();
  ProtectionState(const ProtectionState&) = delete;
  ProtectionState& operator=(const ProtectionState&) = delete;

  [[nodiscard]] ExclusiveResourceLock LockExclusive() { return ExclusiveResourceLock(lock_); }
  [[nodiscard]] SharedResourceLock LockShared() const { return SharedResourceLock(lock_); }
  // Whether any thread holds the lock (tests).
  bool LockHeld() const { return ExResourceHolderCount(&lock_) != 0; }

  // Makes record the configuration in force and enters Configured: the texts are copied, each
  // cut at its field's last code unit when a sender left out the NUL; the bin pattern (";" when
  // the list is not empty, then undeleteDir, then "*") is appended to the exclude view; the
  // include and exclude views are upper-cased. ProtectionActive is cleared. The caller empties
  // the volume and pending tables (the filter frame owns them).
  // REQUIRES: the lock held exclusively, or no other thread running (load).
  void Apply(const VAULTINE_CONFIG& record);

  // Keeps record to be applied by the next Start, replacing one kept before; the record in force
  // stays in force. For records that arrive while protecting.
  // REQUIRES: the lock held exclusively.
  void Stage(const VAULTINE_CONFIG& record);
  // Whether a record waits for Start.
  // REQUIRES: the lock held (either side).
  bool HasStagedRecord() const { return hasStaged_; }

  // Applies a waiting record (as Apply, but protection never pauses), then sets ProtectionActive
  // when a record is loaded; false (and no change) otherwise. The caller empties the tables when
  // a record was waiting.
  // REQUIRES: the lock held exclusively.
  bool Start();

  // Back to Unconfigured, dropping a waiting record. The views are kept but no longer used.
  // REQUIRES: the lock held exclusively.
  void Reset();

  bool ConfigLoaded() const { return configLoaded_.load(std::memory_order_acquire); }
  // May be read without the lock, as the first and cheapest test of every request.
  bool ProtectionActive() const { return protectionActive_.load(std::memory_order_acquire); }

  // The record in force as it was received (before upper-casing and the bin pattern).
  // REQUIRES: the lock held (either side).
  const VAULTINE_CONFIG& config() const { return config_; }
  // REQUIRES: the lock held (either side); valid until the next Apply.
  const ConfigViews& views() const { return views_; }

 private:
  mutable ERESOURCE lock_;
  std::atomic<bool> configLoaded_{false};
  std::atomic<bool> protectionActive_{false};
  VAULTINE_CONFIG config_{};  // guarded by lock_
  ConfigViews views_;         // guarded by lock_
  VAULTINE_CONFIG staged_{};  // guarded by lock_; the record waiting for Start
  bool hasStaged_ = false;    // guarded by lock_

  // Copies record and builds the views over it; ProtectionActive is left as it is.
  void ApplyRecord(const VAULTINE_CONFIG& record);

  // The texts behind the views. The exclude buffer has room for a full field plus the bin
  // pattern, so the pattern is always appended and the bin is never protected.
  char16_t undeleteDir_[64] = {};
  char16_t backupDir_[64] = {};
  char16_t processFilter_[1024] = {};
  char16_t include_[1024] = {};
  char16_t exclude_[1024 + 1 + 64 + 1] = {};
  char16_t separationChar_[16] = {};
};

}  // namespace vlt
