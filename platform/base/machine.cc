// Locations of machine and user state.
#include "platform/base/machine.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlt {

std::string VaultineRoot() {
  const char* r = getenv("VAULTINE_ROOT");
  // Trailing slashes are dropped but a lone "/" is kept, so "/srv/v//" becomes "/srv/v".
  std::string root = (r && *r) ? r : kDefaultVaultineRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string UserConfigDir() {
  const char* x = getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one falls through to HOME, which must also
  // be absolute to be used.
  if (x && *x == '/') return std::string(x) + "/vaultine";
  const char* h = getenv("HOME");
  std::string home = (h && *h == '/') ? h : "";
  if (home.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) home = res->pw_dir;
  }
  // The last resort when neither HOME nor the passwd entry gives a home.
  if (home.empty()) home = "/tmp";
  return home + "/.config/vaultine";
}

// Returns 0 or an errno value. Parents are created first by recursing on the part before the last
// slash. An existing non-folder gives ENOTDIR, and EEXIST from mkdir is accepted, which covers a
// folder created meanwhile.
int MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int rc = MakeDirs(path.substr(0, slash), mode);
    if (rc) return rc;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace vlt
