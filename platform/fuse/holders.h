// Processes that hold a folder below a directory: their working directory, their root or an
// open folder lies there. An in-place mount cannot reach them: what they hold from before the
// mount stays the directory below it, so their relative paths and the folders they opened go
// past the filters. The host lists them at attach, before it mounts, so that an administrator
// learns which programs to restart.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vlt::fuse {

struct Holder {
  pid_t pid = 0;
  std::string program;  // its short name (/proc/PID/comm)
  std::string what;     // "working directory PATH", "root PATH" or "open folder PATH"
};

// The processes (but those in skip) holding a folder of the file system dev (the device of the
// directory below any mount) at dir or below it, in pid order. Reads /proc only; never asks a
// FUSE mount anything, so a mount whose requests wait cannot hold it up.
std::vector<Holder> FindHolders(const std::string& dir, dev_t dev, const std::vector<pid_t>& skip);

// "pid 123 (bash): working directory /v/work"
std::string DescribeHolder(const Holder& holder);

}  // namespace vlt::fuse
