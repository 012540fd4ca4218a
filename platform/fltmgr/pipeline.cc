// The request pipeline, file names, and the requests a filter issues below its instance.
#include "platform/fltmgr/pipeline.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/fltmgr/credentials.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {
namespace {

// Set by FltSetCallbackDataDirty; Dispatch clears it before each before-callback so only that
// filter's marking counts.
constexpr ULONG FLTFL_CALLBACK_DATA_DIRTY = 0x80000000u;
// The same tag must be given to ExAllocatePoolWithTag and ExFreePoolWithTag for a name block.
constexpr ULONG kNameInfoTag = PoolTag("FMfn");
// Instances a request passes without an allocation; more are handled, with one.
constexpr size_t kInlineInstances = 8;

// The file object takes a volume reference, dropped in ~FILE_OBJECT; FileName points into
// state->fileName, so it stays valid as long as the object does.
FILE_OBJECT* NewFileObject(FLT_VOLUME* volume, WStringView name) {
  auto* fo = new FILE_OBJECT;
  fo->state = std::make_unique<FILE_OBJECT::State>();
  volume->Ref();
  fo->state->volume = volume;
  fo->state->fileName.assign(name);
  fo->FileName = UnicodeStringOver(fo->state->fileName);
  return fo;
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference;
// deleting runs ~FILE_OBJECT, which releases the lower handle.
void ReleaseFileObject(FILE_OBJECT* fo) {
  if (fo->state->refs.fetch_sub(1) == 1) delete fo;
}

// Compares the Create fields and the SetFileInformation fields whatever the request is, so a
// change to either is seen; InfoBuffer is compared as a pointer, so bytes changed inside the
// buffer pass this check.
bool SameParameters(const FLT_PARAMETERS& a, const FLT_PARAMETERS& b) {
  return a.Create.DesiredAccess == b.Create.DesiredAccess && a.Create.Options == b.Create.Options &&
         a.Create.FileAttributes == b.Create.FileAttributes &&
         a.Create.ShareAccess == b.Create.ShareAccess &&
         a.SetFileInformation.Length == b.SetFileInformation.Length &&
         a.SetFileInformation.FileInformationClass == b.SetFileInformation.FileInformationClass &&
         a.SetFileInformation.ReplaceIfExists == b.SetFileInformation.ReplaceIfExists &&
         a.SetFileInformation.InfoBuffer == b.SetFileInformation.InfoBuffer;
}

// ---- What the file system does with each request --------------------------------------------

void LowerCreate(FLT_CALLBACK_DATA* data, const std::vector<std::string>& path, uint32_t mode) {
  // The disposition travels in the top 8 bits of Options and the options in the low 24:
  // FILE_OPEN_IF (3) with FILE_DIRECTORY_FILE (1) is 0x03000001, giving disposition 3 and options
  // 1. The lower handle is stored only on success, which is how RequestCreate tells whether a file
  // was opened.
  FILE_OBJECT* fo = data->Iopb->TargetFileObject;
  const auto& create = data->Iopb->Parameters.Create;
  LowerVolume::CreateArgs args;
  args.path = path;
  args.disposition = create.Options >> 24;
  args.options = create.Options & 0x00FFFFFF;
  args.mode = mode;
  std::unique_ptr<LowerFile> file;
  ULONG_PTR information = 0;
  NTSTATUS s = fo->state->volume->lower->Create(args, &file, &information);
  data->IoStatus.Status = s;
  data->IoStatus.Information = NT_SUCCESS(s) ? information : 0;
  if (NT_SUCCESS(s)) fo->state->lower = std::move(file);
}

// Takes either a full name, which must begin with the volume's device name (any case) followed by
// a backslash and becomes a path below the root, or a plain name, which replaces the last
// component of the file's current path: a file now at {"x","y"} renamed to "c.txt" goes to
// {"x","c.txt"}. A name relative to a RootDirectory is refused.
NTSTATUS RenameTarget(FILE_OBJECT* fo, const void* buffer, ULONG length,
                      std::vector<std::string>* target, bool* replace) {
  if (!buffer || length < kFileRenameInformationHeader) return STATUS_INVALID_PARAMETER;
  const auto* r = static_cast<const FILE_RENAME_INFORMATION*>(buffer);
  if (r->RootDirectory) return STATUS_INVALID_PARAMETER;
  // FileNameLength counts bytes, so it must be even for UTF-16 and fit in the buffer past the
  // header; the subtraction cannot wrap because length was checked against the header above.
  if (r->FileNameLength % 2 != 0 || r->FileNameLength > length - kFileRenameInformationHeader)
    return STATUS_INVALID_PARAMETER;
  WStringView name(r->FileName, r->FileNameLength / 2);
  *replace = r->ReplaceIfExists != 0;
  if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (name[0] == u'\\') {
    WStringView device = fo->state->volume->deviceName;
    // The device name alone, or anything shorter, is refused, and the character after it must be a
    // backslash so a longer device name sharing its start is not taken for this volume.
    if (name.size() <= device.size() || !EqualsNoCase(name.substr(0, device.size()), device) ||
        name[device.size()] != u'\\')
      return STATUS_NOT_SAME_DEVICE;
    return LinuxPathOf(name.substr(device.size()), target);
  }
  // A plain name in the file's own folder.
  if (name.find(u'\\') != WStringView::npos) return STATUS_OBJECT_NAME_INVALID;
  std::vector<std::string> one;
  NTSTATUS s = LinuxPathOf(u"\\" + WString(name), &one);
  if (!NT_SUCCESS(s)) return s;
  if (one.size() != 1) return STATUS_OBJECT_NAME_INVALID;
  s = fo->state->volume->lower->CurrentPath(*fo->state->lower, target);
  if (!NT_SUCCESS(s)) return s;
  // The root's current path is empty and has no last component to replace.
  if (target->empty()) return STATUS_ACCESS_DENIED;
  target->back() = one[0];
  return STATUS_SUCCESS;
}

void LowerSetInformation(FLT_CALLBACK_DATA* data) {
  FILE_OBJECT* fo = data->Iopb->TargetFileObject;
  const auto& p = data->Iopb->Parameters.SetFileInformation;
  // This default answers every break below: a short or null buffer, a bad value and any class not
  // handled here.
  NTSTATUS s = STATUS_INVALID_PARAMETER;
  LowerFile* file = fo->state->lower.get();
  LowerVolume& lower = *fo->state->volume->lower;
  if (!file) {
    // The file object has no lower file, as after an open that never reached the file system.
    s = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    switch (p.FileInformationClass) {
      case FileDispositionInformationClass: {
        // A BOOLEAN: 1 deletes, 0 keeps; any other value is refused rather than guessed at.
        if (!p.InfoBuffer || p.Length < sizeof(FILE_DISPOSITION_INFORMATION)) break;
        uint8_t value = static_cast<const uint8_t*>(p.InfoBuffer)[0];
        if (value > 1) break;
        s = lower.SetDisposition(*file, value == 1);
        break;
      }
      case FileRenameInformation: {
        std::vector<std::string> target;
        bool replace = false;
        s = RenameTarget(fo, p.InfoBuffer, p.Length, &target, &replace);
        if (NT_SUCCESS(s)) s = lower.Rename(*file, target, replace);
        break;
      }
      case FileOwnershipInformation:
        if (!p.InfoBuffer || p.Length < sizeof(FILE_OWNERSHIP_INFORMATION)) break;
        s = lower.SetOwnership(*file,
                               *static_cast<const FILE_OWNERSHIP_INFORMATION*>(p.InfoBuffer));
        break;
      case FileExtendedAttributeInformation: {
        if (!p.InfoBuffer || p.Length < sizeof(FILE_EXTENDED_ATTRIBUTE_INFORMATION)) break;
        const auto& ea = *static_cast<const FILE_EXTENDED_ATTRIBUTE_INFORMATION*>(p.InfoBuffer);
        // strnlen stops at the array's end: a length equal to the array means no terminator inside
        // it, so that name is refused like an empty one; a ValueLength of zero reaches
        // SetExtendedAttribute and removes the attribute.
        const size_t nameLength = strnlen(ea.Name, sizeof ea.Name);
        if (nameLength == 0 || nameLength == sizeof ea.Name || ea.ValueLength > sizeof ea.Value)
          break;
        s = lower.SetExtendedAttribute(*file, std::string(ea.Name, nameLength), ea.Value,
                                       ea.ValueLength);
        break;
      }
      default:
        break;
    }
  }
  data->IoStatus.Status = s;
  // No set request reports any information.
  data->IoStatus.Information = 0;
}

void LowerCleanup(FLT_CALLBACK_DATA* data) {
  FILE_OBJECT* fo = data->Iopb->TargetFileObject;
  data->IoStatus.Status = STATUS_SUCCESS;
  // A file object that never got a lower file has nothing to clean up and succeeds.
  if (fo->state->lower)
    data->IoStatus.Status = fo->state->volume->lower->Cleanup(*fo->state->lower);
}

// The file system does nothing at close; the lower handle goes when the file object is deleted.
void LowerClose(FLT_CALLBACK_DATA* data) {
  data->IoStatus.Status = STATUS_SUCCESS;
}

// Runs at most once per file object: the flag is set after the dispatch whatever its status, so a
// failed cleanup is not sent again.
NTSTATUS CleanupBelow(FILE_OBJECT* fo, FLT_INSTANCE* below) {
  if (fo->state->cleanedUp) return STATUS_SUCCESS;
  FLT_IO_PARAMETER_BLOCK iopb;
  iopb.MajorFunction = IRP_MJ_CLEANUP;
  iopb.TargetFileObject = fo;
  FLT_CALLBACK_DATA data;
  data.Iopb = &iopb;
  NTSTATUS s = Dispatch(fo->state->volume, &data, below, LowerCleanup);
  fo->state->cleanedUp = true;
  return s;
}

void CloseBelow(FILE_OBJECT* fo, FLT_INSTANCE* below) {
  // Cleanup always precedes close, and each is sent once; the reference dropped at the end may
  // delete fo, so it must not be used after this call.
  CleanupBelow(fo, below);
  if (!fo->state->closed) {
    FLT_IO_PARAMETER_BLOCK iopb;
    iopb.MajorFunction = IRP_MJ_CLOSE;
    iopb.TargetFileObject = fo;
    FLT_CALLBACK_DATA data;
    data.Iopb = &iopb;
    Dispatch(fo->state->volume, &data, below, LowerClose);
    fo->state->closed = true;
  }
  ReleaseFileObject(fo);
}

NTSTATUS SetInformationBelow(FILE_OBJECT* fo, FLT_INSTANCE* below, FILE_INFORMATION_CLASS cls,
                             void* info, ULONG length) {
  FLT_IO_PARAMETER_BLOCK iopb;
  iopb.MajorFunction = IRP_MJ_SET_INFORMATION;
  iopb.TargetFileObject = fo;
  auto& p = iopb.Parameters.SetFileInformation;
  p.Length = length;
  p.FileInformationClass = cls;
  p.InfoBuffer = info;
  // ReplaceIfExists is copied into the parameters so filters see it without reading the buffer,
  // and so SameParameters notices a filter changing it.
  if (cls == FileRenameInformation && info && length >= kFileRenameInformationHeader)
    p.ReplaceIfExists = static_cast<const FILE_RENAME_INFORMATION*>(info)->ReplaceIfExists;
  FLT_CALLBACK_DATA data;
  data.Iopb = &iopb;
  return Dispatch(fo->state->volume, &data, below, LowerSetInformation);
}

// A small list that lives on the stack for the usual handful of entries.
template <class T>
class SmallList {
 public:
  // The capacity is fixed here; push_back does no bounds check, so callers size the list to the
  // most entries they will push.
  explicit SmallList(size_t capacity) {
    if (capacity > kInlineInstances) {
      spill_.resize(capacity);
      items_ = spill_.data();
    }
  }
  void push_back(const T& v) { items_[size_++] = v; }
  T& operator[](size_t i) { return items_[i]; }
  size_t size() const { return size_; }

 private:
  T inline_[kInlineInstances];
  std::vector<T> spill_;
  T* items_ = inline_;
  size_t size_ = 0;
};

}  // namespace

// The lower handle is released first, while the volume reference is still held; the issuer and
// volume references are dropped after it.
FILE_OBJECT::~FILE_OBJECT() {
  if (!state) return;
  state->lower.reset();
  if (state->issuer) state->issuer->Unref();
  state->volume->Unref();
}

// ---- Paths -----------------------------------------------------------------------------------

NTSTATUS LinuxPathOf(WStringView path, std::vector<std::string>* components) {
  components->clear();
  if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == WStringView::npos) j = path.size();
    WStringView c = path.substr(i, j - i);
    if (c.empty() || c == u"." || c == u".." || c.find(u'/') != WStringView::npos ||
        c.find(u'\0') != WStringView::npos)
      return STATUS_OBJECT_NAME_INVALID;
    components->push_back(WindowsNameToLinux(c));
    i = j + 1;
  }
  return STATUS_SUCCESS;
}

// The inverse of LinuxPathOf: {"a","b"} gives "\a\b", and an empty list gives "\".
WString WindowsPathOf(const std::vector<std::string>& components) {
  WString path;
  for (const std::string& c : components) {
    path.push_back(u'\\');
    AppendLinuxNameAsWindows(c, &path);
  }
  if (path.empty()) path = u"\\";
  return path;
}

// ---- Dispatch --------------------------------------------------------------------------------

NTSTATUS Dispatch(FLT_VOLUME* volume, FLT_CALLBACK_DATA* data, FLT_INSTANCE* below,
                  const std::function<void(FLT_CALLBACK_DATA*)>& lowerOp) {
  // Walks the chain from the instance just below `below`, or from the top when it is null; a
  // `below` not in the chain gives start = size, so no filter sees the request but the file system
  // still does. Each instance taken is counted in its inflight under the shared lock and released
  // by Leave at the end; the lock is held only while copying the list.
  std::shared_lock chainLock(volume->chainMu);
  size_t start = 0;
  if (below) {
    auto it = std::find(volume->chain.begin(), volume->chain.end(), below);
    start = it == volume->chain.end() ? volume->chain.size() : (it - volume->chain.begin()) + 1;
  }
  SmallList<FLT_INSTANCE*> instances(volume->chain.size() - start);
  for (size_t i = start; i < volume->chain.size(); ++i) {
    volume->chain[i]->inflight.fetch_add(1);
    instances.push_back(volume->chain[i]);
  }
  chainLock.unlock();

  struct Post {
    FLT_INSTANCE* instance = nullptr;
    PFLT_POST_OPERATION_CALLBACK callback = nullptr;
    void* context = nullptr;
  };
  // Each instance adds at most one after-callback, so the list never outgrows the instance count.
  SmallList<Post> posts(instances.size());
  const UCHAR major = data->Iopb->MajorFunction;
  bool completed = false;
  for (size_t k = 0; k < instances.size() && !completed; ++k) {
    FLT_INSTANCE* inst = instances[k];
    FLT_FILTER* filter = inst->filter;
    // Filters not yet started, and major functions beyond the callback tables, are passed over.
    if (!filter->started.load(std::memory_order_acquire) || major >= kMajorFunctionCount) continue;
    PFLT_PRE_OPERATION_CALLBACK pre = filter->pre[major];
    PFLT_POST_OPERATION_CALLBACK post = filter->post[major];
    if (!pre) {
      // A filter with only an after-callback still gets it, with a null context.
      if (post) posts.push_back(Post{inst, post, nullptr});
      continue;
    }
    FLT_RELATED_OBJECTS objs;
    objs.Filter = filter;
    objs.Volume = volume;
    objs.Instance = inst;
    objs.FileObject = data->Iopb->TargetFileObject;
    data->Iopb->TargetInstance = inst;
    // The parameters are saved and the dirty flag cleared so the check after the callback judges
    // this filter alone.
    const FLT_PARAMETERS before = data->Iopb->Parameters;
    data->Flags &= ~FLTFL_CALLBACK_DATA_DIRTY;
    void* context = nullptr;
    FLT_PREOP_CALLBACK_STATUS status = pre(data, &objs, &context);
    if (!(data->Flags & FLTFL_CALLBACK_DATA_DIRTY) &&
        !SameParameters(before, data->Iopb->Parameters)) {
      CurrentImpl().Fault(
          "FLTMGR: a filter changed the request's parameters without marking them"
          " dirty; the change is ignored");
      data->Iopb->Parameters = before;
    }
    switch (status) {
      case FLT_PREOP_SUCCESS_WITH_CALLBACK:
      case FLT_PREOP_SYNCHRONIZE:
        if (post) posts.push_back(Post{inst, post, context});
        break;
      case FLT_PREOP_SUCCESS_NO_CALLBACK:
        break;
      // The filter finished the request: the walk stops, the file system is skipped and the status
      // is whatever the filter set; after-callbacks already collected still run.
      case FLT_PREOP_COMPLETE:
        completed = true;
        break;
      default:
        CurrentImpl().Fault(
            "FLTMGR: a before-callback returned a result this runtime does not"
            " support; the request fails");
        data->IoStatus.Status = STATUS_NOT_SUPPORTED;
        completed = true;
        break;
    }
  }
  if (!completed) {
    if (below && ThreadRunsAsCaller()) {
      // A request the filter issued below itself (a bin folder, a move into the bin) is the
      // filter's own: it runs with the host's rights, not with those of the program whose
      // request the filter is handling.
      ScopedHostCredentials host;
      lowerOp(data);
    } else {
      lowerOp(data);
    }
  }
  // After-callbacks run in reverse order of the before-callbacks, the lowest instance first; i-- >
  // 0 counts size-1 down to 0 without wrapping.
  for (size_t i = posts.size(); i-- > 0;) {
    FLT_RELATED_OBJECTS objs;
    objs.Filter = posts[i].instance->filter;
    objs.Volume = volume;
    objs.Instance = posts[i].instance;
    objs.FileObject = data->Iopb->TargetFileObject;
    data->Iopb->TargetInstance = posts[i].instance;
    posts[i].callback(data, &objs, posts[i].context, 0);
  }
  for (size_t k = 0; k < instances.size(); ++k) instances[k]->Leave();
  return data->IoStatus.Status;
}

// ---- Requests --------------------------------------------------------------------------------

NTSTATUS RequestCreate(PFLT_VOLUME volume, const Requestor& who, const CreateRequest& request,
                       PFILE_OBJECT* fileObject, ULONG_PTR* information) {
  *fileObject = nullptr;
  std::vector<std::string> path;
  NTSTATUS s = LinuxPathOf(request.path, &path);
  if (!NT_SUCCESS(s)) return s;
  // Checked before any file object exists, so these errors never reach filters; an option in the
  // top 8 bits would collide with the disposition packed there, and dispositions above
  // FILE_OVERWRITE_IF are refused.
  if (request.disposition > FILE_OVERWRITE_IF || (request.options & 0xFF000000u))
    return STATUS_INVALID_PARAMETER;

  FILE_OBJECT* fo = NewFileObject(volume, request.path);
  FLT_IO_PARAMETER_BLOCK iopb;
  iopb.MajorFunction = IRP_MJ_CREATE;
  iopb.TargetFileObject = fo;
  iopb.Parameters.Create.DesiredAccess = request.desiredAccess;
  iopb.Parameters.Create.Options = request.disposition << 24 | request.options;
  iopb.Parameters.Create.FileAttributes = request.fileAttributes;
  iopb.Parameters.Create.ShareAccess = request.shareAccess;
  FLT_CALLBACK_DATA data;
  data.Iopb = &iopb;
  {
    // The dispatch runs inside a ScopedProcess for who, which ends before the result is examined.
    ScopedProcess process(who);
    s = Dispatch(volume, &data, nullptr,
                 [&](FLT_CALLBACK_DATA* d) { LowerCreate(d, path, request.newFileMode); });
  }
  // Success with no lower file means a filter completed the open itself; it is turned into a
  // failure.
  if (NT_SUCCESS(s) && !fo->state->lower) {
    CurrentImpl().Fault("FLTMGR: a filter completed an open with success without opening a file");
    s = STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!NT_SUCCESS(s)) {
    // An open that a filter failed after the file system had opened the file (its after-callback
    // cancelled it) leaves no handle behind: the file's handle count goes back down.
    if (fo->state->lower) (void)fo->state->volume->lower->Cleanup(*fo->state->lower);
    // Both flags are set so no cleanup or close is sent below for this object before it is
    // released.
    fo->state->cleanedUp = fo->state->closed = true;
    ReleaseFileObject(fo);
    return s;
  }
  // information is written only on success.
  if (information) *information = data.IoStatus.Information;
  *fileObject = fo;
  return s;
}

NTSTATUS RequestSetInformation(PFILE_OBJECT fileObject, const Requestor& who,
                               FILE_INFORMATION_CLASS infoClass, const void* info, ULONG length) {
  // A file object already cleaned up takes no more set requests; with a null info the copy is
  // empty and null is passed on.
  if (!fileObject || fileObject->state->cleanedUp) return STATUS_INVALID_HANDLE;
  // The filters get a copy: they may look at the buffer, and it is the caller's.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(info),
                            static_cast<const uint8_t*>(info) + (info ? length : 0));
  ScopedProcess process(who);
  return SetInformationBelow(fileObject, nullptr, infoClass, info ? copy.data() : nullptr, length);
}

// Sent as FILE_DISPOSITION_INFORMATION through the same path as any set request, so filters see
// it.
NTSTATUS RequestSetDisposition(PFILE_OBJECT fileObject, const Requestor& who, bool deleteFile) {
  FILE_DISPOSITION_INFORMATION d;
  d.DeleteFile = deleteFile ? 1 : 0;
  return RequestSetInformation(fileObject, who, FileDispositionInformationClass, &d, sizeof d);
}

NTSTATUS RequestRename(PFILE_OBJECT fileObject, const Requestor& who, WStringView newName,
                       bool replaceIfExists) {
  if (!fileObject) return STATUS_INVALID_HANDLE;
  WString target(newName);
  // A name starting with a backslash is taken as relative to the volume and given the device name
  // in front, so RenameTarget sees a full name; a plain name goes through unchanged. The buffer
  // holds one char16_t more than FileNameLength counts, left zero.
  if (!target.empty() && target[0] == u'\\')
    target = fileObject->state->volume->deviceName + target;
  const size_t bytes = kFileRenameInformationHeader + (target.size() + 1) * sizeof(char16_t);
  std::vector<uint8_t> buffer(bytes, 0);
  auto* r = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  r->ReplaceIfExists = replaceIfExists ? 1 : 0;
  r->RootDirectory = nullptr;
  r->FileNameLength = static_cast<ULONG>(target.size() * sizeof(char16_t));
  memcpy(r->FileName, target.data(), target.size() * sizeof(char16_t));
  return RequestSetInformation(fileObject, who, FileRenameInformation, buffer.data(),
                               static_cast<ULONG>(bytes));
}

NTSTATUS RequestQueryStandard(PFILE_OBJECT fileObject, FILE_STANDARD_INFORMATION* info) {
  if (!fileObject || !fileObject->state->lower) return STATUS_INVALID_HANDLE;
  return fileObject->state->volume->lower->QueryStandard(*fileObject->state->lower, info);
}

NTSTATUS RequestCleanup(PFILE_OBJECT fileObject, const Requestor& who) {
  if (!fileObject) return STATUS_INVALID_HANDLE;
  ScopedProcess process(who);
  // A second cleanup of the same object does nothing and returns STATUS_SUCCESS.
  return CleanupBelow(fileObject, nullptr);
}

void RequestClose(PFILE_OBJECT fileObject, const Requestor& who) {
  if (!fileObject) return;
  ScopedProcess process(who);
  CloseBelow(fileObject, nullptr);
}

// Opens with FILE_OPEN_REPARSE_POINT and the expected kind, marks the file, then cleans up (which
// removes it if this was its last handle) and closes. A failed mark wins over the cleanup's
// result; with another handle open, the file stays marked until that handle's cleanup.
NTSTATUS RequestDelete(PFLT_VOLUME volume, const Requestor& who, WStringView path, bool directory) {
  CreateRequest open;
  open.path = path;
  open.desiredAccess = DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  open.disposition = FILE_OPEN;
  open.options =
      FILE_OPEN_REPARSE_POINT | (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
  PFILE_OBJECT fo;
  NTSTATUS s = RequestCreate(volume, who, open, &fo);
  if (!NT_SUCCESS(s)) return s;
  s = RequestSetDisposition(fo, who, true);
  NTSTATUS cleanup = RequestCleanup(fo, who);
  RequestClose(fo, who);
  return NT_SUCCESS(s) ? cleanup : s;
}

int RequestOpenData(PFILE_OBJECT fileObject, int flags) {
  // No lower file: -EBADF, matching OpenData's -errno convention.
  if (!fileObject || !fileObject->state->lower) return -EBADF;
  return fileObject->state->volume->lower->OpenData(*fileObject->state->lower, flags);
}

// ---- Callback data ---------------------------------------------------------------------------

void FltSetCallbackDataDirty(FLT_CALLBACK_DATA* data) {
  data->Flags |= FLTFL_CALLBACK_DATA_DIRTY;
}

BOOLEAN FltIsCallbackDataDirty(FLT_CALLBACK_DATA* data) {
  return (data->Flags & FLTFL_CALLBACK_DATA_DIRTY) != 0;
}

// ---- File names ------------------------------------------------------------------------------

namespace {

// A name record and its text, in one pool block.
struct NameInfoBlock {
  // info must stay the first member: BlockOf turns a pointer to it back into the block. text is
  // the first char16_t of the name, allocated to the name's length plus a terminator.
  FLT_FILE_NAME_INFORMATION info;
  std::atomic<int> refs{1};
  // The number of UTF-16 units of the device name at the start of text;
  // FltParseFileNameInformation splits the volume off there.
  size_t volumeUnits = 0;
  bool network = false;
  char16_t text[1];
};

NameInfoBlock* BlockOf(FLT_FILE_NAME_INFORMATION* info) {
  return reinterpret_cast<NameInfoBlock*>(info);
}

// The piece points into the block and is not terminated; its length is a USHORT of bytes, which
// the 32767-unit limit in FltGetFileNameInformation keeps from overflowing.
UNICODE_STRING Piece(const NameInfoBlock* b, size_t start, size_t end) {
  UNICODE_STRING s;
  s.Buffer = const_cast<char16_t*>(b->text + start);
  s.Length = static_cast<USHORT>((end - start) * sizeof(char16_t));
  s.MaximumLength = s.Length;
  return s;
}

}  // namespace

// The format is the low byte of options; normalized and opened give the same name here. With a
// lower file the name is the device name plus the file's current path, so renames are followed;
// before the file is opened it is the requested name. The block starts with one reference,
// released with FltReleaseFileNameInformation.
NTSTATUS FltGetFileNameInformation(FLT_CALLBACK_DATA* data, FLT_FILE_NAME_OPTIONS options,
                                   FLT_FILE_NAME_INFORMATION** info) {
  if (!data || !info) return STATUS_INVALID_PARAMETER;
  const ULONG format = options & 0xFF;
  if (format == FLT_FILE_NAME_SHORT) return STATUS_NOT_SUPPORTED;
  if (format != FLT_FILE_NAME_NORMALIZED && format != FLT_FILE_NAME_OPENED)
    return STATUS_INVALID_PARAMETER;
  FILE_OBJECT* fo = data->Iopb ? data->Iopb->TargetFileObject : nullptr;
  if (!fo || !fo->state) return STATUS_INVALID_PARAMETER;
  FLT_VOLUME* volume = fo->state->volume;

  WString name = volume->deviceName;
  if (fo->state->lower) {
    std::vector<std::string> path;
    NTSTATUS s = volume->lower->CurrentPath(*fo->state->lower, &path);
    if (!NT_SUCCESS(s)) return s;
    name += WindowsPathOf(path);
  } else {
    name += fo->state->fileName;
  }
  // 32767 units is 65534 bytes, the largest even length a USHORT holds.
  if (name.size() > 32767) return STATUS_NAME_TOO_LONG;

  // offsetof places text where the struct puts it, and the extra unit holds the terminator.
  const size_t bytes = offsetof(NameInfoBlock, text) + (name.size() + 1) * sizeof(char16_t);
  void* p = ExAllocatePoolWithTag(PagedPool, bytes, kNameInfoTag);
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  // Constructed in place in the pool block; FltReleaseFileNameInformation runs the destructor
  // before freeing.
  auto* block = new (p) NameInfoBlock;
  memcpy(block->text, name.data(), name.size() * sizeof(char16_t));
  block->text[name.size()] = 0;
  block->volumeUnits = volume->deviceName.size();
  block->network = volume->network;
  block->info.Format = format;
  block->info.Name = Piece(block, 0, name.size());
  *info = &block->info;
  return STATUS_SUCCESS;
}

// Every piece points into the block's own text. With device "\Dev" (4 units) and name
// "\Dev\a\b.txt": Volume "\Dev", Share empty, ParentDir "\a\", FinalComponent "b.txt", Extension
// "txt"; the root's "\Dev\" gives ParentDir "\" and an empty FinalComponent. Stream is always
// empty.
NTSTATUS FltParseFileNameInformation(FLT_FILE_NAME_INFORMATION* info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  NameInfoBlock* b = BlockOf(info);
  WStringView full = ViewOf(info->Name);
  size_t pos = b->volumeUnits;
  info->Volume = Piece(b, 0, pos);
  size_t shareEnd = pos;
  if (b->network) {
    // \server\share: the next two components.
    for (int i = 0; i < 2 && shareEnd < full.size(); ++i) {
      size_t next = full.find(u'\\', shareEnd + 1);
      shareEnd = next == WStringView::npos ? full.size() : next;
    }
  }
  info->Share = Piece(b, pos, shareEnd);
  pos = shareEnd;
  size_t lastSlash = full.rfind(u'\\');
  // No backslash past the volume and share: the name is the volume itself, so parent and final
  // component are empty.
  if (lastSlash == WStringView::npos || lastSlash < pos) {
    info->ParentDir = Piece(b, pos, pos);
    info->FinalComponent = Piece(b, pos, pos);
  } else {
    info->ParentDir = Piece(b, pos, lastSlash + 1);
    info->FinalComponent = Piece(b, lastSlash + 1, full.size());
  }
  WStringView final = ViewOf(info->FinalComponent);
  size_t dot = final.rfind(u'.');
  size_t finalStart = full.size() - final.size();
  // Without a dot the extension is an empty piece at the end of the name.
  info->Extension = dot == WStringView::npos ? Piece(b, full.size(), full.size())
                                             : Piece(b, finalStart + dot + 1, full.size());
  info->Stream = Piece(b, full.size(), full.size());
  info->NamesParsed = FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT | FLTFL_FILE_NAME_PARSED_EXTENSION |
                      FLTFL_FILE_NAME_PARSED_STREAM | FLTFL_FILE_NAME_PARSED_PARENT_DIR;
  return STATUS_SUCCESS;
}

void FltReferenceFileNameInformation(FLT_FILE_NAME_INFORMATION* info) {
  BlockOf(info)->refs.fetch_add(1);
}

void FltReleaseFileNameInformation(FLT_FILE_NAME_INFORMATION* info) {
  if (!info) return;
  NameInfoBlock* b = BlockOf(info);
  // Only the last release destroys the block and frees it.
  if (b->refs.fetch_sub(1) != 1) return;
  b->~NameInfoBlock();
  ExFreePoolWithTag(b, kNameInfoTag);
}

// ---- Queries and requests below an instance --------------------------------------------------

NTSTATUS FltIsDirectory(PFILE_OBJECT fileObject, PFLT_INSTANCE, BOOLEAN* isDirectory) {
  // The instance is not used; the answer is the one recorded when the lower file was opened.
  if (!fileObject || !isDirectory || !fileObject->state->lower) return STATUS_INVALID_PARAMETER;
  *isDirectory = fileObject->state->lower->isDirectory() ? 1 : 0;
  return STATUS_SUCCESS;
}

NTSTATUS FltQueryInformationFile(PFLT_INSTANCE, PFILE_OBJECT fileObject, void* info, ULONG length,
                                 FILE_INFORMATION_CLASS infoClass, ULONG* lengthReturned) {
  // lengthReturned is zeroed first and set to the structure's size only on success; a short buffer
  // is refused before anything is queried.
  if (lengthReturned) *lengthReturned = 0;
  if (!fileObject || !info || !fileObject->state->lower) return STATUS_INVALID_PARAMETER;
  LowerVolume& lower = *fileObject->state->volume->lower;
  NTSTATUS s;
  ULONG size;
  switch (infoClass) {
    case FileStandardInformation:
      size = sizeof(FILE_STANDARD_INFORMATION);
      if (length < size) return STATUS_BUFFER_TOO_SMALL;
      s = lower.QueryStandard(*fileObject->state->lower,
                              static_cast<FILE_STANDARD_INFORMATION*>(info));
      break;
    case FileOwnershipInformation:
      size = sizeof(FILE_OWNERSHIP_INFORMATION);
      if (length < size) return STATUS_BUFFER_TOO_SMALL;
      s = lower.QueryOwnership(*fileObject->state->lower,
                               static_cast<FILE_OWNERSHIP_INFORMATION*>(info));
      break;
    case FileNameLimitInformation:
      size = sizeof(FILE_NAME_LIMIT_INFORMATION);
      if (length < size) return STATUS_BUFFER_TOO_SMALL;
      s = lower.QueryNameLimit(*fileObject->state->lower,
                               &static_cast<FILE_NAME_LIMIT_INFORMATION*>(info)->MaximumNameBytes);
      break;
    case FileMountInformation:
      size = sizeof(FILE_MOUNT_INFORMATION);
      if (length < size) return STATUS_BUFFER_TOO_SMALL;
      s = lower.QueryMountId(*fileObject->state->lower,
                             &static_cast<FILE_MOUNT_INFORMATION*>(info)->MountId);
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(s) && lengthReturned) *lengthReturned = size;
  return s;
}

NTSTATUS FltSetInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, void* info,
                               ULONG length, FILE_INFORMATION_CLASS infoClass) {
  if (!fileObject || !fileObject->state->lower) return STATUS_INVALID_PARAMETER;
  // An instance of another volume is refused; a given instance sends the request only to the
  // filters below it, a null one to the whole chain.
  if (instance && instance->volume != fileObject->state->volume) return STATUS_INVALID_PARAMETER;
  return SetInformationBelow(fileObject, instance, infoClass, info, length);
}

NTSTATUS FltCreateFileEx(PFLT_FILTER filter, PFLT_INSTANCE instance, HANDLE* handle,
                         PFILE_OBJECT* fileObject, ACCESS_MASK desiredAccess,
                         const OBJECT_ATTRIBUTES* attr, IO_STATUS_BLOCK* ioStatus,
                         const LARGE_INTEGER*, ULONG fileAttributes, ULONG shareAccess,
                         ULONG createDisposition, ULONG createOptions, const void*, ULONG, ULONG) {
  if (!filter || !instance || !handle || !attr || !attr->ObjectName || !ioStatus)
    return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  if (fileObject) *fileObject = nullptr;
  FLT_VOLUME* volume = instance->volume;
  WStringView name = ViewOf(*attr->ObjectName);
  WStringView device = volume->deviceName;
  // The name must be exactly the device name, or the device name followed by a backslash path; the
  // device name alone opens the root.
  if (name.size() < device.size() || !EqualsNoCase(name.substr(0, device.size()), device) ||
      (name.size() > device.size() && name[device.size()] != u'\\'))
    return STATUS_NOT_SAME_DEVICE;
  WString relative(name.substr(device.size()));
  if (relative.empty()) relative = u"\\";
  std::vector<std::string> path;
  NTSTATUS s = LinuxPathOf(relative, &path);
  if (!NT_SUCCESS(s)) return s;
  if (createDisposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;

  FILE_OBJECT* fo = NewFileObject(volume, relative);
  // The file object holds the issuing instance until it is deleted, and FltClose sends cleanup and
  // close below that instance.
  instance->Ref();
  fo->state->issuer = instance;
  FLT_IO_PARAMETER_BLOCK iopb;
  iopb.MajorFunction = IRP_MJ_CREATE;
  iopb.TargetFileObject = fo;
  iopb.Parameters.Create.DesiredAccess = desiredAccess;
  // Here the top 8 bits of createOptions are dropped rather than refused, as RequestCreate refuses
  // them.
  iopb.Parameters.Create.Options = createDisposition << 24 | (createOptions & 0x00FFFFFF);
  iopb.Parameters.Create.FileAttributes = static_cast<USHORT>(fileAttributes);
  iopb.Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
  FLT_CALLBACK_DATA data;
  data.Iopb = &iopb;
  data.RequestorMode = KernelMode;
  // What the filter creates stays private to the host until the filter gives it an owner.
  const uint32_t mode = (createOptions & FILE_DIRECTORY_FILE) ? 0700 : 0600;
  s = Dispatch(volume, &data, instance, [&](FLT_CALLBACK_DATA* d) { LowerCreate(d, path, mode); });
  ioStatus->Status = s;
  ioStatus->Information = data.IoStatus.Information;
  // Both flags are set so nothing is sent below for an object that never opened a file.
  if (!NT_SUCCESS(s) || !fo->state->lower) {
    fo->state->cleanedUp = fo->state->closed = true;
    ReleaseFileObject(fo);
    return NT_SUCCESS(s) ? STATUS_INVALID_DEVICE_REQUEST : s;
  }
  *handle = fo;
  if (fileObject) {
    // The returned file object carries its own reference, dropped by ObDereferenceObject, apart
    // from the handle's, dropped by FltClose.
    fo->state->refs.fetch_add(1);
    *fileObject = fo;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FltCreateFile(PFLT_FILTER filter, PFLT_INSTANCE instance, HANDLE* handle,
                       ACCESS_MASK desiredAccess, const OBJECT_ATTRIBUTES* attr,
                       IO_STATUS_BLOCK* ioStatus, const LARGE_INTEGER* allocationSize,
                       ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                       ULONG createOptions, const void* eaBuffer, ULONG eaLength, ULONG flags) {
  return FltCreateFileEx(filter, instance, handle, nullptr, desiredAccess, attr, ioStatus,
                         allocationSize, fileAttributes, shareAccess, createDisposition,
                         createOptions, eaBuffer, eaLength, flags);
}

NTSTATUS FltReadFile(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                     const LARGE_INTEGER* byteOffset, ULONG length, void* buffer,
                     ULONG* bytesRead) {
  // bytesRead is zeroed first; a negative offset is refused, and a null buffer is accepted only
  // for a zero length.
  if (bytesRead) *bytesRead = 0;
  if (!fileObject || !fileObject->state->lower || !byteOffset || byteOffset->QuadPart < 0 ||
      (length && !buffer) || !bytesRead)
    return STATUS_INVALID_PARAMETER;
  if (instance && instance->volume != fileObject->state->volume) return STATUS_INVALID_PARAMETER;
  size_t read = 0;
  const NTSTATUS s = fileObject->state->volume->lower->Read(
      *fileObject->state->lower, static_cast<uint64_t>(byteOffset->QuadPart), buffer, length,
      &read);
  if (NT_SUCCESS(s)) *bytesRead = static_cast<ULONG>(read);
  return s;
}

NTSTATUS FltClose(HANDLE handle) {
  // A handle with its lowest bit set is refused, as is null.
  if (!handle || (reinterpret_cast<uintptr_t>(handle) & 1)) return STATUS_INVALID_HANDLE;
  auto* fo = static_cast<FILE_OBJECT*>(handle);
  // Cleanup and close go below the instance that created the handle, then the handle's reference
  // is dropped.
  CloseBelow(fo, fo->state->issuer);
  return STATUS_SUCCESS;
}

void ObDereferenceObject(PFILE_OBJECT fileObject) {
  if (fileObject) ReleaseFileObject(fileObject);
}

namespace {
// Stored and read only through the two functions below.
std::atomic<bool> offerReplacedFiles{true};
}  // namespace

void SetOfferReplacedFiles(bool offer) {
  offerReplacedFiles.store(offer);
}
bool OfferReplacedFiles() {
  return offerReplacedFiles.load();
}

}  // namespace vlt
