// Files deleted from a desktop trash: where they were trashed from (see trash_origin.h).
#include "driver/trash_origin.h"

#include <vector>

#include "driver/filter.h"
#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/fltmgr/runtime.h"

namespace vlt {
namespace {

constexpr WStringView kFilesFolder = u"files";
constexpr WStringView kInfoFolder = u"info";
constexpr WStringView kInfoSuffix = u".trashinfo";
constexpr WStringView kHomeTrash = u"\\.local\\share\\Trash";

// The components of a "\"-separated path, empty ones left out.
std::vector<WStringView> Components(WStringView path) {
  std::vector<WStringView> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == WStringView::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A user id as a folder name gives it: decimal digits only, no sign, within 32 bits.
std::optional<uint32_t> ParseUid(WStringView text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The trash top at the start of parts: how many components it takes (0 when parts start with
// none), with place's top, uid and volumeTrash filled in.
size_t MatchTrashTop(const std::vector<WStringView>& parts, TrashPlace* place) {
  constexpr WStringView kUserTrash = u".Trash-";
  if (!parts.empty() && parts[0].size() > kUserTrash.size() &&
      parts[0].substr(0, kUserTrash.size()) == kUserTrash) {
    place->uid = ParseUid(parts[0].substr(kUserTrash.size()));
    if (!place->uid) return 0;
    place->volumeTrash = true;
    place->top = u"\\" + WString(parts[0]);
    return 1;
  }
  if (parts.size() >= 2 && parts[0] == u".Trash") {
    place->uid = ParseUid(parts[1]);
    if (!place->uid) return 0;
    place->volumeTrash = true;
    place->top = u"\\.Trash\\" + WString(parts[1]);
    return 2;
  }
  // A home's trash, wherever the home lies on the volume: the first .local\share\Trash.
  for (size_t i = 0; i + 3 <= parts.size(); ++i) {
    if (parts[i] != u".local" || parts[i + 1] != u"share" || parts[i + 2] != u"Trash") continue;
    place->top.clear();
    for (size_t j = 0; j < i; ++j) place->top.append(u"\\").append(parts[j]);
    place->top.append(kHomeTrash);
    place->uid.reset();
    place->volumeTrash = false;
    return i + 3;
  }
  return 0;
}

// Splits a Linux path on "/" into its components, "." and empty ones left out, ".." taking the
// last one back. false when ".." would go above the start.
bool NormalizeLinuxPath(std::string_view path, std::vector<std::string_view>* parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (parts->empty()) return false;
      parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    start = end + 1;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// YYYY-MM-DDThh:mm:ss.
bool IsDeletionDate(std::string_view value) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (value.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (value[i] < '0' || value[i] > '9') : value[i] != kShape[i]) return false;
  }
  return true;
}

// ---- Below the filter ------------------------------------------------------------------------

// One file or folder opened below the filter, closed when it goes out of scope.
class LowerHandle {
 public:
  LowerHandle() = default;
  ~LowerHandle() {
    if (file_) ObDereferenceObject(file_);
    if (handle_) FltClose(handle_);
  }
  LowerHandle(const LowerHandle&) = delete;
  LowerHandle& operator=(const LowerHandle&) = delete;

  // Opens the full native path: a folder, or a file that is not one. Links are never followed
  // on the way, and a link at the end is opened as itself (so it is neither a folder nor read).
  bool Open(PFLT_INSTANCE instance, WStringView path, bool folder) {
    UNICODE_STRING name = UnicodeStringOver(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io;
    return NT_SUCCESS(FltCreateFileEx(
        Globals->filter, instance, &handle_, &file_, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
        &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL_FLAG,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, nullptr, 0,
        IO_IGNORE_SHARE_ACCESS_CHECK));
  }
  PFILE_OBJECT file() const { return file_; }

 private:
  HANDLE handle_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
};

std::optional<FILE_OWNERSHIP_INFORMATION> OwnershipOf(PFLT_INSTANCE instance, PFILE_OBJECT file) {
  FILE_OWNERSHIP_INFORMATION owner;
  if (!NT_SUCCESS(FltQueryInformationFile(instance, file, &owner, sizeof owner,
                                          FileOwnershipInformation, nullptr)))
    return std::nullopt;
  return owner;
}

// The owner of folder path when it is a folder (never a link) that nobody else may write.
std::optional<uint32_t> PrivateFolderOwner(PFLT_INSTANCE instance, WStringView path) {
  LowerHandle folder;
  if (!folder.Open(instance, path, true)) return std::nullopt;
  const auto owner = OwnershipOf(instance, folder.file());
  if (!owner || (owner->Mode & 022) != 0) return std::nullopt;
  return owner->Uid;
}

// The user of the trash at place on the volume named volume: TOP and TOP\info are that user's
// and nobody else may write them; the shared \.Trash above \.Trash\UID is sticky.
std::optional<uint32_t> TrashUser(PFLT_INSTANCE instance, WStringView volume,
                                  const TrashPlace& place) {
  const WString top = WString(volume) + place.top;
  if (place.volumeTrash && !place.top.starts_with(u"\\.Trash-")) {
    LowerHandle shared;
    if (!shared.Open(instance, WString(volume) + u"\\.Trash", true)) return std::nullopt;
    const auto owner = OwnershipOf(instance, shared.file());
    if (!owner || (owner->Mode & 01000) == 0) return std::nullopt;
  }
  const std::optional<uint32_t> user = PrivateFolderOwner(instance, top);
  if (!user || (place.uid && *place.uid != *user)) return std::nullopt;
  if (PrivateFolderOwner(instance, top + u"\\" + WString(kInfoFolder)) != user) return std::nullopt;
  return user;
}

// The file's path below its volume, from the parsed name.
WString RelativeOf(const FLT_FILE_NAME_INFORMATION* name) {
  return WString(ViewOf(name->ParentDir)) + WString(ViewOf(name->FinalComponent));
}

}  // namespace

std::optional<TrashPlace> FindTrashPlace(WStringView relative) {
  const std::vector<WStringView> parts = Components(relative);
  TrashPlace place;
  const size_t at = MatchTrashTop(parts, &place);
  if (at == 0 || at + 2 > parts.size() || parts[at] != kFilesFolder) return std::nullopt;
  place.item = parts[at + 1];
  for (size_t i = at + 2; i < parts.size(); ++i) place.below.append(u"\\").append(parts[i]);
  return place;
}

WString TrashInfoPath(const TrashPlace& place) {
  return place.top + u"\\" + WString(kInfoFolder) + u"\\" + place.item + WString(kInfoSuffix);
}

bool IsTrashInfoPath(WStringView relative, TrashPlace* place) {
  const std::vector<WStringView> parts = Components(relative);
  TrashPlace found;
  const size_t at = MatchTrashTop(parts, &found);
  if (at == 0 || at + 2 != parts.size() || parts[at] != kInfoFolder) return false;
  const WStringView file = parts[at + 1];
  if (file.size() <= kInfoSuffix.size() || !file.ends_with(kInfoSuffix)) return false;
  *place = std::move(found);
  return true;
}

std::optional<std::string> ParseTrashInfo(std::string_view text) {
  bool inGroup = false;
  bool groupSeen = false;
  std::optional<std::string_view> path;
  bool dated = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // The description's group comes first; later groups are read past.
      if (!groupSeen && line != "[Trash Info]") return std::nullopt;
      inGroup = !groupSeen;
      groupSeen = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (!groupSeen || eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (!inGroup) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "Path") {
      if (path) return std::nullopt;
      path = value;
    } else if (key == "DeletionDate") {
      if (dated || !IsDeletionDate(value)) return std::nullopt;
      dated = true;
    }
  }
  if (!path || !dated) return std::nullopt;
  std::string decoded;
  for (size_t i = 0; i < path->size(); ++i) {
    char c = (*path)[i];
    if (c == '%') {
      if (i + 2 >= path->size()) return std::nullopt;
      const int high = HexValue((*path)[i + 1]);
      const int low = HexValue((*path)[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

std::optional<WString> TrashedFromOnVolume(std::string_view path, std::string_view volumeRoot,
                                           bool relativeAllowed, WStringView binDir) {
  std::vector<std::string_view> parts;
  if (path.empty()) return std::nullopt;
  if (path[0] == '/') {
    std::vector<std::string_view> root;
    if (!NormalizeLinuxPath(volumeRoot, &root) || !NormalizeLinuxPath(path, &parts) ||
        parts.size() <= root.size())
      return std::nullopt;
    for (size_t i = 0; i < root.size(); ++i)
      if (parts[i] != root[i]) return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(root.size()));
  } else {
    if (!relativeAllowed || !NormalizeLinuxPath(path, &parts) || parts.empty()) return std::nullopt;
  }
  WString relative;
  for (std::string_view part : parts) {
    relative.push_back(u'\\');
    AppendLinuxNameAsWindows(part, &relative);
  }
  // Never into the bin: its folders mirror the volume's, they are not places of their own.
  WStringView bin = binDir;
  while (!bin.empty() && bin.back() == u'\\') bin.remove_suffix(1);
  if (!bin.empty() && StartsWithNoCase(relative + u"\\", WString(bin) + u"\\")) return std::nullopt;
  return relative;
}

bool FindTrashOrigin(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, PFLT_VOLUME volume,
                     const FLT_FILE_NAME_INFORMATION* name, WStringView binDir,
                     TrashOrigin* origin) {
  if (!instance || !fileObject || !volume || name->Share.Length != 0) return false;
  const std::optional<TrashPlace> place = FindTrashPlace(RelativeOf(name));
  if (!place) return false;
  const WStringView device = ViewOf(name->Volume);
  const std::optional<uint32_t> user = TrashUser(instance, device, *place);
  if (!user) return false;
  const auto fileOwner = OwnershipOf(instance, fileObject);
  if (!fileOwner || fileOwner->Uid != *user) return false;

  std::string text;
  {
    LowerHandle info;
    if (!info.Open(instance, WString(device) + TrashInfoPath(*place), false)) return false;
    const auto infoOwner = OwnershipOf(instance, info.file());
    if (!infoOwner || infoOwner->Uid != *user) return false;
    text.resize(kTrashInfoMaxBytes + 1);
    ULONG got = 0;
    size_t total = 0;
    // Read to the end (or one byte past the limit): a longer file is not a description.
    while (total < text.size()) {
      LARGE_INTEGER offset;
      offset.QuadPart = static_cast<LONGLONG>(total);
      if (!NT_SUCCESS(FltReadFile(instance, info.file(), &offset,
                                  static_cast<ULONG>(text.size() - total), text.data() + total,
                                  &got)))
        return false;
      if (got == 0) break;
      total += got;
    }
    if (total > kTrashInfoMaxBytes) return false;
    text.resize(total);
  }
  const std::optional<std::string> path = ParseTrashInfo(text);
  if (!path) return false;
  std::optional<WString> from =
      TrashedFromOnVolume(*path, VolumeRootDir(volume), place->volumeTrash, binDir);
  if (!from) return false;
  from->append(place->below);

  const size_t slash = from->rfind(u'\\');
  const WString parentDir = from->substr(0, slash + 1);
  // The folder it goes back to is still there, as a folder of the trash's own user.
  LowerHandle folder;
  if (!folder.Open(instance, WString(device) + parentDir, true)) return false;
  const auto folderOwner = OwnershipOf(instance, folder.file());
  if (!folderOwner || folderOwner->Uid != *user) return false;
  origin->parentDir = parentDir;
  origin->finalComponent = from->substr(slash + 1);
  origin->fullPath = WString(device) + *from;
  return true;
}

bool IsTrashDescription(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                        const FLT_FILE_NAME_INFORMATION* name) {
  if (!instance || !fileObject || name->Share.Length != 0) return false;
  TrashPlace place;
  if (!IsTrashInfoPath(RelativeOf(name), &place)) return false;
  const std::optional<uint32_t> user = TrashUser(instance, ViewOf(name->Volume), place);
  if (!user) return false;
  const auto owner = OwnershipOf(instance, fileObject);
  if (!owner || owner->Uid != *user) return false;
  FILE_STANDARD_INFORMATION standard;
  if (!NT_SUCCESS(FltQueryInformationFile(instance, fileObject, &standard, sizeof standard,
                                          FileStandardInformation, nullptr)))
    return false;
  // A link, a device or a pipe is no description: only a regular file reads as one.
  char probe;
  ULONG got = 0;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return !standard.Directory &&
         standard.EndOfFile.QuadPart <= static_cast<LONGLONG>(kTrashInfoMaxBytes) &&
         NT_SUCCESS(FltReadFile(instance, fileObject, &zero, 1, &probe, &got));
}

}  // namespace vlt
