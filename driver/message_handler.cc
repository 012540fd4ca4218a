// The port message handler.
#include "driver/message_handler.h"

#include <cstring>
#include <new>

namespace vlt {

std::unique_ptr<VOLUME_STATS> MessageHandler::NewStatsBuffer() {
  return std::unique_ptr<VOLUME_STATS>(new (std::nothrow) VOLUME_STATS{});
}

NTSTATUS MessageHandler::Handle(bool senderIsAdministrator, const void* input, DWORD inputLength,
                                void* output, DWORD outputLength, DWORD* replyLength) {
  if (input == nullptr || inputLength < kMessageCodeSize) return STATUS_INVALID_PARAMETER;
  const auto* request = static_cast<const uint8_t*>(input);
  LeU32 codeField;
  std::memcpy(codeField.bytes, request, sizeof codeField.bytes);
  const DWORD code = codeField;

  *replyLength = 0;
  if (code == 0 || code > MSG_GET_VOLUME_STATS) return STATUS_INVALID_PARAMETER;
  const bool openToEveryone = code == MSG_GET_VERSION || code == MSG_GET_INSTANCE_COUNT;
  if (!openToEveryone && !senderIsAdministrator) return STATUS_ACCESS_DENIED;

  switch (code) {
    case MSG_GET_VERSION: {
      if (output == nullptr || outputLength < 4) return STATUS_INVALID_PARAMETER;
      LeU32 version;
      version = FILTER_INTERFACE_VERSION;
      std::memcpy(output, version.bytes, 4);
      *replyLength = 4;
      return STATUS_SUCCESS;
    }

    case MSG_SET_CONFIG: {
      if (inputLength != kConfigRecordSize) return STATUS_INVALID_PARAMETER;
      VAULTINE_CONFIG record;
      std::memcpy(&record, request, kConfigRecordSize);
      // A record the filter could not honour changes nothing.
      if (CheckConfigRecord(record) != ConfigRecordFault::kNone) return STATUS_INVALID_PARAMETER;
      frame_.ReadRecordSettings();
      auto lock = state_.LockExclusive();
      // While protecting, the record waits for message 3 and the one in force keeps protecting.
      if (state_.ProtectionActive()) {
        state_.Stage(record);
        return STATUS_SUCCESS;
      }
      frame_.ResetTables();
      state_.Apply(record);
      return STATUS_SUCCESS;
    }

    case MSG_START: {
      auto lock = state_.LockExclusive();
      if (state_.HasStagedRecord()) frame_.ResetTables();
      return state_.Start() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    case MSG_DETACH_ALL:
    case MSG_STOP: {
      // Detaching waits for the callbacks in flight on those volumes, which may hold the
      // configuration lock shared: detach first, then take the lock to reset.
      frame_.DetachAllVolumes();
      auto lock = state_.LockExclusive();
      frame_.ResetTables();
      state_.Reset();
      return STATUS_SUCCESS;
    }

    case MSG_ATTACH_VOLUMES: {
      if (inputLength != kVolumeListSize) return STATUS_INVALID_PARAMETER;
      for (const WString& name : ParseVolumeList(request, inputLength)) frame_.AttachVolume(name);
      return STATUS_SUCCESS;
    }

    case MSG_GET_INSTANCE_COUNT: {
      if (output == nullptr || outputLength != 4) return STATUS_INVALID_PARAMETER;
      LeU32 count;
      count = frame_.InstanceCount();
      std::memcpy(output, count.bytes, 4);
      *replyLength = 4;
      return STATUS_SUCCESS;
    }

    case MSG_GET_VOLUME_STATS: {
      if (output == nullptr || outputLength != kVolumeStatsSize) return STATUS_INVALID_PARAMETER;
      {
        auto lock = state_.LockShared();
        if (state_.config().backupMode == 1) return STATUS_INVALID_PARAMETER;
      }
      std::unique_ptr<VOLUME_STATS> work = NewStatsBuffer();
      if (!work) return STATUS_INSUFFICIENT_RESOURCES;
      frame_.TakeSlotStatistics(work.get());
      std::memcpy(output, work.get(), kVolumeStatsSize);
      *replyLength = kVolumeStatsSize;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace vlt
