/*
 * Converts IPv4 addresses between text, host order and network order, and tests for broadcast
 * addresses and valid netmasks. Parsing builds the value in host order and swaps it once at the
 * end, while printing reads the stored bytes in memory order and needs no swap.
 */
#include "vpn/tcpip/core/ip_addr.h"

#include <cctype>

#include "vpn/tcpip/core/netif.h"

namespace net {
namespace tcpip {

uint16_t stack_htons(uint16_t n) { return static_cast<uint16_t>((n & 0xFF) << 8 | n >> 8); }

// Swaps unconditionally, which matches a little-endian host, as does ip4_addr_make.
uint32_t stack_htonl(uint32_t n) {
  return (n & 0xFF) << 24 | (n & 0xFF00) << 8 | (n & 0xFF0000) >> 8 | n >> 24;
}

bool ip4_addr_isbroadcast(uint32_t addr, const netif* nif) {
  if (addr == 0 || addr == 0xFFFFFFFFu) return true;
  if (nif == nullptr || !(nif->flags & NETIF_FLAG_BROADCAST)) return false;
  // Precedes the host-bits test because with an all-ones mask there are no host bits, and the
  // interface's own address would pass as broadcast.
  if (addr == nif->ip_addr.addr) return false;
  const uint32_t mask = nif->netmask.addr;
  return (addr & mask) == (nif->ip_addr.addr & mask) && (addr & ~mask) == (0xFFFFFFFFu & ~mask);
}

bool ip4_addr_netmask_valid(uint32_t netmask) {
  uint32_t host = stack_ntohl(netmask);
  // Ones then zeros: the inverted mask plus one is a power of two.
  uint32_t inv = ~host;
  // For host bits 0xFF, 0xFF & 0x100 is 0, so the mask is valid; for a gap such as 0xFF00, 0xFF00
  // & 0xFF01 is not. A zero mask passes because the sum wraps to 0.
  return (inv & (inv + 1)) == 0;
}

int ipaddr_aton(const char* cp, ip_addr_t* addr) {
  uint32_t parts[4];
  int n = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(cp);
  for (;;) {
    if (!std::isdigit(*s)) return 0;
    uint32_t base = 10;
    uint64_t val = 0;
    // The zero is consumed as a digit, so "0" alone is valid and "010" is 8; "08" stops at the 8
    // and fails the trailing check.
    if (*s == '0') {
      ++s;
      if (*s == 'x' || *s == 'X') {
        base = 16;
        ++s;
        if (!std::isxdigit(*s)) return 0;  // "0x" alone is no number
      } else {
        base = 8;
      }
    }
    for (;;) {
      unsigned c = *s;
      if (std::isdigit(c) && (base != 8 || c < '8')) {
        val = val * base + (c - '0');
      } else if (base == 16 && std::isxdigit(c)) {
        val = val * 16 + (std::tolower(c) - 'a' + 10);
      } else {
        break;
      }
      // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
      if (val > 0xFFFFFFFFu) return 0;
      ++s;
    }
    if (*s == '.') {
      if (n >= 3 || val > 0xFF) return 0;
      parts[n++] = static_cast<uint32_t>(val);
      ++s;
      continue;
    }
    parts[n++] = static_cast<uint32_t>(val);
    break;
  }
  if (*s != '\0' && !std::isspace(*s)) return 0;
  // The last part fills all bytes the earlier ones leave: "1.2.3" has v = 3 and becomes 1.2.0.3.
  // Hence its limit shrinks as parts are added.
  uint32_t v = parts[n - 1];
  switch (n) {
    case 1:
      break;
    case 2:
      if (v > 0xFFFFFFu) return 0;
      v |= parts[0] << 24;
      break;
    case 3:
      if (v > 0xFFFF) return 0;
      v |= parts[0] << 24 | parts[1] << 16;
      break;
    default:
      if (v > 0xFF) return 0;
      v |= parts[0] << 24 | parts[1] << 16 | parts[2] << 8;
      break;
  }
  // A null |addr| only validates the text.
  if (addr) addr->addr = stack_htonl(v);
  return 1;
}

uint32_t ipaddr_addr(const char* cp) {
  ip_addr_t a;
  return ipaddr_aton(cp, &a) ? a.addr : 0xFFFFFFFFu;
}

char* ipaddr_ntoa(const ip_addr_t* addr) {
  static char area[16];
  return ipaddr_ntoa_r(addr, area, sizeof(area));
}

char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen) {
  char text[16];
  int len = 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr->addr);
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    char digits[3];
    int d = 0;
    // Digits come out lowest first and are popped in reverse; do-while makes a zero byte print
    // "0".
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (d) text[len++] = digits[--d];
    if (i < 3) text[len++] = '.';
  }
  // Tested before copying, so a buffer that is too small is left untouched.
  if (len + 1 > buflen) return nullptr;
  for (int i = 0; i < len; ++i) buf[i] = text[i];
  buf[len] = '\0';
  return buf;
}

}  // namespace tcpip
}  // namespace net
