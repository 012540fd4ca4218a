// One running instance per user: window handles in the settings store and the hand-off
// message.
//
// A program's main window publishes a machine-unique handle under its handle value (the value
// name followed by the user name) in the settings store. A second start of the program creates
// the instance mutex (the mutex name followed by the user name); when it already exists, it
// sends kActivateInstanceMessage to the stored handle and waits until the running window has
// handled it. What each side then does is the program's choice.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/mutex/named_mutex.h"
#include "platform/windows/window_messages.h"

inline constexpr vlt::UINT kActivateInstanceMessage = 0x8880;

// Reads the stored handle, creates the instance mutex (not owned) into *mutex and, when it
// already existed, sends kActivateInstanceMessage (both parameters 0) to the stored handle.
// Returns true when another instance holds the mutex. *sent receives the send's result (0, or
// ERROR_INVALID_WINDOW_HANDLE for a missing or stale handle); *mutex stays null when the mutex
// could not be created. REQUIRES: the settings store is open.
bool qivNotifyRunningInstance(const QString& mutexName, const QString& handleValueName,
                              std::unique_ptr<vlt::NamedMutex>* mutex, vlt::DWORD* sent = nullptr);

using QivWindowMessageHandler =
    std::function<vlt::LRESULT(vlt::UINT msg, vlt::WPARAM wParam, vlt::LPARAM lParam)>;

// Gives a top-level window a machine-unique handle whose messages reach onMessage on the window
// thread, and stores the handle as handleValueName + the user name (an empty value name stores
// nothing). The handle lives as long as the window. Returns the handle, kNoWindow on failure.
vlt::HWND qivPublishWindowHandle(QWidget* window, const QString& handleValueName,
                                 QivWindowMessageHandler onMessage);

// The handle published for a window; kNoWindow when it has none.
vlt::HWND qivWindowHandle(const QWidget* window);
