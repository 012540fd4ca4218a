// Error reporting shared by every program: assertion reports, the counted busy cursor and the
// memory-shortage report.
//
// Programming errors (bad index, missing object, inconsistent arguments) are reported with
// qivAssert and execution goes on. How a report reaches the user is replaceable: by default a
// line on standard error; the desktop programs install their message box and error window.
// All functions may be called from any thread; the reporters are called on the calling thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

// Caption prefix and text of an assertion report.
inline constexpr char16_t kAssertCaptionPrefix[] = u"Assertion Failed: ";
inline constexpr char16_t kAssertText[] =
    u"Please help us improve this produt. Send a bug report from our website and tell us what "
    u"led to this situation.";

// Reports "Assertion Failed: " + name when condition is false, then returns.
void qivAssert(bool condition, std::u16string_view name);

// Receives (caption, text) of an assertion report. Replacing it is not synchronized with
// reports in flight: install it at program start.
using AssertReporter =
    std::function<void(const std::u16string& caption, const std::u16string& text)>;
// Installs a reporter; an empty function restores the default (one line on standard error).
void qivSetAssertReporter(AssertReporter reporter);

// The process-wide busy counter.
extern std::atomic<int> qivHourGlassCount;

enum class CursorShape { Default, HourGlass };
// Changes the screen cursor; the desktop programs install one that calls the toolkit. The
// default does nothing. REQUIRES: called on the window thread by the desktop programs.
using CursorHook = std::function<void(CursorShape)>;
void qivSetCursorHook(CursorHook hook);
// The shape last set through the hook.
CursorShape qivCurrentCursor();

// Begins a busy period: the hourglass shows until the outermost period ends.
void qivCursorHourGlass();
// Ends a busy period; reports "qivCursorRestore: qivHourGlassCount<0" without a matching begin.
void qivCursorRestore();
// Forgets all busy periods and shows the default cursor.
void qivCursorReset();

// Error messages for the user (a dialog with one OK button in the desktop programs). The
// default writes the text to standard error. Install at program start.
using ErrorMessageReporter = std::function<void(const std::u16string& text)>;
void qivSetErrorMessageReporter(ErrorMessageReporter reporter);
void qivShowErrorMessage(const std::u16string& text);

// Memory-shortage and error report. Classifies kind (lower-cased): "memorywarning" is a warning,
// "out of memory" or "not enough storage" a failure, anything else is shown as it is. The
// message is worded and passed to the error window, unless a report is already being handled
// or the message equals (ignoring case) the one shown last.
struct ErrorWindowReport {
  std::u16string caption;  // the application title
  std::u16string message;
  bool plainError;  // the "Send bug report" button shows only for a plain error
};
using ErrorWindow = std::function<void(const ErrorWindowReport&)>;
// Installs the error window; the default writes the message to standard error.
void qivSetErrorWindow(ErrorWindow window, std::u16string applicationTitle);
void qivMemoryWarning(std::u16string_view kind, std::u16string_view details,
                      std::u16string_view caller);
// The message qivMemoryWarning would show, without showing it.
std::u16string qivMemoryWarningText(std::u16string_view kind, std::u16string_view details,
                                    std::u16string_view caller);
