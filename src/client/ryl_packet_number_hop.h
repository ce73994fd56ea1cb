// Packet-number hops: each end keeps, per connection id, a next hop for the
// numbers it sends and one for the numbers it receives, in steps of 200000,
// so that numbers never run backwards across reconnections. The same hop
// selects the two reserve bits (0x40, 0x80) that mark every packet's first
// byte. All arithmetic is unsigned 64-bit and saturates: a peer's number
// near 2^48 must not wrap a hop or hold a loop for seconds.
#ifndef CLIENT_RYL_PACKET_NUMBER_HOP_H_
#define CLIENT_RYL_PACKET_NUMBER_HOP_H_

#include <cstdint>

namespace net {

inline constexpr uint64_t kHopStep = 200000;
// A hop is raised once the numbers come within this of it.
inline constexpr uint64_t kHopMargin = 100000;
// A client's send hop before any is stored.
inline constexpr uint64_t kInitialNextSendHop = 400000;
// The client numbers its packets from here up, the gateway from 400000:
// both directions share one AES-GCM key and nonce prefix, so their numbers
// must never meet. The smallest multiple of the hop step at or above 2^40.
inline constexpr uint64_t kClientSendHopBase = 1099511800000ULL;
static_assert(kClientSendHopBase % kHopStep == 0 && kClientSendHopBase >= (1ULL << 40) &&
              kClientSendHopBase - kHopStep < (1ULL << 40));

// Bit 31 of a host id marks a restorable host, whose layer-two connections
// keep no hops.
inline constexpr uint32_t kRestorableHostBit = 0x80000000u;

// Whether a connection on |layer| to |host_id| keeps packet-number hops:
// every layer-one connection, and layer two unless the host is restorable.
constexpr bool KeepsPacketNumberHops(int32_t layer, uint32_t host_id) {
  return layer == 1 || (layer == 2 && (host_id & kRestorableHostBit) == 0);
}

// The reserve bits a hop selects: ((hop / 200000) mod 3 + 1) << 6.
uint8_t ReserveBitsForHop(uint64_t hop);

// The hop raised in whole steps until it is at least packet_number +
// kHopMargin; the hop itself when it already is. Saturates at the 64-bit
// maximum.
uint64_t RaiseHopAbove(uint64_t hop, uint64_t packet_number);

// A client's send hop: at least kClientSendHopBase.
uint64_t ClientSendHop(uint64_t hop);

enum class ReserveBitsVerdict {
  // Neither bit set, or the check is off: the byte is unchanged.
  kPass,
  // The bits matched and were cleared.
  kCleared,
  // The bits differ from those expected: drop the packet.
  kDrop,
};

// The receive filter on a packet's first byte.
ReserveBitsVerdict FilterReserveBits(bool enabled, uint8_t expected, uint8_t* first_byte);

}  // namespace net

#endif  // CLIENT_RYL_PACKET_NUMBER_HOP_H_
