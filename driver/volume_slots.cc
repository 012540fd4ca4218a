// The volume table and the bin folders: one slot per volume the filter diverted a deletion on,
// with its bin folder made on first sight, and the folder chain below the bin made before each
// move.
//
// A bin folder the filter creates below the bin takes the owner, group and mode of the folder it
// mirrors (\bin\A\B mirrors \A\B), so that the bin never shows anybody a file name that the
// original folder would have hidden from them; the bin folder itself is root's, with the volume
// root's group and mode. Until then a new folder is private to the host, so nothing is visible
// in between. A folder that was there already is checked before it is used.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/filter.h"
#include "driver/qivklib.h"
#include "platform/base/status_notes.h"
#include "platform/base/text.h"

namespace vlt {
namespace {

class VolumeLock {
 public:
  VolumeLock() {
    KeWaitForSingleObject(&Globals->volumeMutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~VolumeLock() { KeReleaseMutex(&Globals->volumeMutex, FALSE); }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
};

// A counted string over a new paged buffer holding a and b; Buffer is null on failure.
UNICODE_STRING Concat(WStringView a, WStringView b) {
  UNICODE_STRING s;
  const size_t units = a.size() + b.size();
  s.Buffer = static_cast<char16_t*>(QivAllocPaged((units + 1) * sizeof(char16_t)));
  if (!s.Buffer) return s;
  // An empty view may have no buffer at all: nothing is copied from it.
  if (!a.empty()) std::memcpy(s.Buffer, a.data(), a.size() * sizeof(char16_t));
  if (!b.empty()) std::memcpy(s.Buffer + a.size(), b.data(), b.size() * sizeof(char16_t));
  s.Buffer[units] = 0;
  s.Length = static_cast<USHORT>(units * sizeof(char16_t));
  s.MaximumLength = static_cast<USHORT>((units + 1) * sizeof(char16_t));
  return s;
}

// The filter host runs as root: the bin folder of a volume is root's.
constexpr uint32_t kHostUid = 0;

// A bin folder that is not used: said in the log and in the status note "bin-folder", which
// `vaultinectl filter status` shows.
void ReportUnusableBinFolder(const std::string& text) {
  DbgPrint("QIV: %s\n", text.c_str());
  (void)WriteStatusNote("bin-folder", text);
}

// What the fallbacks ask of a folder, opened through instance: its ownership, the longest name
// it takes, the mount it lies on (each when asked for).
NTSTATUS QueryFolder(PFLT_INSTANCE instance, WStringView path, FILE_OWNERSHIP_INFORMATION* owner,
                     ULONG* nameLimit, uint64_t* mountId) {
  UNICODE_STRING name = UnicodeStringOver(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE handle;
  PFILE_OBJECT folder;
  IO_STATUS_BLOCK io;
  NTSTATUS s = FltCreateFileEx(Globals->filter, instance, &handle, &folder, FILE_READ_ATTRIBUTES,
                               &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL_FLAG,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                               FILE_DIRECTORY_FILE, nullptr, 0, IO_IGNORE_SHARE_ACCESS_CHECK);
  if (!NT_SUCCESS(s)) return s;
  if (owner)
    s = FltQueryInformationFile(instance, folder, owner, sizeof *owner, FileOwnershipInformation,
                                nullptr);
  if (NT_SUCCESS(s) && nameLimit) {
    FILE_NAME_LIMIT_INFORMATION limit;
    s = FltQueryInformationFile(instance, folder, &limit, sizeof limit, FileNameLimitInformation,
                                nullptr);
    if (NT_SUCCESS(s)) *nameLimit = limit.MaximumNameBytes;
  }
  if (NT_SUCCESS(s) && mountId) {
    FILE_MOUNT_INFORMATION mount;
    s = FltQueryInformationFile(instance, folder, &mount, sizeof mount, FileMountInformation,
                                nullptr);
    if (NT_SUCCESS(s)) *mountId = mount.MountId;
  }
  ObDereferenceObject(folder);
  FltClose(handle);
  return s;
}

// Whether the file lies on another mount than the folder root (both known; a mount that cannot
// be told counts as the same, and the move then says).
bool OnAnotherMount(PFLT_INSTANCE instance, PFILE_OBJECT file, WStringView root) {
  FILE_MOUNT_INFORMATION fileMount;
  uint64_t rootMount = 0;
  return NT_SUCCESS(FltQueryInformationFile(instance, file, &fileMount, sizeof fileMount,
                                            FileMountInformation, nullptr)) &&
         NT_SUCCESS(QueryFolder(instance, root, nullptr, nullptr, &rootMount)) &&
         fileMount.MountId != rootMount;
}

// The owner, group and mode of the folder named mirror, opened through instance.
NTSTATUS QueryOwnershipOf(PFLT_INSTANCE instance, WStringView mirror,
                          FILE_OWNERSHIP_INFORMATION* owner) {
  return QueryFolder(instance, mirror, owner, nullptr, nullptr);
}

// What a bin folder must be: the bin folder of the volume is root's, with the group and mode of
// the volume root, so that no user can make it first or change it; a folder below it has the
// owner, group and mode of the folder it mirrors, so that it shows nobody a name the original
// folder would hide.
enum class BinLevel { kBinRoot, kMirror };

// Gives a folder the filter has just made (or one of the right owner whose group or mode went
// astray) the ownership a bin folder of its level has. False when the mirror cannot be read.
bool Own(PFLT_INSTANCE instance, PFILE_OBJECT folder, WStringView mirror, BinLevel level,
         const FILE_OWNERSHIP_INFORMATION* mirrorOwner) {
  FILE_OWNERSHIP_INFORMATION owner;
  if (mirrorOwner) {
    owner = *mirrorOwner;
  } else if (!NT_SUCCESS(QueryOwnershipOf(instance, mirror, &owner))) {
    return false;
  }
  if (level == BinLevel::kBinRoot) owner.Uid = kHostUid;
  return NT_SUCCESS(
      FltSetInformationFile(instance, folder, &owner, sizeof owner, FileOwnershipInformation));
}

// Checks a bin folder that was already there before the filter uses it. The bin folder must be
// root's; a folder below it must belong to the owner of the folder it mirrors or to root, and is
// then given the mirror's owner, group and mode where they differ. A folder that anybody else
// made is never used: it could show another user's file to its maker. STATUS_ACCESS_DENIED
// then, said in the log.
NTSTATUS CheckExistingFolder(PFLT_INSTANCE instance, PFILE_OBJECT folder, WStringView path,
                             WStringView mirror, BinLevel level) {
  FILE_OWNERSHIP_INFORMATION found;
  NTSTATUS s = FltQueryInformationFile(instance, folder, &found, sizeof found,
                                       FileOwnershipInformation, nullptr);
  if (!NT_SUCCESS(s)) return s;
  if (level == BinLevel::kBinRoot) {
    if (found.Uid == kHostUid) return STATUS_SUCCESS;
    ReportUnusableBinFolder("the bin folder " + Utf16ToUtf8(path) + " belongs to uid " +
                            std::to_string(found.Uid) +
                            ", not to root: it is not used and deletions on its volume are "
                            "refused; move it away and the filter makes a new one");
    return STATUS_ACCESS_DENIED;
  }
  FILE_OWNERSHIP_INFORMATION expected;
  s = QueryOwnershipOf(instance, mirror, &expected);
  if (!NT_SUCCESS(s)) return s;
  if (found.Uid != expected.Uid && found.Uid != kHostUid) {
    ReportUnusableBinFolder("the bin folder " + Utf16ToUtf8(path) + " belongs to uid " +
                            std::to_string(found.Uid) + ", not to uid " +
                            std::to_string(expected.Uid) +
                            " as the folder it mirrors: it is not used and deletions that would "
                            "go there are refused; move it away and the filter makes a new one");
    return STATUS_ACCESS_DENIED;
  }
  if (found.Uid != expected.Uid || found.Gid != expected.Gid || found.Mode != expected.Mode)
    return Own(instance, folder, mirror, level, &expected) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

// Opens or creates the folder path through instance, never through a link or over a file (both
// fail). A folder it creates takes the ownership of its level (see BinLevel); one that was there
// is checked first (CheckExistingFolder). The status of the open or the check. *nameLimit (when
// given) receives the longest name the folder takes.
NTSTATUS OpenOrCreateFolder(PFLT_INSTANCE instance, WStringView path, WStringView mirror,
                            BinLevel level, ULONG* nameLimit = nullptr) {
  UNICODE_STRING name = UnicodeStringOver(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE handle;
  PFILE_OBJECT folder;
  IO_STATUS_BLOCK io;
  NTSTATUS s = FltCreateFileEx(
      Globals->filter, instance, &handle, &folder,
      FILE_READ_DATA | FILE_WRITE_DATA | FILE_LIST_DIRECTORY | FILE_TRAVERSE, &attributes, &io,
      nullptr, FILE_ATTRIBUTE_NORMAL_FLAG, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN_IF, FILE_DIRECTORY_FILE, nullptr, 0, IO_IGNORE_SHARE_ACCESS_CHECK);
  if (!NT_SUCCESS(s)) {
    if (level == BinLevel::kBinRoot && s == STATUS_NOT_A_DIRECTORY)
      ReportUnusableBinFolder("the bin folder's name " + Utf16ToUtf8(path) +
                              " is taken by something that is not a folder: deletions on its "
                              "volume are refused; move it away and the filter makes the folder");
    return s;
  }
  if (io.Information == FILE_CREATED) {
    // Private to the host until it has its owner; one that cannot get it is not used.
    if (!Own(instance, folder, mirror, level, nullptr)) s = STATUS_ACCESS_DENIED;
  } else {
    s = CheckExistingFolder(instance, folder, path, mirror, level);
  }
  if (NT_SUCCESS(s) && nameLimit) {
    FILE_NAME_LIMIT_INFORMATION limit;
    if (NT_SUCCESS(FltQueryInformationFile(instance, folder, &limit, sizeof limit,
                                           FileNameLimitInformation, nullptr)))
      *nameLimit = limit.MaximumNameBytes;
  }
  ObDereferenceObject(folder);
  FltClose(handle);
  return s;
}

// The folder a bin folder mirrors: its path without the bin's own name (binDir without its
// trailing backslashes) at binAt. "\Device\V\_VAULTINE_\A" mirrors "\Device\V\A"; the bin
// folder itself mirrors the volume root.
WString MirrorOf(WStringView path, size_t binAt, WStringView binDir) {
  while (!binDir.empty() && binDir.back() == u'\\') binDir.remove_suffix(1);
  WString mirror(path.substr(0, binAt));
  if (binAt + binDir.size() < path.size()) mirror.append(path.substr(binAt + binDir.size()));
  return mirror;
}

}  // namespace

NTSTATUS CreateBinDirectory(ULONG slot, const UNICODE_STRING* volumeWithShare) {
  const ConfigViews& views = Globals->protection.views();
  UNICODE_STRING path = Concat(ViewOf(*volumeWithShare), views.undeleteDir);
  if (!path.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  WString mirror(ViewOf(*volumeWithShare));
  mirror.push_back(u'\\');
  // The parents of a nested bin folder name first, each made and checked as the bin folder is.
  const WStringView full = ViewOf(path);
  NTSTATUS s = STATUS_SUCCESS;
  for (size_t next = full.find(u'\\', volumeWithShare->Length / sizeof(char16_t) + 1);
       NT_SUCCESS(s) && next != WStringView::npos && next + 1 < full.size();
       next = full.find(u'\\', next + 1))
    s = OpenOrCreateFolder(Globals->slots[slot].instance, full.substr(0, next), mirror,
                           BinLevel::kBinRoot);
  if (NT_SUCCESS(s))
    s = OpenOrCreateFolder(Globals->slots[slot].instance, full, mirror, BinLevel::kBinRoot);
  QivFreePaged(path.Buffer);
  return s;
}

LONG LookupVolumeSlot(const UNICODE_STRING* volume, const UNICODE_STRING* share,
                      PFLT_INSTANCE instance) {
  FILTER_GLOBALS* g = Globals;
  VolumeLock lock;
  for (ULONG i = 0; i < kVolumeSlotCount; ++i)
    if (g->slots[i].instance == instance) return static_cast<LONG>(i);

  UNICODE_STRING name = Concat(ViewOf(*volume), ViewOf(*share));
  if (!name.Buffer) return -1;
  ULONG hash = 0;
  (void)RtlHashUnicodeString(&name, FALSE, HASH_STRING_ALGORITHM_DEFAULT, &hash);

  LONG result = -1;
  auto bind = [&](ULONG i) {
    FltObjectReference(instance);
    FltObjectDereference(g->slots[i].instance);
    g->slots[i].instance = instance;
  };
  for (ULONG i = 0; i < kVolumeSlotCount && result < 0; ++i) {
    if (g->slots[i].hash != 0 && g->slots[i].hash == hash) {
      bind(i);
      result = static_cast<LONG>(i);
    }
  }
  if (result < 0) {
    ULONG i = 0;
    while (i < kVolumeSlotCount && g->slots[i].hash != 0) ++i;
    if (i < kVolumeSlotCount) {
      bind(i);
      result = static_cast<LONG>(i);
      if (!g->protection.views().backupMode) {
        VOLUME_SLOT& slot = g->slots[i];
        // A bin folder that cannot be made fails this lookup; the slot stays bound to the
        // instance with hash 0, so the next lookup from it finds the slot at once.
        if (!NT_SUCCESS(CreateBinDirectory(i, &name))) {
          result = -1;
        } else {
          auto* copy = static_cast<char16_t*>(QivAllocPagedZero(name.Length + 2u));
          if (!copy) {
            result = -1;
          } else {
            std::memcpy(copy, name.Buffer, name.Length);
            slot.name.Buffer = copy;
            slot.name.Length = name.Length;
            slot.name.MaximumLength = static_cast<USHORT>(name.Length + 2u);
            slot.hash = hash;
            slot.moved = 0;
            ++g->slotCount;
          }
        }
      }
    }
  }
  QivFreePaged(name.Buffer);
  return result;
}

NTSTATUS CreateDirectoryChain(ULONG slot, const UNICODE_STRING* target, ULONG* nameLimit,
                              BinChain* chain) {
  FILTER_GLOBALS* g = Globals;
  const ConfigViews& views = g->protection.views();
  WStringView binDir = views.backupMode ? views.backupDir : views.undeleteDir;
  // A bin folder at the top of another mount: its folder, then the bin folder's name.
  WString mountBinDir;
  if (chain && !chain->top.empty()) {
    mountBinDir = chain->top;
    mountBinDir.append(binDir);
    binDir = mountBinDir;
  }
  const size_t topUnits = chain ? chain->top.size() : 0;
  WStringView path = ViewOf(*target);
  if (chain) {
    chain->reached.clear();
    chain->reachedMirror.clear();
  }
  // Backup mode without a backup folder name: the entry lies in the file's own folder.
  if (views.backupMode && binDir.empty()) return STATUS_SUCCESS;
  const size_t at = binDir.empty() ? WStringView::npos : path.find(binDir);
  if (at == WStringView::npos) return STATUS_OBJECT_NAME_NOT_FOUND;

  // The entry's folder: the target without its last component.
  const WStringView entryFolder = path.substr(0, path.rfind(u'\\'));
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  PFLT_INSTANCE instance;
  {
    VolumeLock lock;
    VOLUME_SLOT& s = g->slots[slot];
    // A chain checked within its life is used as it is, unless the caller asks for the walk
    // after a move into it failed.
    if (chain && !chain->walk) {
      for (const TRUSTED_CHAIN& t : s.trusted) {
        if (t.folder.empty() || now.QuadPart - t.checkedAt >= kCheckedChainLife ||
            t.folder != entryFolder)
          continue;
        chain->trusted = true;
        if (nameLimit && t.nameLimit) *nameLimit = t.nameLimit;
        return STATUS_SUCCESS;
      }
    }
    instance = s.instance;
    FltObjectReference(instance);
  }
  if (chain) chain->trusted = false;
  if (chain && chain->fileObject && chain->top.empty() && !views.backupMode &&
      OnAnotherMount(instance, chain->fileObject, WString(path.substr(0, at + 1)))) {
    FltObjectDereference(instance);
    return STATUS_NOT_SAME_DEVICE;
  }
  // The entry folder's name limit is read with the check and kept with the trust.
  ULONG readNameLimit = 0;
  size_t reached = 0;  // units of path up to the deepest level opened and checked
  // The bin folder first, then every level below it up to the entry's folder.
  size_t end = at + binDir.size();
  auto isLast = [&](size_t levelEnd) {
    const size_t from = levelEnd < path.size() && path[levelEnd] == u'\\' ? levelEnd + 1 : levelEnd;
    return path.find(u'\\', from) == WStringView::npos;
  };
  NTSTATUS status = STATUS_SUCCESS;
  // The parents of a nested bin folder name are made and checked as the bin folder is.
  const WString volumeRoot(path.substr(0, at));
  if (!views.backupMode) {
    for (size_t next = path.find(u'\\', at + topUnits + 1);
         NT_SUCCESS(status) && next != WStringView::npos && next + 1 < end;
         next = path.find(u'\\', next + 1)) {
      status = OpenOrCreateFolder(instance, path.substr(0, next), volumeRoot, BinLevel::kBinRoot,
                                  nullptr);
    }
  }
  // In backup mode the first level is the folder-local bin inside the file's own folder: it
  // mirrors that folder like any level below.
  if (NT_SUCCESS(status)) {
    status =
        OpenOrCreateFolder(instance, path.substr(0, end), MirrorOf(path.substr(0, end), at, binDir),
                           views.backupMode ? BinLevel::kMirror : BinLevel::kBinRoot,
                           isLast(end) ? &readNameLimit : nullptr);
    if (NT_SUCCESS(status)) reached = end;
  }
  // A level that cannot be opened as a folder (a link or a file in the way, a full volume) ends
  // the chain: the entry must not land anywhere else without being asked for.
  while (NT_SUCCESS(status)) {
    const size_t from = end < path.size() && path[end] == u'\\' ? end + 1 : end;
    const size_t next = path.find(u'\\', from);
    if (next == WStringView::npos) break;
    end = next;
    WStringView level = path.substr(0, end);
    status = OpenOrCreateFolder(instance, level, MirrorOf(level, at, binDir), BinLevel::kMirror,
                                isLast(end) ? &readNameLimit : nullptr);
    if (NT_SUCCESS(status)) reached = end;
  }
  if (!NT_SUCCESS(status) && chain && reached) {
    chain->reached.assign(path.substr(0, reached));
    chain->reachedMirror = MirrorOf(path.substr(0, reached), at, binDir);
  }
  {
    // A chain found to be the filter's own is trusted from now on (in the place of the same
    // folder's, an unused one or the oldest); one that failed is trusted no more.
    VolumeLock lock;
    VOLUME_SLOT& s = g->slots[slot];
    TRUSTED_CHAIN* same = nullptr;
    TRUSTED_CHAIN* spare = &s.trusted[0];
    for (TRUSTED_CHAIN& t : s.trusted) {
      if (t.folder == entryFolder) {
        same = &t;
        break;
      }
      if (!spare->folder.empty() && (t.folder.empty() || t.checkedAt < spare->checkedAt))
        spare = &t;
    }
    if (NT_SUCCESS(status)) {
      TRUSTED_CHAIN& t = same ? *same : *spare;
      t.folder.assign(entryFolder);
      t.checkedAt = now.QuadPart;
      t.nameLimit = readNameLimit;
    } else if (same) {
      same->folder.clear();
    }
  }
  if (nameLimit && readNameLimit) *nameLimit = readNameLimit;
  FltObjectDereference(instance);
  return status;
}

namespace {

// Whether a folder with ownership `bin` lets nobody in whom `original` keeps out: its owner is
// root (who reaches everything anyway) or the original's, and what its group and everybody else
// may do is no more than the original allows them. A member of the bin folder's group who is
// not in the original's group counts as anybody else there.
bool NoWider(const FILE_OWNERSHIP_INFORMATION& bin, const FILE_OWNERSHIP_INFORMATION& original) {
  if (bin.Uid != kHostUid && bin.Uid != original.Uid) return false;
  const uint32_t group = bin.Mode >> 3 & 7;
  const uint32_t other = bin.Mode & 7;
  const uint32_t allowedGroup =
      bin.Gid == original.Gid ? original.Mode >> 3 & 7 : original.Mode & 7;
  return (group & ~allowedGroup) == 0 && (other & ~(original.Mode & 7)) == 0;
}

// The slot's instance, referenced.
PFLT_INSTANCE SlotInstance(ULONG slot) {
  VolumeLock lock;
  PFLT_INSTANCE instance = Globals->slots[slot].instance;
  FltObjectReference(instance);
  return instance;
}

std::string HexStatus(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

WString TrimBackslashes(WStringView s) {
  while (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
  return WString(s);
}

}  // namespace

bool KeepInDeepestBinFolder(ULONG slot, const FLT_FILE_NAME_INFORMATION* name,
                            const BinChain& chain, BinFallback* out, std::string* why) {
  const ConfigViews& views = Globals->protection.views();
  if (views.backupMode) return false;  // a folder-local bin has no deeper level to fall back to
  if (chain.reached.empty()) return false;
  WString volumeRoot(ViewOf(name->Volume));
  volumeRoot.append(ViewOf(name->Share));
  const WString original = TrimBackslashes(volumeRoot + WString(ViewOf(name->ParentDir)));
  const WString mirrored = TrimBackslashes(chain.reachedMirror);
  // The file's folder lies at or below the folder the deepest level mirrors.
  if (original.size() < mirrored.size() || original.compare(0, mirrored.size(), mirrored) != 0 ||
      (original.size() > mirrored.size() && original[mirrored.size()] != u'\\'))
    return false;

  PFLT_INSTANCE instance = SlotInstance(slot);
  FILE_OWNERSHIP_INFORMATION binFolder;
  ULONG nameLimit = 255;  // until the folder tells its own
  bool fits = false;
  const WString level = TrimBackslashes(chain.reached);
  NTSTATUS s = QueryFolder(instance, level, &binFolder, &nameLimit, nullptr);
  if (NT_SUCCESS(s)) {
    fits = true;
    // Every folder from the one below the mirrored folder down to the file's own.
    for (size_t next = mirrored.size() + 1; fits && next <= original.size();) {
      size_t cut = original.find(u'\\', next);
      if (cut == WString::npos) cut = original.size();
      FILE_OWNERSHIP_INFORMATION o;
      s = QueryFolder(instance, WStringView(original).substr(0, cut), &o, nullptr, nullptr);
      fits = NT_SUCCESS(s) && NoWider(binFolder, o);
      next = cut + 1;
    }
  }
  FltObjectDereference(instance);
  if (!fits) {
    *why += NT_SUCCESS(s) ? "; the deepest bin folder that could be used would show the file to "
                            "users its own folders keep out"
                          : "; the deepest bin folder cannot be examined (" + HexStatus(s) + ")";
    return false;
  }
  // The entry lies in the deepest level itself, its name carrying every field.
  out->binDir = WString(WStringView(level).substr(volumeRoot.size())) + u"\\";
  out->views = views;
  out->views.undeleteDir = out->binDir;
  out->views.keepDirectoryStructure = false;
  out->views.storeFileName = out->views.storeDeletionTime = out->views.storeProcess =
      out->views.storePathName = true;
  out->top.clear();
  out->nameLimit = nameLimit;
  return true;
}

bool KeepOnFilesOwnMount(ULONG slot, const FLT_FILE_NAME_INFORMATION* name,
                         const FLT_RELATED_OBJECTS* objs, BinFallback* out, std::string* why) {
  const ConfigViews& views = Globals->protection.views();
  if (views.backupMode) return false;
  FILE_MOUNT_INFORMATION fileMount;
  NTSTATUS s = FltQueryInformationFile(objs->Instance, objs->FileObject, &fileMount,
                                       sizeof fileMount, FileMountInformation, nullptr);
  if (!NT_SUCCESS(s)) {
    *why += "; the file's mount cannot be told (" + HexStatus(s) + ")";
    return false;
  }
  WString volumeRoot(ViewOf(name->Volume));
  volumeRoot.append(ViewOf(name->Share));
  const WString original = TrimBackslashes(volumeRoot + WString(ViewOf(name->ParentDir)));
  PFLT_INSTANCE instance = SlotInstance(slot);
  // The top folder of the file's mount: the first folder from the volume root down that lies on
  // it. The volume root itself on it means the move did not cross mounts.
  size_t top = WString::npos;
  for (size_t cut = volumeRoot.size(); NT_SUCCESS(s) && cut <= original.size();) {
    uint64_t id = 0;
    const WString folder = cut == volumeRoot.size() ? volumeRoot + u"\\" : original.substr(0, cut);
    s = QueryFolder(instance, folder, nullptr, nullptr, &id);
    if (NT_SUCCESS(s) && id == fileMount.MountId) {
      top = cut;
      break;
    }
    if (cut == original.size()) break;
    const size_t next = original.find(u'\\', cut + 1);
    cut = next == WString::npos ? original.size() : next;
  }
  FltObjectDereference(instance);
  if (top == WString::npos || top == volumeRoot.size()) {
    *why += NT_SUCCESS(s) ? "; the file's mount has no top folder below the volume"
                          : "; the file's mount cannot be told (" + HexStatus(s) + ")";
    return false;
  }
  out->top = original.substr(volumeRoot.size(), top - volumeRoot.size());
  out->binDir = out->top + WString(views.undeleteDir);
  out->views = views;
  out->views.undeleteDir = out->binDir;
  out->nameLimit = 0;
  return true;
}

}  // namespace vlt
