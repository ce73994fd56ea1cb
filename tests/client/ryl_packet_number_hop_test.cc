/*
 * Table tests for the arithmetic on packet number hops. They cover the reserve bits derived from a
 * hop, raising a hop in whole steps until it clears a packet number by a margin, moving a send hop
 * into the client range, and filtering the reserve bits of a received byte. The functions are
 * called directly, with no connection or database, and the numbers rest on a step of 200000 and a
 * margin of 100000.
 */
#include "client/ryl_packet_number_hop.h"

#include <gtest/gtest.h>

#include <limits>

#include "quic/session/quic_connection.h"

namespace net {
namespace {

TEST(PacketNumberHopTest, ReserveBitsFollowTheHop) {
  // In the client range, one step and seven steps above the base share 0x40: they lie six steps
  // apart, which fits bits that repeat every three steps.
  const std::pair<uint64_t, uint8_t> cases[] = {
      {kInitialNextSendHop, 0xC0},          {7 * kHopStep, 0x80},
      {3 * kHopStep, 0x40},                 {kClientSendHopBase, 0xC0},
      {kClientSendHopBase + kHopStep, 0x40}, {kClientSendHopBase + 2 * kHopStep, 0x80},
      {kClientSendHopBase + 7 * kHopStep, 0x40},
  };
  for (const auto& [hop, bits] : cases) EXPECT_EQ(bits, ReserveBitsForHop(hop)) << hop;
}

TEST(PacketNumberHopTest, RaisedInWholeStepsInOneCall) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The result is the first whole step, counted from the hop, that is at least packet_number plus
  // the margin. For 0xFFFF00000000 that sum is 281470681843360, which rounds up to
  // 281470682000000. Where the sum or the step would overflow, the result stops at the largest
  // 64-bit value.
  struct Case {
    uint64_t hop;
    uint64_t packet_number;
    uint64_t expected;
  } cases[] = {
      {200000, 150000, 400000},                      // not 250000
      {400000, 7 * kHopStep + 1, 8 * kHopStep},       // eight steps at once
      {400000, 300000, 400000},                      // exactly at the margin: unchanged
      {400000, 300001, 600000},
      {0, 0, 200000},
      {kClientSendHopBase, kClientSendHopBase + 1, kClientSendHopBase + kHopStep},
      // A peer's number near 2^48 takes one call, not billions of steps.
      {400000, 0xFFFF00000000ULL, 281470682000000ULL},
      {kMax - 5, 0, kMax - 5},
      {kMax - kHopStep, kMax - 10, kMax},
      {0, kMax, kMax},
  };
  for (const Case& c : cases) {
    const uint64_t raised = RaiseHopAbove(c.hop, c.packet_number);
    EXPECT_EQ(c.expected, raised) << c.hop << " " << c.packet_number;
    // A result capped at the maximum need not be a whole step away or keep the margin, and adding
    // the margin could wrap, so both checks are skipped.
    if (raised != kMax) {
      EXPECT_EQ(0u, (raised - c.hop) % kHopStep);
      EXPECT_GE(raised, c.packet_number + kHopMargin);
    }
  }
}

TEST(PacketNumberHopTest, ClientRangeStartsAboveTheGatewaysAndIsAHopForIt) {
  // A hop below the client range moves to its base; one already inside stays as it is.
  EXPECT_EQ(kClientSendHopBase, ClientSendHop(kInitialNextSendHop));
  EXPECT_EQ(kClientSendHopBase, ClientSendHop(7 * kHopStep));
  EXPECT_EQ(kClientSendHopBase + 7 * kHopStep, ClientSendHop(kClientSendHopBase + 7 * kHopStep));
  // The gateway's receiver, its next hop at 400000, takes the client's
  // first number as a hop start.
  EXPECT_TRUE(IsPacketNumberHop(ClientSendHop(kInitialNextSendHop) + 1, 400000));
}

TEST(PacketNumberHopTest, ReserveBitFilter) {
  // The top two bits are compared as a pair. Zero passes, a match is cleared, and another value is
  // dropped with the byte unchanged: 0x8D against 0xC0 is dropped although they share a bit. With
  // the filter disabled, even a mismatch passes untouched.
  struct Case {
    bool enabled;
    uint8_t expected;
    uint8_t byte;
    ReserveBitsVerdict verdict;
    uint8_t after;
  } cases[] = {
      {true, 0x80, 0x40 | 0x0C, ReserveBitsVerdict::kDrop, 0x4C},
      {true, 0x80, 0x0C, ReserveBitsVerdict::kPass, 0x0C},
      {true, 0x80, 0x80 | 0x0C, ReserveBitsVerdict::kCleared, 0x0C},
      {true, 0xC0, 0xC0 | 0x0D, ReserveBitsVerdict::kCleared, 0x0D},
      {true, 0xC0, 0x80 | 0x0D, ReserveBitsVerdict::kDrop, 0x8D},
      {false, 0x80, 0x40 | 0x0C, ReserveBitsVerdict::kPass, 0x4C},
  };
  for (const Case& c : cases) {
    // A copy, since the filter writes through the pointer and the messages need the original byte.
    uint8_t byte = c.byte;
    EXPECT_EQ(c.verdict, FilterReserveBits(c.enabled, c.expected, &byte)) << int{c.byte};
    EXPECT_EQ(c.after, byte) << int{c.byte};
  }
}

}  // namespace
}  // namespace net
