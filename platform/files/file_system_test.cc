/*
 * Tests the Windows-style file service reached through Fs() against a real temporary Linux tree,
 * checking each call's Win32 result code and output. The fixture declares fixed, removable, CD and
 * substitute drives and a network root over that tree, and clears the volume table before and
 * after each test so no drives carry over. Each test builds files with plain POSIX calls, calls
 * the service with Windows paths, and compares its answers with what lstat, stat, statvfs or
 * readdir report. FindAll and LinuxEntries gather a search's entries and a folder's raw Linux
 * names for those comparisons.
 */
#include "platform/files/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/names.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::ClearVolumeTable;
using vlt::testing::DeclareVolume;
using vlt::testing::TempDir;

// Reads raw Linux names with readdir, dropping "." and ".."; a folder that cannot be opened yields
// an empty set, the same as an empty folder.
std::set<std::string> LinuxEntries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// lstat never follows a link, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// C: and D: on temporary directories, R: a removable drive whose medium is gone, K: a CD drive,
// X: a substitute for C:\sub; network paths below <tmp>/net.
class FileSystemTest : public ::testing::Test {
 protected:
  // Folders are made before any volume is declared, and "r" is removed only after R: is declared,
  // so R: stays a known drive whose medium is gone.
  void SetUp() override {
    ClearVolumeTable();
    for (auto d : {"c", "c/sub", "d", "r", "k", "net/srv/share"})
      ASSERT_EQ(MakeDirs(dir_.path() + "/" + d, 0755), 0);
    // realpath resolves the temporary folder, so every Linux path built from real_ holds no
    // symlinks and compares equal to paths the service reports.
    ASSERT_NE(realpath(dir_.path().c_str(), real_), nullptr);
    c_ = std::string(real_) + "/c";
    // The label "Sys" is what the volume-information test expects for both C: and its substitute
    // X:.
    ASSERT_FALSE(DeclareVolume(u'C', c_, u"Sys").empty());
    ASSERT_FALSE(DeclareVolume(u'D', Real("d")).empty());
    ASSERT_FALSE(DeclareVolume(u'R', Real("r"), u"Card", DRIVE_REMOVABLE).empty());
    ASSERT_FALSE(DeclareVolume(u'K', Real("k"), u"", DRIVE_CDROM).empty());
    std::string reason;
    // X: maps onto C:\sub, so every X: path reaches the folder c/sub; on failure, reason holds the
    // text that is printed.
    ASSERT_EQ(AddSubstitute(u'X', u"C:\\sub", &reason), ERROR_SUCCESS) << reason;
    ASSERT_EQ(SetNetworkRoot(Real("net"), &reason), ERROR_SUCCESS) << reason;
    // Removing the folder after the declaration keeps R: in the drive mask while every access to
    // it reports ERROR_NOT_READY.
    ASSERT_EQ(rmdir(Real("r").c_str()), 0);  // the card was taken out
  }
  // Resets the volume table and the network root so the next test starts from the same state; the
  // result of the reset is ignored.
  void TearDown() override {
    ClearVolumeTable();
    std::string reason;
    (void)SetNetworkRoot("", &reason);
  }
  // Builds a Linux path below the resolved temporary folder, e.g. Real("d") gives <real>/d, the
  // folder behind D:.
  std::string Real(const std::string& rel) const { return std::string(real_) + "/" + rel; }
  // Creates or truncates the file with mode 0644 and writes the whole content in one call.
  void Write(const std::string& linuxPath, const std::string& content) {
    int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << linuxPath;
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }

  TempDir dir_;
  // realpath writes up to PATH_MAX bytes here, so the buffer is 4096 bytes.
  char real_[4096];
  std::string c_;
  // Bound once when the fixture is built, so a later ScopedFileSystem does not change which object
  // fs_ names.
  FileSystem& fs_ = Fs();
};

TEST_F(FileSystemTest, DriveMaskDosDevicesAndTypes) {
  DWORD mask = fs_.GetLogicalDrives();
  // One bit per drive letter counted from A as bit 0: C is 2, D is 3, K is 10, R is 17 and X is
  // 23; the network share adds no bit.
  EXPECT_EQ(mask, (1u << 2) | (1u << 3) | (1u << 17) | (1u << 10) | (1u << 23));

  std::u16string target;
  ASSERT_EQ(fs_.QueryDosDevice(u"c:", &target), ERROR_SUCCESS);
  EXPECT_TRUE(StartsWithNoCase(target, u"\\Device\\HarddiskVolume"));
  ASSERT_EQ(fs_.QueryDosDevice(u"X:", &target), ERROR_SUCCESS);
  EXPECT_EQ(target, u"\\??\\C:\\sub");
  // An unknown letter, a trailing backslash, a missing colon and an empty name each fail with code
  // 2.
  for (auto bad : {u"Q:", u"C:\\", u"C", u""}) EXPECT_EQ(fs_.QueryDosDevice(bad, &target), 2u);

  struct Case {
    std::u16string root;
    DWORD type;
  } cases[] = {{u"C:\\", DRIVE_FIXED},
               {u"c:", DRIVE_FIXED},
               {u"R:\\", DRIVE_REMOVABLE},
               {u"K:\\", DRIVE_CDROM},
               {u"X:\\", DRIVE_FIXED},
               {u"Q:\\", DRIVE_NO_ROOT_DIR},
               {u"C:\\sub\\", DRIVE_NO_ROOT_DIR},
               {u"\\\\srv\\share\\", DRIVE_REMOTE},
               {u"\\\\srv\\none\\", DRIVE_NO_ROOT_DIR}};
  // The letter is matched without regard to case and may lack the backslash; the substitute
  // reports its host's type; a subfolder of C: is not a root; \\srv\share exists under the network
  // root while \\srv\none does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.root));
    EXPECT_EQ(fs_.GetDriveType(c.root), c.type);
  }
  // The device name that QueryDosDevice returns, with a backslash added, is itself accepted as the
  // root of a fixed drive.
  ASSERT_EQ(fs_.QueryDosDevice(u"C:", &target), ERROR_SUCCESS);
  EXPECT_EQ(fs_.GetDriveType(target + u"\\"), DRIVE_FIXED);
}

TEST_F(FileSystemTest, VolumeInformationAndFreeSpace) {
  VolumeInformation info;
  // The label comes from SetUp, the name length limit is 255 units, and case-preserved names are
  // always flagged.
  ASSERT_EQ(fs_.GetVolumeInformation(u"C:\\", &info), ERROR_SUCCESS);
  EXPECT_EQ(info.label, u"Sys");
  EXPECT_FALSE(info.fileSystemName.empty());
  // The file system name must come from the real Linux file system, not the placeholder "unknown".
  EXPECT_NE(info.fileSystemName, u"unknown");
  EXPECT_EQ(info.maximumComponentLength, 255u);
  EXPECT_TRUE(info.fileSystemFlags & FILE_CASE_PRESERVED_NAMES);

  // A substitute shows the volume it lies on.
  VolumeInformation sub;
  ASSERT_EQ(fs_.GetVolumeInformation(u"X:\\", &sub), ERROR_SUCCESS);
  EXPECT_EQ(sub.label, u"Sys");
  EXPECT_EQ(sub.serialNumber, info.serialNumber);

  struct Case {
    std::u16string root;
    DWORD error;
  } cases[] = {{u"C:\\sub\\", ERROR_DIR_NOT_ROOT},      {u"R:\\", ERROR_NOT_READY},
               {u"Q:\\", ERROR_PATH_NOT_FOUND},         {u"\\\\srv\\share\\", ERROR_SUCCESS},
               {u"\\\\srv\\none\\", ERROR_BAD_NETPATH}, {u"/nonexistent/x/", ERROR_PATH_NOT_FOUND}};
  // A folder that is not a root gives ERROR_DIR_NOT_ROOT rather than a not-found code; a share
  // that exists succeeds; an absolute Linux path whose folders are missing gives
  // ERROR_PATH_NOT_FOUND.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.root));
    EXPECT_EQ(fs_.GetVolumeInformation(c.root, &info), c.error);
  }

  // Runs only where /dev/shm exists: a Linux path ending in a slash is accepted as a root, and its
  // file system is named tmpfs.
  if (Exists("/dev/shm")) {
    ASSERT_EQ(fs_.GetVolumeInformation(u"/dev/shm/", &info), ERROR_SUCCESS);
    EXPECT_EQ(info.fileSystemName, u"tmpfs");
  }

  uint64_t avail = 0, total = 0, free = 0;
  // The total must equal statvfs's block count times fragment size exactly, and the three figures
  // must satisfy avail <= free <= total.
  ASSERT_EQ(fs_.GetDiskFreeSpaceEx(u"C:\\", &avail, &total, &free), ERROR_SUCCESS);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(c_.c_str(), &vfs), 0);
  EXPECT_EQ(total, uint64_t(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  EXPECT_LE(avail, free);
  // The removable drive's missing medium and the unknown drive give different codes, as they do
  // for volume information.
  EXPECT_EQ(fs_.GetDiskFreeSpaceEx(u"R:\\", &avail, &total, &free), ERROR_NOT_READY);
  EXPECT_EQ(fs_.GetDiskFreeSpaceEx(u"Q:\\", &avail, &total, &free), ERROR_PATH_NOT_FOUND);
}

// Every entry of a search, by name.
std::map<std::u16string, FindData> FindAll(FileSystem& fs, std::u16string_view pattern,
                                           DWORD* error) {
  // When the first call fails, its code is returned with an empty map and no handle is closed,
  // since none was opened.
  std::map<std::u16string, FindData> found;
  HFIND h = nullptr;
  FindData d;
  *error = fs.FindFirstFileEx(pattern, &h, &d);
  if (*error != ERROR_SUCCESS) return found;
  do {
    // Entries are keyed by name, so a repeated name would silently overwrite; this check reports
    // it.
    EXPECT_EQ(found.count(d.cFileName), 0u) << "twice: " << Utf16ToUtf8(d.cFileName);
    found[d.cFileName] = d;
  } while (fs.FindNextFile(h, &d) == ERROR_SUCCESS);
  // Calling again after the end must still give ERROR_NO_MORE_FILES, so the end of a search
  // persists.
  EXPECT_EQ(fs.FindNextFile(h, &d), ERROR_NO_MORE_FILES);
  fs.FindClose(h);
  return found;
}

TEST_F(FileSystemTest, FindReportsAttributesSizesAndLinks) {
  Write(c_ + "/a.txt", "abc");
  // Mode 0444 is what yields FILE_ATTRIBUTE_READONLY below.
  ASSERT_EQ(chmod((c_ + "/a.txt").c_str(), 0444), 0);
  // The relative targets resolve from C: itself: "sub" is a folder, "a.txt" a file, and "gone"
  // does not exist.
  ASSERT_EQ(symlink("sub", (c_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (c_ + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("gone", (c_ + "/dangling").c_str()), 0);
  // Five thousand million bytes, without writing them.
  int fd = open((c_ + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);
  close(fd);

  DWORD err;
  // Unlike LinuxEntries, a search also reports "." and "..".
  auto all = FindAll(fs_, u"C:\\*", &err);
  ASSERT_EQ(err, ERROR_SUCCESS);
  struct Case {
    std::u16string name;
    DWORD attributes;
    uint64_t size;
  } cases[] = {
      {u".", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"..", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"sub", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"a.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 3},
      {u"big", FILE_ATTRIBUTE_ARCHIVE, 5000000000ull},
      {u"dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {u"filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {u"dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0},
  };
  // Regular files carry ARCHIVE; a link carries REPARSE_POINT plus DIRECTORY or ARCHIVE by what it
  // leads to, and a dangling link carries REPARSE_POINT alone; folders and links report size 0,
  // not their target's size.
  EXPECT_EQ(all.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    ASSERT_EQ(all.count(c.name), 1u);
    EXPECT_EQ(all[c.name].dwFileAttributes, c.attributes);
    EXPECT_EQ(all[c.name].size(), c.size);
    bool link = c.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // dwReserved0 holds IO_REPARSE_TAG_SYMLINK for links and 0 for everything else.
    EXPECT_EQ(all[c.name].dwReserved0, link ? IO_REPARSE_TAG_SYMLINK : 0u);
  }
  // 5000000000 is 1 x 4294967296 + 705032704, so the high 32 bits of the size hold 1.
  EXPECT_EQ(all[u"big"].nFileSizeHigh, 1u);
  struct stat st;
  ASSERT_EQ(stat((c_ + "/big").c_str(), &st), 0);
  // Write times are counted in 100-nanosecond units: seconds plus a fixed offset, times 10000000,
  // plus nanoseconds divided by 100, so a tv_nsec of 123456789 adds 1234567.
  EXPECT_EQ(
      all[u"big"].ftLastWriteTime,
      (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + st.st_mtim.tv_nsec / 100);

  // The same through every form of the folder's name.
  for (auto pattern : {u"c:/*.*", u"\\\\?\\C:\\*", u"C:\\sub\\..\\*"}) {
    SCOPED_TRACE(Utf16ToUtf8(pattern));
    EXPECT_EQ(FindAll(fs_, pattern, &err).size(), std::size(cases));
  }
  // The substitute's root is its folder: ".." stays there.
  EXPECT_EQ(FindAll(fs_, u"X:\\..\\*", &err).size(), 2u);
}

// ReadFolder gives each entry's name, kind, whether a link leads to a folder and, when asked,
// the sizes a search gives; the default implementation (a wrapper's) agrees with the Linux one.
TEST_F(FileSystemTest, ReadFolderGivesNamesKindsLinksAndSizes) {
  Write(c_ + "/a.txt", "abc");
  // The colon is a character a Windows name cannot hold, so this name must come back mapped.
  Write(c_ + "/a:b", "mapped name");
  Write(c_ + "/K\xC3\xA4se \xFF", std::string(70000, 'k'));  // UTF-8 and a stray byte
  Write(c_ + "/empty.txt", "");
  ASSERT_EQ(MakeDirs(c_ + "/sub/deeper", 0755), 0);
  ASSERT_EQ(MakeDirs(c_ + "/void", 0755), 0);
  // The listing is not recursive: "sub" appears once and its contents never do.
  Write(c_ + "/sub/inner.txt", "never listed from C:");
  ASSERT_EQ(symlink("sub", (c_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (c_ + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("gone", (c_ + "/dangling").c_str()), 0);
  // A FIFO counts as kOther and reports size 0 even when sizes are read.
  ASSERT_EQ(mkfifo((c_ + "/pipe").c_str(), 0600), 0);
  struct Expected {
    EntryKind kind;
    bool leadsToFolder;
    uint64_t size;  // with sizes read
  };
  // The colon becomes U+F03A and the stray byte 0xFF becomes U+F0FF, its value added to U+F000;
  // every link is kLink, and leadsToFolder is true only for the one that reaches a folder.
  const std::map<std::u16string, Expected> expected = {
      {u"a.txt", {EntryKind::kOther, false, 3}},
      {u"a\uF03Ab", {EntryKind::kOther, false, 11}},
      {u"K\u00e4se \uF0FF", {EntryKind::kOther, false, 70000}},
      {u"empty.txt", {EntryKind::kOther, false, 0}},
      {u"sub", {EntryKind::kFolder, false, 0}},
      {u"void", {EntryKind::kFolder, false, 0}},
      {u"dirlink", {EntryKind::kLink, true, 0}},
      {u"filelink", {EntryKind::kLink, false, 0}},
      {u"dangling", {EntryKind::kLink, false, 0}},
      {u"pipe", {EntryKind::kOther, false, 0}},
  };
  ForwardingFileSystem wrapper(&LinuxFileSystem());
  for (FileSystem* fs : {&fs_, static_cast<FileSystem*>(&wrapper)}) {
    SCOPED_TRACE(fs == &fs_ ? "Linux" : "default");
    for (DWORD flags : {DWORD{0}, READ_FOLDER_SIZES}) {
      SCOPED_TRACE(flags ? "sizes" : "no sizes");
      FolderListing listing;
      // Four spellings of C:'s root: bare, with a backslash, in lower case with a slash and "..",
      // and behind \\?\.
      for (auto folder : {u"C:", u"C:\\", u"c:/sub/..", u"\\\\?\\C:"}) {
        SCOPED_TRACE(Utf16ToUtf8(folder));
        // Stale names and entries go in first, so ReadFolder must replace the output, not append
        // to it.
        listing.names = u"left over";
        listing.entries.resize(3);
        ASSERT_EQ(fs->ReadFolder(folder, flags, &listing), ERROR_SUCCESS);
        std::map<std::u16string, Expected> got;
        size_t nameUnits = 0;
        for (const FolderListing::Entry& e : listing.entries) {
          // The sum of nameLength over all entries must equal names.size(), so names holds the
          // names back to back with no separators.
          got[std::u16string(listing.Name(e))] = {e.kind, e.leadsToFolder, e.size};
          nameUnits += e.nameLength;
        }
        // Equal counts mean no name repeats, and matching expected, which lacks "." and "..",
        // means a listing leaves both out.
        EXPECT_EQ(got.size(), listing.entries.size());
        EXPECT_EQ(nameUnits, listing.names.size());  // nothing but the names, back to back
        ASSERT_EQ(got.size(), expected.size());
        for (const auto& [name, want] : expected) {
          SCOPED_TRACE(Utf16ToUtf8(name));
          ASSERT_TRUE(got.count(name));
          EXPECT_EQ(got[name].kind, want.kind);
          EXPECT_EQ(got[name].leadsToFolder, want.leadsToFolder);
          // Sizes are filled only when READ_FOLDER_SIZES is given; otherwise every size is 0.
          EXPECT_EQ(got[name].size, flags ? want.size : 0u);
        }
      }

      // An empty folder reads as no entries; a folder's own folders as folders.
      ASSERT_EQ(fs->ReadFolder(u"C:\\void", flags, &listing), ERROR_SUCCESS);
      EXPECT_TRUE(listing.entries.empty());
      EXPECT_TRUE(listing.names.empty());
      ASSERT_EQ(fs->ReadFolder(u"\\\\?\\C:\\sub", flags, &listing), ERROR_SUCCESS);
      // C:\sub holds "deeper" and "inner.txt", giving 2 entries.
      ASSERT_EQ(listing.entries.size(), 2u);

      const struct {
        const char16_t* folder;
        DWORD error;
      } errors[] = {
          {u"C:\\missing", ERROR_PATH_NOT_FOUND},
          {u"C:\\a.txt", ERROR_PATH_NOT_FOUND},
          {u"Q:", ERROR_PATH_NOT_FOUND},
          {u"R:\\", ERROR_NOT_READY},
          {u"", ERROR_PATH_NOT_FOUND},
      };
      // A file named as a folder gives ERROR_PATH_NOT_FOUND, and the output is emptied on every
      // failure too.
      for (const auto& e : errors) {
        SCOPED_TRACE(Utf16ToUtf8(e.folder));
        EXPECT_EQ(fs->ReadFolder(e.folder, flags, &listing), e.error);
        EXPECT_TRUE(listing.entries.empty());
        EXPECT_TRUE(listing.names.empty());
      }
    }
  }
}

TEST_F(FileSystemTest, FindPatternsAndErrors) {
  Write(c_ + "/a.txt", "");
  Write(c_ + "/B.TXT", "");
  Write(c_ + "/bb.log", "");
  // Matching ignores case; "?" matches one character; a name without wildcards finds itself; "C:\"
  // with nothing after finds nothing; a missing leaf gives ERROR_FILE_NOT_FOUND but a missing or
  // non-folder parent gives ERROR_PATH_NOT_FOUND; "|" gives ERROR_INVALID_NAME.
  struct Case {
    std::u16string pattern;
    DWORD error;
    std::set<std::u16string> names;
  } cases[] = {
      {u"C:\\*.txt", 0, {u"a.txt", u"B.TXT"}},
      {u"C:\\?.TxT", 0, {u"a.txt", u"B.TXT"}},
      {u"C:\\b*", 0, {u"B.TXT", u"bb.log"}},
      {u"C:\\*b*.*g", 0, {u"bb.log"}},
      {u"C:\\a.txt", 0, {u"a.txt"}},
      {u"C:\\sub", 0, {u"sub"}},
      {u"C:\\none*", ERROR_FILE_NOT_FOUND, {}},
      {u"C:\\none", ERROR_FILE_NOT_FOUND, {}},
      {u"C:\\", ERROR_FILE_NOT_FOUND, {}},
      {u"C:\\missing\\*", ERROR_PATH_NOT_FOUND, {}},
      {u"C:\\missing\\x", ERROR_PATH_NOT_FOUND, {}},
      {u"C:\\a.txt\\*", ERROR_PATH_NOT_FOUND, {}},
      {u"Q:\\*", ERROR_PATH_NOT_FOUND, {}},
      {u"R:\\*", ERROR_NOT_READY, {}},
      {u"C:\\a|b*", ERROR_INVALID_NAME, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.pattern));
    DWORD err;
    auto found = FindAll(fs_, c.pattern, &err);
    EXPECT_EQ(err, c.error);
    std::set<std::u16string> names;
    for (const auto& [name, d] : found) names.insert(name);
    EXPECT_EQ(names, c.names);
  }
  FindData d;
  // A null search handle is rejected before any use.
  EXPECT_EQ(fs_.FindNextFile(nullptr, &d), ERROR_INVALID_HANDLE);
}

TEST_F(FileSystemTest, ErrorsOfTheFileOperations) {
  Write(c_ + "/f", "x");
  ASSERT_EQ(mkdir((c_ + "/full").c_str(), 0755), 0);
  Write(c_ + "/full/g", "x");
  // Each operation is wrapped in a lambda so that one table pairs a call with its code. A missing
  // leaf and a missing parent give different codes; deleting a folder is denied; CreateDirectory
  // makes one level only; RemoveDirectory on a file gives ERROR_DIRECTORY; a substitute root and a
  // bare drive letter count as volume roots; 300 units exceed the 255-unit component limit.
  struct Case {
    const char* what;
    std::function<DWORD()> op;
    DWORD error;
  } cases[] = {
      {"delete missing", [&] { return fs_.DeleteFile(u"C:\\nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete below missing", [&] { return fs_.DeleteFile(u"C:\\no\\pe"); }, ERROR_PATH_NOT_FOUND},
      {"delete a folder", [&] { return fs_.DeleteFile(u"C:\\sub"); }, ERROR_ACCESS_DENIED},
      {"delete on a missing medium", [&] { return fs_.DeleteFile(u"R:\\f"); }, ERROR_NOT_READY},
      {"delete on an unknown drive", [&] { return fs_.DeleteFile(u"Q:\\f"); },
       ERROR_PATH_NOT_FOUND},
      {"create existing", [&] { return fs_.CreateDirectory(u"C:\\sub"); }, ERROR_ALREADY_EXISTS},
      {"create over a file", [&] { return fs_.CreateDirectory(u"C:\\f"); }, ERROR_ALREADY_EXISTS},
      {"create two deep", [&] { return fs_.CreateDirectory(u"C:\\a\\b"); }, ERROR_PATH_NOT_FOUND},
      {"remove not empty", [&] { return fs_.RemoveDirectory(u"C:\\full"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file", [&] { return fs_.RemoveDirectory(u"C:\\f"); }, ERROR_DIRECTORY},
      {"remove missing", [&] { return fs_.RemoveDirectory(u"C:\\nope"); }, ERROR_FILE_NOT_FOUND},
      {"remove a volume root", [&] { return fs_.RemoveDirectory(u"X:\\"); }, ERROR_ACCESS_DENIED},
      {"move a volume root", [&] { return fs_.MoveFile(u"D:", u"C:\\d"); }, ERROR_ACCESS_DENIED},
      {"move onto existing", [&] { return fs_.MoveFile(u"C:\\f", u"C:\\full\\g"); },
       ERROR_ALREADY_EXISTS},
      {"move into missing folders", [&] { return fs_.MoveFile(u"C:\\f", u"C:\\a\\b\\f"); },
       ERROR_PATH_NOT_FOUND},
      {"move missing", [&] { return fs_.MoveFile(u"C:\\nope", u"C:\\x"); }, ERROR_FILE_NOT_FOUND},
      {"bad name", [&] { return fs_.DeleteFile(u"C:\\a?b"); }, ERROR_INVALID_NAME},
      {"empty path", [&] { return fs_.DeleteFile(u""); }, ERROR_PATH_NOT_FOUND},
      {"name too long", [&] { return fs_.DeleteFile(u"C:\\" + std::u16string(300, u'n')); },
       ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.error);
  }
  // Every failed call above left both files in place.
  EXPECT_TRUE(Exists(c_ + "/f"));
  EXPECT_TRUE(Exists(c_ + "/full/g"));
}

TEST_F(FileSystemTest, CreateRemoveAndDelete) {
  ASSERT_EQ(fs_.CreateDirectory(u"C:\\new"), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(c_ + "/new"));
  ASSERT_EQ(fs_.RemoveDirectory(u"\\\\?\\C:\\new"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(c_ + "/new"));

  // Deleting a link removes the link, never what it leads to.
  Write(c_ + "/sub/keep", "k");
  // An absolute link back to C: itself; following it while deleting would reach the whole volume.
  ASSERT_EQ(symlink(c_.c_str(), (c_ + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("keep", (c_ + "/sub/filelink").c_str()), 0);
  ASSERT_EQ(fs_.DeleteFile(u"C:\\sub\\up"), ERROR_SUCCESS);
  // Deleting through X: reaches the link inside C:\sub.
  ASSERT_EQ(fs_.DeleteFile(u"X:\\filelink"), ERROR_SUCCESS);
  EXPECT_EQ(LinuxEntries(c_ + "/sub"), std::set<std::string>{"keep"});
  EXPECT_TRUE(Exists(c_ + "/sub"));

  FileAttributeData a;
  // cFileName holds only the last component of the path.
  ASSERT_EQ(fs_.GetFileAttributesEx(u"C:\\sub\\keep", false, &a), ERROR_SUCCESS);
  EXPECT_EQ(a.cFileName, u"keep");
  EXPECT_EQ(a.size(), 1u);
  ASSERT_EQ(symlink("sub", (c_ + "/l").c_str()), 0);
  // With false the link itself is described (DIRECTORY plus REPARSE_POINT); with true it is
  // followed and only DIRECTORY remains.
  ASSERT_EQ(fs_.GetFileAttributesEx(u"C:\\l", false, &a), ERROR_SUCCESS);
  EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_EQ(fs_.GetFileAttributesEx(u"C:\\l", true, &a), ERROR_SUCCESS);
  EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // Following a missing path gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(fs_.GetFileAttributesEx(u"C:\\nope", true, &a), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileSystemTest, CopyKeepsContentModeAndTime) {
  Write(c_ + "/src", "content");
  ASSERT_EQ(chmod((c_ + "/src").c_str(), 0640), 0);
  // Access time at 1000000000 s and write time at 1234567890 s plus 500 ns, so the copy's
  // nanoseconds can be checked.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, (c_ + "/src").c_str(), times, 0), 0);

  // true refuses an existing target; the copy keeps the content, the mode bits and the write time
  // down to the nanosecond.
  ASSERT_EQ(fs_.CopyFile(u"C:\\src", u"D:\\dst", true), ERROR_SUCCESS);
  EXPECT_EQ(vlt::testing::ReadFile(Real("d/dst")), "content");
  struct stat st;
  ASSERT_EQ(stat(Real("d/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  // CopyFile refuses with ERROR_FILE_EXISTS, while MoveFile refuses with ERROR_ALREADY_EXISTS.
  EXPECT_EQ(fs_.CopyFile(u"C:\\src", u"D:\\dst", true), ERROR_FILE_EXISTS);
  Write(Real("d/dst"), "older and longer");
  // Overwriting truncates the longer old content, leaving exactly "content".
  ASSERT_EQ(fs_.CopyFile(u"C:\\src", u"D:\\dst", false), ERROR_SUCCESS);
  EXPECT_EQ(vlt::testing::ReadFile(Real("d/dst")), "content");

  // A copy onto itself, under another name of the same file, must not empty it.
  EXPECT_EQ(fs_.CopyFile(u"C:\\src", u"\\\\?\\C:\\sub\\..\\src", false), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(vlt::testing::ReadFile(c_ + "/src"), "content");

  // A folder cannot be copied, a missing source gives ERROR_FILE_NOT_FOUND, and a missing target
  // folder gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(fs_.CopyFile(u"C:\\sub", u"D:\\s", true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fs_.CopyFile(u"C:\\nope", u"D:\\s", true), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fs_.CopyFile(u"C:\\src", u"D:\\no\\s", true), ERROR_PATH_NOT_FOUND);
  // A source that fails while it is read: no partial target is left.
  EXPECT_EQ(fs_.CopyFile(u"/proc/self/mem", u"D:\\mem", true), ERROR_IO_DEVICE);
  // The failed copy left no file named mem on D:.
  EXPECT_FALSE(Exists(Real("d/mem")));
}

TEST_F(FileSystemTest, MoveRenamesAndCrossesFileSystems) {
  Write(c_ + "/f", "data");
  // C: and D: lie in the same temporary folder, so this crosses drives but not file systems.
  ASSERT_EQ(fs_.MoveFile(u"C:\\f", u"D:\\g"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(c_ + "/f"));
  EXPECT_EQ(vlt::testing::ReadFile(Real("d/g")), "data");
  Write(c_ + "/f", "new");
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; with it the target is
  // replaced.
  EXPECT_EQ(fs_.MoveFile(u"C:\\f", u"D:\\g"), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(fs_.MoveFileEx(u"C:\\f", u"D:\\g", MOVEFILE_REPLACE_EXISTING), ERROR_SUCCESS);
  EXPECT_EQ(vlt::testing::ReadFile(Real("d/g")), "new");
  // A folder moves between drives of the same file system.
  ASSERT_EQ(fs_.MoveFile(u"C:\\sub", u"D:\\sub2"), ERROR_SUCCESS);  // a folder
  EXPECT_TRUE(Exists(Real("d/sub2")));

  // Another file system: /dev/shm is a tmpfs.
  char shmTemplate[] = "/dev/shm/vlt-test-XXXXXX";
  // mkdtemp replaces the X characters with a unique name; without /dev/shm the rest is skipped.
  if (!mkdtemp(shmTemplate)) GTEST_SKIP() << "no /dev/shm";
  std::string shm = shmTemplate;
  struct stat a, b;
  ASSERT_EQ(stat(shm.c_str(), &a), 0);
  ASSERT_EQ(stat(c_.c_str(), &b), 0);
  // Only a different st_dev proves another file system; otherwise the folder is removed and the
  // rest skipped.
  if (a.st_dev == b.st_dev) {
    vlt::testing::RemoveTree(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  std::u16string far = Utf8ToUtf16(shm);
  Write(Real("d/g"), "across");
  ASSERT_EQ(chmod(Real("d/g").c_str(), 0600), 0);
  struct timespec times[2] = {{1000000000, 0}, {1111111111, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Real("d/g").c_str(), times, 0), 0);
  ASSERT_EQ(symlink("g", Real("d/link").c_str()), 0);

  // MoveFileEx with no flags refuses a move to another file system, while MoveFile moves the file
  // and removes the source.
  EXPECT_EQ(fs_.MoveFileEx(u"D:\\g", far + u"/g", 0), ERROR_NOT_SAME_DEVICE);
  ASSERT_EQ(fs_.MoveFile(u"D:\\g", far + u"/g"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(Real("d/g")));
  EXPECT_EQ(vlt::testing::ReadFile(shm + "/g"), "across");
  struct stat st;
  ASSERT_EQ(stat((shm + "/g").c_str(), &st), 0);
  // The moved file keeps mode 0600 and its write time.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);

  // A link is moved as a link: readlink returns its one-byte target "g", not the file's content.
  ASSERT_EQ(fs_.MoveFile(u"D:\\link", far + u"/link"), ERROR_SUCCESS);
  char dest[64] = {};
  ASSERT_EQ(readlink((shm + "/link").c_str(), dest, sizeof dest - 1), 1);
  EXPECT_STREQ(dest, "g");
  EXPECT_FALSE(Exists(Real("d/link")));

  Write(Real("d/h"), "h");
  // An existing target on the other file system is refused and keeps its content "across".
  EXPECT_EQ(fs_.MoveFile(u"D:\\h", far + u"/g"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(vlt::testing::ReadFile(shm + "/g"), "across");
  // A folder is not moved to another file system even by MoveFile.
  EXPECT_EQ(fs_.MoveFile(u"D:\\sub2", far + u"/sub2"), ERROR_NOT_SAME_DEVICE);
  vlt::testing::RemoveTree(shm);
}

TEST_F(FileSystemTest, MappedNamesStayNamesThroughEveryOperation) {
  // A Linux name holding every character that a Windows name cannot hold.
  std::string odd = "a\\b:c*d?e\"f<g>h|i";
  // Adds every control character from 1 to 31 to the name.
  for (int c = 1; c < 0x20; ++c) odd.push_back(static_cast<char>(c));
  ASSERT_EQ(mkdir((c_ + "/names").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((c_ + "/names/moved").c_str(), 0755), 0);
  Write(c_ + "/names/" + odd, "odd");

  DWORD err;
  auto found = FindAll(fs_, u"C:\\names\\*", &err);
  ASSERT_EQ(err, ERROR_SUCCESS);
  // The search must report the name as LinuxNameToWindows gives it, with no ASCII character that a
  // Windows name cannot hold.
  std::u16string win = LinuxNameToWindows(odd);
  ASSERT_EQ(found.count(win), 1u);
  EXPECT_EQ(found[win].size(), 3u);
  for (char16_t ch : win) EXPECT_FALSE(ch < 0x80 && IsWindowsReservedChar(ch));

  // The copy and the move are addressed by the mapped name and must land under the original Linux
  // name; 0 is ERROR_SUCCESS.
  ASSERT_EQ(fs_.CopyFile(u"C:\\names\\" + win, u"C:\\names\\" + win + u".copy", true), 0u);
  ASSERT_EQ(fs_.MoveFile(u"C:\\names\\" + win + u".copy", u"C:\\names\\moved\\" + win), 0u);
  EXPECT_EQ(LinuxEntries(c_ + "/names"), (std::set<std::string>{odd, "moved"}));
  EXPECT_EQ(LinuxEntries(c_ + "/names/moved"), std::set<std::string>{odd});
  EXPECT_EQ(vlt::testing::ReadFile(c_ + "/names/moved/" + odd), "odd");
  ASSERT_EQ(fs_.DeleteFile(u"C:\\names\\moved\\" + win), 0u);
  ASSERT_EQ(fs_.DeleteFile(u"C:\\names\\" + win), 0u);
  EXPECT_EQ(LinuxEntries(c_ + "/names"), std::set<std::string>{"moved"});
  EXPECT_TRUE(LinuxEntries(c_ + "/names/moved").empty());
  // Nothing appeared anywhere else on the volume.
  EXPECT_EQ(LinuxEntries(c_), (std::set<std::string>{"names", "sub"}));
}

// Overrides only DeleteFile; every other call forwards to the Linux file system.
class FailingDisk : public ForwardingFileSystem {
 public:
  FailingDisk() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD DeleteFile(std::u16string_view) override { return ERROR_WRITE_PROTECT; }
};

TEST_F(FileSystemTest, AWrapperTakesThePlaceOfTheLinuxFileSystem) {
  Write(c_ + "/f", "x");
  FailingDisk failing;
  {
    // Inside this scope Fs() returns the wrapper: its DeleteFile fails and the forwarded calls
    // still answer.
    ScopedFileSystem scope(&failing);
    EXPECT_EQ(Fs().DeleteFile(u"C:\\f"), ERROR_WRITE_PROTECT);
    EXPECT_EQ(Fs().GetLogicalDrives(), LinuxFileSystem().GetLogicalDrives());
  }
  // When the scope ends, Fs() names the Linux file system again and deletion works.
  EXPECT_EQ(&Fs(), &LinuxFileSystem());
  EXPECT_EQ(Fs().DeleteFile(u"C:\\f"), ERROR_SUCCESS);
}

TEST(SystemMessages, TextsAndUnknownCodes) {
  std::u16string text;
  // Texts end with "\r\n"; the HRESULT form of code 5 gives the same text.
  ASSERT_EQ(FormatSystemMessage(5, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Access is denied.\r\n");
  std::u16string viaHresult;
  ASSERT_EQ(FormatSystemMessage(0x80070005u, &viaHresult), ERROR_SUCCESS);
  EXPECT_EQ(viaHresult, text);
  // An unknown code gives ERROR_MR_MID_NOT_FOUND and leaves the text empty.
  EXPECT_EQ(FormatSystemMessage(0x12345, &text), ERROR_MR_MID_NOT_FOUND);
  EXPECT_TRUE(text.empty());
  // Every code the file service reports has a text.
  for (DWORD code : {2u, 3u, 5u, 17u, 21u, 32u, 53u, 80u, 87u, 112u, 123u, 144u, 145u, 183u, 206u,
                     267u, 1117u, 1921u}) {
    // Each text ends with a full stop followed by "\r\n".
    EXPECT_EQ(FormatSystemMessage(code, &text), ERROR_SUCCESS) << code;
    EXPECT_TRUE(text.size() > 3 && text.substr(text.size() - 3) == u".\r\n") << code;
  }
}

}  // namespace
}  // namespace vlt
