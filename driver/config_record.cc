// Building the configuration record from the Control Center's settings.
#include "driver/config_record.h"

#include "platform/base/text.h"

namespace vlt {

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

WString CompleteSeparationChars(WStringView text) {
  WString s(text);
  while (s.size() < 16) {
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
  s.resize(16);
  return s;
}

WString JoinMaskLines(const std::vector<WString>& lines, size_t maxUnits) {
  WString joined;
  for (const WString& line : lines) {
    if (line.empty()) continue;
    size_t needed = line.size() + (joined.empty() ? 0 : 1);
    if (joined.size() + needed > maxUnits) break;
    if (!joined.empty()) joined.push_back(u';');
    joined += Upcase(line);
  }
  return joined;
}

VAULTINE_CONFIG BuildConfigRecord(const ConfigInputs& in) {
  VAULTINE_CONFIG r{};
  r.command = 2;

  // The directory keeps its final backslash even when the name must be shortened to fit.
  constexpr size_t kDirUnits = decltype(r.undeleteDir)::kUnits - 1;
  WString dir = in.binDirectory.substr(0, kDirUnits - 1);
  dir.push_back(u'\\');
  r.undeleteDir.Set(dir);
  // backupDir and processFilter stay empty.

  constexpr size_t kMaskUnits = decltype(r.fileFilterInclude)::kUnits - 1;
  r.fileFilterInclude.Set(JoinMaskLines(in.includeLines, kMaskUnits));
  r.fileFilterExclude.Set(JoinMaskLines(in.excludeLines, kMaskUnits));
  r.separationChar.SetUnits(CompleteSeparationChars(in.separationChars));

  r.fileSizeMin = in.fileSizeMin;
  r.fileSizeMax = in.fileSizeMax;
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
