// vaultinectl uninstall [--keep-files]: takes the system off this machine. It unloads the
// filter (every volume is left as it was), disables the units, removes the users' log-on
// entries that start its programs, and (without --keep-files) the installed files: the program
// folder, the commands' links, the units, desktop entries, icons, manual pages, completion and
// the pkexec policy. The machine root (registry, settings) and the bins stay. It acts on the
// installation it runs from (PREFIX/lib/vaultine/vaultinectl); the package's removal runs it
// with --keep-files and leaves the files to the package manager.
#include <cstdio>
#include <cstring>

#include "platform/fltlib/loader.h"
#include "platform/installation/installation.h"
#include "platform/process/programs.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"
#include "vaultine_version.h"

namespace vaultinectl {
namespace {

constexpr char16_t kFilter[] = u"qivVaultine";
// Installed by the package manager when its list of files exists.
constexpr char kPackageFileList[] = "/var/lib/dpkg/info/vaultine.list";

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs systemctl with the arguments given; its exit status, or -1 when it cannot run.
int Systemctl(const std::u16string& arguments) {
  vlt::ShellExecuteInfo run;
  run.file = u"systemctl";
  run.parameters = arguments;
  run.wait = true;
  vlt::ShellExecuteResult result;
  if (vlt::ShellExecuteEx(run, &result) != 0) return -1;
  return static_cast<int>(result.exitCode);
}

// The units of the system: every vaultine*.service and vaultine*.timer of the unit folder.
std::vector<std::string> Units(const std::string& unitDir) {
  std::vector<std::string> units;
  for (const std::string& name : vlt::FolderNames(unitDir))
    if (StartsWith(name, "vaultine") && (EndsWith(name, ".service") || EndsWith(name, ".timer")))
      units.push_back(name);
  return units;
}

// Removes the log-on entries (autostart entries of the Run values) that start a program of the
// program folder, in every account's configuration. Returns how many were removed.
int RemoveLogOnEntries(const std::string& programDir, int* failures) {
  int removed = 0;
  for (const std::string& home : vlt::AccountHomeFolders()) {
    const std::string autostart = home + "/.config/autostart";
    for (const std::string& name : vlt::FolderNames(autostart)) {
      if (!StartsWith(name, "vaultine-run-") || !EndsWith(name, ".desktop")) continue;
      const std::string path = autostart + "/" + name;
      if (vlt::ReadSmallFile(path).find(programDir + "/") == std::string::npos) continue;
      if (int e = vlt::RemovePath(path)) {
        std::fprintf(stderr, "vaultinectl: cannot remove %s: %s (errno %d)\n", path.c_str(),
                     std::strerror(e), e);
        ++*failures;
      } else {
        std::printf("removed %s\n", path.c_str());
        ++removed;
      }
    }
  }
  return removed;
}

// The installed files below the prefix, each removed (folders whole); links into the program
// folder only.
void RemoveFiles(const std::string& prefix, const std::string& programDir,
                 const std::vector<std::string>& units, int* failures) {
  const std::string bin = prefix + "/" + kVaultineBinDirName;
  const std::string data = prefix + "/" + kVaultineDataDirName;
  const std::string man = prefix + "/" + kVaultineManDirName;
  std::vector<std::string> paths = {programDir};
  for (const char* command : {"vaultinectl", "vaultine", "VaultView"}) {
    const std::string link = bin + "/" + command;
    if (vlt::LinkTarget(link).find(kVaultineProgramDirName) != std::string::npos)
      paths.push_back(link);
  }
  for (const std::string& unit : units)
    paths.push_back(prefix + "/" + kVaultineUnitDirName + "/" + unit);
  for (const char* entry : {"vaultine", "vaultview"}) {
    paths.push_back(data + "/applications/" + entry + ".desktop");
    paths.push_back(data + "/icons/hicolor/scalable/apps/" + entry + ".svg");
  }
  paths.push_back(data + "/bash-completion/completions/vaultinectl");
  for (const char* page : {"man1/vaultine.1", "man1/VaultView.1", "man8/vaultinectl.8",
                           "man8/VaultineService.8", "man8/qivVlt64.8", "man8/rundll32.8"})
    paths.push_back(man + "/" + page);
  // polkit reads policies from one folder whatever the prefix, so another installation may own
  // the one there: it is removed only when it names this installation's program.
  const std::string policy = std::string(kVaultinePolicyDir) + "/com.lumivane.vaultine.policy";
  if (vlt::ReadSmallFile(policy).find(">" + programDir + "/vaultine<") != std::string::npos)
    paths.push_back(policy);
  else if (vlt::PathExists(policy))
    std::printf("left %s: it names the program of another installation\n", policy.c_str());
  for (const std::string& path : paths) {
    if (!vlt::PathExists(path)) continue;
    if (int e = vlt::RemoveTree(path)) {
      std::fprintf(stderr, "vaultinectl: cannot remove %s: %s (errno %d)\n", path.c_str(),
                   std::strerror(e), e);
      ++*failures;
    } else {
      std::printf("removed %s\n", path.c_str());
    }
  }
}

int Uninstall(const Args& a) {
  const bool keepFiles = a.size() == 1 && a[0] == "--keep-files";
  if (!a.empty() && !keepFiles) return Fail("usage: vaultinectl uninstall [--keep-files]", 2);
  if (!vlt::IsAdministrator()) return Fail("uninstall needs an administrator (root)");
  const std::string programDir = vlt::RunningProgramFolder();
  const std::string suffix = std::string("/") + kVaultineProgramDirName;
  if (!EndsWith(programDir, suffix))
    return Fail("cannot uninstall: this vaultinectl runs from " + programDir +
                ", not from an installation (PREFIX" + suffix + ")");
  if (!keepFiles &&
      vlt::ReadSmallFile(kPackageFileList).find(programDir + "\n") != std::string::npos)
    return Fail(
        "cannot uninstall: the package vaultine installed these files; remove it with "
        "\"dpkg -r vaultine\"");
  const std::string prefix = programDir.substr(0, programDir.size() - suffix.size());
  int failures = 0;

  // Protection ends first: the filter leaves every volume as it was.
  if (vlt::LoadedFilterPid(kFilter)) {
    vlt::HRESULT hr = vlt::FilterUnload(kFilter);
    if (hr) {
      FailCode("cannot unload qivVaultine", static_cast<uint32_t>(hr));
      ++failures;
    } else {
      std::printf("unloaded the filter qivVaultine\n");
    }
  }
  const std::vector<std::string> units = Units(prefix + "/" + kVaultineUnitDirName);
  for (const std::string& unit : units) {
    const std::u16string name(unit.begin(), unit.end());
    const int status = Systemctl((vlt::SystemdRunning() ? u"disable --now " : u"disable ") + name);
    if (status != 0) {
      Fail("cannot disable " + unit + ": systemctl ended with status " + std::to_string(status));
      ++failures;
    }
  }
  RemoveLogOnEntries(programDir, &failures);
  if (!keepFiles) RemoveFiles(prefix, programDir, units, &failures);
  if (vlt::SystemdRunning()) (void)Systemctl(u"daemon-reload");
  if (failures) return Fail("uninstall left " + std::to_string(failures) + " thing(s) behind");
  std::printf("Vaultine is uninstalled; the bins and %s stay.\n",
              "the machine root (registry, settings)");
  return 0;
}

const VaultinectlCommand kUninstall(
    "uninstall",
    "uninstall [--keep-files]  (unload the filter, disable the units, remove the log-on "
    "entries and the installed files)",
    Uninstall);

}  // namespace
}  // namespace vaultinectl
