// Bin entries for the command line: listing, finding, recovering and purging.
#include "common/qivBinEntries.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/qivBinScanner.h"
#include "common/qivMaintenanceStore.h"
#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "driver/bin_naming.h"
#include "driver/protection_rules.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/clock/clock.h"
#include "platform/files/file_system.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"
#include "platform/fuse/mount_guard.h"

namespace {

// Days from 1899-12-30 (the date-time origin) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
// The kind of a file in its mode, and the kind of a folder.
constexpr uint32_t kFolderTypeMask = 0170000;
constexpr uint32_t kFolderType = 0040000;

std::string LinuxOf(const std::u16string& windowsPath) {
  vlt::LinuxPath linux;
  return vlt::ResolvePath(windowsPath, &linux) == vlt::ERROR_SUCCESS ? linux.path : std::string();
}

// Appends the Linux form of the names of a Windows tail ("\a\b"), each after a "/".
void AppendTailAsLinux(std::u16string_view tail, std::string* out) {
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find(u'\\', start);
    if (end == std::u16string_view::npos) end = tail.size();
    if (end > start) {
      out->push_back('/');
      vlt::AppendWindowsNameAsLinux(tail.substr(start, end - start), out);
    }
    start = end + 1;
  }
}

// Where a drive's bin lies in both forms. The Linux paths of its entries are made from these by
// mapping names, without resolving each entry's path through the volume table again.
struct BinPlace {
  std::u16string drive;   // "C:"
  std::u16string binDir;  // "C:\_VAULTINE_"
  std::string linuxRoot;  // the drive's directory
  std::string linuxBin;   // the bin's directory

  BinPlace(std::u16string d, std::u16string b) : drive(std::move(d)), binDir(std::move(b)) {
    linuxRoot = LinuxOf(drive + u"\\");
    linuxBin = LinuxOf(binDir);
    if (linuxRoot == "/") linuxRoot.clear();
  }
};

// The entry at entryPath, below the bin of place, of the size given.
qivBinEntry MakeEntry(const BinPlace& place, std::u16string entryPath, uint64_t size,
                      const std::u16string& separators, const vlt::Clock& utc) {
  qivBinEntry e;
  e.drive = place.drive;
  e.size = size;
  const size_t slash = entryPath.find_last_of(u'\\');
  const std::u16string_view entryName = std::u16string_view(entryPath).substr(slash + 1);
  std::u16string stored;
  e.decoded = vlt::qivDecodeBinEntryName(entryName, separators, &e.name, &e.deletedUtc, &e.process,
                                         &stored, utc);
  if (!e.decoded) {
    e.name = entryName;
    e.deletedUtc = 0;
  }
  // A name the filter had to shorten stands for the full one it kept with the entry.
  if (e.decoded && qivMayBeShortenedName(e.name)) e.name = qivBinEntryFullName(entryPath, e.name);
  e.linuxName = vlt::WindowsNameToLinux(e.name);
  // The folders below the bin mirror the folder the file was deleted from.
  std::u16string_view mirrored =
      slash > place.binDir.size()
          ? std::u16string_view(entryPath).substr(place.binDir.size(), slash - place.binDir.size())
          : std::u16string_view();
  // An entry kept higher up in the bin stores the folders it came from in its name.
  std::u16string origin;
  if (e.decoded && !stored.empty()) {
    origin =
        qivEntryOriginFolder(std::u16string_view(entryPath).substr(0, slash), mirrored, stored);
    mirrored = origin;
  }
  e.originalPath = place.drive;
  e.originalPath += mirrored;
  e.originalPath += u'\\';
  e.originalPath += e.name;
  e.linuxOriginalPath = place.linuxRoot;
  AppendTailAsLinux(mirrored, &e.linuxOriginalPath);
  e.linuxOriginalPath += '/';
  e.linuxOriginalPath += e.linuxName;
  e.linuxEntryPath = place.linuxBin;
  AppendTailAsLinux(std::u16string_view(entryPath).substr(place.binDir.size()), &e.linuxEntryPath);
  // Who deleted it, as the filter recorded it.
  if (const uint32_t uid = vlt::ReadBinEntryDeleter(e.linuxEntryPath); uid != vlt::kUnknownDeleter)
    e.deletingUid = uid;
  e.entryPath = std::move(entryPath);
  return e;
}

const vlt::Clock& UtcClock() {
  static const vlt::ManualClock utc(0, 0);  // its zone has no offset: decoded times stay UTC
  return utc;
}

bool IsDotComponent(std::u16string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view name = path.substr(start, end - start);
    if (name == u"." || name == u"..") return true;
    start = end + 1;
  }
  return false;
}

bool Admin() {
  return qivIsAdmin();
}

vlt::DWORD Move(const std::u16string& source, const std::u16string& target) {
  return Admin() ? vlt::MoveFileNoFollow(source, target) : qivMoveFile(source, target);
}

vlt::DWORD Remove(const std::u16string& path) {
  return Admin() ? vlt::DeleteFileNoFollow(path) : qivDeleteFile(path);
}

std::u16string NewName(const std::u16string& target, int k) {
  char counter[8];
  std::snprintf(counter, sizeof counter, "%03d", k);
  return target + u".recovered." + vlt::Utf8ToUtf16(counter);
}

}  // namespace

std::u16string qivBinDirectoryFor(const std::u16string& drive, const vlt::VAULTINE_CONFIG& record) {
  return qivBinDirectoryOfDrive(drive, record);
}

std::vector<std::u16string> qivMountBinDirectories(const std::u16string& drive,
                                                   const std::u16string& binDir) {
  std::vector<std::u16string> bins;
  if (binDir.size() <= drive.size()) return bins;
  const std::string root = LinuxOf(drive + u"\\");
  const std::string ownBin = LinuxOf(binDir);
  if (root.empty() || ownBin.empty()) return bins;
  const std::string below = root == "/" ? root : root + "/";
  const std::u16string binName = binDir.substr(drive.size());  // "\\_VAULTINE_"
  for (const vlt::fuse::MountRecord& m : vlt::fuse::CurrentMounts()) {
    if (!m.mountPoint.starts_with(below) || m.type.starts_with("fuse") || m.mountPoint == ownBin ||
        m.mountPoint.starts_with(ownBin + "/"))
      continue;
    const std::u16string top = vlt::WindowsPathOf(m.mountPoint, vlt::WindowsPathStyle::Drive);
    if (!top.starts_with(drive + u"\\")) continue;
    const std::u16string bin = top + binName;
    vlt::EntryStat folder;
    if (vlt::GetEntryStatNoFollow(bin, &folder) != vlt::ERROR_SUCCESS ||
        (folder.mode & kFolderTypeMask) != kFolderType || folder.ownerUid != 0)
      continue;
    if (std::find(bins.begin(), bins.end(), bin) == bins.end()) bins.push_back(bin);
  }
  return bins;
}

void qivForEachBinEntry(const std::u16string& drive, const std::u16string& binDir,
                        const std::u16string& folder, const std::u16string& separators,
                        const std::function<void(qivBinEntry&)>& visit) {
  // One folder at a time, so that the lists never hold more than one folder's entries.
  std::vector<std::u16string> folders{folder}, files, sizes;
  qivListBinFolders(folder, &folders, nullptr);
  const BinPlace place(drive, binDir);
  for (const std::u16string& f : folders) {
    files.clear();
    sizes.clear();
    qivListBinFiles(f, &files, &sizes, false);
    for (size_t i = 0; i < files.size(); ++i) {
      uint64_t size = 0;
      (void)vlt::ParseU64(sizes[i], &size);
      qivBinEntry entry = MakeEntry(place, std::move(files[i]), size, separators, UtcClock());
      visit(entry);
    }
  }
}

bool qivFindBinEntry(const std::u16string& path, const vlt::VAULTINE_CONFIG& record,
                     qivBinEntry* entry, std::string* reason) {
  std::u16string windows = path;
  if (!path.empty() && path[0] == u'/')
    windows = vlt::WindowsPathOf(vlt::Utf16ToUtf8(path), vlt::WindowsPathStyle::Drive);
  for (char16_t& c : windows)
    if (c == u'/') c = u'\\';
  if (windows.size() < 3 || windows[1] != u':' || !vlt::ParseDriveLetter(windows.substr(0, 2))) {
    *reason = "not on a declared volume";
    return false;
  }
  windows[0] = vlt::UpcaseChar(windows[0]);
  const std::u16string drive = windows.substr(0, 2);
  std::u16string binDir = qivBinDirectoryFor(drive, record);
  // An entry of a bin folder at the top of another mount below the volume.
  if (!binDir.empty() && !windows.starts_with(binDir + u"\\")) {
    for (const std::u16string& bin : qivMountBinDirectories(drive, binDir))
      if (windows.starts_with(bin + u"\\")) binDir = bin;
  }
  if (binDir.empty() || !windows.starts_with(binDir + u"\\") || IsDotComponent(windows)) {
    *reason = "not in the bin of " + vlt::Utf16ToUtf8(drive);
    return false;
  }
  vlt::FileAttributeData data;
  if (vlt::Fs().GetFileAttributesEx(windows, false, &data) != vlt::ERROR_SUCCESS) {
    *reason = "no such entry";
    return false;
  }
  if (data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY) {
    *reason = "a folder, not an entry";
    return false;
  }
  *entry = MakeEntry(BinPlace(drive, binDir), windows, data.size(), record.separationChar.Get(),
                     UtcClock());
  return true;
}

bool qivEntryMatches(const qivBinEntry& entry, const std::u16string& mask) {
  return vlt::MatchMask(vlt::Upcase(entry.name), vlt::Upcase(mask));
}

vlt::DWORD qivRecoverBinEntry(const qivBinEntry& entry, const std::u16string& target,
                              qivRecoverConflict conflict, std::u16string* recoveredTo) {
  vlt::DWORD rc = Move(entry.entryPath, target);
  if (rc == vlt::ERROR_ALREADY_EXISTS) {
    switch (conflict) {
      case qivRecoverConflict::Skip:
        break;
      case qivRecoverConflict::Overwrite:
        if ((rc = Remove(target)) == vlt::ERROR_SUCCESS) rc = Move(entry.entryPath, target);
        break;
      case qivRecoverConflict::Rename:
        for (int k = 0; k < 1000 && rc == vlt::ERROR_ALREADY_EXISTS; ++k) {
          const std::u16string name = NewName(target, k);
          rc = Move(entry.entryPath, name);
          if (rc == vlt::ERROR_SUCCESS) {
            if (recoveredTo) *recoveredTo = name;
            return rc;
          }
        }
        break;
    }
  }
  if (rc == vlt::ERROR_SUCCESS && recoveredTo) *recoveredTo = target;
  return rc;
}

vlt::DWORD qivPurgeBinEntry(const qivBinEntry& entry) {
  return Remove(entry.entryPath);
}

std::string qivUtcTimeText(double dateTime) {
  const double seconds = std::floor((dateTime - kUnixEpochDays) * 86400.0 + 0.5);
  int64_t s = static_cast<int64_t>(seconds);
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rest = s - days * 86400;
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

bool qivParseTimeOrAge(const std::string& text, double nowUtc, double* dateTime) {
  if (text.size() >= 2) {
    const char unit = text.back();
    const std::string number = text.substr(0, text.size() - 1);
    if ((unit == 'd' || unit == 'h' || unit == 'm') &&
        number.find_first_not_of("0123456789") == std::string::npos) {
      const double amount = std::strtod(number.c_str(), nullptr);
      *dateTime = nowUtc - amount / (unit == 'd' ? 1.0 : unit == 'h' ? 24.0 : 1440.0);
      return true;
    }
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  const int n =
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (!(n == 3 || n == 5 || n == 6) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      s > 59)
    return false;
  // Days since 1970-01-01 of the civil date, then the date-time value.
  const int yy = y - (mo <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe - 719468;
  *dateTime = days + kUnixEpochDays + (h * 3600 + mi * 60 + s) / 86400.0;
  return true;
}
