// The Internet checksum (RFC 1071).
#ifndef VPN_TCPIP_CORE_INET_CHKSUM_H_
#define VPN_TCPIP_CORE_INET_CHKSUM_H_

#include <cstdint>

#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;

// The folded one's-complement sum of |len| bytes, in network byte order as
// stored in memory; right at any address and for any length.
uint16_t stack_standard_chksum(const void* dataptr, int len);
// The checksum (complemented sum) of a flat area.
uint16_t inet_chksum(const void* dataptr, uint16_t len);
// The checksum over a chain, whatever its buffers' lengths.
uint16_t inet_chksum_pbuf(const pbuf* p);
// The TCP/UDP checksum: pseudo header (source, destination, zero, protocol,
// length) and the whole chain. 0 over a segment that carries its checksum
// means it is right.
uint16_t inet_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len,
                            const ip_addr_t* src, const ip_addr_t* dest);
// The same over the first |chksum_len| bytes of the chain only.
uint16_t inet_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len,
                                    uint16_t chksum_len, const ip_addr_t* src,
                                    const ip_addr_t* dest);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_INET_CHKSUM_H_
