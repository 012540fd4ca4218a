// Service keys and the boot step.
#include "platform/scm/scm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/text.h"
#include "platform/files/paths.h"
#include "platform/fltlib/loader.h"
#include "platform/registry/registry.h"

namespace vlt {
namespace {

// Builds the key path below the services root; "demoService" gives
// "SYSTEM\CurrentControlSet\Services\demoService". WriteServiceEntry rejects names with a
// backslash, so one name stays one key.
std::u16string KeyOf(std::u16string_view name) {
  return std::u16string(kServicesKeyPath) + u"\\" + std::u16string(name);
}

LONG SetText(HKEY key, std::u16string_view name, std::u16string_view text) {
  std::u16string t(text);
  // The byte count includes the terminating zero at two bytes per char16_t: "Demo" is 4 units plus
  // 1, so 10 bytes.
  return RegSetValueEx(key, name, REG_SZ, t.c_str(), static_cast<int64_t>((t.size() + 1) * 2));
}

LONG SetDword(HKEY key, std::u16string_view name, DWORD v) {
  return RegSetValueEx(key, name, REG_DWORD, &v, 4);
}

bool GetDword(HKEY key, std::u16string_view name, DWORD* v) {
  DWORD size = 4, type = 0;
  // Succeeds only when the stored value is exactly four bytes, so a value of another size counts
  // as absent and callers fall back to their defaults.
  return RegQueryValueEx(key, name, &type, v, &size) == ERROR_SUCCESS && size == 4;
}

std::u16string GetText(HKEY key, std::u16string_view name) {
  std::string bytes;
  DWORD type;
  // Any read failure gives an empty text, the same as a missing value.
  if (RegQueryValueBytes(key, name, &type, &bytes)) return std::u16string();
  std::u16string t;
  // Bytes are joined low byte first into UTF-16 units. A trailing odd byte is dropped, and the
  // first zero unit ends the text, so the stored terminator is not copied.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (!c) break;
    t.push_back(c);
  }
  return t;
}

// Subkey names are collected and the key is closed before recursing, so the index walk runs over
// an unchanged key. Children are removed depth first, so each key has no subkeys left when
// RegDeleteKey reaches it.
LONG DeleteTree(HKEY root, const std::u16string& path) {
  HKEY k;
  LONG rc = RegOpenKeyEx(root, path, 0, KEY_READ, &k);
  if (rc) return rc;
  std::vector<std::u16string> children;
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    if (RegEnumKeyEx(k, i, &n)) break;
    children.push_back(n);
  }
  RegCloseKey(k);
  for (const auto& c : children)
    if ((rc = DeleteTree(root, path + u"\\" + c))) return rc;
  return RegDeleteKey(root, path);
}

// Runs a service program and waits for it; its exit code, or -1.
int RunServiceProgram(const std::string& program) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the parent sees 127. _exit skips the atexit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A program ended by a signal gives -1, like a failed fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LONG WriteServiceEntry(const ServiceEntry& e, bool keepStart) {
  if (e.name.empty() || e.name.find(u'\\') != std::u16string::npos) return ERROR_INVALID_NAME;
  HKEY key;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyOf(e.name), 0, KEY_ALL_ACCESS, &key, nullptr);
  if (rc) return rc;
  DWORD existing;
  // Start is read before anything is written, so keepStart sees the value from before this call.
  bool hasStart = GetDword(key, u"Start", &existing);
  rc = SetDword(key, u"Type", e.type);
  // Each write runs only while rc is still zero, so the first failure skips the rest and is
  // returned, and the key is closed either way. With keepStart and an existing Start of 2, the
  // value stays 2 even when e.start is 3.
  if (!rc && !(keepStart && hasStart)) rc = SetDword(key, u"Start", e.start);
  if (!rc) rc = SetDword(key, u"ErrorControl", e.errorControl);
  // Empty texts are skipped, leaving any earlier value of that name in place.
  if (!rc && !e.imagePath.empty()) rc = SetText(key, u"ImagePath", e.imagePath);
  if (!rc && !e.displayName.empty()) rc = SetText(key, u"DisplayName", e.displayName);
  if (!rc && !e.description.empty()) rc = SetText(key, u"Description", e.description);
  if (!rc && !e.group.empty()) rc = SetText(key, u"Group", e.group);
  RegCloseKey(key);
  return rc;
}

LONG DeleteServiceEntry(std::u16string_view name) {
  LONG rc = DeleteTree(HKEY_LOCAL_MACHINE, KeyOf(name));
  // A missing key maps to ERROR_SERVICE_DOES_NOT_EXIST; a failure deeper in the tree is returned
  // as is.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

LONG ReadServiceEntry(std::u16string_view name, ServiceEntry* entry) {
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyOf(name), 0, KEY_READ, &key);
  if (rc) return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
  entry->name = name;
  // Missing or odd-sized values get defaults: Type 0, which neither pass of RunBootStep picks, and
  // Start disabled. ErrorControl and Group are not read, so they keep whatever the caller's entry
  // held.
  if (!GetDword(key, u"Type", &entry->type)) entry->type = 0;
  if (!GetDword(key, u"Start", &entry->start)) entry->start = SERVICE_DISABLED;
  entry->imagePath = GetText(key, u"ImagePath");
  entry->displayName = GetText(key, u"DisplayName");
  entry->description = GetText(key, u"Description");
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

std::vector<std::u16string> ListServices() {
  std::vector<std::u16string> names;
  HKEY key;
  // An unreadable services key gives an empty list rather than an error.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKeyPath, 0, KEY_READ, &key)) return names;
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    if (RegEnumKeyEx(key, i, &n)) break;
    names.push_back(n);
  }
  RegCloseKey(key);
  return names;
}

std::string ServiceProgram(std::u16string_view imagePath) {
  std::u16string p(imagePath);
  if (!p.empty() && p[0] == u'"') {
    size_t close = p.find(u'"', 1);
    // An unclosed quote takes everything after it.
    p = p.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
  } else {
    p = p.substr(0, p.find(u' '));
  }
  // A Linux folder written with a Windows-style tail ("/usr/bin\\Program.exe").
  if (!p.empty() && p[0] == u'/')
    for (auto& c : p)
      if (c == u'\\') c = u'/';
  LinuxPath program;
  if (p.empty() || ResolvePath(p, &program) != ERROR_SUCCESS) return std::string();
  // Programs named with ".exe" are installed without the suffix.
  std::string& path = program.path;
  // The suffix is dropped only when the path as given is not executable, so an existing "Tool.exe"
  // is kept. "/usr/bin\Tool.exe" becomes "/usr/bin/Tool.exe", then "/usr/bin/Tool"; ".EXE" matches
  // too.
  if (access(path.c_str(), X_OK) != 0 && path.size() > 4 &&
      EqualsNoCase(Utf8ToUtf16(path.substr(path.size() - 4)), u".exe"))
    path.resize(path.size() - 4);
  return path;
}

std::vector<BootStepResult> RunBootStep() {
  std::vector<BootStepResult> results;
  std::vector<ServiceEntry> services;
  // Entries are read first and then handled in two passes. Every boot- or system-start file-system
  // driver is therefore loaded before any service program runs, whatever the key order.
  for (const auto& name : ListServices()) {
    ServiceEntry e;
    if (ReadServiceEntry(name, &e) == ERROR_SUCCESS) services.push_back(e);
  }
  for (const auto& e : services) {
    if (e.type == SERVICE_FILE_SYSTEM_DRIVER &&
        (e.start == SERVICE_BOOT_START || e.start == SERVICE_SYSTEM_START)) {
      HRESULT hr = FilterLoad(e.name);
      // A filter that is already loaded counts as success.
      if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) hr = S_OK;
      results.push_back({e.name, true, hr});
    }
  }
  for (const auto& e : services) {
    // Type is tested as a bit, so any type with 0x10 set qualifies; only Start 2 runs.
    if ((e.type & SERVICE_WIN32_OWN_PROCESS) && e.start == SERVICE_AUTO_START) {
      std::string program = ServiceProgram(e.imagePath);
      // A program that does not resolve or is not absolute is reported with code 2 and not run.
      // Exit codes are stored in the HRESULT field.
      int code = program.empty() || program[0] != '/' ? 2 : RunServiceProgram(program);
      results.push_back({e.name, false, code});
    }
  }
  return results;
}

}  // namespace vlt
