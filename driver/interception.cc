// Delete interception and the move into the bin.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "driver/bin_naming.h"
#include "driver/filter.h"
#include "driver/protection_rules.h"
#include "driver/qivklib.h"
#include "driver/trash_origin.h"
#include "platform/base/status_notes.h"
#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/fltmgr/runtime.h"

namespace vlt {
namespace {

// A taken entry name is tried again with the next tick of the time (or, without the time in the
// name, with a counter). The bound only limits the work one deletion can cause: past it the
// deletion is refused, and the file stays where it is.
constexpr uint64_t kEntryNameTries = 65536;
// The name limit assumed until the entry's folder tells its own.
constexpr ULONG kDefaultNameLimit = 255;
// The extended attributes kept with a bin entry (read back by platform/binfiles).
constexpr char kFullNameAttribute[] = "user.vaultine.name";
constexpr char kDeleterAttribute[] = "user.vaultine.uid";

std::string StatusText(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Names the next entries after a fallback place: its views, and its folder's name limit when
// known.
void UseFallback(const BinFallback& fallback, const ConfigViews** views, bool* fellBack,
                 ULONG* nameLimit) {
  *views = &fallback.views;
  *fellBack = true;
  if (fallback.nameLimit) *nameLimit = fallback.nameLimit;
}

// Sets (or, with an empty value, removes) one extended attribute of the request's file, below
// the filter and with the host's rights.
NTSTATUS SetFileAttribute(const FLT_RELATED_OBJECTS* objs, const char* attribute,
                          std::string_view value) {
  auto* info = static_cast<FILE_EXTENDED_ATTRIBUTE_INFORMATION*>(
      QivAllocPagedZero(sizeof(FILE_EXTENDED_ATTRIBUTE_INFORMATION)));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  if (value.size() > sizeof info->Value) {
    QivFreePaged(info);
    return STATUS_NAME_TOO_LONG;
  }
  std::memcpy(info->Name, attribute, std::min(std::strlen(attribute), sizeof info->Name - 1));
  info->ValueLength = static_cast<ULONG>(value.size());
  if (!value.empty()) std::memcpy(info->Value, value.data(), value.size());
  NTSTATUS s = FltSetInformationFile(objs->Instance, objs->FileObject, info, sizeof *info,
                                     FileExtendedAttributeInformation);
  QivFreePaged(info);
  return s;
}

// The file's Linux path, for the log: its volume's directory and relative (a path below the
// volume's root, "\\"-separated, as the file was named).
std::string LinuxPathForLog(PFLT_VOLUME volume, WStringView relative) {
  std::string path = volume ? VolumeRootDir(volume) : std::string();
  if (path == "/") path.clear();
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find(u'\\', start);
    if (end == WStringView::npos) end = relative.size();
    if (end > start) {
      path.push_back('/');
      AppendWindowsNameAsLinux(relative.substr(start, end - start), &path);
    }
    start = end + 1;
  }
  return path.empty() ? "/" : path;
}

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

// The file's path below its volume (on the network device, below the share).
WStringView RelativeNameOf(const FLT_FILE_NAME_INFORMATION* name) {
  WStringView full = ViewOf(name->Name);
  const size_t prefix =
      name->Volume.Length / sizeof(char16_t) + name->Share.Length / sizeof(char16_t);
  return prefix <= full.size() ? full.substr(prefix) : full;
}

// Whether the open name lies in a folder spelled like the bin but in other letter case. The bin
// pattern matches names without regard to case, but this system's volumes tell case apart: such
// a folder is an ordinary one, and only the bin as the record spells it is the bin.
bool InBinByCaseOnly(WStringView openName, WStringView binDir) {
  if (binDir.empty() || openName.size() < binDir.size()) return false;
  const WStringView start = openName.substr(0, binDir.size());
  return start != binDir && EqualsNoCase(start, binDir);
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
  if (!name.Get(data)) {
    // Without its name the file cannot be moved. A file the rules protect by the name it was
    // opened with is then kept, not deleted.
    in.normalizedNameAvailable = true;
    in.openName = ViewOf(fileObject->FileName);
    if (DecideProtection(in, g->protection.views(), [&] { return QuerySize(objs); }) ==
        RequestClass::CandidateOnDisposition) {
      ReportRefusedDeletion(objs->Volume, ViewOf(fileObject->FileName),
                            "the file's name cannot be obtained");
      ReportDeletion(objs->Instance, &fileObject->FileName, DeletionOutcome::Refused);
      data->IoStatus.Status = kRefusedDeletionStatus;
      data->IoStatus.Information = 0;
      return FLT_PREOP_COMPLETE;
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  in.normalizedNameAvailable = true;
  in.openName = OpenNameOf(fileObject, name.get());
  DbgPrint("\n************");
  DbgPrint("\nto be deleted: %wZ\n", &name.get()->Name);
  DbgPrint("\nVolume: %wZ\n", &name.get()->Volume);

  const ConfigViews* rules = &g->protection.views();
  ConfigViews ordinary;
  if (InBinByCaseOnly(in.openName, rules->undeleteDir)) {
    ordinary = *rules;
    ordinary.fileFilterExclude = rules->userExclude;
    rules = &ordinary;
  }
  const RequestClass decision = DecideProtection(in, *rules, [&] { return QuerySize(objs); });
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
  // A trash's description only describes what is in the trash: it goes without an entry.
  if (IsTrashDescription(objs->Instance, fileObject, name.get()))
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  std::string whyNot;
  if (!MoveToBin(name.get(), data, objs, false, &whyNot)) {
    // The file could not be kept: the deletion is refused and the file stays in place.
    ReportRefusedDeletion(objs->Volume, RelativeNameOf(name.get()), whyNot);
    ReportDeletion(objs->Instance, &name.get()->Name, DeletionOutcome::Refused);
    data->IoStatus.Status = kRefusedDeletionStatus;
    data->IoStatus.Information = 0;
    return FLT_PREOP_COMPLETE;
  }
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

  // The open lost its delete-on-close: unless the file reaches the bin, the open fails with the
  // refusal (the file system's handle is let go) and the file stays where it is.
  NameInfo name;
  if (!name.Get(data)) {
    ReportRefusedDeletion(objs->Volume, ViewOf(objs->FileObject->FileName),
                          "the file's name cannot be obtained");
    ReportDeletion(objs->Instance, &objs->FileObject->FileName, DeletionOutcome::Refused);
    data->IoStatus.Status = kRefusedDeletionStatus;
    data->IoStatus.Information = 0;
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  DbgPrint("\nCreate has succeeded for file: %wZ\n", &name.get()->Name);
  if (IsTrashDescription(objs->Instance, objs->FileObject, name.get())) {
    FILE_DISPOSITION_INFORMATION disposition;
    disposition.DeleteFile = TRUE;
    (void)FltSetInformationFile(objs->Instance, objs->FileObject, &disposition, sizeof disposition,
                                FileDispositionInformationClass);
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  bool attempted = false;
  bool moved = false;
  std::string whyNot;
  {
    auto config = g->protection.LockShared();
    attempted = g->protection.ProtectionActive();
    moved = attempted && MoveToBin(name.get(), data, objs, true, &whyNot);
  }
  if (moved) {
    DbgPrint("\nSuccessfully moved file to the recycle bin in post-create:  %wZ\n",
             &name.get()->Name);
  } else {
    DbgPrint("\nERROR: file could not be moved to recycle bin:  %wZ\n", &name.get()->Name);
    if (attempted) {
      ReportRefusedDeletion(objs->Volume, RelativeNameOf(name.get()), whyNot);
      ReportDeletion(objs->Instance, &name.get()->Name, DeletionOutcome::Refused);
      data->IoStatus.Status = kRefusedDeletionStatus;
      data->IoStatus.Information = 0;
    }
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

bool MoveToBin(FLT_FILE_NAME_INFORMATION* name, FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS* objs,
               bool onOpen, std::string* whyNot) {
  FILTER_GLOBALS* g = Globals;
  std::string ignored;
  std::string& why = whyNot ? *whyNot : ignored;
  DbgPrint("Past Filters\n");
  LONG slot = -1;
  for (int i = 0; i < 3 && slot < 0; ++i)
    slot = LookupVolumeSlot(&name->Volume, &name->Share, objs->Instance);
  if (slot < 0) {
    why =
        "no volume slot is free, or the volume's bin folder cannot be made or is not the "
        "filter's own";
    return false;
  }

  // The configuration's views, or those of a fallback place once the usual one failed.
  const ConfigViews* views = &g->protection.views();
  BinFallback fallback;
  bool fellBack = false;
  UNICODE_STRING processName{};
  const bool haveProcessName = QivGetProcessName(&processName);
  std::optional<WStringView> process;
  if (haveProcessName) process = ViewOf(processName);
  // A file deleted from a desktop trash is kept as if deleted where it was trashed from.
  TrashOrigin trashOrigin;
  bool origin =
      !views->backupMode && FindTrashOrigin(objs->Instance, objs->FileObject, objs->Volume, name,
                                            views->undeleteDir, &trashOrigin);
  WStringView fullPath;
  WStringView finalComponent;
  FileNameInfo file;
  file.volume = ViewOf(name->Volume);
  file.share = ViewOf(name->Share);
  auto useNames = [&] {
    fullPath = origin ? WStringView(trashOrigin.fullPath) : ViewOf(name->Name);
    finalComponent =
        origin ? WStringView(trashOrigin.finalComponent) : ViewOf(name->FinalComponent);
    file.parentDir = origin ? WStringView(trashOrigin.parentDir) : ViewOf(name->ParentDir);
    file.finalComponent = finalComponent;
    file.fullPath = fullPath;
  };
  useNames();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);

  // The name the entry carries for the file: the file's own, or a stand-in when the entry name
  // would pass the file system's limit (shortened, with a hash of the full name) or when a
  // taken name without the time in it needs a counter. The separators are chosen from the full
  // path followed by the stand-in, so that none of them occurs in either.
  WString stand;
  WString pathWithStand;
  size_t shortBudget = 0;  // bytes the stand-in may take; 0 while the name fits as it is
  bool fullNameKept = false;
  bool deleterKept = false;
  bool recorded = false;
  bool chainMade = false;
  bool chainTrusted = false;  // the entry's chain was trusted and not walked
  bool walkChain = false;     // a move into a trusted chain failed: walk it before giving up
  bool moved = false;
  ULONG nameLimit = kDefaultNameLimit;
  auto* target = static_cast<char16_t*>(QivAllocPaged(kBinPathMaxUnits * sizeof(char16_t)));
  if (!target) why = "no memory";
  if (!haveProcessName) why = "the deleting process's name cannot be read";
  for (uint64_t attempt = 0; target && haveProcessName && attempt < kEntryNameTries; ++attempt) {
    WString tag = shortBudget ? NameHashTag(finalComponent) : WString();
    if (attempt > 0 && !views->storeDeletionTime) {
      tag.push_back(u'~');
      tag.append(ToU16(attempt));
    }
    if (tag.empty()) {
      file.finalComponent = finalComponent;
      file.fullPath = fullPath;
    } else {
      stand = FileNameVariant(finalComponent, tag, shortBudget ? shortBudget : SIZE_MAX);
      if (stand.empty()) {
        why = "the entry name passes the file system's name limit even when shortened";
        break;
      }
      pathWithStand.assign(fullPath);
      pathWithStand.push_back(u'\\');
      pathWithStand.append(stand);
      file.finalComponent = stand;
      file.fullPath = pathWithStand;
    }
    const uint64_t tick = views->storeDeletionTime ? attempt : 0;
    ManualClock deletionTime(static_cast<uint64_t>(now.QuadPart) + tick);
    bool complete = false;
    std::optional<WString> built = BuildBinName(file, process, *views, deletionTime, &complete);
    if (!built) {
      why = "the deleting process's name cannot be read";
      break;
    }
    if (!complete || built->size() > kBinPathMaxUnits) {
      why = "the bin entry's path would pass 1024 code units";
      break;
    }
    std::memcpy(target, built->data(), built->size() * sizeof(char16_t));
    UNICODE_STRING targetName = UnicodeStringOver(WStringView(target, built->size()));

    if (!recorded && !onOpen) {
      recorded = RecordPendingDelete(static_cast<ULONG>(slot), objs->FileObject, &name->Name);
      if (!recorded) {
        why = "no memory for the pending deletion";
        break;
      }
    }
    // The entry's folders are made whatever the name carries: a move into a folder that is not
    // there would only be refused.
    if (!chainMade) {
      BinChain chain;
      chain.top = fallback.top;
      chain.walk = walkChain;
      chain.fileObject = objs->FileObject;
      const NTSTATUS made =
          CreateDirectoryChain(static_cast<ULONG>(slot), &targetName, &nameLimit, &chain);
      chainTrusted = chain.trusted;
      // A file on another mount below the volume: its entry goes to that mount's bin folder,
      // and nothing is made in the volume's own for it.
      if (made == STATUS_NOT_SAME_DEVICE) {
        why = "the file lies on another mount below the volume";
        if (fellBack || !KeepOnFilesOwnMount(static_cast<ULONG>(slot), name, objs, &fallback, &why))
          break;
        UseFallback(fallback, &views, &fellBack, &nameLimit);
        --attempt;
        continue;
      }
      if (!NT_SUCCESS(made)) {
        why =
            "the bin folders cannot be made or are not the filter's own (" + StatusText(made) + ")";
        // A trashed file whose original folder's bin folder cannot be used stays in the trash's.
        if (origin) {
          origin = false;
          useNames();
          --attempt;
          continue;
        }
        // The deepest bin folder that is the filter's own may keep the entry instead.
        if (fellBack ||
            !KeepInDeepestBinFolder(static_cast<ULONG>(slot), name, chain, &fallback, &why))
          break;
        UseFallback(fallback, &views, &fellBack, &nameLimit);
        --attempt;
        continue;
      }
      chainMade = true;
    }

    // An entry name that passes the file system's limit: the same attempt again, with both
    // copies of the name shortened alike so that the rest of the entry name fits.
    const WStringView entry = ViewOf(targetName).substr(ViewOf(targetName).rfind(u'\\') + 1);
    const size_t entryBytes = LinuxNameBytes(entry);
    if (entryBytes > nameLimit) {
      if (shortBudget) {
        why = "the entry name passes the file system's name limit even when shortened";
        break;
      }
      const size_t copies = views->storeFileName ? 2 : 1;
      const size_t overhead = entryBytes - copies * LinuxNameBytes(file.finalComponent);
      if (overhead >= nameLimit) {
        why = "the entry name passes the file system's name limit even without the file name";
        break;
      }
      shortBudget = (nameLimit - overhead) / copies;
      --attempt;
      continue;
    }
    // A shortened entry keeps the full name with it; where it cannot, the file stays.
    if (shortBudget && !fullNameKept) {
      const NTSTATUS kept =
          SetFileAttribute(objs, kFullNameAttribute, WindowsNameToLinux(finalComponent));
      if (!NT_SUCCESS(kept)) {
        why = "the full name of a shortened entry cannot be kept (" + StatusText(kept) + ")";
        break;
      }
      fullNameKept = true;
    }
    // Who deleted the file, for the bin's listings; a file system without such attributes
    // keeps the entry without it.
    if (!deleterKept) {
      PACCESS_TOKEN token = PsReferencePrimaryToken(IoGetCurrentProcess());
      const ULONG uid = SeTokenUserId(token);
      PsDereferencePrimaryToken(token);
      deleterKept = NT_SUCCESS(SetFileAttribute(objs, kDeleterAttribute, std::to_string(uid)));
    }

    ULONG size;
    FILE_RENAME_INFORMATION* rename = NewRenameRequest(ViewOf(targetName), FALSE, &size);
    if (!rename) {
      why = "no memory";
      break;
    }
    DbgPrint("\nNewName: %wZ", &targetName);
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
    if (s != STATUS_OBJECT_NAME_COLLISION) {
      // A chain taken on trust may have changed since it was checked: it is walked and checked
      // in full, and the move tried again, before the failure counts.
      if (chainTrusted && s != STATUS_NOT_SAME_DEVICE) {
        walkChain = true;
        chainMade = false;
        --attempt;
        continue;
      }
      why = "the move into the bin failed (" + StatusText(s) + ")";
      // A file on another mount below the volume goes to the bin folder at that mount's top.
      if (s != STATUS_NOT_SAME_DEVICE || fellBack ||
          !KeepOnFilesOwnMount(static_cast<ULONG>(slot), name, objs, &fallback, &why))
        break;
      UseFallback(fallback, &views, &fellBack, &nameLimit);
      chainMade = false;
      --attempt;
      continue;
    }
    why = "every entry name tried is taken";
  }
  if (!moved) {
    if (recorded) ForgetPendingDelete(objs->FileObject);
    // The file stays: it keeps none of the entry's attributes.
    if (fullNameKept) (void)SetFileAttribute(objs, kFullNameAttribute, {});
    if (deleterKept) (void)SetFileAttribute(objs, kDeleterAttribute, {});
  }
  if (moved) ReportDeletion(objs->Instance, &name->Name, DeletionOutcome::Diverted);
  QivFreePaged(target);
  if (haveProcessName) RtlFreeUnicodeString(&processName);
  return moved;
}

void ReportRefusedDeletion(PFLT_VOLUME volume, WStringView relativeName,
                           const std::string& reason) {
  FILTER_GLOBALS* g = Globals;
  const std::string path = LinuxPathForLog(volume, relativeName);
  DbgPrint("QIV: deletion refused, the file stays in place: %s: %s\n", path.c_str(),
           reason.c_str());
  KeWaitForSingleObject(&g->refusalMutex, Executive, KernelMode, FALSE, nullptr);
  const ULONG count = ++g->refusedCount;
  (void)WriteStatusNote("refused", std::to_string(count) +
                                       " deletion(s) refused since the filter loaded; the last: " +
                                       path + ": " + reason);
  KeReleaseMutex(&g->refusalMutex, FALSE);
}

}  // namespace vlt
