// One datagram offered to the STUN response parser for a fixed transaction
// id (RFC 5769's sample, so its response seeds the corpus). An accepted
// answer's addresses must come from the input's own bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/stun_message.h"

namespace {

const platform::StunTransactionId kId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                         0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The port and address as an address attribute carries them, plain or
// XORed with the cookie, somewhere in the input.
bool InInput(const uint8_t* data, size_t size, const sockaddr_in& address) {
  uint8_t plain[6], xored[6];
  const uint16_t port = ntohs(address.sin_port);
  const uint32_t ip = ntohl(address.sin_addr.s_addr);
  const uint16_t xport = port ^ static_cast<uint16_t>(platform::kStunMagicCookie >> 16);
  const uint32_t xip = ip ^ platform::kStunMagicCookie;
  const uint8_t p[6] = {uint8_t(port >> 8), uint8_t(port), uint8_t(ip >> 24),
                        uint8_t(ip >> 16),  uint8_t(ip >> 8), uint8_t(ip)};
  const uint8_t x[6] = {uint8_t(xport >> 8), uint8_t(xport), uint8_t(xip >> 24),
                        uint8_t(xip >> 16),  uint8_t(xip >> 8), uint8_t(xip)};
  std::memcpy(plain, p, 6);
  std::memcpy(xored, x, 6);
  for (size_t i = 0; i + 6 <= size; ++i)
    if (std::memcmp(data + i, plain, 6) == 0 || std::memcmp(data + i, xored, 6) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the datagram is caught.
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(datagram.get(), data, size);
  platform::StunBindingAnswer answer;
  const platform::StunParseResult parsed =
      platform::ParseStunBindingResponse(datagram.get(), size, kId, &answer);
  if (parsed.verdict != platform::StunVerdict::kAccepted) return 0;
  if (answer.mapped.sin_family != AF_INET || !InInput(data, size, answer.mapped)) std::abort();
  if (answer.other.sin_family == AF_INET && !InInput(data, size, answer.other)) std::abort();
  return 0;
}
