// Delete interception and the move into the bin.
#include <cstring>
#include <optional>

#include "driver/bin_naming.h"
#include "driver/filter.h"
#include "driver/protection_rules.h"
#include "driver/qivklib.h"
#include "platform/base/text.h"

namespace vlt {
namespace {

// Two deletions can produce the same entry name within one tick of the clock; the second is
// then named with the time one tick later, and so on, this many times at most, so that a
// protected file is not deleted for good because another one took its name.
constexpr int kEntryNameRetries = 16;

// The name info of a request, released when it goes out of scope.
class NameInfo {
 public:
  NameInfo() = default;
  ~NameInfo() {
    if (info_) FltReleaseFileNameInformation(info_);
  }
  NameInfo(const NameInfo&) = delete;
  NameInfo& operator=(const NameInfo&) = delete;

  // Obtains and parses the normalized name; false when either fails.
  bool Get(FLT_CALLBACK_DATA* data) {
    if (!NT_SUCCESS(FltGetFileNameInformation(
            data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &info_))) {
      info_ = nullptr;
      return false;
    }
    return NT_SUCCESS(FltParseFileNameInformation(info_));
  }
  FLT_FILE_NAME_INFORMATION* get() const { return info_; }

 private:
  FLT_FILE_NAME_INFORMATION* info_ = nullptr;
};

// The name by which the rules see the file: the open name, relative to the volume (on the
// network device, relative to the share, so that the bin pattern applies there too).
WStringView OpenNameOf(const FILE_OBJECT* fileObject, const FLT_FILE_NAME_INFORMATION* name) {
  WStringView open = ViewOf(fileObject->FileName);
  WStringView share = ViewOf(name->Share);
  if (!share.empty() && open.size() >= share.size() &&
      EqualsNoCase(open.substr(0, share.size()), share))
    open.remove_prefix(share.size());
  return open;
}

std::optional<int64_t> QuerySize(const FLT_RELATED_OBJECTS* objs) {
  FILE_STANDARD_INFORMATION info;
  if (!NT_SUCCESS(FltQueryInformationFile(objs->Instance, objs->FileObject, &info, sizeof info,
                                          FileStandardInformation, nullptr)))
    return std::nullopt;
  return info.EndOfFile.QuadPart;
}

// A rename request for target in a new paged block of target's length + 26 bytes.
FILE_RENAME_INFORMATION* NewRenameRequest(WStringView target, BOOLEAN replaceIfExists,
                                          ULONG* size) {
  const ULONG nameBytes = static_cast<ULONG>(target.size() * sizeof(char16_t));
  *size = nameBytes + kRenameRequestExtra;
  auto* rename = static_cast<FILE_RENAME_INFORMATION*>(QivAllocPaged(*size));
  if (!rename) return nullptr;
  rename->ReplaceIfExists = replaceIfExists;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = nameBytes;
  std::memcpy(rename->FileName, target.data(), nameBytes);
  rename->FileName[target.size()] = 0;
  return rename;
}

}  // namespace

FLT_PREOP_CALLBACK_STATUS PreOperation(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs,
                                       void**) {
  QivCheckPageable();
  FILTER_GLOBALS* g = Globals;
  // Requests that are not candidates leave after a few flag tests, before any lock or
  // allocation.
  if (!g->protection.ProtectionActive()) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  if (!objs->FileObject || !data || !data->Iopb) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  FLT_IO_PARAMETER_BLOCK* iopb = data->Iopb;
  PFILE_OBJECT fileObject = objs->FileObject;

  FilterRequest request;
  switch (iopb->MajorFunction) {
    case IRP_MJ_SET_INFORMATION: {
      const auto& p = iopb->Parameters.SetFileInformation;
      if (p.FileInformationClass != FileDispositionInformation || !p.InfoBuffer)
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
      request.operation = RequestOperation::SetInformation;
      request.informationClass = p.FileInformationClass;
      request.information = static_cast<const uint8_t*>(p.InfoBuffer);
      request.informationLength = p.Length;
      if (ClassifyRequest(request) != RequestClass::CandidateOnDisposition) {
        // A disposition that keeps the file: a file this handle had diverted comes back.
        if (IsPendingDelete(fileObject)) {
          auto config = g->protection.LockShared();
          UndoPendingDelete(data, objs);
        }
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
      }
      break;
    }
    case IRP_MJ_CREATE:
      request.operation = RequestOperation::Create;
      request.createOptions = iopb->Parameters.Create.Options & 0x00FFFFFF;
      if (ClassifyRequest(request) != RequestClass::CandidateOnOpen)
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
      break;
    case IRP_MJ_CLEANUP:
      if (g->pendingCount.load() != 0) ForgetPendingDelete(fileObject);
      return FLT_PREOP_SUCCESS_NO_CALLBACK;
    default:
      return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }

  // A candidate. The rules and the naming read the configuration under its shared lock, so that
  // a new record is applied either before or after, never during.
  auto config = g->protection.LockShared();
  BOOLEAN isDirectory = FALSE;
  const NTSTATUS dirStatus = FltIsDirectory(fileObject, objs->Instance, &isDirectory);
  DecisionInputs in;
  in.protectionActive = g->protection.ProtectionActive();
  in.hasFileObject = true;
  in.hasRequestData = true;
  in.request = request;
  in.directory = !NT_SUCCESS(dirStatus) ? DirectoryAnswer::CannotTell
                 : isDirectory          ? DirectoryAnswer::Yes
                                        : DirectoryAnswer::No;
  if (!in.protectionActive || in.directory == DirectoryAnswer::Yes)
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  NameInfo name;
  if (!name.Get(data)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  in.normalizedNameAvailable = true;
  in.openName = OpenNameOf(fileObject, name.get());
  DbgPrint("\n************");
  DbgPrint("\nto be deleted: %wZ\n", &name.get()->Name);
  DbgPrint("\nVolume: %wZ\n", &name.get()->Volume);

  const RequestClass decision =
      DecideProtection(in, g->protection.views(), [&] { return QuerySize(objs); });
  if (decision == RequestClass::NotCandidate) {
    DbgPrint("File did NOT pass our filters\n");
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (decision == RequestClass::CandidateOnOpen) {
    // The open must not delete: it reaches the file system without delete-on-close, and the
    // file is moved once it is open.
    iopb->Parameters.Create.Options &= ~FILE_DELETE_ON_CLOSE;
    FltSetCallbackDataDirty(data);
    return FLT_PREOP_SYNCHRONIZE;
  }
  if (!MoveToBin(name.get(), data, objs, false)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  data->IoStatus.Status = STATUS_SUCCESS;
  data->IoStatus.Information = 0;
  return FLT_PREOP_COMPLETE;
}

FLT_POSTOP_CALLBACK_STATUS PostCreate(FLT_CALLBACK_DATA* data, const FLT_RELATED_OBJECTS* objs,
                                      void*, FLT_POST_OPERATION_FLAGS) {
  QivCheckPageable();
  FILTER_GLOBALS* g = Globals;
  if (!g->protection.ProtectionActive() || !NT_SUCCESS(data->IoStatus.Status))
    return FLT_POSTOP_FINISHED_PROCESSING;

  // Before the open the target's kind was unknown. A folder is never protected: it gets back
  // the deletion its open asked for, as a disposition, and goes when its last handle does.
  BOOLEAN isDirectory = FALSE;
  if (NT_SUCCESS(FltIsDirectory(objs->FileObject, objs->Instance, &isDirectory)) && isDirectory) {
    FILE_DISPOSITION_INFORMATION disposition;
    disposition.DeleteFile = TRUE;
    (void)FltSetInformationFile(objs->Instance, objs->FileObject, &disposition, sizeof disposition,
                                FileDispositionInformationClass);
    return FLT_POSTOP_FINISHED_PROCESSING;
  }

  NameInfo name;
  if (!name.Get(data)) return FLT_POSTOP_FINISHED_PROCESSING;
  DbgPrint("\nCreate has succeeded for file: %wZ\n", &name.get()->Name);
  bool moved;
  {
    auto config = g->protection.LockShared();
    moved = g->protection.ProtectionActive() && MoveToBin(name.get(), data, objs, true);
  }
  if (moved) {
    DbgPrint("\nSuccessfully moved file to the recycle bin in post-create:  %wZ\n",
             &name.get()->Name);
  } else {
    DbgPrint("\nERROR: file could not be moved to recycle bin:  %wZ\n", &name.get()->Name);
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

bool MoveToBin(FLT_FILE_NAME_INFORMATION* name, FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS* objs,
               bool onOpen) {
  FILTER_GLOBALS* g = Globals;
  DbgPrint("Past Filters\n");
  LONG slot = -1;
  for (int i = 0; i < 3 && slot < 0; ++i)
    slot = LookupVolumeSlot(&name->Volume, &name->Share, objs->Instance);
  if (slot < 0) return false;

  const ConfigViews& views = g->protection.views();
  UNICODE_STRING processName{};
  const bool haveProcessName = QivGetProcessName(&processName);
  std::optional<WStringView> process;
  if (haveProcessName) process = ViewOf(processName);
  FileNameInfo file;
  file.volume = ViewOf(name->Volume);
  file.share = ViewOf(name->Share);
  file.parentDir = ViewOf(name->ParentDir);
  file.finalComponent = ViewOf(name->FinalComponent);
  file.fullPath = ViewOf(name->Name);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);

  auto* target = static_cast<char16_t*>(QivAllocPaged(kBinPathMaxUnits * sizeof(char16_t)));
  bool recorded = false;
  bool moved = false;
  for (int attempt = 0; target && attempt <= kEntryNameRetries; ++attempt) {
    ManualClock deletionTime(static_cast<uint64_t>(now.QuadPart) + static_cast<uint64_t>(attempt));
    std::optional<WString> built = BuildBinName(file, process, views, deletionTime);
    if (!built || built->size() > kBinPathMaxUnits) break;
    std::memcpy(target, built->data(), built->size() * sizeof(char16_t));
    UNICODE_STRING targetName = UnicodeStringOver(WStringView(target, built->size()));

    ULONG size;
    FILE_RENAME_INFORMATION* rename = NewRenameRequest(ViewOf(targetName), FALSE, &size);
    if (!rename) break;
    DbgPrint("\nNewName: %wZ", &targetName);
    if (attempt == 0) {
      if (!onOpen) {
        recorded = RecordPendingDelete(static_cast<ULONG>(slot), objs->FileObject, &name->Name);
        if (!recorded) {
          QivFreePaged(rename);
          break;
        }
      }
      if (views.storeFileName || views.backupMode) {
        if (!NT_SUCCESS(CreateDirectoryChain(static_cast<ULONG>(slot), &targetName))) {
          QivFreePaged(rename);
          break;
        }
      }
    }
    NTSTATUS s = FltSetInformationFile(objs->Instance, objs->FileObject, rename, size,
                                       FileRenameInformation);
    QivFreePaged(rename);
    if (NT_SUCCESS(s)) {
      moved = true;
      KeWaitForSingleObject(&g->volumeMutex, Executive, KernelMode, FALSE, nullptr);
      ++g->slots[slot].moved;
      KeReleaseMutex(&g->volumeMutex, FALSE);
      break;
    }
    // Only a taken name is worth another try, and only when the time is part of the name.
    if (s != STATUS_OBJECT_NAME_COLLISION || !views.storeDeletionTime) break;
  }
  if (!moved && recorded) ForgetPendingDelete(objs->FileObject);
  if (moved) ReportDeletion(objs->Instance, &name->Name, DeletionOutcome::Diverted);
  QivFreePaged(target);
  if (haveProcessName) RtlFreeUnicodeString(&processName);
  return moved;
}

}  // namespace vlt
