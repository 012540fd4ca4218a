// The filter's port message handler: messages 1 to 8 from the Control Center and the service.
//
// The handler knows the protection state and reaches what belongs to the filter frame (volume
// attachment, instances, the volume-slot and pending tables) through the small FilterFrame
// interface, which the filter runtime implements and tests fake.
#pragma once

#include <memory>

#include "driver/port_messages.h"
#include "driver/protection_state.h"
#include "platform/base/wintypes.h"

namespace vlt {

// What the message handler needs from the filter frame. Called in the sender's thread; the
// frame serializes its own tables.
class FilterFrame {
 public:
  virtual ~FilterFrame() = default;

  // Resolves a native volume name (\Device\HarddiskVolumeN, \device\lanmanredirector) and
  // attaches the filter to that volume with its default instance. A name that does not resolve
  // and a failed attachment are ignored.
  virtual void AttachVolume(WStringView nativeVolumeName) = 0;

  // Detaches the filter from every volume it is attached to (at most 128 instances are
  // enumerated).
  virtual void DetachAllVolumes() = 0;

  // The number of volumes the filter is attached to.
  virtual DWORD InstanceCount() = 0;

  // Empties the volume-slot table and the pending-deletion table, releasing their names.
  // Called with the configuration lock held exclusively.
  virtual void ResetTables() = 0;

  // Fills stats (zero-filled by the caller) with the slots in use: count, name hashes, names and
  // moved counters, setting each slot's moved counter back to 0 as it is read, under the same
  // lock as the counters' updates.
  virtual void TakeSlotStatistics(VOLUME_STATS* stats) = 0;

  // Reads the settings kept beside the record under the service key (whether files replaced by
  // a rename are kept), so that they take effect with each record received.
  virtual void ReadRecordSettings() {}
};

class MessageHandler {
 public:
  MessageHandler(ProtectionState& state, FilterFrame& frame) : state_(state), frame_(frame) {}
  virtual ~MessageHandler() = default;

  // Handles one request. input/inputLength is the request, output/outputLength the caller's
  // reply buffer. Returns the status; *replyLength receives the number of reply bytes, except
  // when the request is missing or shorter than 4 bytes (STATUS_INVALID_PARAMETER, *replyLength
  // left as it was). Every length and presence rule is checked before anything changes, so a
  // refused request leaves the state untouched.
  //
  // senderIsAdministrator: whether the sending process runs as an administrator. Messages that
  // change the filter's state or reset its counters (2 to 6 and 8) are refused to others with
  // STATUS_ACCESS_DENIED; the version (1) and the instance count (7) are open to everyone.
  //
  //  1 version: output >= 4 bytes; writes 256; reply 4.
  //  2 record: input exactly 6453 bytes; resets the tables and applies the record (Configured).
  //    While protecting, the record waits for message 3 and the one in force stays in force.
  //  3 start: only when a record is loaded (Protecting), else STATUS_INVALID_PARAMETER; a
  //    waiting record is swapped in (the tables reset) without a pause in protection.
  //  4, 6 detach all: detaches every volume, resets the tables and the state (Unconfigured).
  //  5 attach: input exactly 65540 bytes (VOLUME_LIST); attaches each name; succeeds also when
  //    no name resolved.
  //  7 instance count: output exactly 4 bytes; reply 4.
  //  8 statistics: output exactly 525316 bytes and backupMode not 1; reply VOLUME_STATS, the
  //    moved counters restart at 0; STATUS_INSUFFICIENT_RESOURCES without a work buffer.
  // Any other code: STATUS_INVALID_PARAMETER, reply 0.
  [[nodiscard]] NTSTATUS Handle(bool senderIsAdministrator, const void* input, DWORD inputLength,
                                void* output, DWORD outputLength, DWORD* replyLength);

 protected:
  // The zero-filled work buffer of message 8; null when it cannot be had.
  virtual std::unique_ptr<VOLUME_STATS> NewStatsBuffer();

 private:
  ProtectionState& state_;
  FilterFrame& frame_;
};

}  // namespace vlt
