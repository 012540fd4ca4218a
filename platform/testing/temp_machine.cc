// Temporary directories and the per-process temporary machine used by every test program.
#include "platform/testing/temp_machine.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base/machine.h"

namespace vlt::testing {
namespace {

// Uses TMPDIR when set and non-empty, else /tmp. mkdtemp replaces the six X's with a unique suffix
// and creates the directory; failure throws.
std::string MakeTemp(const char* prefix) {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string((t && *t) ? t : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Errors are ignored and 0 is returned, so the walk always continues to the next entry.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() : path_(MakeTemp("vlt-test-")) {}
TempDir::~TempDir() {
  RemoveTree(path_);
}

void TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::string full = path_ + "/" + rel;
  size_t slash = full.find_last_of('/');
  // The parent of the last slash is created first; for a plain name like "Service" that is path_
  // itself.
  MakeDirs(full.substr(0, slash), 0755);
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << content;
}

ScopedMachineRoot::ScopedMachineRoot(const std::string& sub) {
  const char* old = getenv("VAULTINE_ROOT");
  // An unset variable is remembered as empty, so the destructor unsets it rather than setting it
  // to "".
  previous_ = old ? old : "";
  std::string root = sub.empty() ? dir_.path() : dir_.path() + "/" + sub;
  MakeDirs(root, 0755);
  setenv("VAULTINE_ROOT", root.c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (previous_.empty()) {
    unsetenv("VAULTINE_ROOT");
  } else {
    setenv("VAULTINE_ROOT", previous_.c_str(), 1);
  }
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits contents before their directory so each directory is empty when removed, and
  // FTW_PHYS removes links without following them.
  if (!path.empty()) nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const std::string& MachineRoot() {
  static std::string root;
  // Filled on the first call and kept, so a later ScopedMachineRoot does not change what this
  // returns.
  if (root.empty()) root = VaultineRoot();
  return root;
}

}  // namespace vlt::testing
