// vaultinectl volume, run as a real process on the test machine; the table it writes is read
// back through the platform in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/machine.h"
#include "platform/files/file_system.h"
#include "platform/files/volume_table.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"
#include "tests/e2e_util.h"

namespace vlt {
namespace {

// Runs vaultinectl volume as a separate process through Ctl, which puts "volume" before the given
// words, and checks exit codes and output text. The fixture clears the volume table around each
// test and makes the folders c/inner, d and e, whose resolved path Dir builds on. Results are also
// read back in this process through CurrentVolumeTable and Fs, so the checks see what the other
// process wrote.
e2e::RunResult Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"volume"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::RunProgram("vaultinectl", all);
}

class VaultinectlVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearVolumeTable();
    for (auto d : {"c/inner", "d", "e"}) ASSERT_EQ(MakeDirs(dir_.path() + "/" + d, 0755), 0);
    // realpath stores the path with symbolic links resolved in real_, which is the form the
    // listing checks expect.
    ASSERT_NE(realpath(dir_.path().c_str(), real_), nullptr);
  }
  void TearDown() override { testing::ClearVolumeTable(); }
  std::string Dir(const std::string& rel) const { return std::string(real_) + "/" + rel; }

  testing::TempDir dir_;
  char real_[4096];
};

TEST_F(VaultinectlVolumeTest, AddListRemove) {
  auto table = CurrentVolumeTable();  // cached before the other process writes
  auto c = Ctl({"add", "c:", Dir("c"), "--label", "System"});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  // A lowercase letter is accepted and echoed as given, followed by the device name given to the
  // volume.
  EXPECT_TRUE(c.out.starts_with("c: \\Device\\HarddiskVolume")) << c.out;
  ASSERT_EQ(Ctl({"add", "D:", Dir("d"), "--type", "cdrom"}).exitCode, 0);
  ASSERT_EQ(Ctl({"add", "X:", "--subst", "C:\\inner"}).exitCode, 0);
  ASSERT_EQ(Ctl({"add", "F:", "--alias", "C:"}).exitCode, 0);

  // This process sees the other process's edits at once.
  table = CurrentVolumeTable();
  // There are four drives now: C:, D:, the substitute X: and the alias F:.
  ASSERT_EQ(table->drives.size(), 4u);
  EXPECT_EQ(Fs().GetDriveType(u"D:\\"), DRIVE_CDROM);
  std::u16string target;
  ASSERT_EQ(Fs().QueryDosDevice(u"X:", &target), ERROR_SUCCESS);
  EXPECT_EQ(target, u"\\??\\C:\\inner");
  // An alias shares the device of the drive it names.
  EXPECT_EQ(table->FindLetter(u'F')->target, table->FindLetter(u'C')->target);

  auto list = Ctl({"list"});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("C:\t\\Device\\HarddiskVolume"), std::string::npos) << list.out;
  // The listing's columns are tab separated: letter, device, root folder, type and label. A
  // substitute shows "-" for its root and has an empty label.
  EXPECT_NE(list.out.find("\t" + Dir("c") + "\tfixed\tSystem\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("D:\t"), std::string::npos);
  EXPECT_NE(list.out.find("X:\t\\??\\C:\\inner\t-\tsubstitute\t\n"), std::string::npos);
  // No network root is set in this test, and the line shows VaultineRoot() + "/network".
  EXPECT_NE(list.out.find("network\t" + VaultineRoot() + "/network\n"), std::string::npos);

  ASSERT_EQ(Ctl({"remove", "x:"}).exitCode, 0);
  EXPECT_EQ(Fs().QueryDosDevice(u"X:", &target), ERROR_FILE_NOT_FOUND);
  auto again = Ctl({"remove", "X:"});
  EXPECT_EQ(again.exitCode, 1);
  // Removing a letter that is no longer declared is refused with exit code 1. Letters match in
  // either case.
  EXPECT_EQ(again.err, "vaultinectl: X: is not declared\n");
}

TEST_F(VaultinectlVolumeTest, RefusalsGiveOneLineAndExitCodeOne) {
  ASSERT_EQ(Ctl({"add", "C:", Dir("c")}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errHas;
  } cases[] = {
      {{"add", "E:", Dir("missing")}, 1, "directory does not exist"},
      {{"add", "c:", Dir("d")}, 1, "C: is already in use"},
      {{"add", "E:", Dir("c/inner")}, 1, "inside the root of C:"},
      {{"add", "E:", Dir("d"), "--type", "floppy"}, 2, "unknown drive type"},
      {{"add", "EE", Dir("d")}, 2, "not a drive letter"},
      {{"add", "E:", Dir("d"), "--label"}, 2, "usage"},
      {{"add", "E:", "--subst", "C:\\nope"}, 1, "directory does not exist"},
      {{"add", "E:", "--alias", "Q:"}, 1, "no volume is declared as Q:"},
      {{"frobnicate"}, 2, "usage"},
  };
  for (const auto& c : cases) {
    // Each case is traced by its first and third words, for example "add" and Dir("missing"). With
    // fewer than three words, only the first is used.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    auto r = Ctl(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Only C: remains, so no refused add declared a drive.
  EXPECT_EQ(CurrentVolumeTable()->drives.size(), 1u);
}

TEST_F(VaultinectlVolumeTest, NetworkRoot) {
  ASSERT_EQ(Ctl({"network", Dir("e")}).exitCode, 0);
  auto shown = Ctl({"network"});
  EXPECT_EQ(shown.out, Dir("e") + "\n");
  EXPECT_EQ(Ctl({"network", Dir("nope")}).exitCode, 1);
  std::string reason;
  ASSERT_EQ(SetNetworkRoot("", &reason), ERROR_SUCCESS);
}

}  // namespace
}  // namespace vlt
