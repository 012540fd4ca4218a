// The host's pieces that need no mount: the system log's line of a deletion.
#include "driver/host/host.h"

#include <gtest/gtest.h>

namespace vlt::host {
namespace {

TEST(DeletionLogLineTest, NamesVolumePathProcessPidAndUser) {
  struct Case {
    DeletionOutcome outcome;
    std::string image;
    std::string user;
    std::string expected;
  } cases[] = {
      {DeletionOutcome::Diverted, "rm", "nobody",
       "deleted file kept in the bin: volume \\Device\\HarddiskVolume3, path /srv/data/a b.txt, "
       "process rm, pid 4321, user nobody (uid 65534)"},
      {DeletionOutcome::Refused, "rm", "nobody",
       "deletion refused, the file stays in place: volume \\Device\\HarddiskVolume3, path "
       "/srv/data/a b.txt, process rm, pid 4321, user nobody (uid 65534)"},
      // A uid without a login name, a process without a name.
      {DeletionOutcome::Diverted, "", "",
       "deleted file kept in the bin: volume \\Device\\HarddiskVolume3, path /srv/data/a b.txt, "
       "process ?, pid 4321, user ? (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DeletionReport report;
    report.outcome = c.outcome;
    report.volume = "\\Device\\HarddiskVolume3";
    report.path = "/srv/data/a b.txt";
    report.who.pid = 4321;
    report.who.uid = 65534;
    report.who.imageName = c.image;
    EXPECT_EQ(DeletionLogLine(report, c.user), c.expected);
  }
}

}  // namespace
}  // namespace vlt::host
