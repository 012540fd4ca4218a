// The host's log: debug lines are held for a moment, but every line reaches standard error
// whole and in the order it was logged.
#include "platform/fuse/host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/testing/temp_machine.h"

namespace vlt::fuse {
namespace {

// Standard error goes to a file for the length of a test.
class HostLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/log";
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FlushHostLog();  // nothing of an earlier test may land here
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  void TearDown() override {
    FlushHostLog();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  // The messages written so far, without their timestamps.
  std::vector<std::string> Written() {
    std::vector<std::string> lines;
    std::string text = testing::ReadFile(path_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      // "2024-05-01 12:34:56.789 " precedes each message.
      lines.push_back(line.size() > 24 && line[23] == ' ' ? line.substr(24) : "<" + line + ">");
      start = end + 1;
    }
    return lines;
  }

  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST_F(HostLogTest, LinesComeOutWholeAndInOrder) {
  HostDebugLog("\nto be deleted: a.txt\nby: rm\n");
  HostDebugLog("moved");
  HostLog("qivVlt64: a host line");
  HostDebugLog("after it");
  FlushHostLog();
  EXPECT_EQ(Written(), (std::vector<std::string>{"to be deleted: a.txt", "by: rm", "moved",
                                                 "qivVlt64: a host line", "after it"}));
}

TEST_F(HostLogTest, HeldLinesAreWrittenWithoutAnyoneAsking) {
  HostDebugLog("a debug line");
  for (int i = 0; i < 500 && Written().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Written(), (std::vector<std::string>{"a debug line"}));
}

}  // namespace
}  // namespace vlt::fuse
