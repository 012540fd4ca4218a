/*
 * Tests the notes in the folder under VaultineRoot(). The first test covers replacing a note, the
 * final newline, topic order, the 0644 mode and removing a note twice. The second checks that
 * topics able to name another path, or a hidden file, are refused with EINVAL by both the writer
 * and the remover.
 */
#include "platform/base/status_notes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vlt {
namespace {

TEST(StatusNotesTest, NotesAreReplacedWholeListedInOrderAndRemoved) {
  ASSERT_EQ(WriteStatusNote("restarts", "restarts: 1"), 0);
  ASSERT_EQ(WriteStatusNote("refused", "refused deletions: 2\nlast: C:\\a.txt"), 0);
  // This text already ends in a newline, so the stored note must keep exactly one.
  ASSERT_EQ(WriteStatusNote("restarts", "restarts: 2\n"), 0);
  auto notes = ReadStatusNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], std::make_pair(std::string("refused"),
                                     std::string("refused deletions: 2\nlast: C:\\a.txt\n")));
  EXPECT_EQ(notes[1], std::make_pair(std::string("restarts"), std::string("restarts: 2\n")));
  struct stat st;
  ASSERT_EQ(stat((StatusNotesDir() + "/refused").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(RemoveStatusNote("refused"), 0);
  // The note is already gone, so a second removal still returns 0.
  EXPECT_EQ(RemoveStatusNote("refused"), 0);
  ASSERT_EQ(ReadStatusNotes().size(), 1u);
}

TEST(StatusNotesTest, TopicsThatCouldNameAnotherPathAreRefused) {
  for (const char* topic : {"", "../x", "a/b", ".hidden", "a b"}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(WriteStatusNote(topic, "x"), EINVAL);
    EXPECT_EQ(RemoveStatusNote(topic), EINVAL);
  }
  EXPECT_TRUE(ReadStatusNotes().empty());
}

}  // namespace
}  // namespace vlt
