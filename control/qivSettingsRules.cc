// The window-free rules of the Control Center's settings pages.
#include "control/qivSettingsRules.h"

#include <QRegularExpression>
#include <limits>

#include "driver/config_record.h"
#include "platform/base/osversion.h"

// Separators vanish silently; any other character outside kBinDirectoryChars is dropped and
// flagged, e.g. "my bin/\*" gives "my bin" with removedInvalid set by the star alone.
CleanedBinDirectory CleanBinDirectoryName(const QString& text) {
  CleanedBinDirectory out;
  const QString allowed = QString::fromLatin1(kBinDirectoryChars);
  for (QChar c : text) {
    if (c == u'\\' || c == u'/') continue;
    if (!allowed.contains(c)) {
      out.removedInvalid = true;
      continue;
    }
    out.name.append(c);
  }
  return out;
}

// Empty pieces from leading, trailing or doubled separators are skipped, but a single piece that
// is blank-only, "." or ".." rejects the whole name; any stays false when no real component is
// seen, so "" and "\" are refused.
bool IsSafeBinDirectoryName(const QString& text) {
  bool any = false;
  for (const QString& part : text.split(QRegularExpression(QStringLiteral("[\\\\/]")))) {
    if (part.isEmpty()) continue;  // leading, trailing or doubled separators
    const QString trimmed = part.trimmed();
    if (trimmed.isEmpty() || trimmed == u'.' || trimmed == QStringLiteral("..")) return false;
    any = true;
  }
  return any;
}

// Stripping every backslash lets "\Windows\" and even "\win\dows" match; extra blanks are kept, so
// "program  files" does not.
bool IsReservedBinDirectoryName(const QString& name) {
  QString n = name.toLower();
  n.remove(u'\\');
  return n == QStringLiteral("windows") || n == QStringLiteral("program files");
}

QString NormalizeSeparationChars(const QString& text) {
  const QString allowed = QString::fromLatin1(kDefaultSeparationText);
  QString s;
  for (QChar c : text)
    if (allowed.contains(c)) s.append(c);
  s += allowed;
  // Keep the first two occurrences of each character: the user's pairs come first and the
  // default pairs fill in behind them.
  for (int i = 1; i < s.size();) {
    // A character already seen twice before position i is removed and i stays put so the next one
    // slides in. Trace "((((": the 3rd and 4th "(" and the default "(" go, leaving 17 characters
    // that the cut to 16 makes "(()[]{}##__!!$$~".
    if (s.left(i).count(s[i]) >= 2)
      s.remove(i, 1);
    else
      ++i;
  }
  return s.left(16);
}

std::vector<std::u16string> ToWideLines(const QStringList& lines) {
  std::vector<std::u16string> out;
  out.reserve(lines.size());
  for (const QString& l : lines) out.push_back(l.toStdU16String());
  return out;
}

// The two joins agree only when the limit cut nothing; the caller gets the unlimited length even
// when the list does not fit.
bool MaskListFits(const QStringList& lines, int* joinedLength) {
  std::vector<std::u16string> wide = ToWideLines(lines);
  const std::u16string all = vlt::JoinMaskLines(wide, std::numeric_limits<size_t>::max());
  const std::u16string kept = vlt::JoinMaskLines(wide, kMaskListMaxLength);
  if (joinedLength) *joinedLength = static_cast<int>(all.size());
  return all == kept;
}

SystemVerdict CheckSystemVersion(const SystemVersionInfo& info) {
  // An unreadable or non-NT system is refused before any number is read; only that exact build
  // below pack 2 is too old, so 5.2 or later passes whatever its pack.
  if (!info.readable || !info.nt) return SystemVerdict::Unsupported;
  if (info.major == 5 && info.minor == 1 && info.build == 2600 && info.servicePackMajor < 2)
    return SystemVerdict::ServicePackTooOld;
  return SystemVerdict::Supported;
}

SystemVersionInfo CurrentSystemVersion() {
  vlt::OsVersion v = vlt::GetOsVersion();
  SystemVersionInfo info;
  info.nt = v.nt;
  info.major = v.major;
  info.minor = v.minor;
  info.build = v.build;
  return info;
}

std::vector<CommandLineAction> ParseCommandLine(const QStringList& arguments) {
  std::vector<CommandLineAction> actions;
  for (const QString& a : arguments) {
    // Lower-casing makes "/START" match; each known argument appends one action in order,
    // duplicates kept, while "start" or "/start2" are ignored.
    const QString arg = a.toLower();
    if (arg == QStringLiteral("/start"))
      actions.push_back(CommandLineAction::Start);
    else if (arg == QStringLiteral("/stop"))
      actions.push_back(CommandLineAction::Stop);
    else if (arg == QStringLiteral("/minimize") || arg == QStringLiteral("/minimized"))
      actions.push_back(CommandLineAction::Minimize);
    else if (arg == QStringLiteral("/uninstall"))
      actions.push_back(CommandLineAction::Uninstall);
    else if (arg == QStringLiteral("/log") || arg == QStringLiteral("/debug"))
      actions.push_back(CommandLineAction::ShowLog);
  }
  return actions;
}

QString LogonStartCommandLine(const QString& programPath, bool runMinimized) {
  QString command = programPath;
  // A path with a blank gets quotes unless it already starts with one: C:\My Apps\v.exe becomes
  // "C:\My Apps\v.exe" /start.
  if (command.contains(u' ') && !command.startsWith(u'"')) command = u'"' + command + u'"';
  command += QStringLiteral(" /start");
  if (runMinimized) command += QStringLiteral(" /minimized");
  return command;
}

QString ProtectionStateText(int filterState, int volumes, const QString& refusedNote) {
  QString text;
  switch (filterState) {
    case 3:
      // Zero or a negative count gives the text without a number.
      text = volumes == 1  ? QStringLiteral("Protecting files on 1 volume.")
             : volumes > 1 ? QStringLiteral("Protecting files on %1 volumes.").arg(volumes)
                           : QStringLiteral("Protecting files.");
      break;
    case 2:
      text = QStringLiteral(
          "Protection is stopped: the filter is loaded but protects no volume. Press Start to "
          "protect files.");
      break;
    case 1:
      text = QStringLiteral(
          "Protection is stopped: the filter is not loaded. Press Start to load it and protect "
          "files.");
      break;
    // Any state outside 1 to 3, including 0, reads as unreadable.
    default:
      text = QStringLiteral("The state of protection cannot be read at the moment.");
      break;
  }
  // A note of only blanks adds nothing.
  const QString note = refusedNote.trimmed();
  if (!note.isEmpty())
    text += QStringLiteral("\nDeletions were refused, so those files stayed in place:\n") + note;
  return text;
}
