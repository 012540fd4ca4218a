/*
 * Checks the autostart service against what a desktop would read back. Exec lines from
 * DesktopExecLine are parsed by ParseExec, a small reader of desktop-entry escapes and quoting,
 * and compared with the intended arguments. Entry file names are checked for case folding and
 * percent encoding. AutostartSyncTest drives SyncAutostartEntry through a real Run value, set with
 * SetValue and read back with Entry; each test starts with no Run key and no entry. The drive-path
 * test needs root, because it declares a drive in the volume table.
 */
#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"

namespace vlt {
namespace {

// Reads an Exec value back the way a desktop does: string escapes first, then the quoting
// rules; "%%" becomes "%". Returns the arguments, or nothing when the line is malformed.
std::vector<std::string> ParseExec(const std::string& value, bool* ok) {
  *ok = false;
  std::string line;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      line += value[i];
      continue;
    }
    // A backslash as the last character has nothing to unescape, so the line is malformed.
    if (++i == value.size()) return {};
    const char e = value[i];
    // Two passes, as a desktop reads it: the value's escapes are undone before the quoting rules
    // apply. For example the file text "a\\$b" becomes "a\$b" here, and then a$b inside the
    // quotes.
    line += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 's' ? ' ' : e;
  }
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    if (line[i] != '"') return {};  // every argument is quoted
    std::string arg;
    // Inside quotes, a backslash takes the next character literally, and a "%" must be doubled.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        if (++i == line.size()) return {};
        arg += line[i];
      } else if (line[i] == '%') {
        if (++i == line.size() || line[i] != '%') return {};
        arg += '%';
      } else {
        arg += line[i];
      }
    }
    // Reaching the end of the line without a closing quote is malformed.
    if (i == line.size()) return {};
    ++i;
    args.push_back(arg);
  }
  *ok = true;
  return args;
}

std::string ExecOf(const std::string& entry) {
  // Matches Exec only at the start of a line; the value runs to the next line feed.
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  at += 6;
  // With no following line feed, npos minus at still takes the rest of the text.
  return entry.substr(at, entry.find('\n', at) - at);
}

TEST(AutostartTest, ExecLineReadsBackAsTheArguments) {
  const struct {
    const char16_t* commandLine;
    std::vector<std::string> args;
  } cases[] = {
      {u"\"/opt/Vault Dir/vaultine\" /start /minimized",
       {"/opt/Vault Dir/vaultine", "/start", "/minimized"}},
      {u"/usr/bin/vaultine /start", {"/usr/bin/vaultine", "/start"}},
      {u"vaultine /start", {"vaultine", "/start"}},  // a bare name is searched along PATH
      {u"/bin/x \"a$b\\\"c`d\" 50% back\\slash 'q' ;&|<>*?#()~",
       {"/bin/x", "a$b\"c`d", "50%", "back\\slash", "'q'", ";&|<>*?#()~"}},
      {u"/bin/x \"two\nlines\ttab\"", {"/bin/x", "two\nlines\ttab"}},
  };
  // Each case also checks that the line holds no raw line feed: a tab or line feed in an argument
  // must come out as an escape, as the last case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.commandLine));
    std::string exec;
    ASSERT_EQ(DesktopExecLine(c.commandLine, &exec), ERROR_SUCCESS);
    EXPECT_EQ(exec.find('\n'), std::string::npos) << exec;
    bool ok = false;
    EXPECT_EQ(ParseExec(exec, &ok), c.args) << exec;
    EXPECT_TRUE(ok) << exec;
  }
  std::string exec;
  // An empty command line, an empty program name and a bell character have no Exec form.
  EXPECT_EQ(DesktopExecLine(u"", &exec), ERROR_INVALID_DATA);
  EXPECT_EQ(DesktopExecLine(u"\"\" /start", &exec), ERROR_INVALID_DATA);
  EXPECT_EQ(DesktopExecLine(u"/bin/x bell\a", &exec), ERROR_INVALID_DATA);
}

TEST(AutostartTest, EntryFileNames) {
  const std::string home = getenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartEntryPath(u"Vaultine"), home + "/autostart/vaultine-run-vaultine.desktop");
  // Value names ignore case, so both spellings share one file.
  EXPECT_EQ(AutostartEntryPath(u"VAULTINE"), AutostartEntryPath(u"vaultine"));
  // Space, slash and dot are encoded, for example ' ' (0x20) as %20 and '/' (0x2F) as %2F, so the
  // name stays a single file name inside the autostart folder.
  EXPECT_EQ(AutostartEntryPath(u"My App/../x"),
            home + "/autostart/vaultine-run-my%20app%2F%2E%2E%2Fx.desktop");
}

class AutostartSyncTest : public ::testing::Test {
 protected:
  // Deleting the key and then syncing removes any entry an earlier test left, because a missing
  // key removes the entry.
  void SetUp() override {
    (void)RegDeleteKey(HKEY_CURRENT_USER, kRunKey);
    (void)SyncAutostartEntry(u"Vaultine");
  }
  void SetValue(DWORD type, const std::u16string& text) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
    // The size counts the terminating NUL: (size + 1) UTF-16 units of 2 bytes each, so 10
    // characters give 22 bytes.
    ASSERT_EQ(RegSetValueEx(key, u"Vaultine", type, text.c_str(),
                            static_cast<int64_t>((text.size() + 1) * 2)),
              0);
    RegCloseKey(key);
  }
  // The tests compare this with an empty string to check that the entry is gone.
  std::string Entry() { return testing::ReadFile(AutostartEntryPath(u"Vaultine")); }
};

TEST_F(AutostartSyncTest, EntryFollowsTheValue) {
  SetValue(REG_SZ, u"\"/opt/Vault Dir/vaultine\" /start /minimized");
  ASSERT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
  const std::string entry = Entry();
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=Vaultine\n"), std::string::npos) << entry;
  bool ok = false;
  EXPECT_EQ(ParseExec(ExecOf(entry), &ok),
            (std::vector<std::string>{"/opt/Vault Dir/vaultine", "/start", "/minimized"}));
  struct stat st;
  ASSERT_EQ(stat(AutostartEntryPath(u"Vaultine").c_str(), &st), 0);
  // Mode 0600 means the entry is readable by its user only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Expandable data is expanded first.
  setenv("VLT_AUTOSTART_TEST", "/srv/app", 1);
  // %VLT_AUTOSTART_TEST% expands to /srv/app, so the program path becomes /srv/app/vaultine.
  SetValue(REG_EXPAND_SZ, u"%VLT_AUTOSTART_TEST%/vaultine /start");
  ASSERT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
  EXPECT_EQ(ParseExec(ExecOf(Entry()), &ok),
            (std::vector<std::string>{"/srv/app/vaultine", "/start"}));

  // A value that cannot be expressed takes its entry away rather than leaving the old one.
  SetValue(REG_SZ, u"");
  EXPECT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_INVALID_DATA);
  EXPECT_EQ(Entry(), "");

  // Deleting only the value, with the key kept, also removes the entry and counts as success.
  SetValue(REG_SZ, u"/usr/bin/vaultine /start");
  ASSERT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_ALL_ACCESS, &key), 0);
  ASSERT_EQ(RegDeleteValue(key, u"Vaultine"), 0);
  RegCloseKey(key);
  EXPECT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
  EXPECT_EQ(Entry(), "");
  // Neither key nor entry: nothing to do.
  ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, kRunKey), 0);
  EXPECT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
}

// A program on a declared drive is started by its Linux path.
TEST_F(AutostartSyncTest, DrivePathsBecomeLinuxPaths) {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: the volume table";
  testing::TempDir dir;
  testing::ClearVolumeTable();
  ASSERT_FALSE(testing::DeclareVolume(u'P', dir.path()).empty());
  // P: maps to the temporary folder, so the backslash path becomes that folder plus /Program
  // Files/vaultine.
  SetValue(REG_SZ, u"\"P:\\Program Files\\vaultine\" /start");
  ASSERT_EQ(SyncAutostartEntry(u"Vaultine"), ERROR_SUCCESS);
  bool ok = false;
  EXPECT_EQ(ParseExec(ExecOf(Entry()), &ok),
            (std::vector<std::string>{dir.path() + "/Program Files/vaultine", "/start"}));
  // Clears the table again so the declared drive does not outlive the test.
  testing::ClearVolumeTable();
}

}  // namespace
}  // namespace vlt
