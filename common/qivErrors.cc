// Assertion reports, busy cursor and error window wording.
#include "common/qivErrors.h"

#include <cstdio>
#include <mutex>

#include "platform/base/text.h"

using vlt::Downcase;
using vlt::EqualsNoCase;
using vlt::Utf16ToUtf8;

// Counts nested hourglass requests; the cursor goes back only when the count falls to zero.
std::atomic<int> qivHourGlassCount{0};

namespace {

std::mutex g_hooksMutex;  // guards the reporters below
AssertReporter g_assertReporter;
ErrorMessageReporter g_messageReporter;
CursorHook g_cursorHook;
ErrorWindow g_errorWindow;
std::u16string g_appTitle = u"Vaultine";
// Kept apart from the hooks, so qivCurrentCursor reads it without taking a lock.
std::atomic<CursorShape> g_cursor{CursorShape::Default};

// Error window state: busy while a report is handled; the last message shown.
std::mutex g_errorMutex;  // guards g_lastError
std::u16string g_lastError;
// Set while a memory report is handled, so that a second report arriving meanwhile is dropped and
// not queued.
std::atomic<bool> g_errorBusy{false};

// The hook is copied under the lock and called after the lock is released, so a hook that calls
// one of the setters here does not block on the same mutex.
void SetCursor(CursorShape shape) {
  g_cursor = shape;
  CursorHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    hook = g_cursorHook;
  }
  if (hook) hook(shape);
}

}  // namespace

// With no reporter set, the caption and text go to stderr.
void qivAssert(bool condition, std::u16string_view name) {
  if (condition) return;
  std::u16string caption = std::u16string(kAssertCaptionPrefix) + std::u16string(name);
  AssertReporter reporter;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    reporter = g_assertReporter;
  }
  if (reporter) {
    reporter(caption, kAssertText);
  } else {
    std::fprintf(stderr, "%s: %s\n", Utf16ToUtf8(caption).c_str(),
                 Utf16ToUtf8(kAssertText).c_str());
  }
}

void qivSetAssertReporter(AssertReporter reporter) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_assertReporter = std::move(reporter);
}

void qivSetErrorMessageReporter(ErrorMessageReporter reporter) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_messageReporter = std::move(reporter);
}

void qivShowErrorMessage(const std::u16string& text) {
  ErrorMessageReporter reporter;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    reporter = g_messageReporter;
  }
  if (reporter) {
    reporter(text);
  } else {
    std::fprintf(stderr, "%s\n", Utf16ToUtf8(text).c_str());
  }
}

void qivSetCursorHook(CursorHook hook) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_cursorHook = std::move(hook);
}

CursorShape qivCurrentCursor() {
  return g_cursor;
}

void qivCursorHourGlass() {
  // The hook runs only on the change to the hourglass; nested calls just raise the count.
  if (g_cursor != CursorShape::HourGlass) SetCursor(CursorShape::HourGlass);
  ++qivHourGlassCount;
}

void qivCursorRestore() {
  int now = --qivHourGlassCount;
  if (now < 0) qivAssert(false, u"qivCursorRestore: qivHourGlassCount<0");
  // The default cursor returns only when the count reaches exactly zero.
  if (now == 0) SetCursor(CursorShape::Default);
}

// Drops every pending hourglass request at once.
void qivCursorReset() {
  qivHourGlassCount = 0;
  SetCursor(CursorShape::Default);
}

void qivSetErrorWindow(ErrorWindow window, std::u16string applicationTitle) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_errorWindow = std::move(window);
  g_appTitle = std::move(applicationTitle);
}

namespace {
enum class ErrorKind { Warning, Failure, Other };

// Matches substrings without regard to case, and the warning test comes first: a kind naming both
// "MemoryWarning" and "out of memory" is a warning.
ErrorKind Classify(std::u16string_view kind) {
  std::u16string k = Downcase(kind);
  if (k.find(u"memorywarning") != std::u16string::npos) return ErrorKind::Warning;
  if (k.find(u"out of memory") != std::u16string::npos ||
      k.find(u"not enough storage") != std::u16string::npos)
    return ErrorKind::Failure;
  return ErrorKind::Other;
}
}  // namespace

// Warnings open with "WARNING", all other kinds with "An error has occurred". An unknown kind
// becomes the body itself, without the note on process limits. The caller and the details follow,
// each after a blank line, only when they are not empty.
std::u16string qivMemoryWarningText(std::u16string_view kind, std::u16string_view details,
                                    std::u16string_view caller) {
  ErrorKind k = Classify(kind);
  std::u16string body;
  if (k == ErrorKind::Warning) {
    body = u"Available memory for this program is running out. ";
  } else if (k == ErrorKind::Failure) {
    body = u"This program has run out of memory. ";
  } else {
    body = std::u16string(kind);
  }
  // The platform is a 64-bit system: the note on 32-bit process limits goes with the
  // memory messages.
  if (k != ErrorKind::Other)
    body +=
        u"Your system may have more memory available, but the application is hitting the "
        u"limits for a 32 bit process.";
  std::u16string msg =
      k == ErrorKind::Warning ? u"WARNING\r\n\r\n" : u"An error has occurred\r\n\r\n";
  msg += body;
  if (!caller.empty()) msg += u"\r\n\r\nCaller: " + std::u16string(caller);
  if (!details.empty()) msg += u"\r\n\r\n" + std::u16string(details);
  return msg;
}

void qivMemoryWarning(std::u16string_view kind, std::u16string_view details,
                      std::u16string_view caller) {
  bool expected = false;
  // Only one report is handled at a time; a report that arrives while another is being handled is
  // dropped.
  if (!g_errorBusy.compare_exchange_strong(expected, true)) return;  // one report at a time
  std::u16string msg = qivMemoryWarningText(kind, details, caller);
  bool show = false;
  {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    // A message equal to the last one shown, ignoring case, is not shown again.
    if (!EqualsNoCase(msg, g_lastError)) {
      g_lastError = msg;
      show = true;
    }
  }
  if (show) {
    // Clears any hourglass first, so that the window is not shown under a busy cursor.
    qivCursorReset();
    ErrorWindow window;
    ErrorWindowReport report;
    {
      std::lock_guard<std::mutex> lock(g_hooksMutex);
      window = g_errorWindow;
      report.caption = g_appTitle;
    }
    report.message = msg;
    report.plainError = Classify(kind) == ErrorKind::Other;
    if (window) {
      window(report);
    } else {
      std::fprintf(stderr, "%s\n", Utf16ToUtf8(msg).c_str());
    }
  }
  // Cleared on every path, including when nothing was shown.
  g_errorBusy = false;
}
