// A bin folder's protected files with their sizes, over the platform's folder reads.
#include "explorer/binEntries.h"

#include <deque>

#include "common/qivBinEntries.h"
#include "common/qivBinScanner.h"
#include "common/qivSysUtils.h"
#include "platform/files/folder_reader.h"

namespace {

// One walk: the listing it fills and a folder read per depth, kept from folder to folder so
// that their buffers are allocated once. A deque, so that a deeper level added while a
// shallower one is being walked leaves that one where it is.
struct Walk {
  BinListing* listing;
  bool recurse;
  std::deque<vlt::FolderReader> levels;
};

// Appends the entries of the folder levels[depth] has read, whose path is full (no trailing
// backslash), entering the real folders below it. full is restored before returning.
void ListFolder(Walk& walk, std::u16string& full, size_t depth) {
  const vlt::FolderReader& reader = walk.levels[depth];
  const vlt::FolderListing& here = reader.listing();
  BinListing& out = *walk.listing;
  const size_t base = full.size();
  uint32_t folder = UINT32_MAX;  // the folder's index, once it holds an entry
  for (size_t i = 0; i < here.entries.size(); ++i) {
    const vlt::FolderListing::Entry& entry = here.entries[i];
    const std::u16string_view name = here.Name(entry);
    if (entry.kind == vlt::EntryKind::kFolder) {
      if (!walk.recurse) continue;
      if (walk.levels.size() <= depth + 1) walk.levels.emplace_back();
      // A folder replaced by a link since it was listed is not entered.
      if (walk.levels[depth + 1].ReadBelow(reader, i) != vlt::ERROR_SUCCESS) continue;
      full.resize(base);
      full += u'\\';
      full += name;
      ListFolder(walk, full, depth + 1);
      continue;
    }
    // Links to folders are no folders of the bin's own; any other link is an entry (size 0).
    if (entry.kind == vlt::EntryKind::kLink && entry.leadsToFolder) continue;
    if (folder == UINT32_MAX) {
      folder = static_cast<uint32_t>(out.folders.size());
      out.folders.emplace_back(full, 0, base);
    }
    out.entries.push_back(BinListing::Entry{folder, static_cast<uint32_t>(name.size()),
                                            out.names.size(), entry.size,
                                            qivBinEntryDeleter(reader, i)});
    out.names += name;
  }
  full.resize(base);
}

}  // namespace

std::u16string BinListing::Path(const Entry& e) const {
  std::u16string path = folders[e.folder];
  path += u'\\';
  path += Name(e);
  return path;
}

void ListBinEntries(std::u16string_view folder, bool recurse, BinListing* listing) {
  while (!folder.empty() && folder.back() == u'\\') folder.remove_suffix(1);
  if (!qivIsVolumeAccessible(folder)) return;
  Walk walk{listing, recurse, {}};
  walk.levels.emplace_back();
  if (walk.levels[0].Read(qivLongPath(folder)) != vlt::ERROR_SUCCESS) return;
  std::u16string full(folder);
  ListFolder(walk, full, 0);
}
