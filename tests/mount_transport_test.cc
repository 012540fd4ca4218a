// The real host's mounts on either transport: /dev/fuse unless the run asks for io_uring
// (VAULTINE_FUSE_TRANSPORT=uring, inherited by the host), in which case every test is skipped
// where the kernel has no ring transport for FUSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "platform/fuse/fuse_ring.h"
#include "platform/fuse/ring_test_environment.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

[[maybe_unused]] ::testing::Environment* const kTransport =
    ::testing::AddGlobalTestEnvironment(new fuse::RingTestEnvironment);

class FilterHostTransportTest : public FilterHostTest {};

// Everyday programs through the host's mount, and the host says which transport serves it.
TEST_F(FilterHostTransportTest, ProgramsWorkThroughTheMountOnTheTransportAsked) {
  std::string root;
  const std::u16string device = Volume(u'T', "vol", &root);
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root)) << HostLog();
  const std::string text = "through the host's mount\n";
  {
    int fd = open((root + "/a.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  EXPECT_EQ(RunAs({"cp", "a.txt", "b.txt"}, 0, root), 0);
  EXPECT_EQ(RunAs({"sh", "-c", "cat b.txt > c.txt && ls > listing.txt"}, 0, root), 0);
  EXPECT_EQ(testing::ReadFile(root + "/c.txt"), text);
  const std::string listing = testing::ReadFile(root + "/listing.txt");
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_NE(listing.find(name), std::string::npos) << listing;
  EXPECT_EQ(RunAs({"rm", "b.txt", "c.txt"}, 0, root), 0);
  struct stat st;
  EXPECT_NE(stat((root + "/b.txt").c_str(), &st), 0);
  bool inBin = false;
  for (const BinEntry& e : Bin(root))
    if (e.name == "b.txt" && testing::ReadFile(e.path) == text) inBin = true;
  EXPECT_TRUE(inBin) << HostLog();

  const char* asked = getenv("VAULTINE_FUSE_TRANSPORT");
  const bool ring = asked && strcmp(asked, "uring") == 0;
  const bool said = HostLog().find("is served through io_uring") != std::string::npos;
  EXPECT_EQ(said, ring) << HostLog();
}

}  // namespace
}  // namespace vlt::e2e
