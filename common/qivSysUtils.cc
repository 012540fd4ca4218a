// System helpers of the user-side library.
#include "common/qivSysUtils.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/file_system.h"
#include "platform/process/memory.h"
#include "platform/process/processes.h"
#include "platform/process/programs.h"
#include "platform/users/users.h"

using vlt::Downcase;
using vlt::DWORD;
using vlt::EqualsNoCase;
using vlt::Fs;
using vlt::StartsWithNoCase;

namespace {

// The last map entry pairs this drive with kNetworkDevice, so
// "\device\lanmanredirector\srv\share\f" becomes "\\srv\share\f".
constexpr char16_t kNetworkDrive[] = u"\\";
constexpr char16_t kNetworkDevice[] = u"\\device\\lanmanredirector";
constexpr char16_t kDosPrefix[] = u"\\??\\";
// The upper limit on the length of the computer and user names.
constexpr size_t kMaxNameLength = 260;

// ---- device map ----

struct DeviceMapHolder {
  std::mutex mu;  // guards map
  // Readers hold the shared_ptr, so a map replaced by qivBuildDeviceMap stays valid for them until
  // they drop it.
  std::shared_ptr<const qivDeviceMap> map;
};

DeviceMapHolder& Holder() {
  // Never deleted, so the holder is still usable for calls made late in shutdown.
  static auto* holder = new DeviceMapHolder;  // used until the very end of the process
  return *holder;
}

std::shared_ptr<const qivDeviceMap> BuildMap() {
  auto map = std::make_shared<qivDeviceMap>();
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::u16string drive{letter, u':'};
    std::u16string target;
    // A letter with no DOS device is skipped in both lists, which keeps drives[i] and devices[i]
    // paired.
    if (Fs().QueryDosDevice(drive, &target) != vlt::ERROR_SUCCESS) continue;
    // Lower case, since qivDeviceToDrivePath compares against a lower-cased path.
    target = Downcase(target);
    if (target.starts_with(kDosPrefix)) target.erase(0, 4);
    map->drives.push_back(drive);
    map->devices.push_back(target);
  }
  // Targets that are not devices: a UNC target becomes the network device; a target on a
  // drive of the map (a substituted drive) is taken onto that drive's own device.
  for (auto& device : map->devices) {
    if (device.starts_with(u"unc\\")) {
      device = kNetworkDevice + device.substr(3);
      continue;
    }
    for (size_t j = 0; j < map->drives.size(); ++j) {
      // A substituted drive, such as target "c:\data", becomes the device of C: followed by
      // "\data"; the size test guards the substr.
      if (device.size() >= 2 && EqualsNoCase(device.substr(0, 2), map->drives[j])) {
        device = map->devices[j] + device.substr(2);
        break;
      }
    }
  }
  // Appended after the letters, so a drive's device is always tried before the network device.
  map->drives.push_back(kNetworkDrive);
  map->devices.push_back(kNetworkDevice);
  return map;
}

std::shared_ptr<const qivDeviceMap> Map() {
  DeviceMapHolder& h = Holder();
  std::lock_guard<std::mutex> hold(h.mu);
  // BuildMap runs under the lock, so concurrent first callers build the map only once.
  if (!h.map) h.map = BuildMap();
  return h.map;
}

std::u16string StripTrailingBackslashes(std::u16string s) {
  while (!s.empty() && s.back() == u'\\') s.pop_back();
  return s;
}

// The folder part of a path, with its final backslash ("C:\a\" of "C:\a\b").
std::u16string FolderOf(std::u16string_view path) {
  // The colon counts as a separator, so "C:file" gives "C:"; a path with neither character gives
  // an empty folder.
  size_t sep = path.find_last_of(u"\\:");
  return sep == std::u16string_view::npos ? u"" : std::u16string(path.substr(0, sep + 1));
}

// The drive part of a path: "C:" or "\\server\share"; empty for anything else.
std::u16string DriveOf(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2));
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    size_t server = path.find(u'\\', 2);
    // "\\server" without a share is returned whole; with no backslash after the share, substr
    // gives "\\server\share".
    if (server == std::u16string_view::npos) return std::u16string(path);
    size_t share = path.find(u'\\', server + 1);
    return std::u16string(path.substr(0, share));
  }
  return u"";
}

bool FileExists(std::u16string_view path) {
  vlt::FileAttributeData data;
  return !path.empty() && Fs().GetFileAttributesEx(path, true, &data) == vlt::ERROR_SUCCESS &&
         !(data.dwFileAttributes & vlt::FILE_ATTRIBUTE_DIRECTORY);
}

// ---- large blocks ----

// The blocks handed out by qivAllocLarge with their sizes. Shared between the window thread and
// the maintenance worker. Never destroyed: blocks still recorded when the program ends are not
// freed, and a late call from another thread must not meet a destroyed registry.
struct LargeBlocks {
  std::mutex lock;
  std::unordered_map<void*, size_t> sizes;  // guarded by lock
};

LargeBlocks& Blocks() {
  static LargeBlocks* blocks = new LargeBlocks;
  return *blocks;
}

}  // namespace

void qivBuildDeviceMap() {
  // The map is built outside the lock and swapped in, so readers are not held up during the device
  // queries.
  auto map = BuildMap();
  DeviceMapHolder& h = Holder();
  std::lock_guard<std::mutex> hold(h.mu);
  h.map = std::move(map);
}

qivDeviceMap qivCurrentDeviceMap() {
  // Returns a copy, which later rebuilds do not change.
  return *Map();
}

void qivDeviceToDrivePath(std::u16string_view path, bool* converted, std::u16string* result) {
  *result = path;
  *converted = false;
  if (path.empty()) return;
  // The lower-cased copy is only used for matching; the rest of the result keeps the caller's
  // letter case.
  std::u16string lower = Downcase(path);
  auto map = Map();
  for (size_t i = 0; i < map->devices.size(); ++i) {
    const std::u16string& device = map->devices[i];
    // The boundary test stops "\device\harddiskvolume1" from matching
    // "\device\harddiskvolume10\x".
    if (lower.starts_with(device) &&
        (lower.size() == device.size() || lower[device.size()] == u'\\')) {
      *result = map->drives[i] + std::u16string(path.substr(device.size()));
      *converted = true;
      return;
    }
  }
  if (lower.starts_with(u"\\systemroot")) {
    *result = qivWindowsDirectory() + std::u16string(path.substr(11));
    *converted = true;
  } else if (lower.starts_with(u"\\windows")) {
    *result = qivWindowsDirectory() + std::u16string(path.substr(8));
    *converted = true;
  }
}

std::u16string qivDriveToDevicePath(std::u16string_view path) {
  std::u16string_view p = path;
  if (p.starts_with(kDosPrefix)) p.remove_prefix(4);
  std::u16string target;
  // DriveOf is empty for a relative path, so the query fails and the path comes back unchanged.
  if (Fs().QueryDosDevice(DriveOf(p), &target) != vlt::ERROR_SUCCESS) return std::u16string(path);
  // For "C:\Dir" and a target of "\Device\HarddiskVolume2", this gives
  // "\Device\HarddiskVolume2\Dir" in the target's own letter case, not lowered as the map is.
  std::u16string result = target + std::u16string(p.substr(std::min<size_t>(2, p.size())));
  if (result.starts_with(kDosPrefix)) result.erase(0, 4);
  return result;
}

std::u16string qivLongPath(std::u16string_view path) {
  // "\\?\", "\\.\" and UNC paths are returned as they are.
  if (path.starts_with(u"\\\\")) return std::u16string(path);  // also covers "\\?\"
  return u"\\\\?\\" + std::u16string(path);
}

DWORD qivRemoveDirectory(std::u16string_view path) {
  // Empty paths are refused before prefixing, since they would otherwise become a bare "\\?\".
  if (path.empty()) return vlt::ERROR_PATH_NOT_FOUND;
  return Fs().RemoveDirectory(qivLongPath(path));
}

DWORD qivDeleteFile(std::u16string_view path) {
  if (path.empty()) return vlt::ERROR_PATH_NOT_FOUND;
  return Fs().DeleteFile(qivLongPath(path));
}

DWORD qivCopyFile(std::u16string_view source, std::u16string_view target, bool failIfExists) {
  if (source.empty() || target.empty()) return vlt::ERROR_PATH_NOT_FOUND;
  return Fs().CopyFile(qivLongPath(source), qivLongPath(target), failIfExists);
}

DWORD qivMoveFile(std::u16string_view source, std::u16string_view target) {
  if (source.empty() || target.empty()) return vlt::ERROR_PATH_NOT_FOUND;
  std::u16string folder = FolderOf(target);
  // Creating the folder fails harmlessly when it already exists, and it is only the immediate
  // parent.
  if (!folder.empty()) (void)Fs().CreateDirectory(qivLongPath(folder));
  return Fs().MoveFile(qivLongPath(source), qivLongPath(target));
}

std::u16string qivProcessImageName(bool fullPath, DWORD processId) {
  std::u16string name;
  if (!fullPath) {
    if (vlt::GetModuleBaseName(processId, &name) != vlt::ERROR_SUCCESS) name.clear();
    return name;
  }
  // The platform always offers the native image-path query; the module file name is never
  // needed as a fallback.
  std::u16string native;
  if (vlt::GetProcessImageFileName(processId, &native) != vlt::ERROR_SUCCESS) return u"";
  bool converted;
  // The converted flag is ignored, so an untranslatable native path is returned as it is.
  qivDeviceToDrivePath(native, &converted, &name);
  return name;
}

bool qivListProcesses(bool fullPaths, bool lowerCase, std::vector<qivProcessItem>* list) {
  std::vector<vlt::ProcessEntry> snapshot;
  if (vlt::CreateProcessSnapshot(&snapshot) != vlt::ERROR_SUCCESS) return false;
  for (const auto& p : snapshot) {
    qivProcessItem item;
    item.processId = p.processId;
    item.name = qivProcessImageName(fullPaths, p.processId);
    // The snapshot's file name is used when the image name query failed.
    if (item.name.empty()) item.name = p.exeFile;
    if (p.processId == 0) item.name = u"System Idle Process";
    // Lower-casing comes last, so it also covers the fallback and idle-process names.
    if (lowerCase) item.name = Downcase(item.name);
    list->push_back(std::move(item));
  }
  return true;
}

std::u16string qivResolveProcessFile(std::u16string_view name, bool switchOffRedirection,
                                     bool searchPath) {
  (void)switchOffRedirection;  // no redirection on this platform: nothing to switch off
  std::u16string n(name);
  if (EqualsNoCase(n, u"system") || EqualsNoCase(n, u"system idle process") || FileExists(n))
    return n;
  // The name is joined with a backslash, so a name that is itself a path will not form a valid
  // candidate here.
  std::u16string candidate = qivSystemDirectory() + u"\\" + n;
  if (FileExists(candidate)) return candidate;
  candidate = qivWindowsDirectory() + u"\\syswow64\\" + n;
  if (FileExists(candidate)) return candidate;
  std::u16string found;
  if (searchPath && vlt::SearchPath(n, &found) == vlt::ERROR_SUCCESS) return found;
  return n;
}

std::u16string qivWindowsDirectory() {
  return StripTrailingBackslashes(vlt::GetWindowsDirectory());
}

std::u16string qivSystemDirectory() {
  return StripTrailingBackslashes(vlt::GetSystemDirectory());
}

std::u16string qivTempDirectory() {
  return StripTrailingBackslashes(vlt::GetTempPath());
}

std::u16string qivComputerName() {
  return vlt::ComputerName().substr(0, kMaxNameLength);
}

std::u16string qivUserName() {
  return vlt::CurrentUserName().substr(0, kMaxNameLength);
}

bool qivVolumeInformation(std::u16string_view path, std::u16string* label,
                          std::u16string* fileSystem, DWORD* flags, DWORD* serial) {
  std::u16string root;
  if (path.size() >= 2 && path[1] == u':') {
    root = std::u16string(path.substr(0, 2)) + u"\\";
  } else {
    root = path;
    // "\\srv\share" becomes "\\srv\share\", and an empty path becomes "\".
    if (root.empty() || root.back() != u'\\') root.push_back(u'\\');
  }
  vlt::VolumeInformation info;
  if (Fs().GetVolumeInformation(root, &info) != vlt::ERROR_SUCCESS) return false;
  if (label) *label = info.label;
  if (fileSystem) *fileSystem = info.fileSystemName;
  if (flags) *flags = info.fileSystemFlags;
  if (serial) *serial = info.serialNumber;
  return true;
}

bool qivRunProgram(std::u16string_view file, std::u16string_view parameters,
                   std::u16string_view verb, bool wait, DWORD* exitCode, DWORD show) {
  vlt::ShellExecuteInfo info;
  info.file = file;
  info.parameters = parameters;
  info.verb = verb;
  info.show = show;
  info.wait = wait;
  info.expandEnvironment = true;
  vlt::ShellExecuteResult result;
  bool started = vlt::ShellExecuteEx(info, &result) == vlt::ERROR_SUCCESS;
  // The exit code is only meaningful after a started and awaited program; otherwise 0 is reported.
  if (exitCode) *exitCode = started && wait ? result.exitCode : 0;
  return started;
}

bool qivExecCommand(std::u16string_view commandLine) {
  // WinExec values from 0 to 31 are error codes, so only higher values mean the command started.
  return vlt::WinExec(vlt::Utf16ToUtf8(commandLine), vlt::SW_SHOWNORMAL) > 31;
}

std::u16string qivSystemErrorText(DWORD code) {
  std::u16string text;
  if (vlt::FormatSystemMessage(code, &text) != vlt::ERROR_SUCCESS) return u"";
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u'.'))
    text.pop_back();
  return text;
}

void* qivAllocLarge(size_t size) {
  void* block = vlt::VirtualAlloc(size);
  if (!block) return nullptr;
  LargeBlocks& b = Blocks();
  std::lock_guard<std::mutex> hold(b.lock);
  // The size is recorded because VirtualFree needs it.
  b.sizes.emplace(block, size);
  return block;
}

void qivFreeLarge(void* block) {
  if (!block) return;
  size_t size;
  LargeBlocks& b = Blocks();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    auto it = b.sizes.find(block);
    if (it == b.sizes.end()) return;
    size = it->second;
    // The entry is erased before freeing, so a second call with the same pointer finds nothing.
    b.sizes.erase(it);
  }
  // The block is freed outside the lock, so other threads are not held up while the memory is
  // released.
  vlt::VirtualFree(block, size);
}
