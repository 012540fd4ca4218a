// The machine as installing and removing the system sees it.
//
// Paths are Linux paths. Results are 0 or errno values. Thread-safe; nothing is kept between
// calls.
#pragma once

#include <string>
#include <vector>

namespace vlt {

// The folder of the running program (the target of /proc/self/exe), without a trailing "/".
std::string RunningProgramFolder();

// Whether systemd manages this machine (it runs as init and its runtime folder exists).
bool SystemdRunning();

// The names in a folder ("." and ".." left out), in no particular order; empty when it cannot
// be read.
std::vector<std::string> FolderNames(const std::string& folder);

// Whether something (a file, a folder, a link, even a dangling one) is at path.
bool PathExists(const std::string& path);
// The target of a symbolic link, or "" when path is not one.
std::string LinkTarget(const std::string& path);
// The first bytes (at most limit) of a regular file; "" when it cannot be read.
std::string ReadSmallFile(const std::string& path, size_t limit = 1 << 20);

// Removes a file, a link or an empty folder. 0 also when nothing was there.
[[nodiscard]] int RemovePath(const std::string& path);
// Removes a folder and everything below it (links are removed, never followed). 0 also when
// nothing was there; otherwise the first error, after removing what could be removed.
[[nodiscard]] int RemoveTree(const std::string& path);

// The home folders of the machine's accounts (from the user database), each once.
std::vector<std::string> AccountHomeFolders();

}  // namespace vlt
