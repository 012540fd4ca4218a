// The filter's frame: loading, registration, the port, the stored record, attaching and
// detaching volumes, unloading.
#include <cstring>
#include <new>

#include "driver/filter.h"
#include "driver/qivklib.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/fltmgr/pipeline.h"

namespace vlt {

// Set only once DriverEntry has built the block, and cleared again whenever that block is freed.
// The image-name offset is atomic because process-name lookups read it outside DriverEntry.
FILTER_GLOBALS* Globals = nullptr;
std::atomic<ULONG> ImageNameOffset{0};

namespace {

// PostCreate runs only after creates; the other two major functions get only the pre-operation
// callback. IRP_MJ_OPERATION_END ends the list.
const FLT_OPERATION_REGISTRATION kCallbacks[] = {
    {IRP_MJ_CREATE, 0, PreOperation, PostCreate, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, PreOperation, nullptr, nullptr},
    {IRP_MJ_CLEANUP, 0, PreOperation, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

// Fills in every registration field; those the filter does not use are set to null.
FLT_REGISTRATION MakeRegistration() {
  FLT_REGISTRATION r;
  r.Size = sizeof(FLT_REGISTRATION);
  r.Version = FLT_REGISTRATION_VERSION;
  r.Flags = 0;
  r.ContextRegistration = nullptr;
  r.OperationRegistration = kCallbacks;
  r.FilterUnloadCallback = FilterUnload;
  r.InstanceSetupCallback = nullptr;
  r.InstanceQueryTeardownCallback = InstanceQueryTeardown;
  r.InstanceTeardownStartCallback = InstanceTeardownStart;
  r.InstanceTeardownCompleteCallback = nullptr;
  return r;
}

// Applies the record stored under the service key, when it is a whole record the filter can
// honour.
void LoadStoredConfiguration(UNICODE_STRING* registryPath) {
  // Opens the service key named by the path passed to DriverEntry, with a kernel-only handle.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
  // Sized for the partial-information header plus kStoredConfigRoom bytes. The record is taken
  // only when DataLength passes the byte check, which requires exactly kConfigRecordSize bytes.
  const ULONG size = kKeyValuePartialHeader + kStoredConfigRoom;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(QivAllocPaged(size));
  if (info) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, kStoredConfigValue);
    ULONG resultLength = 0;
    NTSTATUS s =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, size, &resultLength);
    // A stored value that is not a record the filter can honour leaves it Unconfigured.
    const uint8_t* data = reinterpret_cast<uint8_t*>(info) + kKeyValuePartialHeader;
    if (NT_SUCCESS(s) &&
        CheckConfigRecordBytes(data, info->DataLength) == ConfigRecordFault::kNone) {
      VAULTINE_CONFIG record;
      // The record is copied out of the pool buffer, which is freed just below.
      std::memcpy(&record, data, kConfigRecordSize);
      // Under the exclusive lock the tables are emptied before Apply, so no volume slot or pending
      // entry from before the new record takes effect is kept.
      auto lock = Globals->protection.LockExclusive();
      Globals->frame.ResetTables();
      Globals->protection.Apply(record);
    }
    QivFreePaged(info);
  }
  ZwClose(key);
}

// Compared with the type the query reports, so a value of any other type falls back.
constexpr ULONG kRegDwordType = 4;  // a registry value's type: a little-endian DWORD

// Reads the DWORD value of the service key; fallback when the key or the value is missing or
// the value is not a DWORD.
DWORD ReadServiceDword(const WString& keyPath, const char16_t* value, DWORD fallback) {
  // Builds a counted string over the stored path without copying it; Length is in bytes.
  UNICODE_STRING path;
  path.Buffer = const_cast<char16_t*>(keyPath.c_str());
  path.Length = static_cast<USHORT>(keyPath.size() * sizeof(char16_t));
  path.MaximumLength = path.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return fallback;
  // Room for the header and exactly one DWORD. A larger value does not fit, and the query or the
  // DataLength check then leaves the fallback in place.
  uint8_t buffer[kKeyValuePartialHeader + sizeof(DWORD)] = {};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, value);
  ULONG resultLength = 0;
  DWORD result = fallback;
  if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof buffer,
                                 &resultLength)) &&
      info->Type == kRegDwordType && info->DataLength == sizeof(DWORD))
    std::memcpy(&result, buffer + kKeyValuePartialHeader, sizeof result);
  ZwClose(key);
  return result;
}

// Releases the global block and everything it still holds.
void FreeGlobals(FILTER_GLOBALS* g) {
  // The tables hold pool names and instance references, so they are released before the destructor
  // runs and the block is freed.
  g->frame.ResetTables();
  g->~FILTER_GLOBALS();
  QivFreeNonPaged(g);
}

}  // namespace

// Scans the current process object byte by byte for "System" in three spellings, comparing 7 bytes
// so the NUL is matched too. DriverEntry calls it, and drivers are loaded in the System process.
// Returns 0 when no match is found within kImageNameSearchBytes.
ULONG FindImageNameOffset() {
  const auto* process = reinterpret_cast<const uint8_t*>(IoGetCurrentProcess());
  for (ULONG offset = 0; offset < kImageNameSearchBytes; ++offset) {
    const uint8_t* p = process + offset;
    if (std::memcmp(p, "System", 7) == 0 || std::memcmp(p, "system", 7) == 0 ||
        std::memcmp(p, "SYSTEM", 7) == 0)
      return offset;
  }
  return 0;
}

bool QivGetProcessName(UNICODE_STRING* name) {
  char text[kImageNameReadBytes + 1];
  const ULONG offset = ImageNameOffset.load();
  // An offset of 0 means the scan found nothing, and the caller gets a fixed marker text instead
  // of a name.
  if (offset == 0) {
    std::strcpy(text, "?CalcOffset");
  } else {
    std::memcpy(text, reinterpret_cast<const uint8_t*>(IoGetCurrentProcess()) + offset,
                kImageNameReadBytes);
    // The copied bytes may lack a terminator, so one is added after kImageNameReadBytes.
    text[kImageNameReadBytes] = '\0';
  }
  return QivAnsiToUnicode(name, text);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath) {
  ImageNameOffset.store(FindImageNameOffset());

  // The block is zeroed, so serverPort and filter start null, and the failure path can test them
  // whatever step failed.
  void* block = QivAllocNonPagedZero(sizeof(FILTER_GLOBALS));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  FILTER_GLOBALS* g = new (block) FILTER_GLOBALS;
  Globals = g;
  // The service path is copied into the global block so that ReadRecordSettings can read it again
  // after DriverEntry returns.
  if (registryPath && registryPath->Buffer)
    g->serviceKeyPath.assign(registryPath->Buffer, registryPath->Length / sizeof(char16_t));

  // Static because the registration is built once and kept for as long as the filter stays
  // registered.
  static const FLT_REGISTRATION registration = MakeRegistration();
  PSECURITY_DESCRIPTOR sd = nullptr;
  NTSTATUS status = FltRegisterFilter(driver, &registration, &g->filter);
  if (NT_SUCCESS(status)) {
    status = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
    if (NT_SUCCESS(status)) {
      // No access list: every user may connect; the message handler refuses the messages that
      // change the filter's state to everybody but administrators.
      status = RtlSetDaclSecurityDescriptor(sd, TRUE, nullptr, FALSE);
      if (NT_SUCCESS(status)) {
        UNICODE_STRING portName;
        RtlInitUnicodeString(&portName, kFilterPortName);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &portName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, sd);
        status = FltCreateCommunicationPort(g->filter, &g->serverPort, &attributes, nullptr,
                                            ConnectNotify, DisconnectNotify, MessageNotify,
                                            kMaxPortConnections);
      }
      // The port keeps its own security, so the descriptor is freed whether or not the port was
      // created.
      FltFreeSecurityDescriptor(sd);
    }
  }
  if (NT_SUCCESS(status)) {
    // The mutexes are initialised before ReadRecordSettings and LoadStoredConfiguration run, and
    // before FltStartFiltering lets any callback reach the tables.
    KeInitializeMutex(&g->pendingMutex, 0);
    KeInitializeMutex(&g->volumeMutex, 0);
    KeInitializeMutex(&g->refusalMutex, 0);
    g->pendingCount.store(0);
    g->slotCount = 0;
    g->frame.ReadRecordSettings();
    LoadStoredConfiguration(registryPath);
    status = FltStartFiltering(g->filter);
  }
  // Undoes, in reverse order, whichever of port creation and registration succeeded, then frees
  // the block.
  if (!NT_SUCCESS(status)) {
    if (g->serverPort) FltCloseCommunicationPort(g->serverPort);
    if (g->filter) FltUnregisterFilter(g->filter);
    FreeGlobals(g);
    Globals = nullptr;
  }
  DbgPrint("End Driver Entry, status==%d", status);
  return status;
}

NTSTATUS FilterUnload(FLT_FILTER_UNLOAD_FLAGS) {
  QivCheckPageable();
  FILTER_GLOBALS* g = Globals;
  if (!g) return STATUS_SUCCESS;
  // The port is closed before the filter is unregistered, so no new message can arrive while the
  // block is being freed.
  if (g->serverPort) {
    FltCloseCommunicationPort(g->serverPort);
    g->serverPort = nullptr;
  }
  if (g->filter) {
    FltUnregisterFilter(g->filter);
    g->filter = nullptr;
  }
  FreeGlobals(g);
  Globals = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS InstanceQueryTeardown(const FLT_RELATED_OBJECTS*, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS) {
  QivCheckPageable();
  return STATUS_SUCCESS;
}

void InstanceTeardownStart(const FLT_RELATED_OBJECTS*, FLT_INSTANCE_TEARDOWN_FLAGS) {
  QivCheckPageable();
}

NTSTATUS ConnectNotify(PFLT_PORT clientPort, void*, void*, ULONG, void** connectionCookie) {
  QivCheckPageable();
  // The newest connection replaces any earlier one as the port the filter sends on. The cookie
  // carries the same port back to DisconnectNotify.
  Globals->clientPort.store(clientPort);
  *connectionCookie = clientPort;
  return STATUS_SUCCESS;
}

void DisconnectNotify(void* connectionCookie) {
  QivCheckPageable();
  auto port = static_cast<PFLT_PORT>(connectionCookie);
  PFLT_PORT latest = port;
  // The global is cleared only if it still holds this connection's port, so a newer connection is
  // not dropped by an older one disconnecting.
  Globals->clientPort.compare_exchange_strong(latest, nullptr);
  FltCloseClientPort(Globals->filter, &port);
}

NTSTATUS MessageNotify(void*, void* inputBuffer, ULONG inputBufferLength, void* outputBuffer,
                       ULONG outputBufferLength, ULONG* returnOutputBufferLength) {
  QivCheckPageable();
  // Administrator status comes from the calling process's primary token and is passed to the
  // handler, which decides which messages need it.
  PACCESS_TOKEN token = PsReferencePrimaryToken(IoGetCurrentProcess());
  const bool administrator = SeTokenIsAdmin(token) != 0;
  PsDereferencePrimaryToken(token);
  DWORD reply = 0;
  NTSTATUS status = Globals->handler.Handle(administrator, inputBuffer, inputBufferLength,
                                            outputBuffer, outputBufferLength, &reply);
  // Reports the number of reply bytes the handler wrote.
  if (returnOutputBufferLength) *returnOutputBufferLength = reply;
  return status;
}

// ---- What the message handler reaches ---------------------------------------------------------

void FilterFrameImpl::AttachVolume(WStringView nativeVolumeName) {
  // Counted view over the caller's text; the name must outlive the calls below.
  UNICODE_STRING name = UnicodeStringOver(nativeVolumeName);
  PFLT_VOLUME volume;
  if (!NT_SUCCESS(FltGetVolumeFromName(Globals->filter, &name, &volume))) return;
  PFLT_INSTANCE instance = nullptr;
  if (NT_SUCCESS(FltAttachVolume(Globals->filter, volume, nullptr, &instance)) && instance) {
    // The bin folder is made (or checked) now, as root's, before any user could take its name.
    // Network shares get theirs on first use: their roots are only known then.
    auto config = Globals->protection.LockShared();
    if (Globals->protection.ConfigLoaded() && !Globals->protection.views().backupMode &&
        !EqualsNoCase(nativeVolumeName, WStringView(kNetworkDevice))) {
      UNICODE_STRING noShare{};
      (void)LookupVolumeSlot(&name, &noShare, instance);
    }
    // Both the instance and the volume were referenced by the calls above and are released here.
    FltObjectDereference(instance);
  }
  FltObjectDereference(volume);
}

void FilterFrameImpl::DetachAllVolumes() {
  // Up to 128 instances per round; a filter attached to more volumes needs more rounds, so
  // that no volume stays attached after a stop.
  PFLT_INSTANCE instances[kVolumeSlotCount];
  for (;;) {
    ULONG count = 0;
    NTSTATUS s =
        FltEnumerateInstances(nullptr, Globals->filter, instances, kVolumeSlotCount, &count);
    if (!NT_SUCCESS(s) && s != STATUS_BUFFER_TOO_SMALL) return;
    // The count can exceed the array when the buffer was too small, so only the returned entries
    // are touched. Each one carries a reference that must be dropped.
    const ULONG returned = count < kVolumeSlotCount ? count : kVolumeSlotCount;
    for (ULONG i = 0; i < returned; ++i) {
      PFLT_VOLUME volume;
      if (NT_SUCCESS(FltGetVolumeFromInstance(instances[i], &volume))) {
        (void)FltDetachVolume(Globals->filter, volume, nullptr);
        FltObjectDereference(volume);
      }
      FltObjectDereference(instances[i]);
    }
    // Another round is taken only when more instances remain and this round made progress.
    if (s != STATUS_BUFFER_TOO_SMALL || returned == 0) return;
  }
}

DWORD FilterFrameImpl::InstanceCount() {
  ULONG count = 0;
  (void)FltEnumerateInstances(nullptr, Globals->filter, nullptr, 0, &count);
  return count;
}

void FilterFrameImpl::ResetTables() {
  FILTER_GLOBALS* g = Globals;
  // Volume slots and pending entries are guarded by separate mutexes, and each table is emptied
  // under its own mutex in turn.
  KeWaitForSingleObject(&g->volumeMutex, Executive, KernelMode, FALSE, nullptr);
  for (VOLUME_SLOT& slot : g->slots) {
    QivFreePaged(slot.name.Buffer);
    FltObjectDereference(slot.instance);
    slot = VOLUME_SLOT{};
  }
  // The slot count goes to zero only after every slot has released its name and instance.
  g->slotCount = 0;
  KeReleaseMutex(&g->volumeMutex, FALSE);

  KeWaitForSingleObject(&g->pendingMutex, Executive, KernelMode, FALSE, nullptr);
  // Entries past the count may still hold names after the table wrapped.
  for (PENDING_DELETE& entry : g->pending) {
    QivFreePaged(entry.originalName.Buffer);
    entry = PENDING_DELETE{};
  }
  g->pendingCount.store(0);
  KeReleaseMutex(&g->pendingMutex, FALSE);
}

void FilterFrameImpl::ReadRecordSettings() {
  const FILTER_GLOBALS* g = Globals;
  if (!g) return;
  // A missing or non-DWORD value counts as 1, so replaced files are offered unless the value is
  // set to 0.
  SetOfferReplacedFiles(ReadServiceDword(g->serviceKeyPath, kKeepReplacedFilesValue, 1) != 0);
}

void FilterFrameImpl::TakeSlotStatistics(VOLUME_STATS* stats) {
  FILTER_GLOBALS* g = Globals;
  KeWaitForSingleObject(&g->volumeMutex, Executive, KernelMode, FALSE, nullptr);
  // Copies at most kVolumeSlotCount slots. Each slot's moved counter is reset after it is read, so
  // each call reports the moves since the previous call.
  stats->count = g->slotCount;
  for (size_t i = 0; i < g->slotCount && i < kVolumeSlotCount; ++i) {
    VOLUME_SLOT& slot = g->slots[i];
    stats->hash[i] = slot.hash;
    SetStatsName(stats, i, ViewOf(slot.name));
    stats->moved[i] = slot.moved;
    slot.moved = 0;
  }
  KeReleaseMutex(&g->volumeMutex, FALSE);
}

}  // namespace vlt
