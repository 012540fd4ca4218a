// The real host's mounts on either transport: /dev/fuse unless the run asks for io_uring
// (VAULTINE_FUSE_TRANSPORT=uring, inherited by the host), in which case every test is skipped
// where the kernel has no ring transport for FUSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "platform/fuse/fuse_ring.h"
#include "platform/fuse/ring_test_environment.h"
#include "tests/e2e_util.h"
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

// setup and the boot step switch the kernel's ring on when it is off, and say so; once it is on
// they leave it and say nothing. The module parameter is stood in for by a file, so that the
// machine's own setting (which other mounts depend on) is never switched off.
TEST(KernelRingSwitchTest, SetupAndBootSwitchTheRingOnAndSaySo) {
  if (geteuid() != 0) GTEST_SKIP() << "setup and boot need root";
  char dir[] = "/tmp/vlt_ring_param_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string parameter = std::string(dir) + "/enable_uring";
  const std::string env = "VAULTINE_FUSE_RING_PARAMETER=" + parameter;
  auto set = [&](const char* value) { std::ofstream(parameter) << value << "\n"; };
  auto value = [&] { return testing::ReadFile(parameter).substr(0, 1); };
  const std::string said = "switched FUSE over io_uring on";

  struct Case {
    const char* command;
    const char* before;
    bool switches;
  };
  for (const Case& c : {Case{"setup", "N", true}, Case{"boot", "N", true}, Case{"boot", "Y", false},
                        Case{"setup", "Y", false}}) {
    SCOPED_TRACE(std::string(c.command) + " with the parameter at " + c.before);
    set(c.before);
    const RunResult r = RunProgram("vaultinectl", {c.command}, "", {env});
    EXPECT_EQ(value(), "Y") << r.out << r.err;
    EXPECT_EQ(r.out.find(said) != std::string::npos, c.switches) << r.out << r.err;
    EXPECT_EQ(r.err.find("io_uring"), std::string::npos) << r.err;
  }
  unlink(parameter.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vlt::e2e
