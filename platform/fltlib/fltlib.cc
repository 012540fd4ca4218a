// Filter library: port connections over platform/port.
#include "platform/fltlib/fltlib.h"

#include "platform/port/port.h"

namespace vlt {
namespace {

// Ties a connected port client to a handle-table entry. Close disconnects it, and client() relies
// on the pointer from construction being non-null, which holds because it is only built after a
// successful Connect.
class PortHandle : public HandleObject {
 public:
  explicit PortHandle(std::unique_ptr<port::PortClient> client) : client_(std::move(client)) {}
  void Close() override { client_->Disconnect(); }
  port::PortClient& client() { return *client_; }

 private:
  std::unique_ptr<port::PortClient> client_;
};

// Returned by NtStatusToWin32 for any status that has no entry in its table.
constexpr DWORD kNoMapping = 317;

}  // namespace

DWORD NtStatusToWin32(NTSTATUS status) {
  struct Map {
    NTSTATUS status;
    DWORD error;
  };
  static constexpr Map kMap[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_PORT_DISCONNECTED, ERROR_INVALID_HANDLE},
      {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
      {STATUS_INSUFFICIENT_RESOURCES, 1450},  // ERROR_NO_SYSTEM_RESOURCES
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_CANCELLED, ERROR_CANCELLED},
      {static_cast<NTSTATUS>(0xC0000246), 1238},  // connection count limit
      {STATUS_FLT_INSTANCE_NOT_FOUND, ERROR_NOT_FOUND},
  };
  // Linear scan where the first match wins. Several statuses share one error: STATUS_NO_SUCH_FILE
  // and STATUS_OBJECT_NAME_NOT_FOUND both give ERROR_FILE_NOT_FOUND.
  for (const auto& m : kMap)
    if (m.status == status) return m.error;
  return kNoMapping;
}

HRESULT HResultFromNtStatus(NTSTATUS status) {
  // Example: STATUS_ACCESS_DENIED maps to ERROR_ACCESS_DENIED (5), giving 0x80070005. A status
  // with no entry gives 317, so 0x8007013D.
  return status == STATUS_SUCCESS ? S_OK : HRESULT_FROM_WIN32(NtStatusToWin32(status));
}

HRESULT FilterConnectCommunicationPort(std::u16string_view portName, DWORD /*options*/,
                                       const void* /*context*/, uint16_t /*contextSize*/,
                                       const void* /*securityAttributes*/, HANDLE* port) {
  *port = INVALID_HANDLE_VALUE;
  std::unique_ptr<port::PortClient> client;
  // *port is already INVALID_HANDLE_VALUE here, so a failed connect leaves the caller nothing to
  // close. Options, context and security attributes are never read.
  NTSTATUS st = port::PortClient::Connect(portName, &client);
  if (!NT_SUCCESS(st)) return HResultFromNtStatus(st);
  *port = RegisterHandle(std::make_shared<PortHandle>(std::move(client)));
  return S_OK;
}

HRESULT FilterSendMessage(HANDLE port, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                          DWORD outBufferSize, DWORD* bytesReturned) {
  // Zeroed first so that every early return reports no reply bytes.
  if (bytesReturned) *bytesReturned = 0;
  auto handle = LookupHandleAs<PortHandle>(port);
  if (!handle) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  // Without an output buffer the size is forced to 0, so Send is never asked to write through a
  // null pointer.
  if (!outBuffer) outBufferSize = 0;
  uint32_t returned = 0;
  // A null inBuffer goes down with length 0 and the flag false, so the server can tell no buffer
  // from an empty one.
  NTSTATUS st = handle->client().Send(inBuffer, inBuffer ? inBufferSize : 0, inBuffer != nullptr,
                                      outBuffer, outBufferSize, &returned);
  // The count is copied back even when Send failed.
  if (bytesReturned) *bytesReturned = returned;
  return HResultFromNtStatus(st);
}

}  // namespace vlt
