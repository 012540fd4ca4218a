// Bin paths, node texts and listing fields of the explorer.
#include "explorer/binPaths.h"

#include <QDate>
#include <QTime>
#include <algorithm>
#include <cmath>

#include "platform/base/text.h"
#include "platform/files/names.h"

std::u16string DrivePart(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return std::u16string(path.substr(0, 2));
  if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\') {
    const size_t server = path.find(u'\\', 2);
    if (server == std::u16string_view::npos) return std::u16string(path);
    const size_t share = path.find(u'\\', server + 1);
    return std::u16string(path.substr(0, share));
  }
  return {};
}

std::u16string VolumeNodeText(std::u16string_view binDirectory) {
  return vlt::Upcase(DrivePart(binDirectory) + u"\\");
}

std::u16string TrimBinDirName(std::u16string_view configured) {
  while (!configured.empty() && configured.back() == u'\\') configured.remove_suffix(1);
  while (!configured.empty() && configured.front() == u'\\') configured.remove_prefix(1);
  return configured.empty() ? std::u16string(kDefaultVaultineDir) : std::u16string(configured);
}

std::u16string StripBinDirName(std::u16string_view path, std::u16string_view binNameLower,
                               bool lowerResult) {
  const std::u16string lower = vlt::Downcase(path);
  std::u16string result = lowerResult ? lower : std::u16string(path);
  if (binNameLower.empty()) return result;
  const size_t at = lower.find(binNameLower);
  if (at != std::u16string::npos) result.erase(at, binNameLower.size() + 1);
  return result;
}

std::u16string_view EntryFileName(std::u16string_view entryPath) {
  const size_t slash = entryPath.rfind(u'\\');
  return slash == std::u16string_view::npos ? entryPath : entryPath.substr(slash + 1);
}

std::u16string OriginalFolder(std::u16string_view entryPath, std::u16string_view binNameLower) {
  const size_t slash = entryPath.rfind(u'\\');
  const std::u16string_view folder =
      slash == std::u16string_view::npos ? std::u16string_view() : entryPath.substr(0, slash + 1);
  std::u16string result = StripBinDirName(folder, binNameLower, false);
  if (!result.empty() && result.back() == u'\\') result.pop_back();
  return result;
}

void AssignPaddedSize(uint64_t size, std::u16string* out) {
  char16_t digits[20];  // 2^64 has 20 decimal digits
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + size % 10);
    size /= 10;
  } while (size != 0);
  out->clear();
  if (n <= 10) out->append(static_cast<size_t>(11 - n), u'0');
  while (n > 0) out->push_back(digits[--n]);
}

std::u16string PaddedSize(uint64_t size) {
  std::u16string text;
  AssignPaddedSize(size, &text);
  return text;
}

std::u16string UnpaddedSize(std::u16string_view padded) {
  const size_t first = padded.find_first_not_of(u'0');
  return first == std::u16string_view::npos ? std::u16string(u"0")
                                            : std::u16string(padded.substr(first));
}

namespace {

std::u16string FixedDigits(uint64_t value) {
  std::u16string text(20, u'0');
  for (size_t i = text.size(); i-- > 0 && value > 0; value /= 10)
    text[i] = static_cast<char16_t>(u'0' + value % 10);
  return text;
}

}  // namespace

std::u16string SizeSortKey(std::u16string_view decimal) {
  uint64_t value = 0;
  for (char16_t c : decimal) {
    if (c < u'0' || c > u'9') return FixedDigits(0);
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  return FixedDigits(value);
}

std::u16string TimeSortKey(double dateTime) {
  // Ten million days either side of the origin holds every time a file can carry.
  constexpr double kMsPerDay = 86400000.0;
  constexpr double kShift = 1e7 * kMsPerDay;
  const double ms = std::clamp(std::round(dateTime * kMsPerDay) + kShift, 0.0, 2 * kShift);
  return FixedDigits(static_cast<uint64_t>(ms));
}

std::u16string ShownName(std::u16string_view name) {
  std::u16string shown(name);
  for (char16_t& c : shown) {
    if (c < vlt::kMappedCharBase || c > vlt::kMappedCharBase + 0x7F) continue;
    const char16_t original = static_cast<char16_t>(c - vlt::kMappedCharBase);
    // Control characters stay as they are: shown as themselves they would break the line.
    if (original >= 0x20 && vlt::IsWindowsReservedChar(original)) c = original;
  }
  return shown;
}

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> names;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find(u'\\', start);
    names.emplace_back(path.substr(start, slash - start));
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

QString LongTimeFormat(const QLocale& locale) {
  // The long format names the time zone ("t"); the listing shows the time of day only, as the
  // deletion time is already local.
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    result += c;
  }
  return result.simplified();
}

namespace {

// The day (counted from the origin, 30 December 1899) and the millisecond of the day of a
// date-time value.
void SplitDateTime(double dateTime, qint64* day, int* msOfDay) {
  double whole = std::trunc(dateTime);
  int64_t ms = std::llround(std::fabs(dateTime - whole) * 86'400'000.0);
  if (ms >= 86'400'000) {
    // The time of day is added to the date on both sides of the origin.
    ms -= 86'400'000;
    whole += 1;
  }
  *day = static_cast<qint64>(whole);
  *msOfDay = static_cast<int>(ms);
}

constexpr qsizetype kMaxKept = 4096;

void AppendQ(const QString& text, std::u16string* out) {
  out->append(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace

DateTimeFormatter::DateTimeFormatter(const QLocale& locale)
    : DateTimeFormatter(locale, locale.dateFormat(QLocale::ShortFormat), LongTimeFormat(locale)) {}

DateTimeFormatter::DateTimeFormatter(const QLocale& locale, const QString& dateFormat,
                                     const QString& timeFormat)
    : locale_(locale), dateFormat_(dateFormat), timeFormat_(timeFormat) {
  if (!TakeApart()) pieces_.clear();
}

bool DateTimeFormatter::TakeApart() {
  // The format is read as the locale reads a time format: a quoted part is fixed text; h, H, m
  // and s stand for a field of one or two letters, "a" or "A" (with a "p" or "P" after it) for
  // AM/PM, "z" or "zzz" for the milliseconds, "t" for the time zone; any other character is
  // itself. Where an AM/PM field is present, "h" counts the hours 1 to 12.
  struct Token {
    Field field;
    QString format;  // the token's own letters, which the locale formats alone
  };
  std::vector<Token> tokens;
  bool twelveHours = false;
  const QString& f = timeFormat_;
  const qsizetype n = f.size();
  for (qsizetype i = 0; i < n;) {
    const char16_t c = f[i].unicode();
    qsizetype take = 1;
    if (c == u'\'') {
      qsizetype j = i + 1;
      if (j < n && f[j] == u'\'') {
        ++j;  // two quotes outside a quoted part: a quote
      } else {
        while (j < n) {
          if (f[j] != u'\'') {
            ++j;
          } else if (j + 1 < n && f[j + 1] == u'\'') {
            j += 2;  // two quotes inside: a quote
          } else {
            ++j;  // the closing quote
            break;
          }
        }
      }
      tokens.push_back({Field::kText, f.mid(i, j - i)});
      i = j;
      continue;
    }
    qsizetype run = 1;
    while (i + run < n && f[i + run] == c) ++run;
    Field field = Field::kText;
    switch (c) {
      case u'h':
      case u'H':
        field = Field::kHour;
        take = std::min<qsizetype>(run, 2);
        break;
      case u'm':
        field = Field::kMinute;
        take = std::min<qsizetype>(run, 2);
        break;
      case u's':
        field = Field::kSecond;
        take = std::min<qsizetype>(run, 2);
        break;
      case u'a':
      case u'A':
        field = Field::kAmPm;
        take = (i + 1 < n && (f[i + 1] == u'p' || f[i + 1] == u'P')) ? 2 : 1;
        twelveHours = true;
        break;
      case u'z':
        take = run >= 3 ? 3 : 1;  // the listing's times are whole seconds: a fixed text
        break;
      case u't':
        return false;  // the zone's name is the locale's business
      default:
        take = run;
        break;
    }
    tokens.push_back({field, f.mid(i, take)});
    i += take;
  }

  for (const Token& token : tokens) {
    Piece piece;
    piece.field = token.field;
    switch (token.field) {
      case Field::kText: {
        const std::u16string text = locale_.toString(QTime(0, 0, 0), token.format).toStdU16String();
        if (!pieces_.empty() && pieces_.back().field == Field::kText) {
          pieces_.back().texts[0] += text;
          continue;
        }
        piece.texts.push_back(text);
        break;
      }
      case Field::kHour:
        for (int hour = 0; hour < 24; ++hour) {
          // Alone, the token counts 0 to 23: it is given the hour its clock shows.
          int shown = hour;
          if (twelveHours && token.format[0] == u'h') shown = hour % 12 == 0 ? 12 : hour % 12;
          piece.texts.push_back(
              locale_.toString(QTime(shown, 0, 0), token.format).toStdU16String());
        }
        break;
      case Field::kMinute:
        for (int minute = 0; minute < 60; ++minute)
          piece.texts.push_back(
              locale_.toString(QTime(0, minute, 0), token.format).toStdU16String());
        break;
      case Field::kSecond:
        for (int second = 0; second < 60; ++second)
          piece.texts.push_back(
              locale_.toString(QTime(0, 0, second), token.format).toStdU16String());
        break;
      case Field::kAmPm:
        for (int hour : {0, 12})
          piece.texts.push_back(locale_.toString(QTime(hour, 0, 0), token.format).toStdU16String());
        break;
    }
    pieces_.push_back(std::move(piece));
  }

  // The pieces stand in for the locale only where they give its own texts.
  std::u16string mine;
  for (int second : {0, 1, 59, 3723, 43199, 43200, 46859, 49322, 86399}) {
    mine.clear();
    AppendTime(second, &mine);
    const QString theirs =
        locale_.toString(QTime::fromMSecsSinceStartOfDay(second * 1000), timeFormat_);
    if (QStringView(theirs) != QStringView(mine.data(), static_cast<qsizetype>(mine.size())))
      return false;
  }
  return true;
}

void DateTimeFormatter::AppendTime(int secondOfDay, std::u16string* out) const {
  const int hour = secondOfDay / 3600, minute = secondOfDay / 60 % 60, second = secondOfDay % 60;
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::kText:
        *out += piece.texts[0];
        break;
      case Field::kHour:
        *out += piece.texts[hour];
        break;
      case Field::kMinute:
        *out += piece.texts[minute];
        break;
      case Field::kSecond:
        *out += piece.texts[second];
        break;
      case Field::kAmPm:
        *out += piece.texts[hour < 12 ? 0 : 1];
        break;
    }
  }
}

void DateTimeFormatter::Append(double dateTime, std::u16string* out) const {
  qint64 dayNumber;
  int msOfDay;
  SplitDateTime(dateTime, &dayNumber, &msOfDay);
  // Dates are kept by their day number, so that a kept one costs no calendar arithmetic.
  auto day = dates_.find(dayNumber);
  if (day == dates_.end()) {
    if (dates_.size() >= kMaxKept) dates_.clear();
    day = dates_.insert(dayNumber,
                        locale_.toString(QDate(1899, 12, 30).addDays(dayNumber), dateFormat_));
  }
  AppendQ(*day, out);
  out->push_back(u' ');
  // The time shows whole seconds: one text serves every time within a second.
  const int second = msOfDay / 1000;
  if (!pieces_.empty()) {
    AppendTime(second, out);
    return;
  }
  auto when = times_.find(second);
  if (when == times_.end()) {
    if (times_.size() >= kMaxKept) times_.clear();
    when = times_.insert(
        second, locale_.toString(QTime::fromMSecsSinceStartOfDay(second * 1000), timeFormat_));
  }
  AppendQ(*when, out);
}

QString DateTimeFormatter::operator()(double dateTime) const {
  std::u16string text;
  Append(dateTime, &text);
  return QString::fromStdU16String(text);
}

QString DateTimeText(double dateTime, const QLocale& locale) {
  return DateTimeFormatter(locale)(dateTime);
}
