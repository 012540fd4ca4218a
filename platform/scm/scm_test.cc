/*
 * Checks how image paths become program paths against a real executable in a temporary directory.
 * Also checks that a service key can be written, keep its start type, be read back, be deleted and
 * reject a bad name.
 */
#include "platform/scm/scm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

TEST(ScmTest, ServiceProgramOfAnImagePath) {
  testing::TempDir dir;
  dir.WriteFile("Service", "#!/bin/sh\n");
  // Made executable so the access check passes and the plain quoted path comes back unchanged.
  chmod((dir.path() + "/Service").c_str(), 0755);
  std::u16string d = Utf8ToUtf16(dir.path());
  struct Case {
    std::u16string imagePath;
    std::string program;
  } cases[] = {
      {u"\"" + d + u"/Service\"", dir.path() + "/Service"},
      {u"\"" + d + u"\\Service.exe\"", dir.path() + "/Service"},  // Windows-style tail
      {d + u"/Service /flag", dir.path() + "/Service"},
      {u"\"" + d + u"/Other.exe\"", dir.path() + "/Other"},  // not there: the name without .exe
      {u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.imagePath));
    EXPECT_EQ(ServiceProgram(c.imagePath), c.program);
  }
}

TEST(ScmTest, ServiceEntriesWriteReadAndDelete) {
  ServiceEntry e;
  e.name = u"demoService";
  e.displayName = u"Demo";
  e.imagePath = u"/bin/true";
  e.start = SERVICE_AUTO_START;
  ASSERT_EQ(WriteServiceEntry(e, false), ERROR_SUCCESS);
  e.start = SERVICE_DEMAND_START;
  // Start already exists, so it stays 2 though e.start is now 3.
  ASSERT_EQ(WriteServiceEntry(e, true), ERROR_SUCCESS);  // keeps the start type
  ServiceEntry read;
  // A lookup in capitals of the key written as "demoService" is expected to find it.
  ASSERT_EQ(ReadServiceEntry(u"DEMOSERVICE", &read), ERROR_SUCCESS);
  EXPECT_EQ(read.start, SERVICE_AUTO_START);
  EXPECT_EQ(read.displayName, u"Demo");
  EXPECT_EQ(read.type, SERVICE_WIN32_OWN_PROCESS);
  ASSERT_EQ(DeleteServiceEntry(u"demoService"), ERROR_SUCCESS);
  EXPECT_EQ(ReadServiceEntry(u"demoService", &read), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(DeleteServiceEntry(u"demoService"), ERROR_SERVICE_DOES_NOT_EXIST);
  e.name = u"bad\\name";
  EXPECT_EQ(WriteServiceEntry(e, false), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace vlt
