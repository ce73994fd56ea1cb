#include "vpn/tcpip/core/inet_chksum.h"

#include <cstring>

#include "vpn/tcpip/core/pbuf.h"

namespace net {
namespace tcpip {

namespace {

uint32_t fold(uint32_t acc) {
  acc = (acc >> 16) + (acc & 0xFFFF);
  acc = (acc >> 16) + (acc & 0xFFFF);
  return acc;
}

uint32_t swap16(uint32_t v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

// Sum over a chain's first |limit| bytes, in memory order (see
// stack_standard_chksum); an odd-length buffer shifts the bytes after it by
// one position, which swapping the running sum undoes (RFC 1071 2 (B)).
uint32_t chain_sum(const pbuf* p, uint32_t limit) {
  uint32_t acc = 0;
  bool swapped = false;
  for (const pbuf* q = p; q && limit > 0; q = q->next) {
    uint32_t n = q->len < limit ? q->len : limit;
    limit -= n;
    acc += stack_standard_chksum(q->payload, static_cast<int>(n));
    acc = fold(acc);
    if (n & 1) {
      swapped = !swapped;
      acc = swap16(acc);
    }
  }
  if (swapped) acc = swap16(acc);
  return acc;
}

uint16_t pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, uint32_t limit,
                const ip_addr_t* src, const ip_addr_t* dest) {
  uint32_t acc = chain_sum(p, limit);
  // The pseudo header's words, in memory order like the data.
  acc += (src->addr & 0xFFFF) + (src->addr >> 16);
  acc += (dest->addr & 0xFFFF) + (dest->addr >> 16);
  acc += stack_htons(proto);
  acc += stack_htons(proto_len);
  return static_cast<uint16_t>(~fold(acc) & 0xFFFF);
}

}  // namespace

uint16_t stack_standard_chksum(const void* dataptr, int len) {
  const auto* b = static_cast<const uint8_t*>(dataptr);
  uint32_t acc = 0;
  const bool odd = (reinterpret_cast<uintptr_t>(b) & 1) != 0;
  if (odd && len > 0) {
    // The first byte alone, as the second byte in memory of a word.
    uint16_t w = 0;
    reinterpret_cast<uint8_t*>(&w)[1] = *b++;
    acc += w;
    --len;
  }
  while (len > 1) {
    uint16_t w;
    std::memcpy(&w, b, 2);
    acc += w;
    b += 2;
    len -= 2;
    if (acc & 0x80000000u) acc = fold(acc);
  }
  if (len == 1) {
    uint16_t w = 0;
    reinterpret_cast<uint8_t*>(&w)[0] = *b;
    acc += w;
  }
  acc = fold(acc);
  if (odd) acc = swap16(acc);
  return static_cast<uint16_t>(acc);
}

uint16_t inet_chksum(const void* dataptr, uint16_t len) {
  return static_cast<uint16_t>(~stack_standard_chksum(dataptr, len));
}

uint16_t inet_chksum_pbuf(const pbuf* p) {
  return static_cast<uint16_t>(~chain_sum(p, 0xFFFFFFFFu) & 0xFFFF);
}

uint16_t inet_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len,
                            const ip_addr_t* src, const ip_addr_t* dest) {
  return pseudo(p, proto, proto_len, 0xFFFFFFFFu, src, dest);
}

uint16_t inet_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len,
                                    uint16_t chksum_len, const ip_addr_t* src,
                                    const ip_addr_t* dest) {
  return pseudo(p, proto, proto_len, chksum_len, src, dest);
}

}  // namespace tcpip
}  // namespace net
