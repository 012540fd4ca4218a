// The protection filter: its one global block, its callbacks and its internal routines.
//
// The filter catches the two ways a file is deleted on an attached volume (a disposition
// request with delete = 1, an open with delete-on-close), asks the protection rules whether the
// file is protected, and if so renames it into the bin of its volume. A disposition is
// completed by the filter after the move; a delete-on-close open loses the option before it
// reaches the file system and the file is moved right after the open. A program that resets the
// disposition before closing gets its file back.
//
// Locks, in the order they are taken: the configuration lock (ProtectionState, shared by
// interception, exclusive by messages 2, 4 and 6), the volume-table mutex (slots and their moved
// counters), the pending-table mutex. Creates and renames the filter issues go below its own
// instance, so it never sees them.
#pragma once

#include <atomic>
#include <string>

#include "driver/bin_naming.h"
#include "driver/message_handler.h"
#include "driver/port_messages.h"
#include "driver/protection_state.h"
#include "platform/fltmgr/fltmgr.h"

namespace vlt {

inline constexpr size_t kPendingTableSize = 16384;
// How long a bin folder chain found to be the filter's own is trusted without examining its
// owners again (100 ns units: 2 seconds). Replacing a checked folder takes write access to its
// parent, which mirrors the rights its maker already has on the original folders.
inline constexpr LONGLONG kCheckedChainLife = 20000000;
// How many trusted chains a volume keeps at once: programs that delete in several folders at a
// time (a parallel rm, a build's clean) keep each folder's chain trusted.
inline constexpr size_t kTrustedChains = 8;
inline constexpr LONG kMaxPortConnections = 256;
// The driver's service key and the value holding its stored record.
inline constexpr char16_t kFilterServiceName[] = u"qivVaultine";
inline constexpr char16_t kStoredConfigValue[] = u"VaultineConfig";
// Room the load gives the stored record's value: a little more than the record.
inline constexpr ULONG kStoredConfigRoom = 6457;
// How far the image-name search looks into the process object.
inline constexpr ULONG kImageNameSearchBytes = 12288;
// Bytes read from the process object for the image name.
inline constexpr size_t kImageNameReadBytes = 47;
// A rename request is allocated as its name's length plus this: the fixed part and a NUL.
inline constexpr ULONG kRenameRequestExtra = 26;
static_assert(kRenameRequestExtra >= kFileRenameInformationHeader + sizeof(char16_t));
// What the caller of a refused deletion gets: the deletion itself is not permitted (programs show
// "Operation not permitted", EPERM), which is neither a missing right on the folder that a chmod
// would mend (EACCES) nor a passing fault worth retrying.
inline constexpr NTSTATUS kRefusedDeletionStatus = STATUS_CANNOT_DELETE;

// An entry folder whose whole chain of bin folders was found to be the filter's own at checkedAt
// (system time). Within kCheckedChainLife the chain is neither walked nor examined again, and
// the longest name the folder takes is not asked again: the move into the entry folder opens it
// without following links and without leaving the volume, so a link or a file swapped into the
// chain since still fails the move, which then walks and checks the chain in full.
struct TRUSTED_CHAIN {
  WString folder;  // the entry folder's full name; empty when the place is unused
  LONGLONG checkedAt = 0;
  ULONG nameLimit = 0;  // in bytes
};

// One volume the filter has diverted a deletion on. Free when hash is 0.
struct VOLUME_SLOT {
  PFLT_INSTANCE instance;  // referenced; creates of bin folders go through it
  ULONG hash;              // x65599 of the volume name and share
  UNICODE_STRING name;     // own zero-filled buffer of length + 2 bytes
  ULONG moved;             // files moved in since the last statistics request, less moved back
  // The entry folders whose whole chains were last found to be the filter's own (see
  // TRUSTED_CHAIN); the oldest is replaced first.
  TRUSTED_CHAIN trusted[kTrustedChains];
};

// A diverted disposition whose handle has not been cleaned up yet.
struct PENDING_DELETE {
  PFILE_OBJECT fileObject;
  UNICODE_STRING originalName;  // own buffer of exactly its length
  ULONG slot;
};

// What the message handler reaches of the filter: attachment and the two tables.
class FilterFrameImpl : public FilterFrame {
 public:
  void AttachVolume(WStringView nativeVolumeName) override;
  void DetachAllVolumes() override;
  DWORD InstanceCount() override;
  void ResetTables() override;
  void TakeSlotStatistics(VOLUME_STATS* stats) override;
  void ReadRecordSettings() override;
};

struct FILTER_GLOBALS {
  // The record in force, its views, ConfigLoaded, ProtectionActive and the configuration lock.
  ProtectionState protection;
  PFLT_FILTER filter = nullptr;
  PFLT_PORT serverPort = nullptr;
  std::atomic<PFLT_PORT> clientPort{nullptr};  // the most recent connection's

  KMUTEX pendingMutex;  // guards pending and pendingCount's changes
  std::atomic<LONG> pendingCount{0};
  PENDING_DELETE pending[kPendingTableSize];

  KMUTEX volumeMutex;  // the volume-table lock: guards slots and slotCount
  USHORT slotCount = 0;
  VOLUME_SLOT slots[kVolumeSlotCount];

  KMUTEX refusalMutex;     // guards refusedCount and the status note that publishes it
  ULONG refusedCount = 0;  // deletions refused since load

  WString serviceKeyPath;  // the registry path DriverEntry was given; written only there

  FilterFrameImpl frame;
  MessageHandler handler{protection, frame};
};

// The filter's global block while it is loaded; null otherwise. Written only by DriverEntry and
// FilterUnload, which run alone.
extern FILTER_GLOBALS* Globals;
// Offset of the image name in process objects; 0 when the search found none. Set once at load.
extern std::atomic<ULONG> ImageNameOffset;

// ---- Entry, unload and the platform's callbacks ----------------------------------------------

// Loads the filter: finds the image-name offset, allocates the global block, registers, opens
// the port "\qivVaultinePort" to every user (at most 256 connections), applies the stored
// record of the service key registryPath when there is one, starts filtering. Any failure
// undoes what was done and is returned.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath);
// Closes the port, unregisters (detaching every volume), releases both tables and frees the
// global block. Always succeeds.
NTSTATUS FilterUnload(FLT_FILTER_UNLOAD_FLAGS flags);
// Always allows a detach.
NTSTATUS InstanceQueryTeardown(const FLT_RELATED_OBJECTS* objs,
                               FLT_INSTANCE_QUERY_TEARDOWN_FLAGS flags);
// Nothing to do when an instance goes.
void InstanceTeardownStart(const FLT_RELATED_OBJECTS* objs, FLT_INSTANCE_TEARDOWN_FLAGS reason);

// Port callbacks: a connection's cookie is its client port, so that each disconnection closes
// its own port.
NTSTATUS ConnectNotify(PFLT_PORT clientPort, void* serverPortCookie, void* connectionContext,
                       ULONG sizeOfContext, void** connectionCookie);
void DisconnectNotify(void* connectionCookie);
// One message, handled by the message handler; the sender counts as an administrator when its
// process's token is an administrator's.
NTSTATUS MessageNotify(void* portCookie, void* inputBuffer, ULONG inputBufferLength,
                       void* outputBuffer, ULONG outputBufferLength,
                       ULONG* returnOutputBufferLength);

// The before-callback of opens, set-information and cleanup: diverts protected deletions.
// Returns FLT_PREOP_COMPLETE for a disposition it completed after moving the file,
// FLT_PREOP_SYNCHRONIZE for an open it took delete-on-close from, otherwise
// FLT_PREOP_SUCCESS_NO_CALLBACK.
FLT_PREOP_CALLBACK_STATUS PreOperation(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs,
                                       void** completionContext);
// After an open that lost its delete-on-close: moves the file into the bin. The open keeps its
// result either way.
FLT_POSTOP_CALLBACK_STATUS PostCreate(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs,
                                      void* completionContext, FLT_POST_OPERATION_FLAGS flags);

// ---- Internal routines -----------------------------------------------------------------------

// Renames the request's file into the bin. name is its parsed normalized name; onOpen says the
// request is an open (no pending entry is recorded). True when the file was moved; otherwise the
// file is where it was, with nothing of the attempt left on it, and *whyNot (when given) says
// why in a sentence for the log. An entry name that would pass the file system's name limit is
// shortened (the full name kept as the entry's attribute user.vaultine.name); a taken entry name
// is tried again with the next tick (or a counter); every entry carries the deleting user's uid
// as user.vaultine.uid where the file system keeps attributes. When the entry's bin folders
// cannot be made or used, the entry may lie in the deepest one that can
// (KeepInDeepestBinFolder); a file on another mount below the volume goes to the bin folder at
// the top of that mount (KeepOnFilesOwnMount). One such fallback per deletion.
// REQUIRES: the configuration lock held shared.
bool MoveToBin(FLT_FILE_NAME_INFORMATION* name, FLT_CALLBACK_DATA* data,
               const FLT_RELATED_OBJECTS* objs, bool onOpen, std::string* whyNot = nullptr);

// Says that the deletion of a protected file was refused because the file could not be kept:
// the debug output (the host's log) names the file (its Linux path: the volume's directory and
// relativeName) and the reason; the count of refusals since load and the last one go into the
// status note "refused", which `vaultinectl filter status` shows.
void ReportRefusedDeletion(PFLT_VOLUME volume, WStringView relativeName, const std::string& reason);

// The slot of the request's volume, claimed (and its bin folder created) on first sight;
// -1 when none is free or the bin folder cannot be made.
// REQUIRES: the configuration lock held shared.
LONG LookupVolumeSlot(const UNICODE_STRING* volume, const UNICODE_STRING* share,
                      PFLT_INSTANCE instance);
// Opens or creates volumeWithShare + undeleteDir through the slot's instance.
// REQUIRES: the configuration lock held shared, and the volume-table mutex.
NTSTATUS CreateBinDirectory(ULONG slot, const UNICODE_STRING* volumeWithShare);
// Where the chain of an entry's folders starts, and how far it got.
struct BinChain {
  // The folder below the volume root that holds the bin folder ("\a\m" for a bin folder at the
  // top of another mount below the volume); empty for the volume's own bin folder.
  WString top;
  // In: walk and check the chain even when it is trusted (after a move into a trusted chain
  // failed).
  bool walk = false;
  // In: the file the entry is for. Before the volume's own bin folders are walked, the file is
  // then found on the volume root's mount, or STATUS_NOT_SAME_DEVICE is returned and nothing is
  // made: a move from another mount would fail, and its folders would be made for nothing.
  PFILE_OBJECT fileObject = nullptr;
  // Out: the chain was trusted (TRUSTED_CHAIN) and not walked.
  bool trusted = false;
  // Out: the deepest level of the chain that was opened and checked (empty when not even the
  // bin folder was), and the folder that level mirrors.
  WString reached;
  WString reachedMirror;
};
// Opens or creates every folder of target from the bin folder down (not the entry itself); the
// missing parents of a nested bin folder name are made as the bin folder is (root's, with the
// volume root's group and mode). The status of the first level that fails (and the chain stops
// there); STATUS_OBJECT_NAME_NOT_FOUND when target holds no bin folder. *nameLimit (when given)
// receives the longest name, in bytes, the entry's folder takes. With a chain, a chain trusted
// within its life is not walked (chain->trusted); a move into it that fails must call again
// with chain->walk before the failure counts. A walk that fails ends the chain's trust.
// REQUIRES: the configuration lock held shared.
NTSTATUS CreateDirectoryChain(ULONG slot, const UNICODE_STRING* target, ULONG* nameLimit = nullptr,
                              BinChain* chain = nullptr);

// Where an entry goes when the bin folder that mirrors its original folder cannot take it.
struct BinFallback {
  ConfigViews views;    // the configuration's views, with the bin folder name and fields to use
  WString binDir;       // the storage of views.undeleteDir
  WString top;          // BinChain::top for the fallback's chain
  ULONG nameLimit = 0;  // of the fallback folder, when it is known already
};

// The chain of an entry's folders stopped below chain.reached: the entry may lie in that deepest
// checked bin folder when the folder is no more reachable than each folder between the one it
// mirrors and the file's own (its owner is root or theirs; its group and other rights are no
// wider), so that nobody reaches the entry who could not reach the file. The entry's name then
// carries every field, the original folders included, so that it still tells where the file came
// from. False, with *why, when the entry cannot lie there. REQUIRES: the configuration lock held
// shared.
bool KeepInDeepestBinFolder(ULONG slot, const FLT_FILE_NAME_INFORMATION* name,
                            const BinChain& chain, BinFallback* out, std::string* why);

// The file lies on another mount below the volume (a rename into the volume's bin would cross
// file systems): its entry goes to a bin folder of the same name at the top folder of that
// mount, below which the folders mirror the file's folder from the volume root. Sets *out for
// the chain and the name; false, with *why, when the file's mount has no top folder below the
// volume root.
// REQUIRES: the configuration lock held shared.
bool KeepOnFilesOwnMount(ULONG slot, const FLT_FILE_NAME_INFORMATION* name,
                         const FLT_RELATED_OBJECTS* objs, BinFallback* out, std::string* why);

// The pending table, all by file object, each under the pending mutex.
bool RecordPendingDelete(ULONG slot, PFILE_OBJECT fileObject, const UNICODE_STRING* originalName);
void ForgetPendingDelete(PFILE_OBJECT fileObject);
// A copy of the entry with its own name buffer (free it with QivFreePaged); false when there is
// none or the copy cannot be made.
bool FindPendingDelete(PFILE_OBJECT fileObject, PENDING_DELETE* copy);
bool IsPendingDelete(PFILE_OBJECT fileObject);
// Moves the request's file back to its original name (replacing what is there now); on success
// the slot's counter goes down and the entry is forgotten; on failure nothing changes.
void UndoPendingDelete(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs);

// Where the current process object holds the text "System", "system" or "SYSTEM" with its
// terminating NUL within the first 12288 bytes; 0 when nowhere.
ULONG FindImageNameOffset();
// The short image name of the current process as a new string (RtlFreeUnicodeString):
// "?CalcOffset" when the offset is unknown. False when it cannot be converted.
bool QivGetProcessName(UNICODE_STRING* name);

}  // namespace vlt
