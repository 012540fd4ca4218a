// System helpers of the user-side library: translation between native device paths and
// drive-letter paths, file operations on long paths, process image names, system folders, a
// program runner, the system error text, and tracked large memory blocks.
//
// The one piece of real logic is the device map: two parallel lists built once from the
// platform's DOS-device query (drive names "A:".."Z:" then "\"; device names in lower case then
// "\device\lanmanredirector"), used to turn \Device\HarddiskVolume2\Dir\File into C:\Dir\File.
// The map is built on first use (or by qivBuildDeviceMap) and not refreshed: drives declared
// later are not known to the translation.
//
// Nothing here shows a message. Everything runs on the calling thread and may be called from
// any thread; the device map and the large-block registry are shared and locked inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

// ---- device map and path translation ----

struct qivDeviceMap {
  std::vector<std::u16string> drives;  // "C:", ..., "\"
  std::vector<std::u16string>
      devices;  // "\device\harddiskvolume1", ..., "\device\lanmanredirector"
};

// Builds the device map from the platform's DOS-device query and makes it the map of the
// process. Called by the first translation; a program may call it at start.
void qivBuildDeviceMap();
// The map in use (built when there is none yet).
qivDeviceMap qivCurrentDeviceMap();

// Native device path -> drive path, by the device map; "\SystemRoot" and "\Windows" become
// the Windows directory. An unknown path comes back unchanged with *converted false.
void qivDeviceToDrivePath(std::u16string_view path, bool* converted, std::u16string* result);

// Drive path -> native device path through the DOS-device query (a leading "\??\" removed
// before and after); paths without a known drive (UNC paths among them) come back unchanged.
std::u16string qivDriveToDevicePath(std::u16string_view path);

// The path with "\\?\" in front, unless it begins with "\\" already (a long or network path).
std::u16string qivLongPath(std::u16string_view path);

// ---- file operations on long paths: 0, the platform's error, or 3 for an empty path ----

vlt::DWORD qivRemoveDirectory(std::u16string_view path);
vlt::DWORD qivDeleteFile(std::u16string_view path);
vlt::DWORD qivCopyFile(std::u16string_view source, std::u16string_view target, bool failIfExists);
// Creates the target's parent folder (one level; its result is not looked at), then moves.
vlt::DWORD qivMoveFile(std::u16string_view source, std::u16string_view target);

// ---- processes ----

// The image of a process: its base name, or with fullPath its drive path (the native image
// path through qivDeviceToDrivePath). Empty when the process cannot be opened.
std::u16string qivProcessImageName(bool fullPath, vlt::DWORD processId);

struct qivProcessItem {
  std::u16string name;
  vlt::DWORD processId = 0;
};
// Appends every running process: its image name (qivProcessImageName, else the snapshot's file
// name; "System Idle Process" for process 0), lower-cased when asked, with its id. False when
// no snapshot can be taken.
bool qivListProcesses(bool fullPaths, bool lowerCase, std::vector<qivProcessItem>* list);

// The file of a process name: "system" and "system idle process" (any case) and names of
// existing files as they are; else the system directory's file of that name; else the one in
// the Windows directory's "syswow64"; else, when asked, the one the platform's search path
// finds; else the name unchanged. File-system redirection does not exist on this platform, so
// switchOffRedirection changes nothing.
std::u16string qivResolveProcessFile(std::u16string_view name, bool switchOffRedirection,
                                     bool searchPath);

// ---- system folders and names (folders without trailing backslashes) ----

std::u16string qivWindowsDirectory();
std::u16string qivSystemDirectory();
std::u16string qivTempDirectory();
std::u16string qivComputerName();  // at most 260 characters
std::u16string qivUserName();      // at most 260 characters

// Volume information of the volume of path: "C:..." is reduced to "C:\", any other path gets a
// final "\" when it lacks one. True on success; the outputs may be null.
bool qivVolumeInformation(std::u16string_view path, std::u16string* label,
                          std::u16string* fileSystem, vlt::DWORD* flags, vlt::DWORD* serial);

// ---- programs ----

// Starts a program (or opens a file) through the platform's shell execute, environment
// variables expanded, no error UI. With wait, waits without limit and gives the exit code.
// True when started.
bool qivRunProgram(std::u16string_view file, std::u16string_view parameters,
                   std::u16string_view verb, bool wait, vlt::DWORD* exitCode, vlt::DWORD show);

// Starts a command line, converted to the system code page. True when the platform reports a
// value above 31.
bool qivExecCommand(std::u16string_view commandLine);

// The system's text for an error code without its final line feeds, carriage returns and
// periods; empty when the system has none.
std::u16string qivSystemErrorText(vlt::DWORD code);

// ---- large memory blocks ----

// Reserves and commits at least size bytes (size 0 counts as 1) of zero-filled read/write
// memory and records the block. Returns null when the system refuses; callers treat that as out
// of memory.
[[nodiscard]] void* qivAllocLarge(size_t size);

// Frees a block of qivAllocLarge. A block that is not recorded (never handed out, or already
// freed) is ignored.
void qivFreeLarge(void* block);
