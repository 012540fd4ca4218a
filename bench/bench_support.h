// What the bin benchmarks share: the median of runs, elapsed time, running `find` through the
// shell, and a bin of 100,000 entries in 1,110 nested folders (10 "UsersN" folders, 10
// "Documents N" in each, 10 "Project-N" in each of those, 100 entries in every last one).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/process/programs.h"

namespace vlt::bench {

using Steady = std::chrono::steady_clock;

constexpr int kTop = 10, kMiddle = 10, kLeaf = 10, kFilesPerLeaf = 100;
constexpr int kFiles = kTop * kMiddle * kLeaf * kFilesPerLeaf;
constexpr int kFolders = kTop + kTop * kMiddle + kTop * kMiddle * kLeaf;

// Declares drive V: over root on the current machine; false, with the reason said on stderr,
// when it cannot be (declaring a drive needs an administrator).
inline bool DeclareBenchDrive(const std::string& root) {
  NewVolume v;
  v.letter = u'V';
  v.root = root;
  std::u16string device;
  std::string reason;
  if (AddVolume(v, &device, &reason) == ERROR_SUCCESS) return true;
  std::fprintf(stderr, "cannot declare drive V: (%s); run as root\n", reason.c_str());
  return false;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Runs a shell command line and waits; false when it did not start or failed.
inline bool Shell(const std::string& command) {
  ShellExecuteInfo info;
  info.file = u"/bin/sh";
  info.parameters = u"-c \"" + Utf8ToUtf16(command) + u"\"";
  info.wait = true;
  ShellExecuteResult r;
  return ShellExecuteEx(info, &r) == ERROR_SUCCESS && r.exitCode == 0;
}

// Makes the bin folder and its nested folders, each entry a copy of seed named entryName(n, f)
// (n counts every entry made, f the entry's place in its folder). False on the first failure.
inline bool MakeNestedBin(const std::u16string& bin, const std::u16string& seed,
                          const std::function<std::u16string(int n, int f)>& entryName) {
  if (Fs().CreateDirectory(bin)) return false;
  int n = 0;
  for (int a = 0; a < kTop; ++a) {
    const std::u16string pa = bin + u"\\Users" + ToU16(a);
    if (Fs().CreateDirectory(pa)) return false;
    for (int b = 0; b < kMiddle; ++b) {
      const std::u16string pb = pa + u"\\Documents " + ToU16(b);
      if (Fs().CreateDirectory(pb)) return false;
      for (int c = 0; c < kLeaf; ++c) {
        const std::u16string pc = pb + u"\\Project-" + ToU16(c);
        if (Fs().CreateDirectory(pc)) return false;
        for (int f = 0; f < kFilesPerLeaf; ++f, ++n)
          if (Fs().CopyFile(seed, pc + u"\\" + entryName(n, f), true)) return false;
      }
    }
  }
  return true;
}

}  // namespace vlt::bench
