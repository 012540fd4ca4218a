// The user-mode filter library: what programs call to talk to a loaded filter.
//
// A port handle comes from FilterConnectCommunicationPort and is closed with CloseHandle
// (platform/base/handles.h). Results are HRESULTs: 0 on success, otherwise the HRESULT of the
// Windows error that the status stands for (STATUS_ACCESS_DENIED -> 0x80070005, ...). A send on a
// closed or invalid handle gives 0x80070006.
// Thread-safe; sends on one handle are serialized.
#pragma once

#include <string_view>

#include "platform/base/handles.h"
#include "platform/base/wintypes.h"

namespace vlt {

// The Windows error code a status stands for (ERROR_MR_MID_NOT_FOUND, 317, when it has none).
DWORD NtStatusToWin32(NTSTATUS status);
// HRESULT of a status: 0 for success, otherwise HRESULT_FROM_WIN32 of its Windows error.
HRESULT HResultFromNtStatus(NTSTATUS status);

// Connects to a filter's port ("\qivVaultinePort"). Options, context and security attributes
// are accepted for the shape of the call; the context is not passed on.
[[nodiscard]] HRESULT FilterConnectCommunicationPort(std::u16string_view portName, DWORD options,
                                                     const void* context, uint16_t contextSize,
                                                     const void* securityAttributes, HANDLE* port);

// Sends one message and waits for the reply. inBuffer null means no input buffer.
// *bytesReturned gets the reply's length.
[[nodiscard]] HRESULT FilterSendMessage(HANDLE port, const void* inBuffer, DWORD inBufferSize,
                                        void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned);

}  // namespace vlt
