// The host's log: debug lines are held for a moment, but every line reaches standard error
// whole and in the order it was logged.
#include "platform/fuse/host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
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
    SetHostLogLimits(HostLogLimits{});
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

// The debug output of one deletion, as the filter writes it.
void DeletionDebugOutput(int i) {
  const std::string name = "\\Device\\HarddiskVolume3\\docs\\file" + std::to_string(i) + ".txt";
  HostDebugLog("\n************");
  HostDebugLog("\nto be deleted: " + name + "\n");
  HostDebugLog("\nVolume: \\Device\\HarddiskVolume3\n");
  HostDebugLog("Past Filters\n");
  HostDebugLog("\nNewName: \\Device\\HarddiskVolume3\\_VAULTINE_\\docs\\file" + std::to_string(i) +
               ".txt.rm.1\n");
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(HostLogTest, OneUserDeletingManyFilesKeepsEveryFileBelowTheLimit) {
  HostLogLimits limits;
  limits.maxFileBytes = 64 << 10;
  limits.generations = 2;
  limits.debugBytesPerSecond = 1u << 30;  // only the size limit here
  limits.debugBurstBytes = 1u << 30;
  SetHostLogLimits(limits);
  for (int i = 0; i < 100000; ++i) DeletionDebugOutput(i);
  HostLog("qivVlt64: the last host line");
  FlushHostLog();
  for (const char* suffix : {"", ".1", ".2"}) {
    SCOPED_TRACE(suffix);
    const off_t size = FileSize(path_ + suffix);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, 64 << 10);
  }
  EXPECT_EQ(FileSize(path_ + ".3"), -1);  // two generations, no more
  // The newest lines are in the current file, whole.
  const std::vector<std::string> lines = Written();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "qivVlt64: the last host line");
  EXPECT_EQ(lines[lines.size() - 2],
            "NewName: \\Device\\HarddiskVolume3\\_VAULTINE_\\docs\\file99999.txt.rm.1");
  for (const std::string& line : lines) EXPECT_NE(line.front(), '<') << line;
}

TEST_F(HostLogTest, DebugOutputBeyondItsRateIsLeftOutAndSaid) {
  HostLogLimits limits;
  limits.debugBytesPerSecond = 1;  // next to nothing comes back while the test runs
  limits.debugBurstBytes = 4 << 10;
  SetHostLogLimits(limits);
  for (int i = 0; i < 100000; ++i) DeletionDebugOutput(i);
  HostLog("qivVlt64: a host line");  // the host's own lines are never left out
  FlushHostLog();
  EXPECT_LE(FileSize(path_), (4 << 10) + 512);
  const std::vector<std::string> lines = Written();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "************");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "qivVlt64: a host line"), lines.end());
  const std::string& note = lines.back();
  EXPECT_EQ(note.rfind("debug output: ", 0), 0u) << note;
  EXPECT_NE(note.find(" lines ("), std::string::npos) << note;
  EXPECT_NE(note.find("left out, more than 1 bytes a second"), std::string::npos) << note;
}

TEST_F(HostLogTest, ALineLongerThanAFileIsCutToIt) {
  HostLogLimits limits;
  limits.maxFileBytes = 100;
  limits.generations = 1;
  SetHostLogLimits(limits);
  HostLog("first");
  HostLog(std::string(500, 'x'));
  HostLog("after the long one");
  FlushHostLog();
  EXPECT_LE(FileSize(path_), 100);
  EXPECT_LE(FileSize(path_ + ".1"), 100);
  EXPECT_EQ(Written(), (std::vector<std::string>{"after the long one"}));
  const std::string rotated = testing::ReadFile(path_ + ".1");
  EXPECT_EQ(rotated.size(), 100u);
  EXPECT_EQ(rotated.back(), '\n');
}

}  // namespace
}  // namespace vlt::fuse
