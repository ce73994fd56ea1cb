// The packet and byte TCP senders, Cubic and Reno, run through the same
// scripts with 1460-byte packets, so that windows compare in segments.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/histogram.h"
#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm_interface.h"
#include "quic/congestion/tcp_cubic_bytes_sender.h"
#include "quic/congestion/tcp_cubic_sender.h"
#include "quic/congestion/congestion_options.h"
#include "quic/core/log_capture.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {
namespace test {
namespace {

constexpr QuicByteCount kSegment = 1460;

class SenderHarness {
 public:
  explicit SenderHarness(CongestionControlType type)
      : sender_(SendAlgorithmInterface::Create(&clock_, &rtt_, type, &stats_, 20)) {}

  SendAlgorithmInterface* sender() { return sender_.get(); }
  void Destroy() { sender_.reset(); }
  FakeClock& clock() { return clock_; }
  RttStats& rtt() { return rtt_; }
  const QuicConnectionStats& stats() const { return stats_; }
  QuicByteCount bytes_in_flight() const { return bytes_in_flight_; }
  QuicPacketNumber next() const { return next_; }

  QuicByteCount Cwnd() const { return sender_->GetCongestionWindow(); }
  QuicByteCount CwndPackets() const { return Cwnd() / kSegment; }

  void Send(int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(sender_->OnPacketSent(clock_.Now(), bytes_in_flight_, next_++, kSegment,
                                        HAS_RETRANSMITTABLE_DATA));
      bytes_in_flight_ += kSegment;
    }
  }
  // Sends while the window lets it.
  int SendAvailable() {
    int sent = 0;
    while (sender_->TimeUntilSend(clock_.Now(), bytes_in_flight_, HAS_RETRANSMITTABLE_DATA)
               .IsZero()) {
      Send(1);
      ++sent;
    }
    return sent;
  }
  // One congestion event per call.
  void Event(const std::vector<QuicPacketNumber>& acked,
             const std::vector<QuicPacketNumber>& lost, bool rtt_updated = false) {
    SendAlgorithmInterface::CongestionVector acked_packets, lost_packets;
    TransmissionInfo info;
    info.bytes_sent = kSegment;
    for (QuicPacketNumber n : acked) acked_packets.emplace_back(n, info);
    for (QuicPacketNumber n : lost) lost_packets.emplace_back(n, info);
    sender_->OnCongestionEvent(rtt_updated, bytes_in_flight_, acked_packets, lost_packets);
    bytes_in_flight_ -= (acked.size() + lost.size()) * kSegment;
  }
  void AckOneByOne(QuicPacketNumber from, QuicPacketNumber to, bool rtt_updated = false) {
    for (QuicPacketNumber n = from; n <= to; ++n) Event({n}, {}, rtt_updated);
  }
  void Lose(QuicPacketNumber n) { Event({}, {n}); }
  // Acks the oldest outstanding packet |count| times, refilling the window
  // after each ack, as a sender with data to send does.
  void AckAndRefill(int count) {
    SendAvailable();
    for (int i = 0; i < count; ++i) {
      Event({oldest_outstanding()}, {});
      SendAvailable();
    }
  }
  QuicPacketNumber oldest_outstanding() const { return next_ - bytes_in_flight_ / kSegment; }

 private:
  FakeClock clock_;
  RttStats rtt_;
  QuicConnectionStats stats_;
  std::unique_ptr<SendAlgorithmInterface> sender_;
  QuicPacketNumber next_ = 1;
  QuicByteCount bytes_in_flight_ = 0;
};

bool IsByteForm(CongestionControlType type) {
  return type == kCubicBytes || type == kRenoBytes;
}

class TcpSenderTest : public ::testing::TestWithParam<CongestionControlType> {
 protected:
  TcpSenderTest() : h_(GetParam()) {}
  SenderHarness h_;
};

INSTANTIATE_TEST_SUITE_P(AllForms, TcpSenderTest,
                         ::testing::Values(kCubic, kReno, kCubicBytes, kRenoBytes));

TEST_P(TcpSenderTest, StartsInSlowStartWithTwentySegments) {
  SendAlgorithmInterface* s = h_.sender();
  EXPECT_EQ(GetParam(), s->GetCongestionControlType());
  EXPECT_EQ(20 * kSegment, s->GetCongestionWindow());
  EXPECT_EQ(215 * kSegment, s->GetSlowStartThreshold());
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  EXPECT_TRUE(s->BandwidthEstimate().IsZero());
  EXPECT_TRUE(s->RetransmissionDelay().IsZero());
  // No RTT yet: 29200 bytes over the initial 100 ms, doubled in slow start.
  EXPECT_EQ(2 * 29200 * 8 * 10, s->PacingRate().ToBitsPerSecond());
}

TEST_P(TcpSenderTest, SlowStartAddsOneSegmentPerAckUpToTheMaximum) {
  EXPECT_EQ(20, h_.SendAvailable());
  h_.AckAndRefill(10);
  EXPECT_EQ(30u, h_.CwndPackets());
  // Keep the window full until it stops growing.
  for (int i = 0; i < 400; ++i) {
    h_.AckAndRefill(1);
    ASSERT_LE(h_.CwndPackets(), 215u);
  }
  EXPECT_EQ(215u, h_.CwndPackets());
  // The threshold starts at the maximum, so slow start ends there.
  EXPECT_FALSE(h_.sender()->InSlowStart());
}

TEST_P(TcpSenderTest, OneReductionPerLossEventAndNoGrowthInRecovery) {
  h_.Send(20);
  h_.Lose(1);
  EXPECT_EQ(17u, h_.CwndPackets());  // 0.85 with two emulated connections
  EXPECT_EQ(17 * kSegment, h_.sender()->GetSlowStartThreshold());
  // Sent before the cutback: the same event.
  h_.Lose(2);
  h_.Lose(3);
  EXPECT_EQ(17u, h_.CwndPackets());
  EXPECT_EQ(1u, h_.stats().tcp_loss_events);
  EXPECT_EQ(3u, h_.stats().slowstart_packets_lost);

  h_.AckOneByOne(4, 20);
  EXPECT_TRUE(h_.sender()->InRecovery());
  EXPECT_EQ(17u, h_.CwndPackets());

  // A packet sent after the cutback ends recovery when acked.
  h_.Send(1);
  h_.AckOneByOne(21, 21);
  EXPECT_FALSE(h_.sender()->InRecovery());
  // A new loss is a new event.
  h_.Send(1);
  h_.Lose(22);
  EXPECT_EQ(2u, h_.stats().tcp_loss_events);
  EXPECT_EQ(14u, h_.CwndPackets());  // trunc(0.85 x 17)
}

TEST_P(TcpSenderTest, WindowNeverBelowTwoSegments) {
  for (int i = 0; i < 15; ++i) {
    h_.Send(1);
    h_.Lose(h_.next() - 1);
    ASSERT_GE(h_.Cwnd(), 2 * kSegment);
  }
  EXPECT_EQ(2 * kSegment, h_.Cwnd());
}

TEST_P(TcpSenderTest, RetransmissionTimeout) {
  h_.AckAndRefill(10);  // window 30
  h_.Lose(h_.oldest_outstanding());
  ASSERT_TRUE(h_.sender()->InRecovery());
  const QuicByteCount before = h_.Cwnd();
  // 0.85 x 30 segments: 25 packets, or 37230 bytes.
  EXPECT_EQ(IsByteForm(GetParam()) ? 37230u : 25 * kSegment, before);
  // Without retransmitted packets only the cutback mark goes.
  h_.sender()->OnRetransmissionTimeout(false);
  EXPECT_EQ(before, h_.Cwnd());
  EXPECT_FALSE(h_.sender()->InRecovery());

  h_.sender()->OnRetransmissionTimeout(true);
  EXPECT_EQ(2 * kSegment, h_.Cwnd());
  // Half the window: 12 whole packets, or 18615 bytes.
  EXPECT_EQ(IsByteForm(GetParam()) ? before / 2 : 12 * kSegment,
            h_.sender()->GetSlowStartThreshold());
  EXPECT_TRUE(h_.sender()->InSlowStart());
}

TEST_P(TcpSenderTest, EmulatedConnectionsSetTheBackoff) {
  struct Row {
    int connections;
    QuicPacketCount window_after_loss;
  };
  // beta(n) = (n - 1 + 0.7) / n; 0 is taken as 1.
  for (const Row& row : std::vector<Row>{{0, 14}, {1, 14}, {2, 17}, {3, 18}, {5, 18}}) {
    SCOPED_TRACE(row.connections);
    SenderHarness h(GetParam());
    h.sender()->SetNumEmulatedConnections(row.connections);
    h.Send(20);
    h.Lose(1);
    EXPECT_EQ(row.window_after_loss, h.CwndPackets());
  }
}

TEST_P(TcpSenderTest, ResumeFromCachedParameters) {
  struct Row {
    int32_t bandwidth;
    int32_t max_bandwidth;
    bool use_max;
    QuicByteCount packet_form_packets;
    QuicByteCount byte_form_bytes;
  };
  const std::vector<Row> rows = {
      {1000, 0, false, 10, 14600},               // 100 bytes: raised to the floor
      {0, 10000000, true, 200, 292000},          // 1 MB: capped
      {1452 * 50 * 10, 0, false, 50, 1452 * 50},  // 72600 bytes: 50 packets of 1452
  };
  for (const Row& row : rows) {
    SenderHarness h(GetParam());
    CachedNetworkParameters params;
    params.bandwidth_estimate_bytes_per_second = row.bandwidth;
    params.max_bandwidth_estimate_bytes_per_second = row.max_bandwidth;
    params.min_rtt_ms = 100;
    params.has_min_rtt_ms = true;
    h.sender()->ResumeConnectionState(params, row.use_max);
    if (IsByteForm(GetParam())) {
      EXPECT_EQ(row.byte_form_bytes, h.Cwnd());
    } else {
      EXPECT_EQ(row.packet_form_packets * kSegment, h.Cwnd());
    }
  }
}

TEST_P(TcpSenderTest, MaxCongestionWindowFromBytes) {
  h_.sender()->SetMaxCongestionWindow(292000);
  h_.AckAndRefill(400);
  // The packet form counts the limit in 1452-byte packets (201).
  EXPECT_EQ(IsByteForm(GetParam()) ? 292000u : 201 * kSegment, h_.Cwnd());
}

TEST_P(TcpSenderTest, TimeUntilSendIsZeroOrInfinite) {
  SendAlgorithmInterface* s = h_.sender();
  const QuicTime now = h_.clock().Now();
  EXPECT_TRUE(s->TimeUntilSend(now, 0, HAS_RETRANSMITTABLE_DATA).IsZero());
  EXPECT_TRUE(s->TimeUntilSend(now, 29199, HAS_RETRANSMITTABLE_DATA).IsZero());
  EXPECT_TRUE(s->TimeUntilSend(now, 29200, HAS_RETRANSMITTABLE_DATA).IsInfinite());
  // Acks and other control-only packets are never held.
  EXPECT_TRUE(s->TimeUntilSend(now, 1000000, NO_RETRANSMITTABLE_DATA).IsZero());
  EXPECT_FALSE(s->OnPacketSent(now, 0, 1, 50, NO_RETRANSMITTABLE_DATA));
  EXPECT_EQ(1u, h_.stats().slowstart_packets_sent);
}

// A window that is not used does not grow; the packet form also freezes the
// Cubic clock.
TEST_P(TcpSenderTest, GrowsOnlyWhenTheWindowIsTheLimit) {
  h_.Send(2);
  h_.AckOneByOne(1, 2);  // 2 segments in flight of 20: not the limit
  EXPECT_EQ(20u, h_.CwndPackets());
  // In slow start more than half the window in flight is enough.
  h_.Send(11);
  h_.AckOneByOne(3, 3);
  EXPECT_EQ(21u, h_.CwndPackets());
}

TEST(TcpCubicSenderTest, ApplicationLimitedFreezesCubicEpoch) {
  SenderHarness h(kCubic);
  h.rtt().UpdateRtt(Ms(100), QuicTime::Delta::Zero(), h.clock().Now(), 1, 1);
  h.Send(20);
  h.Lose(1);  // window 17, threshold 17: congestion avoidance once recovered
  h.AckOneByOne(2, 20);
  h.SendAvailable();
  h.clock().AdvanceMs(100);
  h.AckOneByOne(21, 21);  // window full: Cubic runs
  auto* sender = static_cast<TcpCubicSender*>(h.sender());
  EXPECT_TRUE(sender->cubic().epoch().IsInitialized());
  // Drain without sending: once little is in flight the window is unused.
  h.AckOneByOne(22, h.next() - 2);
  EXPECT_FALSE(sender->cubic().epoch().IsInitialized());
}

TEST(TcpCubicBytesSenderTest, ByteFormNeverCallsApplicationLimited) {
  SenderHarness h(kCubicBytes);
  h.rtt().UpdateRtt(Ms(100), QuicTime::Delta::Zero(), h.clock().Now(), 1, 1);
  h.Send(20);
  h.Lose(1);
  h.AckOneByOne(2, 20);
  h.SendAvailable();
  h.clock().AdvanceMs(100);
  h.AckOneByOne(21, 21);
  auto* sender = static_cast<TcpCubicBytesSender*>(h.sender());
  ASSERT_TRUE(sender->cubic().epoch().IsInitialized());
  h.AckOneByOne(22, h.next() - 2);
  EXPECT_TRUE(sender->cubic().epoch().IsInitialized());
}

TEST_P(TcpSenderTest, HybridSlowStartEndsSlowStartOnDelayIncrease) {
  RttStats& rtt = h_.rtt();
  rtt.UpdateRtt(Ms(100), QuicTime::Delta::Zero(), h_.clock().Now(), 1, 1);
  h_.Send(40);
  // Threshold 12.5 ms over the 100 ms minimum; 120 ms samples exceed it.
  for (QuicPacketNumber n = 1; n <= 8; ++n) {
    rtt.UpdateRtt(Ms(120), QuicTime::Delta::Zero(), h_.clock().Now(), 1, 1);
    const QuicByteCount window_before = h_.Cwnd();
    h_.Event({n}, {}, /*rtt_updated=*/true);
    if (n < 8) {
      ASSERT_TRUE(h_.sender()->InSlowStart()) << n;
    } else {
      EXPECT_EQ(window_before, h_.sender()->GetSlowStartThreshold());
      EXPECT_FALSE(h_.sender()->InSlowStart());
    }
  }
}

TEST_P(TcpSenderTest, PacingRateAndEstimatesFollowTheSmoothedRtt) {
  h_.rtt().UpdateRtt(Ms(50), QuicTime::Delta::Zero(), h_.clock().Now(), 1, 1);
  SendAlgorithmInterface* s = h_.sender();
  const QuicBandwidth estimate = QuicBandwidth::FromBytesAndTimeDelta(29200, Ms(50));
  EXPECT_EQ(estimate, s->BandwidthEstimate());
  EXPECT_EQ(estimate.Scale(2.0f), s->PacingRate());
  // srtt + 4 x deviation (25 ms).
  EXPECT_EQ(Ms(150), s->RetransmissionDelay());
  h_.Send(20);
  h_.Lose(1);
  EXPECT_EQ(QuicBandwidth::FromBytesAndTimeDelta(17 * kSegment, Ms(50)).Scale(1.25f),
            s->PacingRate());
}

// Initial and minimum windows from the options a server received.
TEST_P(TcpSenderTest, ServerOptionsSetInitialAndMinimumWindows) {
  struct Row {
    QuicTagVector options;
    Perspective perspective;
    QuicByteCount packet_window, byte_window;      // segments
    QuicByteCount packet_minimum, byte_minimum;    // segments
  };
  const std::vector<Row> rows = {
      {{kIW03}, IS_SERVER, 3, 20, 2, 2},
      {{kIW10}, IS_SERVER, 10, 10, 2, 2},
      {{kIW50, kIW03}, IS_SERVER, 50, 20, 2, 2},  // checked in the order 03, 10, 20, 50
      {{kIW20, kIW10}, IS_SERVER, 20, 10, 2, 2},
      {{kMIN1}, IS_SERVER, 20, 20, 1, 1},
      {{kMIN4}, IS_SERVER, 20, 20, 1, 1},
      {{kIW03, kMIN1}, IS_CLIENT, 20, 20, 2, 2},  // a client ignores them
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.options));
    SenderHarness h(GetParam());
    QuicConfig config;
    ASSERT_TRUE(config.SetInitialReceivedConnectionOptions(row.options));
    h.sender()->SetFromConfig(config, row.perspective);
    const bool bytes = IsByteForm(GetParam());
    EXPECT_EQ((bytes ? row.byte_window : row.packet_window) * kSegment, h.Cwnd());
    // Losses bring the window down to its minimum.
    for (int i = 0; i < 20; ++i) {
      h.Send(1);
      h.Lose(h.next() - 1);
    }
    EXPECT_EQ((bytes ? row.byte_minimum : row.packet_minimum) * kSegment, h.Cwnd());
  }
}

TEST_P(TcpSenderTest, Min4ModeSendsWhileFewerThanFourSegmentsInFlight) {
  QuicConfig config;
  config.SetInitialReceivedConnectionOptions({kMIN4});
  h_.sender()->SetFromConfig(config, IS_SERVER);
  for (int i = 0; i < 20; ++i) {
    h_.Send(1);
    h_.Lose(h_.next() - 1);
  }
  ASSERT_EQ(kSegment, h_.Cwnd());
  h_.sender()->OnRetransmissionTimeout(false);  // leave recovery
  const QuicTime now = h_.clock().Now();
  EXPECT_TRUE(h_.sender()->TimeUntilSend(now, 4 * kSegment - 1, HAS_RETRANSMITTABLE_DATA).IsZero());
  EXPECT_TRUE(
      h_.sender()->TimeUntilSend(now, 4 * kSegment, HAS_RETRANSMITTABLE_DATA).IsInfinite());
  // Without the option one segment of window is the limit.
  SenderHarness plain(GetParam());
  for (int i = 0; i < 20; ++i) {
    plain.Send(1);
    plain.Lose(plain.next() - 1);
  }
  plain.sender()->OnRetransmissionTimeout(false);
  EXPECT_TRUE(plain.sender()
                  ->TimeUntilSend(now, 2 * kSegment, HAS_RETRANSMITTABLE_DATA)
                  .IsInfinite());
}

TEST(TcpSenderHistogramTest, PacketFormRecordsItsFinalWindow) {
  base::Histogram* histogram =
      base::Histogram::FactoryGet("Net.QuicSession.FinalTcpCwnd", 1, 1000000, 50);
  EXPECT_EQ(50u, histogram->bucket_count());
  const std::vector<int64_t> before = histogram->Counts();
  const size_t bucket = histogram->BucketIndex(20);
  {
    SenderHarness bytes(kCubicBytes);
  }
  EXPECT_EQ(before, histogram->Counts());
  {
    SenderHarness packets(kCubic);
  }
  const std::vector<int64_t> after = histogram->Counts();
  EXPECT_EQ(before[bucket] + 1, after[bucket]);
  EXPECT_EQ(histogram, base::Histogram::Find("Net.QuicSession.FinalTcpCwnd"));
  EXPECT_EQ(1, histogram->BucketMin(1));
}

TEST(SendAlgorithmFactoryTest, BbrIsNotSupported) {
  FakeClock clock;
  RttStats rtt;
  QuicConnectionStats stats;
  ScopedLogCapture log;
  EXPECT_EQ(nullptr, SendAlgorithmInterface::Create(&clock, &rtt, kBBR, &stats, 20));
  EXPECT_TRUE(log.Contains("BbrTcpSender is not supported."));
  auto packets = SendAlgorithmInterface::Create(&clock, &rtt, kCubic, &stats, 20);
  EXPECT_EQ(215u, static_cast<TcpCubicSender*>(packets.get())->max_congestion_window());
  auto bytes = SendAlgorithmInterface::Create(&clock, &rtt, kRenoBytes, &stats, 20);
  EXPECT_EQ(215 * kSegment, static_cast<TcpCubicBytesSender*>(bytes.get())->max_congestion_window());
}

}  // namespace
}  // namespace test
}  // namespace net
