// Bin entries for the command line: listing, finding, recovering and purging.
#include "common/qivBinEntries.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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
#include "platform/files/folder_reader.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"
#include "platform/fuse/mount_guard.h"
#include "platform/users/users.h"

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

// A uid kept as decimal text; nothing for anything else.
std::optional<uint32_t> UidOf(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t uid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + uint64_t(c - '0');
  }
  if (uid >= vlt::kUnknownDeleter) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

// What the entries of one bin folder share: where the folder is, in both forms, and the folder
// they were deleted from, made once per folder rather than once per entry.
struct FolderPlace {
  std::u16string_view mirrored;  // the folder the bin folder mirrors, below the volume's root
  std::string linuxFolder;       // the bin folder's Linux path
  std::string linuxMirrored;     // the Linux path of the folder it mirrors

  // folder: the bin folder's Windows path, which must outlive this.
  FolderPlace(const BinPlace& place, std::u16string_view folder) {
    if (folder.size() > place.binDir.size()) mirrored = folder.substr(place.binDir.size());
    linuxFolder = place.linuxBin;
    AppendTailAsLinux(mirrored, &linuxFolder);
    linuxMirrored = place.linuxRoot;
    AppendTailAsLinux(mirrored, &linuxMirrored);
  }
};

// The entry at entryPath, named linuxName on disk, in the bin folder at folder, of the size
// given, deleted by deletingUid.
qivBinEntry MakeEntry(const BinPlace& place, const FolderPlace& folder, std::u16string entryPath,
                      std::string_view linuxName, uint64_t size,
                      std::optional<uint32_t> deletingUid, const std::u16string& separators,
                      const vlt::Clock& utc) {
  qivBinEntry e;
  e.drive = place.drive;
  e.binDir = place.binDir;
  e.size = size;
  e.deletingUid = deletingUid;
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
  // The folders below the bin mirror the folder the file was deleted from; an entry kept higher
  // up in the bin stores the folders it came from in its name.
  std::u16string_view mirrored = folder.mirrored;
  std::u16string origin;
  if (e.decoded && !stored.empty()) {
    origin =
        qivEntryOriginFolder(std::u16string_view(entryPath).substr(0, slash), mirrored, stored);
    mirrored = origin;
  }
  e.originalPath.reserve(place.drive.size() + mirrored.size() + 1 + e.name.size());
  e.originalPath = place.drive;
  e.originalPath += mirrored;
  e.originalPath += u'\\';
  e.originalPath += e.name;
  if (mirrored == folder.mirrored) {
    e.linuxOriginalPath.reserve(folder.linuxMirrored.size() + 1 + e.linuxName.size());
    e.linuxOriginalPath = folder.linuxMirrored;
  } else {
    e.linuxOriginalPath = place.linuxRoot;
    AppendTailAsLinux(mirrored, &e.linuxOriginalPath);
  }
  e.linuxOriginalPath += '/';
  e.linuxOriginalPath += e.linuxName;
  e.linuxEntryPath.reserve(folder.linuxFolder.size() + 1 + linuxName.size());
  e.linuxEntryPath = folder.linuxFolder;
  e.linuxEntryPath += '/';
  e.linuxEntryPath += linuxName;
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

vlt::DWORD Remove(const std::u16string& path) {
  return Admin() ? vlt::DeleteFileNoFollow(path) : qivDeleteFile(path);
}

}  // namespace

std::u16string qivBinDirectoryFor(const std::u16string& drive, const vlt::VAULTINE_CONFIG& record) {
  return qivBinDirectoryOfDrive(drive, record);
}

std::optional<uint32_t> qivBinEntryDeleter(const vlt::FolderReader& folder, size_t index) {
  std::string text;
  // A uid is at most 10 digits: a small read, and anything longer is no uid.
  if (!folder.ReadAttribute(index, vlt::kBinEntryDeleterAttribute, &text, 16)) return std::nullopt;
  return UidOf(text);
}

namespace {

// A folder of the bin once read: its reader stays open while folders below it wait to be read
// relative to it, and is closed when the last of them has been.
struct ReadFolder {
  vlt::FolderReader reader;
  std::u16string path;          // Windows form
  std::vector<size_t> folders;  // listing indices of its real folders, in listing order
};

// A folder found and not yet read: folder index of parent, at path.
struct FolderTask {
  std::shared_ptr<const ReadFolder> parent;  // null for the folder the walk starts at
  size_t index = 0;
  std::u16string path;
};

// What reading a folder gives: the folder (null when it is gone or has become a link since its
// parent was read: nothing inside it is listed) and its entries, ready to visit.
struct FolderDone {
  std::shared_ptr<const ReadFolder> folder;
  std::vector<qivBinEntry> entries;
};

// Where a folder comes in the listing: the listing positions among the real folders of each
// folder on the way down from the start. Keys order folders depth first, each folder before the
// folders in it, which is the order the entries are visited in.
using FolderKey = std::vector<uint32_t>;

// Reads a folder and makes its entries. Links, to folders too, are entries: they are never
// entered, and purging one removes the link itself. Any thread; touches nothing shared.
FolderDone ReadBinFolder(const FolderTask& task, const BinPlace& place,
                         const std::u16string& separators) {
  FolderDone done;
  auto folder = std::make_shared<ReadFolder>();
  const vlt::DWORD rc = task.parent ? folder->reader.ReadBelow(task.parent->reader, task.index)
                                    : folder->reader.Read(qivLongPath(task.path));
  if (rc != vlt::ERROR_SUCCESS) return done;
  folder->path = task.path;
  const vlt::FolderListing& listing = folder->reader.listing();
  const FolderPlace here(place, task.path);
  std::u16string full = task.path;
  full += u'\\';
  const size_t base = full.size();
  done.entries.reserve(listing.entries.size());
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const vlt::FolderListing::Entry& entry = listing.entries[i];
    if (entry.kind == vlt::EntryKind::kFolder) {
      folder->folders.push_back(i);
      continue;
    }
    full.resize(base);
    full += listing.Name(entry);
    done.entries.push_back(MakeEntry(place, here, full, folder->reader.LinuxName(i), entry.size,
                                     qivBinEntryDeleter(folder->reader, i), separators,
                                     UtcClock()));
  }
  done.folder = std::move(folder);
  return done;
}

// The folders below the first are read by a few threads, each taking whole folders, while the
// calling thread visits the entries in listing order. Readers run at most kAhead folders ahead
// of the visits, so that a bin of any size is walked in bounded memory; the calling thread reads
// a folder itself when it needs one nobody has taken yet.
class ParallelBinWalk {
 public:
  ParallelBinWalk(const BinPlace& place, const std::u16string& separators)
      : place_(place), separators_(separators) {}
  ~ParallelBinWalk() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Walks from the folder at path, visiting on the calling thread.
  void Run(const std::u16string& path, const std::function<void(qivBinEntry&)>& visit) {
    FolderDone top = ReadBinFolder(FolderTask{nullptr, 0, path}, place_, separators_);
    if (!top.folder) return;
    for (qivBinEntry& e : top.entries) visit(e);
    top.entries.clear();
    if (top.folder->folders.empty()) return;
    {
      std::lock_guard<std::mutex> hold(mu_);
      AddFolders(FolderKey{}, top.folder);
    }
    StartReaders();
    // The folders whose folders are being visited, each with the position of the next one.
    struct Level {
      std::shared_ptr<const ReadFolder> folder;
      size_t next = 0;
    };
    std::vector<Level> stack{{std::move(top.folder), 0}};
    FolderKey key;  // of the folder on top of the stack
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.folder->folders.size()) {
        stack.pop_back();
        if (!key.empty()) key.pop_back();
        continue;
      }
      key.push_back(static_cast<uint32_t>(level.next++));
      FolderDone done = Take(key);
      for (qivBinEntry& e : done.entries) visit(e);
      if (done.folder && !done.folder->folders.empty()) {
        stack.push_back({std::move(done.folder), 0});
      } else {
        key.pop_back();
      }
    }
  }

 private:
  static constexpr size_t kAhead = 16;

  // Adds the folders of folder (whose key is key) to those waiting to be read.
  // REQUIRES: mu_ held.
  void AddFolders(const FolderKey& key, const std::shared_ptr<const ReadFolder>& folder) {
    const vlt::FolderListing& listing = folder->reader.listing();
    for (size_t k = 0; k < folder->folders.size(); ++k) {
      FolderKey child = key;
      child.push_back(static_cast<uint32_t>(k));
      const size_t index = folder->folders[k];
      FolderTask task{folder, index, folder->path};
      task.path += u'\\';
      task.path += listing.Name(listing.entries[index]);
      waiting_.emplace(std::move(child), std::move(task));
    }
  }

  void StartReaders() {
    // One thread per processor, the calling thread included: it reads the next folder itself
    // whenever no reader has taken it. One processor: the calling thread reads every folder.
    const unsigned cpus = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    const unsigned count = cpus - 1;
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { ReadFolders(); });
  }

  // A reader thread: takes the first waiting folder in listing order while there is room ahead.
  void ReadFolders() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      changed_.wait(hold, [this] {
        return stop_ || (!waiting_.empty() && read_.size() + reading_ < kAhead);
      });
      if (stop_) return;
      auto first = waiting_.begin();
      FolderKey key = first->first;
      FolderTask task = std::move(first->second);
      waiting_.erase(first);
      ++reading_;
      hold.unlock();
      FolderDone done = ReadBinFolder(task, place_, separators_);
      task.parent.reset();  // the parent's folder closes once no folder below needs it
      hold.lock();
      --reading_;
      if (done.folder) AddFolders(key, done.folder);
      read_.emplace(std::move(key), std::move(done));
      changed_.notify_all();
    }
  }

  // The folder at key, read by a reader thread or, when none has taken it, here.
  FolderDone Take(const FolderKey& key) {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      if (auto it = read_.find(key); it != read_.end()) {
        FolderDone done = std::move(it->second);
        read_.erase(it);
        hold.unlock();
        changed_.notify_all();  // room for one more folder ahead
        return done;
      }
      if (auto it = waiting_.find(key); it != waiting_.end()) {
        FolderTask task = std::move(it->second);
        waiting_.erase(it);
        hold.unlock();
        FolderDone done = ReadBinFolder(task, place_, separators_);
        task.parent.reset();
        hold.lock();
        if (done.folder) AddFolders(key, done.folder);
        hold.unlock();
        changed_.notify_all();
        return done;
      }
      // Being read by a reader thread.
      changed_.wait(hold);
    }
  }

  const BinPlace& place_;
  const std::u16string& separators_;
  std::vector<std::thread> threads_;  // the calling thread only

  std::mutex mu_;
  std::condition_variable changed_;  // waiting_, read_, reading_ or stop_ changed
  // Guarded by mu_: the folders found and not taken, the folders read and not yet visited, how
  // many are being read, and whether the walk is over. A folder's key is in exactly one of
  // waiting_ and read_, or being read, from when its parent is read until it is visited, so the
  // folder the calling thread needs next is always in one of the three.
  std::map<FolderKey, FolderTask> waiting_;
  std::map<FolderKey, FolderDone> read_;
  size_t reading_ = 0;
  bool stop_ = false;
};

}  // namespace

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
  // Each folder is read once, and each entry looked at relative to its folder.
  std::u16string full = folder;
  while (!full.empty() && full.back() == u'\\') full.pop_back();
  if (full.empty() || !qivIsVolumeAccessible(full)) return;
  const BinPlace place(drive, binDir);
  ParallelBinWalk(place, separators).Run(full, visit);
}

const qivDeletingUsers::Known& qivDeletingUsers::Find(uint32_t uid) {
  auto it = known_.find(uid);
  if (it == known_.end()) {
    Known k;
    k.name = vlt::UserNameOfUid(uid);
    k.utf8 = vlt::Utf16ToUtf8(k.name);
    it = known_.emplace(uid, std::move(k)).first;
  }
  return it->second;
}

const std::u16string& qivDeletingUsers::Name(uint32_t uid) {
  return Find(uid).name;
}

const std::string& qivDeletingUsers::NameUtf8(uint32_t uid) {
  return Find(uid).utf8;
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
  const BinPlace place(drive, binDir);
  std::optional<uint32_t> uid;
  if (const uint32_t kept = vlt::ReadBinEntryDeleter(LinuxOf(windows));
      kept != vlt::kUnknownDeleter)
    uid = kept;
  const size_t slash = windows.find_last_of(u'\\');
  const FolderPlace folder(place, std::u16string_view(windows).substr(0, slash));
  const std::string linuxName =
      vlt::WindowsNameToLinux(std::u16string_view(windows).substr(slash + 1));
  *entry = MakeEntry(place, folder, windows, linuxName, data.size(), uid,
                     record.separationChar.Get(), UtcClock());
  return true;
}

bool qivEntryMatches(const qivBinEntry& entry, const std::u16string& mask) {
  return vlt::MatchMask(vlt::Upcase(entry.name), vlt::Upcase(mask));
}

RecoverOutcome qivRecoverBinEntry(const qivBinEntry& entry, const std::u16string& folder,
                                  bool toOriginal, qivRecoverConflict conflict) {
  RecoverRequest request;
  request.source = entry.entryPath;
  request.folder = folder;
  request.name = entry.name;
  request.toOriginal = toOriginal;
  const TOverwriteResult answer = conflict == qivRecoverConflict::Overwrite ? orOverwriteThis
                                  : conflict == qivRecoverConflict::Rename  ? orNewNameThis
                                                                            : orCancelThis;
  return RecoverEntries(
             {request}, [answer](const std::u16string&, const std::u16string&) { return answer; },
             qivIsAdmin())
      .front();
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
  // Formatted by hand: a listing formats one per entry, and a format call costs more than the
  // date itself. Years outside 0..9999 keep every digit and their sign.
  if (year < 0 || year > 9999) {
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
  }
  char text[] = "0000-00-00T00:00:00Z";
  auto put = [&text](size_t at, int64_t value, int digits) {
    for (int d = digits - 1; d >= 0; --d, value /= 10)
      text[at + size_t(d)] = char('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, rest / 3600, 2);
  put(14, rest / 60 % 60, 2);
  put(17, rest % 60, 2);
  return std::string(text, sizeof text - 1);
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
