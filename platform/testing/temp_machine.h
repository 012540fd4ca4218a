// Test support: a temporary machine.
//
// Every test program links this library's main(), which points VAULTINE_ROOT and
// XDG_CONFIG_HOME at a fresh temporary directory before any test runs and removes it at the
// end, so no test ever touches the default machine root or the real user's settings.
// TempDir gives a test a directory of its own that is removed when it goes out of scope.
#pragma once

#include <string>

namespace vlt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the directory (relative name), creating parent folders.
  void WriteFile(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// A machine of a test's own: points VAULTINE_ROOT at a fresh temporary directory (or at sub,
// a folder below it, when given) for as long as it lives, then restores the previous root.
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::string& sub = "");
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  // The temporary directory (the root itself unless sub was given).
  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return dir_.path(); }
  void WriteFile(const std::string& rel, const std::string& content) const {
    dir_.WriteFile(rel, content);
  }

 private:
  TempDir dir_;
  std::string previous_;
};

// Removes a directory tree without following links; ignores errors.
void RemoveTree(const std::string& path);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The process-wide temporary machine root set up by the test main.
const std::string& MachineRoot();

}  // namespace vlt::testing
