// IPv4: input, output through the single interface, routing and
// fragmentation on output (RFC 791). There is no reassembly and no ICMP.
#ifndef VPN_TCPIP_CORE_IPV4_IP_H_
#define VPN_TCPIP_CORE_IPV4_IP_H_

#include <cstdint>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;
struct netif;

constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;

constexpr uint16_t IP_RF = 0x8000;
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1FFF;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |Version|  IHL  |Type of Service|          Total Length         |
// |         Identification        |Flags|      Fragment Offset    |
// |  Time to Live |    Protocol   |         Header Checksum       |
// |                       Source Address                          |
// |                    Destination Address                        |
struct ip_hdr {
  uint8_t v_hl;
  uint8_t tos;
  uint16_t len;
  uint16_t id;
  uint16_t offset;
  uint8_t ttl;
  uint8_t proto;
  uint16_t chksum;
  ip_addr_t src;
  ip_addr_t dest;
} __attribute__((packed));
static_assert(sizeof(ip_hdr) == 20);

inline uint8_t IPH_V(const ip_hdr* h) { return h->v_hl >> 4; }
inline uint8_t IPH_HL(const ip_hdr* h) { return h->v_hl & 0x0F; }

// Takes |p| (one IPv4 packet) and frees it.
err_t ip_input(pbuf* p, netif* inp);
// Through the first interface of the list, whatever the destination.
err_t ip_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                uint8_t proto);
// The caller keeps |p|; a header is put in front of it.
err_t ip_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl,
                   uint8_t tos, uint8_t proto, netif* nif);
netif* ip_route(const ip_addr_t* dest);
// Sends |p| (header included) in fragments of at most the interface's MTU.
err_t ip_frag(pbuf* p, netif* nif, const ip_addr_t* dest);
// The free function of the fragments' reference buffers.
void ipfrag_free_pbuf_custom(pbuf* p);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_IPV4_IP_H_
