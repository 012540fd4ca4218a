/*
 * Tests the system utility layer: large zeroed allocations and the registry that tracks them, the
 * mapping between NT device paths and drive paths, long-path prefixing, file and volume operations
 * on a temporary directory declared as C:, error texts, folder and user names, process listing and
 * resolution, and program launching. DeviceMapTest feeds the device map from a test-given table:
 * the ScopedFileSystem member is built before SetUp runs, so the map is built from the fake.
 * TearDown drops the fake before rebuilding, so later tests get the machine's own map.
 * SysUtilsFiles clears the volume table on both ends for the same reason.
 */
#include "common/qivSysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_test_util.h"
#include "platform/process/processes.h"
#include "platform/testing/temp_machine.h"

namespace {

TEST(AllocLarge, BlocksAreZeroedWritableAndDistinct) {
  // The sizes cover zero, one byte, one page and a multi-megabyte block, so every path of the
  // allocator is taken.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(qivAllocLarge(size));
    ASSERT_NE(p, nullptr);
    // A zero-byte request must still return a block; only its first byte is treated as usable.
    size_t usable = size ? size : 1;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[usable - 1], 0);
    // Filling the whole block and reading its last byte back shows that all of it is writable.
    std::memset(p, 0xAB, usable);
    EXPECT_EQ(p[usable - 1], 0xAB);
    qivFreeLarge(p);
  }
}

// A request this close to the largest size_t must be refused with null, not abort.
TEST(AllocLarge, RefusedRequestGivesNull) {
  EXPECT_EQ(qivAllocLarge(~size_t{0} - 4096), nullptr);
}

TEST(AllocLarge, UnrecordedBlocksAreIgnored) {
  int onStack = 7;
  qivFreeLarge(&onStack);  // not ours: must not be unmapped or crash
  EXPECT_EQ(onStack, 7);
  // A null pointer is accepted and does nothing.
  qivFreeLarge(nullptr);

  // A recorded block is forgotten when freed: freeing it again leaves memory alone.
  void* p = qivAllocLarge(8192);
  ASSERT_NE(p, nullptr);
  qivFreeLarge(p);
  qivFreeLarge(p);
}

// Four threads each run 200 allocate/free cycles of 64 KiB at the same time, so the shared
// registry is exercised concurrently. Writing p[65535] touches the last byte of each block. An
// ASSERT inside the lambda only returns from that lambda.
TEST(AllocLarge, ThreadsShareTheRegistry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto* p = static_cast<char*>(qivAllocLarge(65536));
        ASSERT_NE(p, nullptr);
        p[65535] = 1;
        qivFreeLarge(p);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

namespace vlt {
namespace {

using vlt::testing::TempDir;

// A DOS-device table given by the test: C: and D: with device numbers 1 and 10, a
// substituted folder X: on C:, a substituted share U:.
class FakeDevices : public ForwardingFileSystem {
 public:
  // Every query except QueryDosDevice is forwarded to the Linux file system.
  FakeDevices() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD QueryDosDevice(std::u16string_view name, std::u16string* target) override {
    static const std::map<std::u16string, std::u16string> kTargets = {
        {u"C:", u"\\Device\\HarddiskVolume1"},
        {u"D:", u"\\Device\\HarddiskVolume10"},
        {u"U:", u"\\??\\UNC\\srv\\share"},
        {u"X:", u"\\??\\C:\\sub"}};
    // The lookup uses the upcased name, so "c:" finds the "C:" entry. An unknown name returns
    // ERROR_FILE_NOT_FOUND and leaves *target unchanged.
    auto it = kTargets.find(Upcase(name));
    if (it == kTargets.end()) return ERROR_FILE_NOT_FOUND;
    *target = it->second;
    return ERROR_SUCCESS;
  }
};

class DeviceMapTest : public ::testing::Test {
 protected:
  void SetUp() override { qivBuildDeviceMap(); }
  void TearDown() override {
    // The fake is removed before the rebuild; rebuilding first would capture the fake table again.
    scope_.reset();
    qivBuildDeviceMap();  // the machine's own map again for later tests
  }
  FakeDevices fake_;
  // fake_ is declared before scope_, so it is destroyed after it and outlives the scope that
  // points to it.
  std::unique_ptr<ScopedFileSystem> scope_ = std::make_unique<ScopedFileSystem>(&fake_);
};

TEST_F(DeviceMapTest, MapListsDrivesThenTheNetwork) {
  qivDeviceMap map = qivCurrentDeviceMap();
  EXPECT_EQ(map.drives, (std::vector<std::u16string>{u"C:", u"D:", u"U:", u"X:", u"\\"}));
  EXPECT_EQ(map.devices, (std::vector<std::u16string>{
                             u"\\device\\harddiskvolume1", u"\\device\\harddiskvolume10",
                             u"\\device\\lanmanredirector\\srv\\share",
                             u"\\device\\harddiskvolume1\\sub", u"\\device\\lanmanredirector"}));
}

// HarddiskVolume100 must not match volume 10 or 1 by prefix, and a device name inside another path
// is not converted. A redirector path with no drive gives \\server\share form, while one that
// matches U: gives the drive. \SystemRoot and \Windows map to the Windows directory. Drive paths
// and empty text come back unchanged with converted false.
TEST_F(DeviceMapTest, DeviceToDrivePath) {
  std::u16string windows = qivWindowsDirectory();
  struct Case {
    std::u16string in;
    bool converted;
    std::u16string out;
  } cases[] = {
      {u"\\Device\\HarddiskVolume10\\x.txt", true, u"D:\\x.txt"},
      {u"\\Device\\HarddiskVolume1\\Dir\\File", true, u"C:\\Dir\\File"},
      {u"\\DEVICE\\HARDDISKVOLUME1", true, u"C:"},
      {u"\\Device\\HarddiskVolume100\\x", false, u"\\Device\\HarddiskVolume100\\x"},
      {u"\\x\\device\\harddiskvolume1\\y", false, u"\\x\\device\\harddiskvolume1\\y"},
      {u"\\device\\lanmanredirector\\server\\share\\f.txt", true, u"\\\\server\\share\\f.txt"},
      {u"\\device\\lanmanredirector\\srv\\share\\f.txt", true, u"U:\\f.txt"},
      {u"\\SystemRoot\\System32\\drivers\\x.sys", true, windows + u"\\System32\\drivers\\x.sys"},
      {u"\\Windows\\notepad", true, windows + u"\\notepad"},
      {u"C:\\already", false, u"C:\\already"},
      {u"", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    // converted starts as the opposite of the expected value, so each case proves the function
    // writes it.
    bool converted = !c.converted;
    std::u16string out;
    qivDeviceToDrivePath(c.in, &converted, &out);
    EXPECT_EQ(converted, c.converted);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(DeviceMapTest, DriveToDevicePath) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"C:\\a\\b", u"\\Device\\HarddiskVolume1\\a\\b"},
      {u"\\??\\d:\\x", u"\\Device\\HarddiskVolume10\\x"},
      {u"X:\\f", u"C:\\sub\\f"},
      {u"\\\\srv\\share\\f", u"\\\\srv\\share\\f"},
      {u"Q:\\f", u"Q:\\f"},
      {u"relative", u"relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(qivDriveToDevicePath(c.in), c.out);
  }
}

TEST(SysUtils, LongPath) {
  EXPECT_EQ(qivLongPath(u"C:\\f"), u"\\\\?\\C:\\f");
  EXPECT_EQ(qivLongPath(u"\\\\server\\share\\f"), u"\\\\server\\share\\f");
  EXPECT_EQ(qivLongPath(u"\\\\?\\C:\\f"), u"\\\\?\\C:\\f");
  EXPECT_EQ(qivLongPath(u""), u"\\\\?\\");
}

class SysUtilsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    vlt::testing::ClearVolumeTable();
    // The temporary directory becomes volume C: with label "Lbl", and file f in it holds "data".
    ASSERT_FALSE(vlt::testing::DeclareVolume(u'C', dir_.path(), u"Lbl").empty());
    dir_.WriteFile("f", "data");
  }
  void TearDown() override { vlt::testing::ClearVolumeTable(); }
  std::string Linux(const std::string& rel) const { return dir_.path() + "/" + rel; }
  TempDir dir_;
};

TEST_F(SysUtilsFiles, LongPathFileOperations) {
  // The unary plus turns each captureless lambda into a function pointer, so the braced list has
  // one element type. Each operation given an empty path reports ERROR_PATH_NOT_FOUND.
  for (auto op : {+[] { return qivDeleteFile(u""); }, +[] { return qivRemoveDirectory(u""); },
                  +[] { return qivCopyFile(u"", u"C:\\x", true); },
                  +[] { return qivMoveFile(u"C:\\f", u""); }})
    EXPECT_EQ(op(), ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(qivCopyFile(u"C:\\f", u"C:\\g", true), ERROR_SUCCESS);
  // With the third argument true, copying onto an existing target fails with ERROR_FILE_EXISTS.
  EXPECT_EQ(qivCopyFile(u"C:\\f", u"C:\\g", true), ERROR_FILE_EXISTS);
  // The parent folder is made, one level only.
  EXPECT_EQ(qivMoveFile(u"C:\\g", u"C:\\new\\g"), ERROR_SUCCESS);
  EXPECT_EQ(vlt::testing::ReadFile(Linux("new/g")), "data");
  // Two missing folder levels are not created, so the move fails.
  EXPECT_EQ(qivMoveFile(u"C:\\new\\g", u"C:\\two\\deep\\g"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(qivDeleteFile(u"C:\\new\\g"), ERROR_SUCCESS);
  EXPECT_EQ(qivRemoveDirectory(u"C:\\new"), ERROR_SUCCESS);
  // Removing a folder that is already gone reports ERROR_FILE_NOT_FOUND, not success.
  EXPECT_EQ(qivRemoveDirectory(u"C:\\new"), ERROR_FILE_NOT_FOUND);
}

TEST_F(SysUtilsFiles, VolumeInformation) {
  std::u16string label, fs;
  DWORD flags = 0, serial = 0;
  // A path several folders deep, which need not exist, still resolves to its volume's information.
  ASSERT_TRUE(qivVolumeInformation(u"C:\\deep\\inside\\file.txt", &label, &fs, &flags, &serial));
  EXPECT_EQ(label, u"Lbl");
  EXPECT_FALSE(fs.empty());
  EXPECT_NE(flags, 0u);
  // Every output pointer may be null. An undeclared drive and an unreachable share give false, and
  // a host path inside the volume is accepted.
  EXPECT_TRUE(qivVolumeInformation(u"C:", nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(qivVolumeInformation(u"Q:\\", &label, &fs, &flags, &serial));
  EXPECT_FALSE(qivVolumeInformation(u"\\\\nosrv\\noshare", &label, &fs, &flags, &serial));
  EXPECT_TRUE(qivVolumeInformation(Utf8ToUtf16(dir_.path()), &label, &fs, &flags, &serial));
}

TEST(SysUtils, SystemErrorText) {
  // Known codes give their text without a final period. A code with no text gives empty text.
  EXPECT_EQ(qivSystemErrorText(5), u"Access is denied");
  EXPECT_EQ(qivSystemErrorText(0x80070002u), u"The file cannot be found");
  EXPECT_EQ(qivSystemErrorText(0xDEAD), u"");
}

TEST(SysUtils, FoldersAndNames) {
  for (const auto& folder : {qivSystemDirectory(), qivWindowsDirectory(), qivTempDirectory()}) {
    EXPECT_FALSE(folder.empty());
    // None of the folders ends in a backslash, so callers can append "\\name".
    EXPECT_NE(folder.back(), u'\\');
  }
  EXPECT_TRUE(qivSystemDirectory().starts_with(qivWindowsDirectory()));
  EXPECT_FALSE(qivUserName().empty());
  EXPECT_LE(qivUserName().size(), 260u);
  EXPECT_FALSE(qivComputerName().empty());
}

TEST(SysUtils, ProcessesAndTheirFiles) {
  vlt::testing::ClearVolumeTable();
  // The list is seeded with one entry to show that qivListProcesses appends rather than clears.
  std::vector<qivProcessItem> list{{u"kept", 999999}};
  ASSERT_TRUE(qivListProcesses(true, true, &list));
  ASSERT_GT(list.size(), 2u);
  EXPECT_EQ(list[0].name, u"kept");  // appended, never cleared
  // This process's entry is expected as the lowercased full path under the system directory, with
  // "/" before the image name.
  std::u16string self = Downcase(qivSystemDirectory() + u"/common_test");
  bool found = false;
  for (const auto& p : list)
    if (p.processId == GetCurrentProcessId()) found = p.name == self;
  EXPECT_TRUE(found) << Utf16ToUtf8(self);
  // With the first argument false, only the image name is returned. For the id on the next line,
  // an empty name is expected.
  EXPECT_EQ(qivProcessImageName(false, GetCurrentProcessId()), u"common_test");
  EXPECT_EQ(qivProcessImageName(true, 0x7FFFFFF0u), u"");

  // The two pseudo-process names and a host absolute path are returned unchanged. The test
  // binary's bare name resolves under the system directory, and a name that cannot be found comes
  // back as given.
  struct Case {
    std::u16string name;
    bool searchPath;
    std::u16string file;
  } cases[] = {
      {u"SYSTEM", true, u"SYSTEM"},
      {u"System Idle Process", true, u"System Idle Process"},
      {u"/bin/sh", false, u"/bin/sh"},
      {u"common_test", false, qivSystemDirectory() + u"\\common_test"},
      {u"no-such-file-at-all", true, u"no-such-file-at-all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(qivResolveProcessFile(c.name, true, c.searchPath), c.file);
  }
  // With the search flag, "sh" is found on the search path. Without it, the name is returned
  // unchanged.
  std::u16string sh = qivResolveProcessFile(u"sh", false, true);
  EXPECT_TRUE(sh.ends_with(u"/sh")) << Utf16ToUtf8(sh);
  EXPECT_EQ(qivResolveProcessFile(u"sh", false, false), u"sh");
}

TEST(SysUtils, RunProgramAndExecCommand) {
  DWORD exitCode = 99;
  // The child's exit status comes back through exitCode. "sh.exe" still finds sh, the verbs "open"
  // and "" are accepted, and "properties" is refused. A missing program gives false.
  EXPECT_TRUE(qivRunProgram(u"/bin/sh", u"-c \"exit 4\"", u"open", true, &exitCode, 1));
  EXPECT_EQ(exitCode, 4u);
  EXPECT_TRUE(qivRunProgram(u"sh.exe", u"-c \"exit 0\"", u"", true, &exitCode, 1));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_FALSE(qivRunProgram(u"no-such-program.exe", u"", u"", true, &exitCode, 1));
  EXPECT_FALSE(qivRunProgram(u"/bin/sh", u"", u"properties", true, &exitCode, 1));
  EXPECT_TRUE(qivExecCommand(u"/bin/true"));
  EXPECT_FALSE(qivExecCommand(u"no-such-program"));
}

}  // namespace
}  // namespace vlt
