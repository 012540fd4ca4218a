// A bin folder's protected files with their sizes, over the platform's directory enumeration.
#include "explorer/binEntries.h"

#include "common/qivBinScanner.h"
#include "common/qivSysUtils.h"
#include "platform/files/file_system.h"

namespace {

// Appends the entries of folder (no trailing backslash), entering the real folders below it.
// full holds the folder's path on entry and is restored before returning.
void ListFolder(std::u16string& full, bool recurse, std::vector<BinEntry>* list) {
  vlt::FileSystem& fs = vlt::Fs();
  vlt::HFIND search = nullptr;
  vlt::FindData entry;
  if (fs.FindFirstFileEx(qivLongPath(full) + u"\\*", &search, &entry) != vlt::ERROR_SUCCESS) return;
  const size_t base = full.size();
  do {
    if (entry.cFileName == u"." || entry.cFileName == u"..") continue;
    full.resize(base);
    full += u'\\';
    full += entry.cFileName;
    const vlt::DWORD a = entry.dwFileAttributes;
    if (a & vlt::FILE_ATTRIBUTE_DIRECTORY) {
      // Links to folders and virtual folders are no folders of the bin's own.
      if (a & (vlt::FILE_ATTRIBUTE_REPARSE_POINT | vlt::FILE_ATTRIBUTE_VIRTUAL)) continue;
      if (recurse) ListFolder(full, recurse, list);
    } else {
      list->push_back(BinEntry{full, entry.size()});
    }
  } while (fs.FindNextFile(search, &entry) == vlt::ERROR_SUCCESS);
  fs.FindClose(search);
  full.resize(base);
}

}  // namespace

void ListBinEntries(std::u16string_view folder, bool recurse, std::vector<BinEntry>* list) {
  while (!folder.empty() && folder.back() == u'\\') folder.remove_suffix(1);
  if (!qivIsVolumeAccessible(folder)) return;
  std::u16string full(folder);
  ListFolder(full, recurse, list);
}
