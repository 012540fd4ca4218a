// The POSIX file system test suite pjdfstest, run on a plain directory and through the real
// host's in-place mount of a volume whose rules exclude every file: no script may fail through
// the mount that passes on the directory below.
//
// The suite's source is the project's third-party copy (VAULTINE_PJDFSTEST_SOURCE, or
// third_party/pjdfstest in the shared folder beside the source tree); it is copied and built in
// a temporary directory (autoconf, automake and a C compiler), and run with prove (perl). By
// default a set of scripts that covers every operation runs, so that the test takes a few
// minutes; VAULTINE_PJDFSTEST_ALL=1 runs the whole suite, VAULTINE_PJDFSTEST_SCRIPTS="chmod/03.t
// open/06.t" the scripts named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// Every operation's PATH_MAX script and the folder-of-mode-0600 one (which the mount once
// failed), and each operation's first script (its main paths), so that the test takes a few
// minutes.
const char* const kScripts[] = {
    "chmod/03.t",   "chown/03.t",    "ftruncate/03.t", "link/03.t",      "mkdir/03.t",
    "mkfifo/03.t",  "mknod/03.t",    "open/03.t",      "rename/03.t",    "rmdir/03.t",
    "symlink/03.t", "truncate/03.t", "unlink/03.t",    "utimensat/03.t", "open/06.t",
    "chmod/00.t",   "link/00.t",     "mkdir/00.t",     "open/00.t",      "rename/00.t",
    "symlink/00.t", "unlink/00.t",
};

std::string SuiteSource() {
  if (const char* env = getenv("VAULTINE_PJDFSTEST_SOURCE")) return env;
  for (const char* candidate : {VAULTINE_SOURCE_DIR "/../shared/third_party/pjdfstest",
                                VAULTINE_SOURCE_DIR "/../../shared/third_party/pjdfstest"}) {
    if (access((std::string(candidate) + "/pjdfstest.c").c_str(), R_OK) == 0) return candidate;
  }
  return "";
}

bool OnPath(const std::string& program) {
  return RunAs({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

// What one run of the suite gave: the scripts that failed, and how many scripts and tests ran.
struct SuiteRun {
  std::set<std::string> failed;
  int files = 0;
  int tests = 0;
  std::string output;
};

class PjdfstestTest : public FilterHostTest {
 protected:
  // Copies the suite and builds its program; an empty text, or why it could not.
  std::string Build() {
    const std::string source = SuiteSource();
    if (source.empty()) return "no pjdfstest source (VAULTINE_PJDFSTEST_SOURCE)";
    suite_ = work_.path() + "/pjdfstest";
    const std::string log = work_.path() + "/build.log";
    const int built =
        RunAs({"sh", "-c",
               "(cp -r '" + source + "' '" + suite_ + "' && chmod -R u+w '" + suite_ + "' && cd '" +
                   suite_ + "' && autoreconf -ifs && ./configure && make pjdfstest) >'" + log +
                   "' 2>&1"});
    EXPECT_EQ(built, 0) << testing::ReadFile(log);
    return "";
  }

  // The shell command that runs the scripts in dir (the suite works in its working directory)
  // and writes prove's report to the log of that name.
  std::string Command(const std::string& dir, const std::string& name) {
    std::string scripts;
    if (getenv("VAULTINE_PJDFSTEST_ALL")) {
      scripts = " '" + suite_ + "/tests'";
    } else if (const char* chosen = getenv("VAULTINE_PJDFSTEST_SCRIPTS")) {
      std::istringstream names(chosen);
      std::string s;
      while (names >> s) scripts += " '" + suite_ + "/tests/" + s + "'";
    } else {
      for (const char* s : kScripts) scripts += " '" + suite_ + "/tests/" + s + "'";
    }
    return "(cd '" + dir + "' && prove -r" + scripts + " >'" + Log(name) + "' 2>&1)";
  }
  std::string Log(const std::string& name) { return work_.path() + "/" + name + ".log"; }

  SuiteRun Report(const std::string& name) {
    SuiteRun run;
    run.output = testing::ReadFile(Log(name));
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      // The summary names each failed script: "PATH (Wstat: ...".
      const size_t wstat = line.find(" (Wstat:");
      if (wstat != std::string::npos) {
        std::string script = line.substr(0, wstat);
        const size_t tests = script.find("/tests/");
        if (tests != std::string::npos) script = script.substr(tests + 7);
        while (!script.empty() && script.back() == ' ') script.pop_back();
        run.failed.insert(script);
      }
      // "Files=N, Tests=M, ..."
      if (line.rfind("Files=", 0) == 0)
        sscanf(line.c_str(), "Files=%d, Tests=%d", &run.files, &run.tests);
    }
    return run;
  }

  testing::TempDir work_;
  std::string suite_;
};

TEST_F(PjdfstestTest, NoScriptFailsThroughTheMountThatPassesOnTheDirectoryBelow) {
  for (const char* tool : {"prove", "autoreconf", "make", "cc"})
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string why = Build();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(HasFailure());

  std::string raw = data_.path() + "/raw";
  ASSERT_EQ(mkdir(raw.c_str(), 0755), 0);
  std::string volume;
  const std::u16string device = Volume(u'P', "vol", &volume);
  ConfigInputs everythingExcluded;
  everythingExcluded.excludeLines = {u"*"};
  ASSERT_NO_FATAL_FAILURE(Protect({device}, everythingExcluded));
  ASSERT_TRUE(WaitFor([&] { return HostMountAt(volume); }, std::chrono::seconds(10))) << HostLog();
  // Both at once: the suite spends most of its time in its own shell scripts.
  RunAs({"sh", "-c", Command(raw, "raw") + " & " + Command(volume, "mount") + " & wait"});
  const SuiteRun below = Report("raw");
  const SuiteRun mounted = Report("mount");
  ASSERT_GT(below.tests, 0) << below.output;

  EXPECT_EQ(mounted.files, below.files) << mounted.output;
  EXPECT_EQ(mounted.tests, below.tests) << mounted.output;
  std::string worse;
  for (const std::string& script : mounted.failed)
    if (!below.failed.count(script)) worse += " " + script;
  EXPECT_EQ(worse, "") << "failed through the mount only:" << worse << "\n" << mounted.output;
  // The host stayed up throughout: the mount is still its own.
  EXPECT_TRUE(HostMountAt(volume)) << HostLog();
}

}  // namespace
}  // namespace vlt::e2e
