// The path of an open file below a root folder, as a list of names, for files of any depth.
//
// The kernel names a descriptor's path (its /proc/self/fd link) in one page at most, so a file
// near PATH_MAX below a root that has a path of its own has no name there. Such a path is found
// from the file's folder upwards, one name at a time, until a folder the kernel can name.
#pragma once

#include <string>
#include <vector>

namespace vlt {

// Fills path with the names from the root (its path rootPath as the kernel names it, "" for "/",
// and its descriptor rootFd) down to fd's file; empty for the root itself. Returns 0, ENOENT
// when the file is not below the root (any more, or deleted), or another errno value. The
// folders read on the way are read with the host's rights: finding a name grants nothing.
int DescriptorPathBelow(int fd, int rootFd, const std::string& rootPath,
                        std::vector<std::string>* path);

}  // namespace vlt
