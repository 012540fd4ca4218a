/*
 * Checks path resolution and its reverse against a volume table built by hand, so that almost
 * every case tests string handling alone; only the relative-path test touches the process, by
 * changing its working directory. Forms pins the Linux path, root and form for each accepted
 * prefix. DotDotNeverClimbsAboveTheRoot checks that ".." stops at each kind of root. Errors pins
 * the code of each refusal. The last test resolves each drive-style result of WindowsPathOfIn back
 * to its Linux input.
 */
#include "platform/files/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/machine.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::TempDir;

// A table made by hand: resolution itself never looks at the disk.
VolumeTable SampleTable() {
  VolumeTable t;
  // Network paths in the expected results lie below this directory, e.g. "\\srv\share\a\b" becomes
  // "/net/srv/share/a/b".
  t.networkRoot = "/net";
  // C and E carry the same device and root, so E is an alias; "E:\a" resolves to "/vol/c/a", and
  // WindowsPathOfIn picks C, the earlier letter.
  t.drives.push_back({u'C', u"\\Device\\HarddiskVolume1", "/vol/c", u"System", DRIVE_FIXED});
  // D's device name begins with C's ("HarddiskVolume1" + "0"), so "\Device\HarddiskVolume10\x.txt"
  // reaching "/vol/d" shows that device names are matched whole, not by prefix.
  t.drives.push_back({u'D', u"\\Device\\HarddiskVolume10", "/vol/d", u"", DRIVE_FIXED});
  t.drives.push_back({u'E', u"\\Device\\HarddiskVolume1", "/vol/c", u"System", DRIVE_FIXED});
  // A drive rooted at "/" lets "R:\..\.." end at "/" with root "/", the shortest possible root.
  t.drives.push_back({u'R', u"\\Device\\HarddiskVolume2", "/", u"", DRIVE_FIXED});
  // A substitute has an empty root; X resolves through C, and its root becomes the substituted
  // folder "/vol/c/sub/dir", so ".." stops there rather than at "/vol/c".
  t.drives.push_back({u'X', u"\\??\\C:\\sub\\dir", "", u"", DRIVE_FIXED});
  // A substitute of a network folder: "Y:\g" resolves through the network root to
  // "/net/srv/share/f/g", with the folder as its root.
  t.drives.push_back({u'Y', u"\\??\\UNC\\srv\\share\\f", "", u"", DRIVE_FIXED});
  // Z names itself as its folder, so resolving it would never end; Errors expects
  // ERROR_PATH_NOT_FOUND for "Z:\a".
  t.drives.push_back({u'Z', u"\\??\\Z:\\loop", "", u"", DRIVE_FIXED});
  return t;
}

TEST(ResolvePath, Forms) {
  VolumeTable t = SampleTable();
  struct Case {
    std::u16string in;
    std::string path;
    std::string root;
    PathForm form;
  } cases[] = {
      {u"C:\\a\\b.txt", "/vol/c/a/b.txt", "/vol/c", PathForm::Drive},
      {u"c:/a//b.txt\\", "/vol/c/a/b.txt", "/vol/c", PathForm::Drive},
      {u"C:", "/vol/c", "/vol/c", PathForm::Drive},
      {u"C:\\", "/vol/c", "/vol/c", PathForm::Drive},
      {u"C:rel", "/vol/c/rel", "/vol/c", PathForm::Drive},
      {u"\\\\?\\C:\\a", "/vol/c/a", "/vol/c", PathForm::Drive},
      {u"\\??\\c:\\a", "/vol/c/a", "/vol/c", PathForm::Drive},
      {u"\\\\.\\C:\\a", "/vol/c/a", "/vol/c", PathForm::Drive},
      {u"D:\\x", "/vol/d/x", "/vol/d", PathForm::Drive},
      {u"E:\\a", "/vol/c/a", "/vol/c", PathForm::Drive},
      {u"R:\\etc", "/etc", "/", PathForm::Drive},
      {u"X:\\f", "/vol/c/sub/dir/f", "/vol/c/sub/dir", PathForm::Drive},
      {u"Y:\\g", "/net/srv/share/f/g", "/net/srv/share/f", PathForm::Drive},
      {u"\\\\srv\\share\\a\\b", "/net/srv/share/a/b", "/net/srv/share", PathForm::Network},
      {u"//srv/share", "/net/srv/share", "/net/srv/share", PathForm::Network},
      {u"\\\\?\\UNC\\srv\\share\\a", "/net/srv/share/a", "/net/srv/share", PathForm::Network},
      {u"\\Device\\HarddiskVolume10\\x.txt", "/vol/d/x.txt", "/vol/d", PathForm::Device},
      {u"\\device\\harddiskvolume1", "/vol/c", "/vol/c", PathForm::Device},
      {u"\\\\?\\\\Device\\HarddiskVolume1\\a", "/vol/c/a", "/vol/c", PathForm::Device},
      {u"\\Device\\LanmanRedirector\\srv\\share\\f.txt", "/net/srv/share/f.txt", "/net/srv/share",
       PathForm::Network},
      {u"/usr/lib", "/usr/lib", "/", PathForm::Linux},
      {u"/usr\\lib/", "/usr/lib", "/", PathForm::Linux},
      {u"\\\\?\\/usr/lib", "/usr/lib", "/", PathForm::Linux},
      {u"\\x\\device\\harddiskvolume1\\y", "/x/device/harddiskvolume1/y", "/", PathForm::Linux},
      // Names with mapped characters reach Linux as the characters themselves.
      {u"C:\\a\uF03Ab\uF05Cc\uF02A", "/vol/c/a:b\\c*", "/vol/c", PathForm::Drive},
      // A Linux path may hold them raw: they are only names there.
      {u"/tmp/a:b|c", "/tmp/a:b|c", "/", PathForm::Linux},
  };
  for (const auto& c : cases) {
    // Each UTF-16 unit is narrowed to one char only for the failure message.
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    LinuxPath p;
    ASSERT_EQ(ResolvePathIn(t, c.in, &p), ERROR_SUCCESS);
    EXPECT_EQ(p.path, c.path);
    // root() is the prefix of rootLength characters, so this also checks where resolution put the
    // root boundary.
    EXPECT_EQ(p.root(), c.root);
    EXPECT_EQ(p.form, c.form);
  }
}

// Each case tries to climb out of a root: e.g. "C:\a\..\..\b" drops "a" and then ignores the
// second "..", giving "/vol/c/b".
TEST(ResolvePath, DotDotNeverClimbsAboveTheRoot) {
  VolumeTable t = SampleTable();
  struct Case {
    std::u16string in;
    std::string path;
  } cases[] = {
      {u"C:\\..\\..\\etc\\passwd", "/vol/c/etc/passwd"},
      {u"C:\\a\\..\\..\\b", "/vol/c/b"},
      {u"C:\\a\\.\\b\\..\\c", "/vol/c/a/c"},
      {u"C:..", "/vol/c"},
      {u"X:\\..\\..\\f", "/vol/c/sub/dir/f"},
      {u"\\\\srv\\share\\..\\..\\other", "/net/srv/share/other"},
      {u"\\Device\\HarddiskVolume1\\..\\x", "/vol/c/x"},
      {u"/../../etc", "/etc"},
      {u"R:\\..\\..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    LinuxPath p;
    ASSERT_EQ(ResolvePathIn(t, c.in, &p), ERROR_SUCCESS);
    EXPECT_EQ(p.path, c.path);
  }
}

// The NUL case is built with an explicit length of 6, because a literal would stop the string at
// the NUL. "\\srv\..\x" has no share once ".." is applied, hence ERROR_BAD_NETPATH.
TEST(ResolvePath, Errors) {
  VolumeTable t = SampleTable();
  struct Case {
    std::u16string in;
    DWORD error;
  } cases[] = {
      {u"", ERROR_PATH_NOT_FOUND},
      {u"Q:\\a", ERROR_PATH_NOT_FOUND},
      {u"1:\\a", ERROR_PATH_NOT_FOUND},
      {u"\\Device\\HarddiskVolume3\\a", ERROR_PATH_NOT_FOUND},
      {u"\\Device\\HarddiskVolume", ERROR_PATH_NOT_FOUND},
      {u"Z:\\a", ERROR_PATH_NOT_FOUND},  // a substitute of itself
      {u"\\\\srv", ERROR_BAD_NETPATH},
      {u"\\\\srv\\..\\x", ERROR_BAD_NETPATH},
      {u"\\\\?\\", ERROR_PATH_NOT_FOUND},
      {u"C:\\a:b", ERROR_INVALID_NAME},
      {u"C:\\a*", ERROR_INVALID_NAME},
      {u"C:\\a\x01", ERROR_INVALID_NAME},
      {u"\\\\s|v\\share", ERROR_INVALID_NAME},
      {std::u16string(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    LinuxPath p;
    EXPECT_EQ(ResolvePathIn(t, c.in, &p), c.error);
  }
}

TEST(ResolvePath, RelativePathsLieBelowTheCurrentDirectory) {
  TempDir dir;
  // Buffer for the old working directory, which is process-wide state and must be put back for
  // later tests.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LinuxPath p;
  DWORD rc = ResolvePathIn(SampleTable(), u"a\\b", &p);
  // Restored before any assertion, so that a failed check cannot leave later tests running in the
  // temporary directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  char real[4096];
  // The expected value uses the real path of the directory, because the resolved path is built
  // from the current directory as Linux reports it, which may differ from TempDir's path when that
  // path goes through a link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(p.path, std::string(real) + "/a/b");
}

// For each Linux path, checks both output styles and then that the drive-style result resolves
// back to the same Linux path.
TEST(WindowsPathOf, DriveDeviceNetworkAndLinuxForms) {
  VolumeTable t = SampleTable();
  // Index 3 is R (order C, D, E, R); with "/" no longer a volume root, paths outside "/vol/c",
  // "/vol/d" and the shares keep the Linux form.
  t.drives.erase(t.drives.begin() + 3);  // without R: every Linux path is a volume path
  struct Case {
    std::string in;
    std::u16string drive;
    std::u16string device;
  } cases[] = {
      {"/vol/c/a/b", u"C:\\a\\b", u"\\Device\\HarddiskVolume1\\a\\b"},
      {"/vol/c", u"C:\\", u"\\Device\\HarddiskVolume1\\"},
      {"/vol/d/x", u"D:\\x", u"\\Device\\HarddiskVolume10\\x"},
      {"/vol/cc/x", u"/vol/cc/x", u"/vol/cc/x"},
      {"/net/srv/share/f", u"\\\\srv\\share\\f", u"\\device\\lanmanredirector\\srv\\share\\f"},
      {"/net/srv", u"/net/srv", u"/net/srv"},
      {"/usr/bin/a:b", u"/usr/bin/a\uF03Ab", u"/usr/bin/a\uF03Ab"},
      {"/vol/c/a\\b", u"C:\\a\uF05Cb", u"\\Device\\HarddiskVolume1\\a\uF05Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WindowsPathOfIn(t, c.in, WindowsPathStyle::Drive), c.drive);
    EXPECT_EQ(WindowsPathOfIn(t, c.in, WindowsPathStyle::Device), c.device);
    // And back again.
    LinuxPath p;
    // For the cases that stay Linux paths, the round trip goes through the Linux form of
    // ResolvePathIn; "/vol/cc/x" shows that "/vol/c" matches only at a component boundary.
    ASSERT_EQ(ResolvePathIn(t, c.drive, &p), ERROR_SUCCESS);
    EXPECT_EQ(p.path, c.in);
  }
}

}  // namespace
}  // namespace vlt
