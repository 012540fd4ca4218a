// Installation information (INF) files: parsing and the part of an installation this platform
// carries out, the services of a section.
//
// Syntax: "[Section]" headers; "key = value, value, ..." or bare "value, ..." lines; ";" starts
// a comment outside quotes; a line ending in "\" continues on the next; values may be quoted.
// "%name%" is replaced from the [Strings] section, "%11%" and "%12%" by the system directory,
// "%%" by "%".
//
// Installing a section runs its "<section>.Services" section: each "AddService = name, flags,
// install-section" writes the service key from the install section's DisplayName, Description,
// ServiceBinary (the image path), ServiceType, StartType, ErrorControl, LoadOrderGroup and
// AddReg (lines "HKR, subkey, value name, flags, data" below the service key; flags 0 text,
// 0x00010001 double word, 0x00020000 expandable text, 0x00010000 multi-string, 0x00000001
// binary as hex bytes; other flags are refused). Flag 0x10 on AddService keeps an existing
// start type. Files are not copied: the programs already lie in the system directory.
//
// A "%name%" that [Strings] does not define is a parse error naming its line. Installing checks
// every line of the section first and then writes everything in one registry transaction: a
// faulty file changes nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vlt {

struct InfLine {
  std::u16string key;  // empty for a bare line
  std::vector<std::u16string> values;
  int line = 0;
};

struct InfFile {
  // Section names in lower case.
  std::map<std::u16string, std::vector<InfLine>> sections;
  const std::vector<InfLine>* Section(std::u16string_view name) const;
  // The first value of key in a section (case-insensitive), or empty.
  std::u16string Value(std::u16string_view section, std::u16string_view key) const;
};

// Parses INF text; *error names the line of a syntax error.
bool ParseInf(const std::u16string& text, const std::u16string& systemDirectory, InfFile* inf,
              std::string* error);

// Installs the services of a section, all or nothing. Returns 0 or a Windows error code with
// *error set.
[[nodiscard]] LONG InstallInfSection(const InfFile& inf, std::u16string_view section,
                                     std::string* error);

}  // namespace vlt
