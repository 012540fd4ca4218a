// Bin paths, node texts and listing fields of the explorer.
#include "explorer/binPaths.h"

#include <QDate>
#include <QTime>
#include <cmath>

#include "platform/base/text.h"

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

std::u16string PaddedSize(uint64_t size) {
  std::u16string text = vlt::ToU16(size);
  if (text.size() <= 10) text.insert(0, 11 - text.size(), u'0');
  return text;
}

std::u16string UnpaddedSize(std::u16string_view padded) {
  const size_t first = padded.find_first_not_of(u'0');
  return first == std::u16string_view::npos ? std::u16string(u"0")
                                            : std::u16string(padded.substr(first));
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

// The calendar date and the time of day of a date-time value.
void SplitDateTime(double dateTime, QDate* date, QTime* time) {
  double whole = std::trunc(dateTime);
  int64_t ms = std::llround(std::fabs(dateTime - whole) * 86'400'000.0);
  if (ms >= 86'400'000) {
    // The time of day is added to the date on both sides of the origin.
    ms -= 86'400'000;
    whole += 1;
  }
  *date = QDate(1899, 12, 30).addDays(static_cast<qint64>(whole));
  *time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
}

}  // namespace

DateTimeFormatter::DateTimeFormatter(const QLocale& locale)
    : locale_(locale),
      dateFormat_(locale.dateFormat(QLocale::ShortFormat)),
      timeFormat_(LongTimeFormat(locale)) {}

QString DateTimeFormatter::operator()(double dateTime) const {
  constexpr qsizetype kMaxKept = 4096;
  QDate date;
  QTime time;
  SplitDateTime(dateTime, &date, &time);
  auto day = dates_.find(date.toJulianDay());
  if (day == dates_.end()) {
    if (dates_.size() >= kMaxKept) dates_.clear();
    day = dates_.insert(date.toJulianDay(), locale_.toString(date, dateFormat_));
  }
  // The time shows whole seconds: one text serves every time within a second.
  const int second = time.msecsSinceStartOfDay() / 1000;
  auto when = times_.find(second);
  if (when == times_.end()) {
    if (times_.size() >= kMaxKept) times_.clear();
    when = times_.insert(
        second, locale_.toString(QTime::fromMSecsSinceStartOfDay(second * 1000), timeFormat_));
  }
  return *day + u' ' + *when;
}

QString DateTimeText(double dateTime, const QLocale& locale) {
  return DateTimeFormatter(locale)(dateTime);
}
