/*
 * Checks the name lookups against the effective uid and, when run as root, the privilege rules: a
 * held privilege enables and reads back in any letter case, SeTcbPrivilege is refused even to
 * root, and an unknown name gets ERROR_NO_SUCH_PRIVILEGE.
 */
#include "platform/users/users.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlt {
namespace {

TEST(UsersTest, NamesOfTheCurrentUserAndComputer) {
  EXPECT_FALSE(CurrentUserName().empty());
  EXPECT_FALSE(ComputerName().empty());
  EXPECT_EQ(UserNameOfUid(0), u"root");
  EXPECT_EQ(IsAdministrator(), CurrentUid() == 0);
}

TEST(UsersTest, PrivilegesAreHeldByAdministratorsOnlyAndTcbByNobody) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root";
  EXPECT_EQ(EnablePrivilege(u"SeBackupPrivilege"), ERROR_SUCCESS);
  EXPECT_TRUE(PrivilegeEnabled(u"sebackupprivilege"));
  EXPECT_EQ(EnablePrivilege(u"SeTcbPrivilege"), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(PrivilegeEnabled(u"SeTcbPrivilege"));
  EXPECT_EQ(EnablePrivilege(u"SeNoSuchPrivilege"), ERROR_NO_SUCH_PRIVILEGE);

  // An ordinary user holds none of them.
  pid_t pid = fork();
  if (pid == 0) {
    // The child drops real, effective and saved uid to 65534, so it cannot regain root; exit 10
    // marks a failed drop and 1 a wrong answer.
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    _exit(EnablePrivilege(u"SeRestorePrivilege") == ERROR_NOT_ALL_ASSIGNED && !IsAdministrator()
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vlt
