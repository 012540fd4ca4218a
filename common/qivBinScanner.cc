// The bin scanner over the platform's directory enumeration.
#include "common/qivBinScanner.h"

#include <algorithm>
#include <deque>

#include "common/qivSysUtils.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/files/file_system.h"

using vlt::DWORD;
using vlt::FindData;

namespace {

std::u16string_view StripTrailingBackslashes(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

bool IsDotEntry(const std::u16string& name) {
  return name == u"." || name == u"..";
}

// Calls visit(entry, fullPath) for every entry of folder except "." and ".." until it returns
// false. folder has no trailing backslash. Nothing happens when the search cannot be opened.
template <typename Visit>
void Enumerate(std::u16string_view folder, Visit visit) {
  vlt::FileSystem& fs = vlt::Fs();
  vlt::HFIND search = nullptr;
  FindData entry;
  if (fs.FindFirstFileEx(qivLongPath(folder) + u"\\*", &search, &entry) != vlt::ERROR_SUCCESS)
    return;
  std::u16string full(folder);
  full.push_back(u'\\');
  const size_t base = full.size();
  do {
    if (IsDotEntry(entry.cFileName)) continue;
    full.resize(base);
    full += entry.cFileName;
    if (!visit(entry, full)) break;
  } while (fs.FindNextFile(search, &entry) == vlt::ERROR_SUCCESS);
  fs.FindClose(search);
}

// Whether an entry names a folder, links followed.
bool NamesFolder(const FindData& entry, const std::u16string& fullPath) {
  if (!(entry.dwFileAttributes & vlt::FILE_ATTRIBUTE_REPARSE_POINT))
    return entry.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY;
  vlt::FileAttributeData target;
  return vlt::Fs().GetFileAttributesEx(qivLongPath(fullPath), true, &target) ==
             vlt::ERROR_SUCCESS &&
         (target.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY);
}

// The root whose volume information tells whether the volume of path answers.
std::u16string VolumeRootOf(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2)) + u"\\";
  if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
    size_t server = path.find(u'\\', 2);
    if (server != std::u16string_view::npos && server > 2 && server + 1 < path.size()) {
      size_t share = path.find(u'\\', server + 1);
      if (share != server + 1) {
        std::u16string root(path.substr(0, share));
        return root + u"\\";
      }
    }
  }
  std::u16string root(path);
  if (root.empty() || root.back() != u'\\') root.push_back(u'\\');
  return root;
}

// The folder reads of one walk of folders, one per depth, kept from folder to folder so that
// their buffers are allocated once. A deque, so that a deeper level added while a shallower one
// is being walked leaves that one where it is.
using FolderLevels = std::deque<vlt::FolderListing>;

// Appends the real folders below full (its path on entry, restored on return), each followed by
// what lies below it, with whether each holds no files; returns whether full itself holds none.
bool WalkFolders(std::u16string& full, std::vector<std::u16string>* list,
                 std::vector<bool>* noFiles, FolderLevels& levels, size_t depth) {
  if (levels.size() <= depth) levels.emplace_back();
  vlt::FolderListing& here = levels[depth];
  if (vlt::Fs().ReadFolder(qivLongPath(full), 0, &here) != vlt::ERROR_SUCCESS) return true;
  const size_t base = full.size();
  bool holdsNoFiles = true;
  for (const vlt::FolderListing::Entry& entry : here.entries) {
    if (entry.kind == vlt::EntryKind::kOther) {
      holdsNoFiles = false;
    } else if (entry.kind == vlt::EntryKind::kLink) {
      // A link counts as a file unless what it leads to is a folder.
      if (!entry.leadsToFolder) holdsNoFiles = false;
    } else {
      full.resize(base);
      full.push_back(u'\\');
      full += here.Name(entry);
      list->push_back(full);
      const size_t at = noFiles ? noFiles->size() : 0;
      if (noFiles) noFiles->push_back(true);
      const bool below = WalkFolders(full, list, noFiles, levels, depth + 1);
      if (noFiles) (*noFiles)[at] = below;
    }
  }
  full.resize(base);
  return holdsNoFiles;
}

}  // namespace

bool qivIsVolumeAccessible(std::u16string_view path) {
  vlt::VolumeInformation info;
  return vlt::Fs().GetVolumeInformation(VolumeRootOf(path), &info) == vlt::ERROR_SUCCESS;
}

void qivListBinDirectory(std::u16string_view path, std::vector<std::u16string>* list, bool addDirs,
                         bool addFiles, bool recurse) {
  std::u16string_view folder = StripTrailingBackslashes(path);
  if (!qivIsVolumeAccessible(folder)) return;
  Enumerate(folder, [&](const FindData& entry, const std::u16string& full) {
    DWORD a = entry.dwFileAttributes;
    if (a & vlt::FILE_ATTRIBUTE_DIRECTORY) {
      if (a & (vlt::FILE_ATTRIBUTE_REPARSE_POINT | vlt::FILE_ATTRIBUTE_VIRTUAL)) return true;
      if (addDirs) list->push_back(full);
      if (recurse) qivListBinDirectory(full, list, addDirs, addFiles, recurse);
    } else if (addFiles) {
      list->push_back(full);
    }
    return true;
  });
}

void qivListBinFiles(std::u16string_view path, std::vector<std::u16string>* files,
                     std::vector<std::u16string>* sizes, bool recurse) {
  std::u16string_view folder = StripTrailingBackslashes(path);
  if (!qivIsVolumeAccessible(folder)) return;
  Enumerate(folder, [&](const FindData& entry, const std::u16string& full) {
    // Decided by the entry itself, links not followed: maintenance deletes what is listed here
    // with an administrator's rights, so a link planted in a bin must never lead it elsewhere.
    DWORD a = entry.dwFileAttributes;
    bool realFolder =
        (a & vlt::FILE_ATTRIBUTE_DIRECTORY) && !(a & vlt::FILE_ATTRIBUTE_REPARSE_POINT);
    if (realFolder) {
      if (recurse) qivListBinFiles(full, files, sizes, recurse);
    } else {
      files->push_back(full);
      sizes->push_back(vlt::ToU16((uint64_t(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow));
    }
    return true;
  });
}

void qivListBinFolders(std::u16string_view path, std::vector<std::u16string>* list,
                       std::vector<bool>* noFiles) {
  std::u16string_view folder = StripTrailingBackslashes(path);
  // An empty path names no folder (it is not the root of anything).
  if (folder.empty() || !qivIsVolumeAccessible(folder)) return;
  std::u16string full(folder);
  FolderLevels levels;
  (void)WalkFolders(full, list, noFiles, levels, 0);
}

bool qivDirectoryHoldsNoFiles(std::u16string_view path) {
  bool noFiles = true;
  Enumerate(StripTrailingBackslashes(path), [&](const FindData& entry, const std::u16string& full) {
    noFiles = NamesFolder(entry, full);
    return noFiles;
  });
  return noFiles;
}

int qivRemoveEmptyBinDirectories(std::u16string_view binFolder) {
  if (!qivIsVolumeAccessible(binFolder)) return 0;
  std::vector<std::u16string> folders;
  qivListBinDirectory(binFolder, &folders, true, false, true);
  // A folder's path is a prefix of its descendants' paths, so sorted it comes before all of
  // them; walking backwards visits children before their parents.
  std::sort(folders.begin(), folders.end(), [](const std::u16string& a, const std::u16string& b) {
    return vlt::CompareNoCase(a, b) < 0;
  });
  int removed = 0;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (qivDirectoryHoldsNoFiles(*it) && qivRemoveDirectory(*it) == vlt::ERROR_SUCCESS) ++removed;
  }
  (void)qivRemoveDirectory(StripTrailingBackslashes(binFolder));
  return removed;
}

namespace {

bool IsUpperHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

}  // namespace

// Whether name holds "~" followed by 8 upper-case hexadecimal digits, as a shortened name does.
bool qivMayBeShortenedName(std::u16string_view name) {
  for (size_t at = name.find(u'~'); at != std::u16string_view::npos; at = name.find(u'~', at + 1)) {
    if (name.size() - at < 9) return false;
    bool hex = true;
    for (size_t i = 1; i <= 8 && hex; ++i) hex = IsUpperHexDigit(name[at + i]);
    if (hex) return true;
  }
  return false;
}

std::u16string qivBinEntryFullName(std::u16string_view entryPath, std::u16string_view decodedName) {
  if (!qivMayBeShortenedName(decodedName)) return std::u16string(decodedName);
  vlt::BinEntryAttributes attributes;
  if (vlt::ReadBinEntryAttributes(entryPath, &attributes) != vlt::ERROR_SUCCESS ||
      attributes.fullName.empty())
    return std::u16string(decodedName);
  return attributes.fullName;
}

std::u16string qivEntryOriginFolder(std::u16string_view entryFolder, std::u16string_view mirrored,
                                    std::u16string_view stored) {
  constexpr uint32_t kStickyBit = 01000;
  std::u16string origin;
  if (!stored.empty()) origin = u"\\" + std::u16string(stored);
  if (origin.empty() || origin == mirrored) return std::u16string(mirrored);
  if (!origin.starts_with(mirrored) || origin[mirrored.size()] != u'\\')
    return std::u16string(mirrored);
  // Every name of the stored folder must be a name of its own.
  for (size_t start = 1; start <= origin.size();) {
    size_t end = origin.find(u'\\', start);
    if (end == std::u16string::npos) end = origin.size();
    const std::u16string_view name = std::u16string_view(origin).substr(start, end - start);
    if (name.empty() || name == u"." || name == u"..") return std::u16string(mirrored);
    start = end + 1;
  }
  vlt::EntryStat folder;
  if (vlt::GetEntryStatNoFollow(entryFolder, &folder) != vlt::ERROR_SUCCESS ||
      (folder.mode & kStickyBit))
    return std::u16string(mirrored);
  return origin;
}
