// The rules behind the Control Center's settings pages that need no window: the bin directory
// name and separation character clean-up, the mask list fit, the system version check and the
// command line.
//
// Pure functions over text; callable from any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

// Characters a bin directory name may hold (the first is a space).
inline constexpr char kBinDirectoryChars[] =
    " abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.&!#~";
inline constexpr char kDefaultSeparationText[] = "()[]{}##__!!$$~~";
inline constexpr char kDefaultBinDirectoryText[] = "\\_VAULTINE_";
// The longest text the bin directory box takes: the record keeps "\" + name + "\" and a NUL in
// 64 code units.
inline constexpr int kBinDirectoryMaxLength = 62;
// The longest joined mask list the record keeps (1024 code units with the NUL).
inline constexpr int kMaskListMaxLength = 1023;

struct CleanedBinDirectory {
  QString name;                 // without any "\" or "/"
  bool removedInvalid = false;  // a character other than "\" and "/" was dropped
};

// Drops every "\" and "/" silently and every other character outside kBinDirectoryChars.
CleanedBinDirectory CleanBinDirectoryName(const QString& text);

// Whether a bin directory name names a folder of its own below the volume root: it has at least
// one component ("\" and "/" separate them), and none is empty after trimming blanks, "." or
// "..". Any other name could make the root, or a folder outside the volume, the bin that
// maintenance and "Delete ALL" empty.
bool IsSafeBinDirectoryName(const QString& text);

// Whether a name is one of the system's own folders ("windows", "program files"), compared
// without regard to case and backslashes.
bool IsReservedBinDirectoryName(const QString& name);

// The separation characters as the box keeps them: characters outside the default set dropped,
// the default pairs appended, no character more than twice, cut to 16.
QString NormalizeSeparationChars(const QString& text);

// Whether the lines, joined with ";" as the record keeps them, fit the record's field whole;
// *joinedLength receives the length they would need.
bool MaskListFits(const QStringList& lines, int* joinedLength = nullptr);

// The lines of a memo as the record builder takes them.
std::vector<std::u16string> ToWideLines(const QStringList& lines);

// What the start-up version check decides.
enum class SystemVerdict { Supported, ServicePackTooOld, Unsupported };

struct SystemVersionInfo {
  bool readable = true;
  bool nt = true;
  unsigned major = 0, minor = 0, build = 0;
  unsigned servicePackMajor = 0;
};

// XP (5.1 build 2600) below service pack 2 is too old; a system that is not NT or whose version
// cannot be read is not supported; anything else is.
SystemVerdict CheckSystemVersion(const SystemVersionInfo& info);
// The running system as the platform reports it.
SystemVersionInfo CurrentSystemVersion();

// What one command-line argument asks for.
enum class CommandLineAction { Start, Stop, Minimize, Uninstall, ShowLog };

// The actions of the arguments, in their order; unknown arguments are left out. Arguments are
// compared without regard to case.
std::vector<CommandLineAction> ParseCommandLine(const QStringList& arguments);

// The log-on start command of a program path: the path, enclosed in double quotes when it holds
// a blank and does not begin with one already, then " /start", then " /minimized" when the
// program is to start minimized.
QString LogonStartCommandLine(const QString& programPath, bool runMinimized);

// The state of protection in words for the Main page: filterState as qivQueryFilterState gives
// it (0 unknown, 1 not loaded, 2 loaded and attached nowhere, 3 protecting), volumes the number
// of volumes protected, refusedNote the filter's note on deletions it refused (empty: none).
QString ProtectionStateText(int filterState, int volumes, const QString& refusedNote);
