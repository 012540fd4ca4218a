// Top-level window handles and messages sent to them from any process.
//
// A window handle (HWND) is a machine-unique positive integer below 2^31, so that it fits the
// signed 32-bit integer the settings store keeps it in. Handles are counted up machine-wide and
// never handed out twice while the counter does not wrap; a number whose window is gone is
// skipped as long as its socket file is still there.
//
// A window that wants to receive messages opens a WindowMailbox: the local socket
// VAULTINE_ROOT/run/windows/<handle> and one thread that serves it. SendWindowMessage connects,
// passes the message and waits until the window's handler has returned; its result comes back.
// A handle whose mailbox is closed, or whose process died, reaches nobody:
// ERROR_INVALID_WINDOW_HANDLE. Messages come only from the window's own user or an
// administrator; any other sender gets ERROR_ACCESS_DENIED and the handler never sees it.
//
// Thread-safe. The handler runs on the mailbox's thread, one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/wintypes.h"

namespace vlt {

using HWND = uint32_t;
using UINT = uint32_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

inline constexpr HWND kNoWindow = 0;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD kSendNoTimeout = 0xFFFFFFFF;

class WindowMailbox {
 public:
  using Handler = std::function<LRESULT(UINT msg, WPARAM wParam, LPARAM lParam)>;

  // Gives a window a new handle and starts serving it. Errors: ERROR_ACCESS_DENIED (the
  // windows folder cannot be written), ERROR_FILENAME_EXCED_RANGE (socket path too long),
  // ERROR_TOO_MANY_OPEN_FILES, ERROR_GEN_FAILURE.
  [[nodiscard]] static DWORD Create(Handler handler, std::unique_ptr<WindowMailbox>* out);

  // Stops serving and removes the socket: the handle is stale from then on. Waits for a
  // handler call in progress to return. REQUIRES: not called from the handler.
  ~WindowMailbox();
  WindowMailbox(const WindowMailbox&) = delete;
  WindowMailbox& operator=(const WindowMailbox&) = delete;

  HWND handle() const { return handle_; }

  struct State;  // defined in window_messages.cc

 private:
  WindowMailbox(HWND handle, std::unique_ptr<State> state);
  HWND handle_;
  std::unique_ptr<State> state_;
};

// Sends a message to a window of any process and waits until it has been handled (at most
// timeoutMs; kSendNoTimeout waits without limit). 0 with *result set, or
// ERROR_INVALID_WINDOW_HANDLE (no such window, or it went away while the message was on its
// way), ERROR_ACCESS_DENIED (a window of another user), ERROR_TIMEOUT. result may be null.
[[nodiscard]] DWORD SendWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                                      LRESULT* result, DWORD timeoutMs = kSendNoTimeout);

}  // namespace vlt
