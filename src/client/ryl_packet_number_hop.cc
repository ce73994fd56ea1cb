/*
 * Pure arithmetic on hops and the two bits they select, with no state kept between calls.
 */
#include "client/ryl_packet_number_hop.h"

#include <limits>

namespace net {

namespace {
constexpr uint8_t kReserveMask = 0xC0;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

// Cycles through 0x40, 0x80 and 0xC0, never 0: hop 400000 is step 2 and gives 0xC0.
uint8_t ReserveBitsForHop(uint64_t hop) {
  return static_cast<uint8_t>(((hop / kHopStep) % 3 + 1) << 6);
}

uint64_t RaiseHopAbove(uint64_t hop, uint64_t packet_number) {
  const uint64_t target = packet_number > kMax - kHopMargin ? kMax : packet_number + kHopMargin;
  // Past this point target exceeds hop, so the subtraction below cannot wrap.
  if (hop >= target) return hop;
  // The number of steps the one-step-at-a-time loop would take, in one go.
  const uint64_t steps = (target - hop - 1) / kHopStep + 1;
  // Compared by division, because the product itself could overflow.
  if (steps > (kMax - hop) / kHopStep) return kMax;
  return hop + steps * kHopStep;
}

uint64_t ClientSendHop(uint64_t hop) { return hop < kClientSendHopBase ? kClientSendHopBase : hop; }

ReserveBitsVerdict FilterReserveBits(bool enabled, uint8_t expected, uint8_t* first_byte) {
  // An unmarked packet passes even with the check on.
  if (!enabled || (*first_byte & kReserveMask) == 0) return ReserveBitsVerdict::kPass;
  if ((*first_byte & kReserveMask) != expected) return ReserveBitsVerdict::kDrop;
  *first_byte &= static_cast<uint8_t>(~kReserveMask);
  return ReserveBitsVerdict::kCleared;
}

}  // namespace net
