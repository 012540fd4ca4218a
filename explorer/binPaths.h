// The texts of the explorer: how bin paths, tree node texts and listing fields are formed.
//
// The explorer works on Windows paths of bins: a volume's drive part ("C:", or "\\server\share"
// for a network path), the bin directory name below the volume root, and the folders below the
// bin, which mirror the folders the protected files were deleted from. These routines turn such
// paths into tree node texts and original folders, and format the listing's sizes and times.
// They keep no state and may be called from any thread (the time formatting from the window
// thread, as QLocale wants).
#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The bin directory name used when the stored configuration gives none.
inline constexpr char16_t kDefaultVaultineDir[] = u"_VAULTINE_";

// The drive part of a path: the drive letter and colon ("C:"), or for a network path the two
// backslashes, server and share ("\\server\share"). Empty when the path has neither.
std::u16string DrivePart(std::u16string_view path);

// The text of the volume node of a bin directory: its drive part and a backslash, upper-cased
// ("C:\", "\\SERVER\SHARE\").
std::u16string VolumeNodeText(std::u16string_view binDirectory);

// A bin directory name as configured, with its trailing and then its leading backslashes
// removed; the default name when nothing remains.
std::u16string TrimBinDirName(std::u16string_view configured);

// The path with its first occurrence of binNameLower (matched in the lower-cased path) removed
// together with the one character after it; the path unchanged when it does not occur. The
// result is lower-cased when lowerResult is set, else it keeps the path's own case.
std::u16string StripBinDirName(std::u16string_view path, std::u16string_view binNameLower,
                               bool lowerResult);

// The original folder of a bin entry: the entry's folder (with its trailing backslash) with the
// bin directory name and the backslash after it taken out, then one trailing backslash removed.
// C:\_VAULTINE_\Users\Bob\x gives C:\Users\Bob; C:\_VAULTINE_\x gives C:.
std::u16string OriginalFolder(std::u16string_view entryPath, std::u16string_view binNameLower);

// The file name part of a path (after the last backslash).
std::u16string_view EntryFileName(std::u16string_view entryPath);

// A size in decimal, "0" put in front while it has at most 10 characters: 7 gives
// "00000000007"; 11 digits and more stay unchanged.
std::u16string PaddedSize(uint64_t size);
// The same text put into *out (which keeps its capacity).
void AssignPaddedSize(uint64_t size, std::u16string* out);
// The padded text without its leading zeros; "0" when nothing remains.
std::u16string UnpaddedSize(std::u16string_view padded);

// Texts of one width whose ordinal order is the order of the values they stand for, for
// sorting the listing by value: a size (given as its decimal text, padded or not; anything but
// digits counts as 0) as 20 digits, and a date-time value as its milliseconds from a point long
// before any file time, 20 digits.
std::u16string SizeSortKey(std::u16string_view decimal);
std::u16string TimeSortKey(double dateTime);

// A name or path as the user reads it: the characters a Windows name cannot hold, which cross
// the platform as private-use characters (\ : * ? " < > |), shown as themselves; control
// characters keep their private-use form. Only for showing: a name turned back this way no
// longer names the file.
std::u16string ShownName(std::u16string_view name);

// The names of a path split at backslashes, in order; empty names are kept.
std::vector<std::u16string> SplitPath(std::u16string_view path);

// The long time format of a locale without its time-zone name ("h:mm:ss AP" for en_US).
QString LongTimeFormat(const QLocale& locale);

// A date-time value (days since 30 December 1899, the time of day as the fraction) as the
// locale's short date, a blank and its long time (whole seconds, the value rounded to the
// millisecond first). Before the origin the whole days count back
// and the time of day is still the fraction's absolute value.
QString DateTimeText(double dateTime, const QLocale& locale);

// Formats date-time values with one locale, as DateTimeText does. The formats are looked up
// once, and the texts of dates already formatted are kept (a bin's entries share few dates;
// the kept texts are bounded). The time format is taken apart once into its fixed texts and
// its fields (hour, minute, second, AM/PM), and the locale itself formats every value each
// field can take, so that a time costs a few appends; a format holding anything else (a time
// zone) is left to the locale each time, and so is one whose pieces do not give the locale's
// own text for a set of sample times.
class DateTimeFormatter {
 public:
  explicit DateTimeFormatter(const QLocale& locale);
  // With formats of the caller's instead of the locale's short date and long time.
  DateTimeFormatter(const QLocale& locale, const QString& dateFormat, const QString& timeFormat);
  QString operator()(double dateTime) const;
  // Appends the same text to *out.
  void Append(double dateTime, std::u16string* out) const;
  // Whether times are put together from the pieces of the format (for tests).
  bool TakesTimesApart() const { return !pieces_.empty(); }

 private:
  // A piece of the time format: a fixed text (texts[0]) or a field, whose value indexes texts.
  enum class Field { kText, kHour, kMinute, kSecond, kAmPm };
  struct Piece {
    Field field = Field::kText;
    std::vector<std::u16string> texts;
  };
  // Takes the time format apart into pieces_; false (and no pieces) when it cannot.
  bool TakeApart();
  void AppendTime(int secondOfDay, std::u16string* out) const;

  QLocale locale_;
  QString dateFormat_, timeFormat_;
  std::vector<Piece> pieces_;
  mutable QHash<qint64, QString> dates_;  // by day, counted from the origin
  mutable QHash<int, QString> times_;     // by second of the day, when not taken apart
};
