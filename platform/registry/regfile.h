// The .reg text format: export of a key tree and import of a file.
//
// Format: a first line "Windows Registry Editor Version 5.00", then sections "[ROOT\path]"
// (or "[-ROOT\path]" to delete a key tree) followed by value lines: "name"="text" (REG_SZ, with
// \\ and \" escapes), @=... for the default value, "name"=dword:0000001f, "name"=hex:01,02,
// "name"=hex(N):... for any other type N (hex(2) expandable text, hex(7) multi-string, hex(b)
// 64-bit number, as UTF-16LE bytes), "name"=- to delete a value. A line ending in a backslash
// continues on the next one; lines starting with ";" are comments. Files may be UTF-16LE with a
// byte-order mark (as exported) or UTF-8.
//
// An import is checked whole before anything is written, then applied in one transaction per
// hive: a malformed file changes nothing, and its error names the line.
#pragma once

#include <string>

#include "platform/base/wintypes.h"
#include "platform/registry/registry.h"

namespace vlt {

// Exports keyPath ("HKEY_LOCAL_MACHINE\\Software\\X" or a root alone) with everything below it.
// The text is UTF-16 (callers choose the encoding to write). Returns 0 or a Windows code.
[[nodiscard]] LONG RegExportText(std::u16string_view keyPath, std::u16string* text);

// Imports the content of a .reg file (raw bytes in either encoding). On failure *error says
// "line N: reason" and nothing was changed.
[[nodiscard]] LONG RegImportBytes(const std::string& bytes, std::string* error);

// The file encodings: UTF-16LE with a byte-order mark, and back to UTF-16 from either form.
std::string RegFileBytes(std::u16string_view text);
std::u16string RegFileText(const std::string& bytes);

}  // namespace vlt
