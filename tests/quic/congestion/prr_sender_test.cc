#include "quic/congestion/prr_sender.h"

#include <gtest/gtest.h>

#include <random>

namespace net {
namespace test {
namespace {

constexpr QuicByteCount kMss = 1460;

// A PRR state after a loss: |acks| acks delivering |delivered| bytes in
// total, |sent| bytes sent since the loss.
PrrSender MakeState(QuicByteCount in_flight_before_loss, QuicByteCount sent,
                    QuicByteCount delivered, QuicPacketCount acks) {
  PrrSender prr;
  prr.OnPacketLost(in_flight_before_loss);
  if (sent > 0) prr.OnPacketSent(sent);
  for (QuicPacketCount i = 0; i < acks; ++i) {
    prr.OnPacketAcked(i + 1 == acks ? delivered - (acks - 1) * (delivered / acks)
                                    : delivered / acks);
  }
  return prr;
}

// RFC 6937, pipe > ssthresh: sndcnt = CEIL(prr_delivered * ssthresh /
// RecoverFS) - prr_out; a segment may go when sndcnt > 0.
bool RfcAllowsSend(QuicByteCount delivered, QuicByteCount ssthresh, QuicByteCount recover_fs,
                   QuicByteCount prr_out) {
  const __int128 numerator = static_cast<__int128>(delivered) * ssthresh;
  const __int128 ceil = (numerator + recover_fs - 1) / recover_fs;
  return ceil - static_cast<__int128>(prr_out) > 0;
}

TEST(PrrSenderTest, ProportionalBranchMatchesRfc6937) {
  struct Row {
    QuicByteCount recover_fs, ssthresh, delivered, sent, in_flight;
    QuicPacketCount acks;
  };
  // Window at most bytes in flight: the proportional branch.
  const std::vector<Row> rows = {
      {20 * kMss, 17 * kMss, 1 * kMss, 1 * kMss, 18 * kMss, 1},  // 0.85 < 1: wait
      {20 * kMss, 17 * kMss, 2 * kMss, 1 * kMss, 18 * kMss, 2},  // 1.7 > 1: send
      {20 * kMss, 17 * kMss, 20 * kMss, 17 * kMss, 17 * kMss, 20},  // exactly equal: wait
      {20 * kMss, 10 * kMss, 3 * kMss, 1 * kMss, 15 * kMss, 3},  // 1.5 > 1: send
      {20 * kMss, 10 * kMss, 2 * kMss, 1 * kMss, 15 * kMss, 2},  // 1.0: wait
      {30000, 17000, 4000, 2000, 25000, 3},  // odd sizes
  };
  for (const Row& r : rows) {
    const PrrSender prr = MakeState(r.recover_fs, r.sent, r.delivered, r.acks);
    const QuicByteCount window = r.ssthresh;
    ASSERT_LE(window, r.in_flight);
    const bool allowed = prr.TimeUntilSend(window, r.in_flight, r.ssthresh).IsZero();
    EXPECT_EQ(RfcAllowsSend(r.delivered, r.ssthresh, r.recover_fs, r.sent), allowed)
        << r.delivered << "/" << r.sent;
  }
  // And a seeded sweep of states.
  std::mt19937 random(6937);
  for (int i = 0; i < 5000; ++i) {
    const QuicByteCount recover_fs = kMss * (2 + random() % 200);
    const QuicByteCount ssthresh = std::max<QuicByteCount>(2 * kMss, recover_fs * 7 / 10);
    const QuicByteCount delivered = (1 + random() % 300) * 100;
    const QuicPacketCount acks = 1 + random() % 20;
    const QuicByteCount sent = (1 + random() % 300) * 100;
    const QuicByteCount in_flight = ssthresh + random() % (recover_fs + 1);
    const PrrSender prr = MakeState(recover_fs, sent, std::max(delivered, acks), acks);
    const QuicTime::Delta t = prr.TimeUntilSend(ssthresh, in_flight, ssthresh);
    ASSERT_TRUE(t.IsZero() || t.IsInfinite());
    ASSERT_EQ(RfcAllowsSend(std::max(delivered, acks), ssthresh, recover_fs, sent), t.IsZero())
        << i;
  }
}

TEST(PrrSenderTest, BelowThresholdAllowsOneExtraSegmentPerAck) {
  // Window above bytes in flight: send while delivered + acks x MSS > sent.
  struct Row {
    QuicByteCount delivered, sent;
    QuicPacketCount acks;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {kMss, 2 * kMss, 1, false},      // 1460 + 1460 <= 2920
      {kMss, 2 * kMss - 1, 1, true},   // one byte short of the bound
      {3 * kMss, 4 * kMss, 1, false},  // delivered 3, +1 per ack = 4
      {3 * kMss, 4 * kMss, 2, true},
      {0, 0, 0, true},                 // nothing sent since the loss
  };
  for (const Row& r : rows) {
    const PrrSender prr = MakeState(20 * kMss, r.sent, r.delivered, r.acks);
    EXPECT_EQ(r.allowed, prr.TimeUntilSend(10 * kMss, 5 * kMss, 17 * kMss).IsZero())
        << r.delivered << "/" << r.sent << "/" << r.acks;
  }
}

TEST(PrrSenderTest, ZeroCases) {
  // Nothing sent since the loss: the retransmission goes at once.
  PrrSender fresh = MakeState(20 * kMss, 0, 0, 0);
  EXPECT_TRUE(fresh.TimeUntilSend(kMss, 20 * kMss, kMss).IsZero());
  // Less than one segment in flight: no ACK would clock anything out.
  PrrSender drained = MakeState(20 * kMss, 10 * kMss, 0, 0);
  EXPECT_TRUE(drained.TimeUntilSend(kMss, kMss - 1, kMss).IsZero());
  EXPECT_TRUE(drained.TimeUntilSend(kMss, kMss, kMss).IsInfinite());
  // A new loss restarts the counts.
  drained.OnPacketLost(5 * kMss);
  EXPECT_EQ(0u, drained.bytes_sent_since_loss());
  EXPECT_EQ(5 * kMss, drained.bytes_in_flight_before_loss());
}

}  // namespace
}  // namespace test
}  // namespace net
