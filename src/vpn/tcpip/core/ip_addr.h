// IPv4 addresses (network byte order) and their helpers.
#ifndef VPN_TCPIP_CORE_IP_ADDR_H_
#define VPN_TCPIP_CORE_IP_ADDR_H_

#include <cstdint>

namespace net {
namespace tcpip {

struct netif;

struct ip4_addr {
  uint32_t addr;
};
using ip_addr_t = ip4_addr;

uint16_t stack_htons(uint16_t n);
uint32_t stack_htonl(uint32_t n);
inline uint16_t stack_ntohs(uint16_t n) { return stack_htons(n); }
inline uint32_t stack_ntohl(uint32_t n) { return stack_htonl(n); }

// a.b.c.d in host notation to a network-order address.
constexpr ip_addr_t ip4_addr_make(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return ip_addr_t{static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
                   static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24};
}
inline bool ip_addr_isany(const ip_addr_t* a) { return a == nullptr || a->addr == 0; }
inline bool ip_addr_cmp(const ip_addr_t* a, const ip_addr_t* b) { return a->addr == b->addr; }
inline bool ip_addr_ismulticast(const ip_addr_t* a) {
  return (stack_ntohl(a->addr) & 0xF0000000u) == 0xE0000000u;
}
inline bool ip_addr_netcmp(const ip_addr_t* a, const ip_addr_t* b, const ip_addr_t* mask) {
  return (a->addr & mask->addr) == (b->addr & mask->addr);
}

// 0.0.0.0, 255.255.255.255, and on an interface with the broadcast flag an
// address other than its own in its network with every host bit set.
bool ip4_addr_isbroadcast(uint32_t addr, const netif* netif);
// A netmask is a run of ones followed by zeros.
bool ip4_addr_netmask_valid(uint32_t netmask);
// One to four parts in decimal, octal (0) or hex (0x); 1 when valid.
int ipaddr_aton(const char* cp, ip_addr_t* addr);
// The address of ipaddr_aton, or 0xFFFFFFFF when invalid.
uint32_t ipaddr_addr(const char* cp);
// Dotted decimal in a static area (not reentrant).
char* ipaddr_ntoa(const ip_addr_t* addr);
// Dotted decimal in |buf|; null when |buflen| is too small.
char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_IP_ADDR_H_
