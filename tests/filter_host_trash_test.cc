// The desktop trash on a protected volume mounted in place by the real filter host: a user who
// cannot write the volume root still trashes files there, into the shared trash folder the host
// made when the volume was attached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

class FilterHostTrashTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Whether the desktop programs of this kind are installed.
  static bool Have(const std::string& program) {
    return RunAs({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
  }

  std::u16string device_;
  std::string root_;
};

TEST_F(FilterHostTrashTest, AUserWhoCannotWriteTheRootTrashesIntoTheSharedTrash) {
  ASSERT_EQ(RunAs({"mkdir", "-p", P("docs")}), 0);
  ASSERT_EQ(chown(P("docs").c_str(), kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(Protect({device_}));
  ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  struct stat st;
  ASSERT_EQ(lstat(P(".Trash").c_str(), &st), 0) << HostLog();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 0u);

  struct Row {
    std::string program;
    std::vector<std::string> command;  // run in docs, as nobody
    std::string file;
  };
  const std::vector<Row> rows = {
      {"gio", {"gio", "trash", "by-gio.txt"}, "by-gio.txt"},
      {"trash-put", {"trash-put", "by-trash-put.txt"}, "by-trash-put.txt"},
  };
  // A home of its own on another file system, as a user's would be.
  const std::string home = machine_.path() + "/nobody-home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  int ran = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    if (!Have(row.program)) continue;
    ++ran;
    ASSERT_EQ(RunAs({"sh", "-c", "echo mine > " + row.file}, kNobody, P("docs")), 0);
    const std::string command = "HOME=" + home + " " + [&] {
      std::string joined;
      for (const std::string& a : row.command) joined += a + " ";
      return joined;
    }();
    EXPECT_EQ(RunAs({"sh", "-c", command}, kNobody, P("docs")), 0);
    EXPECT_FALSE(Exists(P("docs/" + row.file)));
    EXPECT_EQ(testing::ReadFile(P(".Trash/65534/files/" + row.file)), "mine\n");
  }
  if (ran == 0) GTEST_SKIP() << "neither gio nor trash-put is installed";
}

}  // namespace
}  // namespace vlt::e2e
