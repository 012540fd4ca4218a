// Building the configuration record from the Control Center's settings.
#include "driver/config_record.h"

#include <cstring>

#include "platform/base/text.h"

namespace vlt {

// Splits the default masks at each ';'. The text after the last ';' is emitted too, so n
// separators give n+1 lines, and an empty piece would come out as an empty line, which
// JoinMaskLines skips.
std::vector<WString> DefaultExclusionLines() {
  std::vector<WString> lines;
  WStringView all = kDefaultExclusionMasks;
  size_t start = 0;
  for (;;) {
    size_t sep = all.find(u';', start);
    lines.emplace_back(
        all.substr(start, sep == WStringView::npos ? WStringView::npos : sep - start));
    if (sep == WStringView::npos) return lines;
    start = sep + 1;
  }
}

// Worked example: empty text becomes "()", then "()[]"; lacking "##" it gets "##". From then on
// "##" is present, so "__" is appended five times, giving "()[]##__________".
WString CompleteSeparationChars(WStringView text) {
  WString s(text);
  while (s.size() < 16) {
    // An odd unit can only come from the input, since every append adds two; dropping it keeps
    // each pair on units 2i and 2i+1.
    if (s.size() % 2 == 1) s.pop_back();
    if (s.find(u"()") == WString::npos)
      s += u"()";
    else if (s.find(u"[]") == WString::npos)
      s += u"[]";
    else if (s.find(u"##") != WString::npos)
      s += u"__";
    else
      s += u"##";
  }
  // The loop already leaves exactly 16 units for shorter input, since it steps by two from an even
  // size; this line cuts longer input to 16.
  s.resize(16);
  return s;
}

WString JoinMaskLines(const std::vector<WString>& lines, size_t maxUnits) {
  WString joined;
  for (const WString& line : lines) {
    if (line.empty()) continue;
    // The ';' before every mask but the first counts toward the limit. With maxUnits 5, "*.A"
    // takes 3 and "*.B" would need 4 more, so joining stops there.
    size_t needed = line.size() + (joined.empty() ? 0 : 1);
    // break, not continue: a shorter mask further on is also left out, so the result is always a
    // leading run of the non-empty lines.
    if (joined.size() + needed > maxUnits) break;
    if (!joined.empty()) joined.push_back(u';');
    joined += Upcase(line);
  }
  return joined;
}

namespace {

// The folder names of a path of backslash-separated names: characters a name cannot hold are
// dropped, then empty, "." and ".." names.
std::vector<WString> CleanFolderNames(WStringView path) {
  std::vector<WString> names;
  WString name;
  auto finish = [&] {
    if (!name.empty() && name != u"." && name != u"..") names.push_back(name);
    name.clear();
  };
  // A backslash ends a name before IsFileNameChar is asked, since that function rejects the
  // backslash. Other rejected characters vanish, so "a/b" becomes "ab", and "\.:\" becomes "." and
  // is then dropped.
  for (char16_t c : path) {
    if (c == u'\\')
      finish();
    else if (IsFileNameChar(c))
      name.push_back(c);
  }
  finish();
  return names;
}

// Whether text is "\" + folder names separated by "\", with a final "\" when trailing.
bool IsFolderPath(WStringView text, bool trailing) {
  // A lone "\" fails here; "\\" with trailing set passes this test but leaves an empty name and
  // fails below.
  if (text.size() < 2 || text.front() != u'\\') return false;
  if (trailing) {
    if (text.back() != u'\\') return false;
    text.remove_suffix(1);
  }
  text.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u'\\', start);
    WStringView name =
        text.substr(start, end == WStringView::npos ? WStringView::npos : end - start);
    // Empty names also catch doubled backslashes, as in "\a\\b\".
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
      if (!IsFileNameChar(c)) return false;
    if (end == WStringView::npos) return true;
    start = end + 1;
  }
}

// NUL-terminated within the field, and nothing but NUL after the terminator.
template <size_t N>
ConfigRecordFault CheckText(const LeText<N>& field) {
  const size_t n = field.Length();
  // A length of N or more leaves no unit for the NUL within the field.
  if (n >= N) return ConfigRecordFault::kUnterminatedText;
  // Starts at the terminator's own two bytes, so the NUL and all padding after it must be zero.
  for (size_t i = 2 * n; i < 2 * N; ++i)
    if (field.bytes[i] != 0) return ConfigRecordFault::kBytesAfterText;
  return ConfigRecordFault::kNone;
}

}  // namespace

bool IsFileNameChar(char16_t c) {
  // Units below 0x20 are control characters; everything from 0x20 up passes unless it is listed.
  if (c < 0x20) return false;
  return WStringView(u"\\/:*?\"<>|").find(c) == WStringView::npos;
}

ConfigRecordFault CheckConfigRecord(const VAULTINE_CONFIG& r) {
  // Text fields are checked before either directory is read as a path, so those checks see only
  // terminated, zero-padded text. The first fault found is the one returned.
  if (r.command != 2) return ConfigRecordFault::kCommand;
  for (ConfigRecordFault f :
       {CheckText(r.undeleteDir), CheckText(r.backupDir), CheckText(r.processFilter),
        CheckText(r.fileFilterInclude), CheckText(r.fileFilterExclude)})
    if (f != ConfigRecordFault::kNone) return f;
  if (!IsFolderPath(r.undeleteDir.Get(), true)) return ConfigRecordFault::kBinDirectory;
  const uint8_t flags[] = {r.processFilterIsExclude, r.backupMode,        r.keepDirectoryStructure,
                           r.storeFileName,          r.storeDeletionTime, r.storeProcess,
                           r.storePathName,          r.protectNewVolumes, r.doNotRecycle};
  for (uint8_t f : flags)
    if (f > 1) return ConfigRecordFault::kFlag;
  // Backup mode without a backup folder keeps each entry in its file's own folder; a folder
  // that is named must be one.
  if (r.backupMode && r.backupDir.Length() != 0 && !IsFolderPath(r.backupDir.Get(), false))
    return ConfigRecordFault::kBackupDirectory;
  // All 16 units are checked, since the field has no terminator; a NUL is below 0x20 and so is
  // refused.
  for (size_t i = 0; i < decltype(r.separationChar)::kUnits; ++i)
    if (!IsFileNameChar(r.separationChar.At(i))) return ConfigRecordFault::kSeparators;
  return ConfigRecordFault::kNone;
}

ConfigRecordFault CheckConfigRecordBytes(const void* bytes, size_t size) {
  // Checked before any byte is read, so the copy below reads exactly one record.
  if (bytes == nullptr || size != kConfigRecordSize) return ConfigRecordFault::kSize;
  VAULTINE_CONFIG record;
  std::memcpy(&record, bytes, kConfigRecordSize);
  return CheckConfigRecord(record);
}

const char* ConfigRecordFaultText(ConfigRecordFault fault) {
  switch (fault) {
    case ConfigRecordFault::kNone:
      return "the record is valid";
    case ConfigRecordFault::kSize:
      return "the record is not 6453 bytes long";
    case ConfigRecordFault::kCommand:
      return "the record's command field is not 2";
    case ConfigRecordFault::kUnterminatedText:
      return "a text field of the record has no terminating NUL";
    case ConfigRecordFault::kBytesAfterText:
      return "a text field of the record holds data after its terminating NUL";
    case ConfigRecordFault::kBinDirectory:
      return "the record's bin directory is not a folder name between backslashes";
    case ConfigRecordFault::kBackupDirectory:
      return "the record asks for backup mode with a backup folder that is not a folder name";
    case ConfigRecordFault::kSeparators:
      return "the record's separation characters include one a file name cannot hold";
    case ConfigRecordFault::kFlag:
      return "a flag byte of the record is neither 0 nor 1";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "the record is malformed";
}

VAULTINE_CONFIG BuildConfigRecord(const ConfigInputs& in) {
  // Zero filling leaves every text field NUL-padded, which CheckText requires, and keeps backupDir
  // and processFilter empty.
  VAULTINE_CONFIG r{};
  r.command = 2;

  // "\" + the folder names + "\". The directory keeps its final backslash even when the names
  // must be shortened to fit: whole names are kept while they fit, a first name too long for
  // the field is cut.
  constexpr size_t kDirUnits = decltype(r.undeleteDir)::kUnits - 1;
  // Example: "Data\:Bin" gives "\Data\Bin\". Input with no name left, such as "..", falls back to
  // the default folder.
  std::vector<WString> names = CleanFolderNames(in.binDirectory);
  if (names.empty()) names = CleanFolderNames(kDefaultBinDirectory);
  WString dir = u"\\";
  for (const WString& name : names) {
    // The +1 is the "\" after the name; kDirUnits keeps one of the field's 64 units for the NUL,
    // so dir is at most 63 units.
    if (dir.size() + name.size() + 1 > kDirUnits) {
      // The first name is cut only when no name has gone in yet: to 61 units, so "\" + 61 + "\" is
      // exactly 63. Otherwise the names already placed stay and the rest are dropped.
      if (dir.size() == 1) dir += name.substr(0, kDirUnits - 2) + u'\\';
      break;
    }
    dir += name + u"\\";
  }
  r.undeleteDir.Set(dir);
  // backupDir and processFilter stay empty.

  constexpr size_t kMaskUnits = decltype(r.fileFilterInclude)::kUnits - 1;
  r.fileFilterInclude.Set(JoinMaskLines(in.includeLines, kMaskUnits));
  r.fileFilterExclude.Set(JoinMaskLines(in.excludeLines, kMaskUnits));
  WString separators;
  // Filtering comes before completing, and the pairs CompleteSeparationChars appends are all file
  // name characters, so all 16 units pass the kSeparators check.
  for (char16_t c : in.separationChars)
    if (IsFileNameChar(c)) separators.push_back(c);
  r.separationChar.SetUnits(CompleteSeparationChars(separators));

  r.fileSizeMin = in.fileSizeMin;
  r.fileSizeMax = in.fileSizeMax;
  // Fixed flags, each 0 or 1, so the kFlag check passes.
  r.processFilterIsExclude = 1;
  r.backupMode = 0;
  r.keepDirectoryStructure = in.keepDirectoryStructure ? 1 : 0;
  r.storeFileName = 1;
  r.storeDeletionTime = 1;
  r.storeProcess = 1;
  r.storePathName = 0;
  r.protectNewVolumes = in.protectNewVolumes ? 1 : 0;
  r.doNotRecycle = 0;
  return r;
}

}  // namespace vlt
