// The packets of a communication port, one request and one reply per send:
//   request: uint32 replyBufferLength, uint32 flags (bit 0: an input buffer is present), input;
//   reply:   int32 status (NTSTATUS), uint32 bytesReturned, that many reply bytes.
// On connection the server sends one packet of its own: int32 status of the connection (0 =
// accepted; otherwise the connection is closed after it).
// All integers little-endian. Pure functions; safe on any input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt::port {

inline constexpr uint32_t kFlagHasInput = 1;
inline constexpr size_t kRequestHeader = 8;
inline constexpr size_t kReplyHeader = 8;
// Largest reply buffer and input a request may carry.
inline constexpr uint32_t kMaxReplyBuffer = 1u << 20;
inline constexpr size_t kMaxInput = 1u << 20;

struct Request {
  uint32_t replyBufferLength = 0;
  bool hasInput = false;
  std::string_view input;  // points into the packet
};

// Parses a request packet. STATUS_SUCCESS, or STATUS_INVALID_PARAMETER for a short header,
// unknown flag bits, input bytes without the input flag, or sizes over the limits.
NTSTATUS ParseRequest(std::string_view packet, Request* request);
std::string BuildRequest(uint32_t replyBufferLength, const void* input, size_t inputLength,
                         bool hasInput);

struct Reply {
  NTSTATUS status = 0;
  std::string_view data;
};
// Parses a reply packet; false when it is short or its length does not match.
bool ParseReply(std::string_view packet, Reply* reply);
std::string BuildReply(NTSTATUS status, const void* data, uint32_t length);

}  // namespace vlt::port
