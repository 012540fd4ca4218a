// The filter manager, as a file-system filter sees it: registration with callbacks per request
// kind, instances on volumes, callback data, file names, requests issued by the filter below
// its own instance, and communication ports.
//
// Objects (filters, volumes, instances, ports, file objects) are reference counted. Calls that
// return a volume or an instance return it referenced; the caller releases it with
// FltObjectDereference. A detached instance stays valid while referenced, but no request
// reaches it any more.
//
// Requests reach a volume's instances through the pipeline of pipeline.h. An instance's
// before-callbacks run from the top instance down, its after-callbacks from the bottom up; a
// request a filter issues through its instance (FltCreateFile, FltSetInformationFile, ...) goes
// only to the instances below it and the file system, so a filter never sees its own requests.
//
// Every function may be called from any thread; callbacks run in the requesting thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fltmgr/kernel.h"

namespace vlt {

struct FLT_FILTER;
struct FLT_VOLUME;
struct FLT_INSTANCE;
struct FLT_PORT;
struct FILE_OBJECT;
struct DRIVER_OBJECT;
using PFLT_FILTER = FLT_FILTER*;
using PFLT_VOLUME = FLT_VOLUME*;
using PFLT_INSTANCE = FLT_INSTANCE*;
using PFLT_PORT = FLT_PORT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PSECURITY_DESCRIPTOR = void*;

// ---- Request kinds and their parameters ------------------------------------------------------

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_OPERATION_END = 0x80;

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;

// Sharing.
inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_SHARE_DELETE = 0x4;

inline constexpr ULONG FILE_ATTRIBUTE_NORMAL_FLAG = 0x80;

// Create dispositions (the high 8 bits of Parameters.Create.Options).
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options (the low 24 bits).
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_DELETE_ON_CLOSE_OPTION = 0x00001000;
inline constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// What a create did (IoStatus.Information).
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

// Flags of FltCreateFile.
inline constexpr ULONG IO_IGNORE_SHARE_ACCESS_CHECK = 0x0800;

enum FILE_INFORMATION_CLASS : ULONG {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileRenameInformation = 10,
  FileDispositionInformationClass = 13,
  // The Linux owner, group and mode of a file (FILE_OWNERSHIP_INFORMATION); query and set.
  FileOwnershipInformation = 1000,
  // One extended attribute of a file (FILE_EXTENDED_ATTRIBUTE_INFORMATION); set only.
  FileExtendedAttributeInformation = 1001,
  // The longest name the file system takes in a folder (FILE_NAME_LIMIT_INFORMATION), asked of
  // the folder itself; query only.
  FileNameLimitInformation = 1002,
  // Which mount of the host the file lies on (FILE_MOUNT_INFORMATION); query only.
  FileMountInformation = 1003,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks = 0;
  BOOLEAN DeletePending = 0;
  BOOLEAN Directory = 0;
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile = 0;
};

// The rename record: FileName (FileNameLength bytes) follows the fixed part. The name is a full
// native path on the same volume ("\Device\HarddiskVolume2\dir\name") or a plain name in the
// file's own folder. RootDirectory must be null.
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  char16_t FileName[1];
};
inline constexpr size_t kFileRenameInformationHeader = offsetof(FILE_RENAME_INFORMATION, FileName);

struct FILE_OWNERSHIP_INFORMATION {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Mode = 0;  // permission bits (07777)
};

// Sets (or, with ValueLength 0, removes) one extended attribute of the file itself, never of
// what a link leads to. Name is a Linux attribute name such as "user.vaultine.name". Errors:
// STATUS_NOT_SUPPORTED where the file system keeps no such attributes (or not on this kind of
// file), STATUS_DISK_FULL, STATUS_ACCESS_DENIED.
struct FILE_EXTENDED_ATTRIBUTE_INFORMATION {
  char Name[64] = {};  // NUL-terminated
  ULONG ValueLength = 0;
  uint8_t Value[1024] = {};
};

struct FILE_NAME_LIMIT_INFORMATION {
  ULONG MaximumNameBytes = 0;  // of one name in the folder, in bytes of its Linux form
};

// Two files with the same MountId lie on one mount: a rename between them never crosses file
// systems (a bind mount counts as a mount of its own, as the kernel sees it).
struct FILE_MOUNT_INFORMATION {
  uint64_t MountId = 0;
};

struct FLT_PARAMETERS {
  struct {
    ACCESS_MASK DesiredAccess = 0;
    ULONG Options = 0;  // disposition << 24 | create options
    USHORT FileAttributes = 0;
    USHORT ShareAccess = 0;
  } Create;
  struct {
    ULONG Length = 0;
    FILE_INFORMATION_CLASS FileInformationClass = FileBasicInformation;
    BOOLEAN ReplaceIfExists = 0;
    void* InfoBuffer = nullptr;
  } SetFileInformation;
};

struct FLT_IO_PARAMETER_BLOCK {
  ULONG IrpFlags = 0;
  UCHAR MajorFunction = 0;
  UCHAR MinorFunction = 0;
  UCHAR OperationFlags = 0;
  PFILE_OBJECT TargetFileObject = nullptr;
  PFLT_INSTANCE TargetInstance = nullptr;
  FLT_PARAMETERS Parameters;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status = STATUS_SUCCESS;
  ULONG_PTR Information = 0;
};

struct FLT_CALLBACK_DATA {
  ULONG Flags = 0;
  FLT_IO_PARAMETER_BLOCK* Iopb = nullptr;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode = UserMode;
};

struct FLT_RELATED_OBJECTS {
  USHORT Size = sizeof(FLT_RELATED_OBJECTS);
  PFLT_FILTER Filter = nullptr;
  PFLT_VOLUME Volume = nullptr;
  PFLT_INSTANCE Instance = nullptr;
  PFILE_OBJECT FileObject = nullptr;
};

// The open file behind a handle. FileName is the name it was opened by, relative to its volume
// (a leading backslash). The rest belongs to the runtime.
struct FILE_OBJECT {
  UNICODE_STRING FileName;
  ULONG Flags = 0;

  FILE_OBJECT() = default;
  FILE_OBJECT(const FILE_OBJECT&) = delete;
  FILE_OBJECT& operator=(const FILE_OBJECT&) = delete;
  struct State;
  std::unique_ptr<State> state;
  ~FILE_OBJECT();
};

// ---- Registration ----------------------------------------------------------------------------

enum FLT_PREOP_CALLBACK_STATUS {
  FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
  FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
  FLT_PREOP_PENDING = 2,
  FLT_PREOP_DISALLOW_FASTIO = 3,
  FLT_PREOP_COMPLETE = 4,
  FLT_PREOP_SYNCHRONIZE = 5,
};
enum FLT_POSTOP_CALLBACK_STATUS {
  FLT_POSTOP_FINISHED_PROCESSING = 0,
  FLT_POSTOP_MORE_PROCESSING_REQUIRED = 1,
};
using FLT_POST_OPERATION_FLAGS = ULONG;
using FLT_FILTER_UNLOAD_FLAGS = ULONG;
inline constexpr ULONG FLTFL_FILTER_UNLOAD_MANDATORY = 0x1;
using FLT_INSTANCE_QUERY_TEARDOWN_FLAGS = ULONG;
using FLT_INSTANCE_TEARDOWN_FLAGS = ULONG;
inline constexpr ULONG FLTFL_INSTANCE_TEARDOWN_MANUAL = 0x1;
inline constexpr ULONG FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD = 0x2;

using PFLT_PRE_OPERATION_CALLBACK = FLT_PREOP_CALLBACK_STATUS (*)(FLT_CALLBACK_DATA* data,
                                                                  const FLT_RELATED_OBJECTS* objs,
                                                                  void** completionContext);
using PFLT_POST_OPERATION_CALLBACK = FLT_POSTOP_CALLBACK_STATUS (*)(FLT_CALLBACK_DATA* data,
                                                                    const FLT_RELATED_OBJECTS* objs,
                                                                    void* completionContext,
                                                                    FLT_POST_OPERATION_FLAGS flags);
using PFLT_FILTER_UNLOAD_CALLBACK = NTSTATUS (*)(FLT_FILTER_UNLOAD_FLAGS flags);
using PFLT_INSTANCE_SETUP_CALLBACK = NTSTATUS (*)(const FLT_RELATED_OBJECTS* objs, ULONG flags,
                                                  ULONG volumeDeviceType, ULONG fileSystemType);
using PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK = NTSTATUS (*)(const FLT_RELATED_OBJECTS* objs,
                                                           FLT_INSTANCE_QUERY_TEARDOWN_FLAGS f);
using PFLT_INSTANCE_TEARDOWN_CALLBACK = void (*)(const FLT_RELATED_OBJECTS* objs,
                                                 FLT_INSTANCE_TEARDOWN_FLAGS reason);

struct FLT_OPERATION_REGISTRATION {
  UCHAR MajorFunction = IRP_MJ_OPERATION_END;
  ULONG Flags = 0;
  PFLT_PRE_OPERATION_CALLBACK PreOperation = nullptr;
  PFLT_POST_OPERATION_CALLBACK PostOperation = nullptr;
  void* Reserved1 = nullptr;
};

struct FLT_CONTEXT_REGISTRATION;
inline constexpr USHORT FLT_REGISTRATION_VERSION = 0x0202;

struct FLT_REGISTRATION {
  USHORT Size = sizeof(FLT_REGISTRATION);
  USHORT Version = FLT_REGISTRATION_VERSION;
  ULONG Flags = 0;
  const FLT_CONTEXT_REGISTRATION* ContextRegistration = nullptr;
  // Ends with an entry whose MajorFunction is IRP_MJ_OPERATION_END.
  const FLT_OPERATION_REGISTRATION* OperationRegistration = nullptr;
  PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback = nullptr;
  PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback = nullptr;
  PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback = nullptr;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback = nullptr;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback = nullptr;
};

// The driver object a driver's entry receives.
struct DRIVER_OBJECT {
  UNICODE_STRING DriverName;
};
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath);

// Registers a filter. STATUS_INVALID_PARAMETER for a registration of another size or version
// (0x0200 to 0x0203 are accepted) or an unknown request kind; STATUS_FLT_NOT_INITIALIZED when no
// driver is being loaded. The filter receives no request before FltStartFiltering.
[[nodiscard]] NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* reg,
                                         PFLT_FILTER* filter);
[[nodiscard]] NTSTATUS FltStartFiltering(PFLT_FILTER filter);
// Detaches every instance of the filter (teardown callbacks with FILTER_UNLOAD), waits for the
// callbacks in flight, and ends its registration; the handle is invalid afterwards. Ports and
// client connections the filter left open are closed (and reported).
void FltUnregisterFilter(PFLT_FILTER filter);

// ---- Volumes and instances -------------------------------------------------------------------

// The volume of a native name ("\Device\HarddiskVolume2", compared without case), referenced.
// STATUS_FLT_VOLUME_NOT_FOUND when the name is not a volume of this machine.
[[nodiscard]] NTSTATUS FltGetVolumeFromName(PFLT_FILTER filter, const UNICODE_STRING* volumeName,
                                            PFLT_VOLUME* volume);
// Attaches the filter to the volume (its instance setup callback decides, when it has one).
// *instance (optional) receives the instance, referenced. STATUS_FLT_INSTANCE_NAME_COLLISION
// when the filter is already attached there.
[[nodiscard]] NTSTATUS FltAttachVolume(PFLT_FILTER filter, PFLT_VOLUME volume,
                                       const UNICODE_STRING* instanceName, PFLT_INSTANCE* instance);
// The instances (of filter, on volume; either may be null for all), referenced, up to listSize
// of them. When more exist: the first listSize are returned, *numberReturned is the number that
// exist, and the status is STATUS_BUFFER_TOO_SMALL.
[[nodiscard]] NTSTATUS FltEnumerateInstances(PFLT_VOLUME volume, PFLT_FILTER filter,
                                             PFLT_INSTANCE* list, ULONG listSize,
                                             ULONG* numberReturned);
[[nodiscard]] NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE instance, PFLT_VOLUME* volume);
// Detaches the filter from the volume: new requests no longer reach the instance; the teardown
// callbacks run once the callbacks in flight on it have returned. STATUS_FLT_INSTANCE_NOT_FOUND
// when the filter is not attached there. Must not be called from a callback of that instance.
[[nodiscard]] NTSTATUS FltDetachVolume(PFLT_FILTER filter, PFLT_VOLUME volume,
                                       const UNICODE_STRING* instanceName);
void FltObjectReference(PFLT_INSTANCE instance);
void FltObjectDereference(PFLT_INSTANCE instance);
void FltObjectDereference(PFLT_VOLUME volume);
// The device name of a volume (not copied; valid while the volume is referenced).
WStringView FltVolumeName(PFLT_VOLUME volume);

// What became of a deletion the filter acted on.
enum class DeletionOutcome {
  Diverted,  // the file went into the bin; the deleting program saw a deletion
  Refused,   // the file stayed where it was and the deletion failed
};
// Reports a deletion of fileName (the normalized name) on the instance's volume by the process
// of the calling thread, for the machine's system log (RuntimeOptions::deletionReport). Costs
// nothing when the runtime has no one to tell.
void ReportDeletion(PFLT_INSTANCE instance, const UNICODE_STRING* fileName,
                    DeletionOutcome outcome);

// ---- Callback data ---------------------------------------------------------------------------

// Tells the filter manager that the filter changed the request's parameters. Parameters changed
// without this call are put back (and the change is reported).
void FltSetCallbackDataDirty(FLT_CALLBACK_DATA* data);
BOOLEAN FltIsCallbackDataDirty(FLT_CALLBACK_DATA* data);

// ---- File names ------------------------------------------------------------------------------

using FLT_FILE_NAME_OPTIONS = ULONG;
inline constexpr ULONG FLT_FILE_NAME_NORMALIZED = 0x01;
inline constexpr ULONG FLT_FILE_NAME_OPENED = 0x02;
inline constexpr ULONG FLT_FILE_NAME_SHORT = 0x03;
inline constexpr ULONG FLT_FILE_NAME_QUERY_DEFAULT = 0x0100;

inline constexpr USHORT FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT = 0x0001;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_EXTENSION = 0x0002;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_STREAM = 0x0004;
inline constexpr USHORT FLTFL_FILE_NAME_PARSED_PARENT_DIR = 0x0008;

// A file's name: Name is the full native path ("\Device\HarddiskVolume2\Users\Bob\a.txt").
// After FltParseFileNameInformation the other strings point into Name: Volume (the device),
// Share ("\server\share" on the network device, else empty), ParentDir ("\Users\Bob\"),
// FinalComponent ("a.txt"), Extension ("txt"), Stream (empty).
struct FLT_FILE_NAME_INFORMATION {
  USHORT Size = sizeof(FLT_FILE_NAME_INFORMATION);
  USHORT NamesParsed = 0;
  FLT_FILE_NAME_OPTIONS Format = 0;
  UNICODE_STRING Name;
  UNICODE_STRING Volume;
  UNICODE_STRING Share;
  UNICODE_STRING Extension;
  UNICODE_STRING Stream;
  UNICODE_STRING FinalComponent;
  UNICODE_STRING ParentDir;
};

// The name of the request's target: before an open, the name being opened; afterwards the
// file's current name (it follows renames). The normalized and opened formats are the same
// here; the short format is STATUS_NOT_SUPPORTED. The record comes from the pool; release it
// with FltReleaseFileNameInformation.
[[nodiscard]] NTSTATUS FltGetFileNameInformation(FLT_CALLBACK_DATA* data,
                                                 FLT_FILE_NAME_OPTIONS options,
                                                 FLT_FILE_NAME_INFORMATION** info);
[[nodiscard]] NTSTATUS FltParseFileNameInformation(FLT_FILE_NAME_INFORMATION* info);
void FltReferenceFileNameInformation(FLT_FILE_NAME_INFORMATION* info);
void FltReleaseFileNameInformation(FLT_FILE_NAME_INFORMATION* info);

// ---- Queries and requests below an instance --------------------------------------------------

// Whether the open file is a directory. STATUS_INVALID_PARAMETER when the file object is not
// open yet (before an open reaches the file system).
[[nodiscard]] NTSTATUS FltIsDirectory(PFILE_OBJECT fileObject, PFLT_INSTANCE instance,
                                      BOOLEAN* isDirectory);
// FileStandardInformation, FileOwnershipInformation, FileNameLimitInformation and
// FileMountInformation.
[[nodiscard]] NTSTATUS FltQueryInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                               void* info, ULONG length,
                                               FILE_INFORMATION_CLASS infoClass,
                                               ULONG* lengthReturned);
// FileRenameInformation, FileDispositionInformationClass, FileOwnershipInformation and
// FileExtendedAttributeInformation, sent to the instances below instance and the file system.
[[nodiscard]] NTSTATUS FltSetInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                             void* info, ULONG length,
                                             FILE_INFORMATION_CLASS infoClass);

// Opens or creates a file below instance. The name is a full native path on the instance's
// volume (STATUS_NOT_SAME_DEVICE otherwise); a trailing backslash is allowed. New files and
// folders the filter creates are private to the host (mode 0600 / 0700) until the filter gives
// them an owner. *handle is closed with FltClose; FltCreateFileEx also returns the file object,
// referenced (ObDereferenceObject).
[[nodiscard]] NTSTATUS FltCreateFile(PFLT_FILTER filter, PFLT_INSTANCE instance, HANDLE* handle,
                                     ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* attr,
                                     IO_STATUS_BLOCK* ioStatus, const LARGE_INTEGER* allocationSize,
                                     ULONG fileAttributes, ULONG shareAccess,
                                     ULONG createDisposition, ULONG createOptions,
                                     const void* eaBuffer, ULONG eaLength, ULONG flags);
[[nodiscard]] NTSTATUS FltCreateFileEx(PFLT_FILTER filter, PFLT_INSTANCE instance, HANDLE* handle,
                                       PFILE_OBJECT* fileObject, ACCESS_MASK desiredAccess,
                                       const OBJECT_ATTRIBUTES* attr, IO_STATUS_BLOCK* ioStatus,
                                       const LARGE_INTEGER* allocationSize, ULONG fileAttributes,
                                       ULONG shareAccess, ULONG createDisposition,
                                       ULONG createOptions, const void* eaBuffer, ULONG eaLength,
                                       ULONG flags);
// Reads up to length bytes at *byteOffset of a regular file opened below instance (the request
// passes no filter). *bytesRead is 0 at the file's end. A file that is not a regular file (a
// folder, a link opened as itself, a device, a pipe) is never read:
// STATUS_INVALID_DEVICE_REQUEST.
[[nodiscard]] NTSTATUS FltReadFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                                   const LARGE_INTEGER* byteOffset, ULONG length, void* buffer,
                                   ULONG* bytesRead);
// Cleans up and closes a handle of FltCreateFile below its instance.
NTSTATUS FltClose(HANDLE handle);
void ObDereferenceObject(PFILE_OBJECT fileObject);

// ---- Communication ports ---------------------------------------------------------------------

inline constexpr ACCESS_MASK FLT_PORT_CONNECT = 0x0001;
inline constexpr ACCESS_MASK FLT_PORT_ALL_ACCESS = 0x001F0001;

using PFLT_CONNECT_NOTIFY = NTSTATUS (*)(PFLT_PORT clientPort, void* serverPortCookie,
                                         void* connectionContext, ULONG sizeOfContext,
                                         void** connectionPortCookie);
using PFLT_DISCONNECT_NOTIFY = void (*)(void* connectionCookie);
using PFLT_MESSAGE_NOTIFY = NTSTATUS (*)(void* portCookie, void* inputBuffer,
                                         ULONG inputBufferLength, void* outputBuffer,
                                         ULONG outputBufferLength, ULONG* returnOutputBufferLength);

// The default descriptor of a filter port: only administrators may connect. It comes from the
// pool; FltFreeSecurityDescriptor releases it.
[[nodiscard]] NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* sd,
                                                         ACCESS_MASK desiredAccess);
// With daclPresent and a null access list, everybody may connect.
[[nodiscard]] NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR sd, BOOLEAN daclPresent,
                                                    void* dacl, BOOLEAN daclDefaulted);
void FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR sd);

// Creates the listening port attr->ObjectName ("\qivVaultinePort"), with the access of
// attr->SecurityDescriptor (copied). STATUS_OBJECT_NAME_COLLISION when the name is taken.
// The callbacks run in the client's thread, as the client's process.
[[nodiscard]] NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                                  const OBJECT_ATTRIBUTES* attr,
                                                  void* serverPortCookie,
                                                  PFLT_CONNECT_NOTIFY connectNotify,
                                                  PFLT_DISCONNECT_NOTIFY disconnectNotify,
                                                  PFLT_MESSAGE_NOTIFY messageNotify,
                                                  LONG maxConnections);
// Closes the listening port: no new connection; connected clients stay connected.
void FltCloseCommunicationPort(PFLT_PORT serverPort);
// Ends a client's connection from the filter's side (its later sends fail with
// STATUS_PORT_DISCONNECTED) and sets *clientPort to null.
void FltCloseClientPort(PFLT_FILTER filter, PFLT_PORT* clientPort);

}  // namespace vlt
