// The mount table as the host reads it, which mounts count as stale, and path containment.
#include "platform/fuse/mount_guard.h"

#include <gtest/gtest.h>

#include "platform/fuse/volume_mounter.h"

namespace vlt::fuse {
namespace {

TEST(MountTableTest, ParsesMountInfoWithEscapesAndOptionalFields) {
  const char text[] =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "35 22 0:48 / /tmp/a\\040b rw,nosuid shared:7 master:2 - fuse.qivVlt64 qivVlt64@123 rw\n"
      "garbage line\n"
      "36 22 0:49 / /tmp/a\\040b rw - fuse.qivVlt64 qivVlt64@456 rw,user_id=0\n"
      "37 22 0:50 / /srv/x rw - fuse.qivVlt64 someone-else rw\n";
  std::vector<MountRecord> mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1].id, 35u);
  EXPECT_EQ(mounts[1].minor, 48u);
  EXPECT_EQ(mounts[1].mountPoint, "/tmp/a b");
  EXPECT_EQ(mounts[1].type, "fuse.qivVlt64");
  EXPECT_EQ(mounts[1].source, "qivVlt64@123");
  // The newest mount of a path is the one the path reaches.
  ASSERT_NE(TopMountAt(mounts, "/tmp/a b"), nullptr);
  EXPECT_EQ(TopMountAt(mounts, "/tmp/a b")->id, 36u);
  EXPECT_EQ(TopMountAt(mounts, "/tmp"), nullptr);

  // Stale: ours, with a host that is gone or not named at all.
  auto alive = [](pid_t pid) { return pid == 456; };
  std::vector<MountRecord> stale = StaleMounts(mounts, alive);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].id, 35u);
  EXPECT_EQ(stale[1].id, 37u);
}

TEST(PathWithinTest, ComponentsNotPrefixes) {
  const struct {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/srv/vol", "/srv/vol", true},     {"/srv/vol/a", "/srv/vol", true},
      {"/srv/volume", "/srv/vol", false}, {"/srv", "/srv/vol", false},
      {"/anything", "/", true},           {"/", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.dir);
    EXPECT_EQ(PathWithin(c.path, c.dir), c.within);
  }
}

}  // namespace
}  // namespace vlt::fuse
