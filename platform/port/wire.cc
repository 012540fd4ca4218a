// Port packet encoding.
#include "platform/port/wire.h"

#include <cstring>

namespace vlt::port {
namespace {

// Reads four bytes at at as a little-endian value, the last byte first into the top: bytes 01 02
// 00 00 give 0x0201 = 513. There is no bounds check; callers check the header length first.
uint32_t Get32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void Put32(std::string& s, uint32_t v) {
  // Writes the low byte first, the inverse of Get32.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

NTSTATUS ParseRequest(std::string_view packet, Request* request) {
  if (packet.size() < kRequestHeader) return STATUS_INVALID_PARAMETER;
  uint32_t replyLength = Get32(packet, 0);
  uint32_t flags = Get32(packet, 4);
  // Any bit other than kFlagHasInput is rejected, so flags 3 fails while 0 and 1 pass.
  if (flags & ~kFlagHasInput) return STATUS_INVALID_PARAMETER;
  bool hasInput = (flags & kFlagHasInput) != 0;
  std::string_view input = packet.substr(kRequestHeader);
  // The flag with no bytes is accepted as an empty input; bytes without the flag are not.
  if (!hasInput && !input.empty()) return STATUS_INVALID_PARAMETER;
  if (input.size() > kMaxInput || replyLength > kMaxReplyBuffer) return STATUS_INVALID_PARAMETER;
  request->replyBufferLength = replyLength;
  request->hasInput = hasInput;
  request->input = input;
  return STATUS_SUCCESS;
}

std::string BuildRequest(uint32_t replyBufferLength, const void* input, size_t inputLength,
                         bool hasInput) {
  std::string p;
  p.reserve(kRequestHeader + inputLength);
  Put32(p, replyBufferLength);
  Put32(p, hasInput ? kFlagHasInput : 0);
  // Without the flag the input is dropped even when inputLength is nonzero.
  if (hasInput && inputLength) p.append(static_cast<const char*>(input), inputLength);
  return p;
}

bool ParseReply(std::string_view packet, Reply* reply) {
  if (packet.size() < kReplyHeader) return false;
  uint32_t n = Get32(packet, 4);
  // The subtraction cannot wrap after the size check; an 8-byte packet needs n = 0.
  if (packet.size() - kReplyHeader != n) return false;
  reply->status = static_cast<NTSTATUS>(Get32(packet, 0));
  reply->data = packet.substr(kReplyHeader);
  return true;
}

std::string BuildReply(NTSTATUS status, const void* data, uint32_t length) {
  std::string p;
  p.reserve(kReplyHeader + length);
  Put32(p, static_cast<uint32_t>(status));
  Put32(p, length);
  if (length) p.append(static_cast<const char*>(data), length);
  return p;
}

}  // namespace vlt::port
