/*
 * Runs the filter library against an in-process port server. It covers a reply copied back, a
 * refusal turned into an HRESULT, sends on closed or invalid handles, a connect to a port nobody
 * created, and direct status mapping.
 */
#include "platform/fltlib/fltlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/port/port.h"

namespace vlt {
namespace {

TEST(FltLibTest, SendsThroughAPortHandleAndMapsStatuses) {
  port::ServerCallbacks cb;
  cb.message = [](port::ConnectionId, uint32_t, const void* in, uint32_t inLen, bool, void* out,
                  uint32_t outLen, uint32_t* returned) -> NTSTATUS {
    // A one-byte 'd' is refused, which must come back as 0x80070005 (ERROR_ACCESS_DENIED, 5).
    if (inLen == 1 && *static_cast<const char*>(in) == 'd') return STATUS_ACCESS_DENIED;
    if (outLen >= 4) {
      std::memcpy(out, "pong", 4);
      *returned = 4;
    }
    return STATUS_SUCCESS;
  };
  std::unique_ptr<port::PortServer> server;
  ASSERT_EQ(port::PortServer::Create(u"\\fltlibPort", cb, 4, &server), STATUS_SUCCESS);

  HANDLE h = INVALID_HANDLE_VALUE;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\fltlibPort", 0, nullptr, 0, nullptr, &h), S_OK);
  char out[8];
  DWORD n = 0;
  EXPECT_EQ(FilterSendMessage(h, "p", 1, out, sizeof out, &n), S_OK);
  EXPECT_EQ(std::string(out, n), "pong");
  EXPECT_EQ(FilterSendMessage(h, "d", 1, nullptr, 0, &n), static_cast<HRESULT>(0x80070005));
  EXPECT_TRUE(CloseHandle(h));
  // The first close removed the handle, so a second close and the next send both find nothing.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(FilterSendMessage(h, "p", 1, out, sizeof out, &n), static_cast<HRESULT>(0x80070006));
  EXPECT_EQ(FilterSendMessage(INVALID_HANDLE_VALUE, "p", 1, out, sizeof out, &n),
            static_cast<HRESULT>(0x80070006));

  HANDLE none;
  // The connect must fail with the file-not-found HRESULT and leave the out handle invalid.
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\missingPort", 0, nullptr, 0, nullptr, &none),
            static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  server->Close();
}

TEST(FltLibTest, StatusMapping) {
  EXPECT_EQ(HResultFromNtStatus(STATUS_SUCCESS), S_OK);
  EXPECT_EQ(HResultFromNtStatus(STATUS_INVALID_PARAMETER), static_cast<HRESULT>(0x80070057));
  // Traced: STATUS_INSUFFICIENT_RESOURCES maps to 1450 = 0x5AA, giving 0x800705AA.
  EXPECT_EQ(HResultFromNtStatus(STATUS_INSUFFICIENT_RESOURCES), static_cast<HRESULT>(0x800705AA));
  EXPECT_EQ(NtStatusToWin32(static_cast<NTSTATUS>(0xC0DEC0DE)), 317u);
}

}  // namespace
}  // namespace vlt
