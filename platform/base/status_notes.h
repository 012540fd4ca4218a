// Status notes: short texts that the system's programs leave for `vaultinectl filter status`.
//
// The filter host, its guard and the boot step each know things that an administrator asks about
// later from another process (deletions refused, restarts, a damaged hive). Each such topic is one
// small text file VAULTINE_ROOT/run/status/TOPIC, replaced atomically (write a temporary file,
// rename it over), mode 0644 so that every user's `filter status` reads the same. Topics are
// plain names ([A-Za-z0-9_-], at most 64 characters); texts are lines of UTF-8.
// Writing needs write access to the folder (administrators); reading needs nothing special.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vlt {

// The folder that holds the notes: VaultineRoot() + "/run/status".
std::string StatusNotesDir();

// Replaces the note TOPIC with TEXT (a final newline is added when missing). Creates the folder
// when missing. Returns 0 or an errno value (EINVAL for a topic that is not a plain name); on
// failure the previous note, if any, is left as it was.
[[nodiscard]] int WriteStatusNote(const std::string& topic, const std::string& text);

// Removes the note TOPIC. Returns 0 when it is gone (also when it never existed) or an errno value.
int RemoveStatusNote(const std::string& topic);

// Every note, sorted by topic: (topic, text). Unreadable notes and temporary files are skipped.
std::vector<std::pair<std::string, std::string>> ReadStatusNotes();

}  // namespace vlt
