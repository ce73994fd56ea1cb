/*
 * Checks that the pacing wrapper spreads packets over time around a mocked congestion controller.
 * The fixture fixes the rate at one packet per 10 ms, and tests alternate Wait, Send and clock
 * advances to follow the schedule through bursts, late sends and idle periods. Bytes in flight
 * only grow in Send, so a test sets them to zero to imitate a connection with nothing outstanding.
 * The last two tests build their own sender, to check the contract with the wrapped controller and
 * the plain forwarding.
 */
#include "quic/congestion/pacing_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/core/quic_config.h"

namespace net {
namespace test {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

// Stands in for the wrapped controller. Because each mock is marked override, a signature that
// drifts from the interface fails to compile instead of silently mocking nothing.
class MockSendAlgorithm : public SendAlgorithmInterface {
 public:
  MOCK_METHOD(void, SetFromConfig, (const QuicConfig&, Perspective), (override));
  MOCK_METHOD(void, SetNumEmulatedConnections, (int), (override));
  MOCK_METHOD(void, SetMaxCongestionWindow, (QuicByteCount), (override));
  MOCK_METHOD(void, OnCongestionEvent,
              (bool, QuicByteCount, const CongestionVector&, const CongestionVector&),
              (override));
  MOCK_METHOD(bool, OnPacketSent,
              (QuicTime, QuicByteCount, QuicPacketNumber, QuicByteCount,
               HasRetransmittableData),
              (override));
  MOCK_METHOD(void, OnRetransmissionTimeout, (bool), (override));
  MOCK_METHOD(QuicTime::Delta, TimeUntilSend,
              (QuicTime, QuicByteCount, HasRetransmittableData), (const, override));
  MOCK_METHOD(QuicBandwidth, PacingRate, (), (const, override));
  MOCK_METHOD(QuicBandwidth, BandwidthEstimate, (), (const, override));
  MOCK_METHOD(QuicTime::Delta, RetransmissionDelay, (), (const, override));
  MOCK_METHOD(QuicByteCount, GetCongestionWindow, (), (const, override));
  MOCK_METHOD(bool, InSlowStart, (), (const, override));
  MOCK_METHOD(bool, InRecovery, (), (const, override));
  MOCK_METHOD(QuicByteCount, GetSlowStartThreshold, (), (const, override));
  MOCK_METHOD(CongestionControlType, GetCongestionControlType, (), (const, override));
  MOCK_METHOD(void, ResumeConnectionState, (const CachedNetworkParameters&, bool),
              (override));
};

// The mocked rate is expressed in this same size, so sending one packet costs exactly 10 ms of
// schedule.
constexpr QuicByteCount kPacket = 1460;

class PacingSenderTest : public ::testing::Test {
 protected:
  PacingSenderTest() {
    auto mock = std::make_unique<::testing::NiceMock<MockSendAlgorithm>>();
    // Taken before the move below, because |pacing_| then owns the mock. The raw pointer is valid
    // only as long as |pacing_| lives.
    mock_ = mock.get();
    // One packet per 10 ms, a 10-packet window.
    ON_CALL(*mock_, PacingRate())
        .WillByDefault(Return(QuicBandwidth::FromBytesAndTimeDelta(kPacket, Ms(10))));
    ON_CALL(*mock_, GetCongestionWindow()).WillByDefault(Return(10 * kPacket));
    ON_CALL(*mock_, OnPacketSent(_, _, _, _, _)).WillByDefault(Return(true));
    ON_CALL(*mock_, TimeUntilSend(_, _, _)).WillByDefault(Return(QuicTime::Delta::Zero()));
    // The arguments are a 1 ms alarm granularity and an initial burst of 10 packets.
    pacing_ = std::make_unique<PacingSender>(std::move(mock), Ms(1), 10);
  }

  void Send(HasRetransmittableData data = HAS_RETRANSMITTABLE_DATA) {
    // |in_flight_| is passed as it was before this packet, so the first send after a reset reports
    // zero bytes in flight.
    pacing_->OnPacketSent(clock_.Now(), in_flight_, next_++, kPacket, data);
    // Packets without retransmittable data use up a packet number but add nothing to the bytes in
    // flight.
    if (data == HAS_RETRANSMITTABLE_DATA) in_flight_ += kPacket;
  }
  QuicTime::Delta Wait(HasRetransmittableData data = HAS_RETRANSMITTABLE_DATA) {
    return pacing_->TimeUntilSend(clock_.Now(), in_flight_, data);
  }

  FakeClock clock_;
  ::testing::NiceMock<MockSendAlgorithm>* mock_;
  std::unique_ptr<PacingSender> pacing_;
  QuicPacketNumber next_ = 1;
  QuicByteCount in_flight_ = 0;
};

TEST_F(PacingSenderTest, BurstAfterQuiescenceThenSpacedByRate) {
  for (QuicByteCount window_packets : {10u, 4u, 30u}) {
    SCOPED_TRACE(window_packets);
    ON_CALL(*mock_, GetCongestionWindow()).WillByDefault(Return(window_packets * kPacket));
    in_flight_ = 0;
    // The burst is capped by the congestion window: a window of 4 packets gives 4, while 10 and 30
    // both give 10.
    const uint32_t burst = std::min<uint32_t>(10, window_packets);
    for (uint32_t i = 0; i < burst; ++i) {
      EXPECT_TRUE(Wait().IsZero()) << i;
      Send();
    }
    // Burst used up: the next packet is one transfer time away.
    EXPECT_TRUE(Wait().IsZero());
    // This packet still leaves at once but starts the spacing. With a window of 10, the eleventh
    // packet is therefore the last one without a wait.
    Send();
    EXPECT_EQ(Ms(10), Wait());
    clock_.AdvanceMs(9);
    // Due within the 1 ms alarm granularity: goes now.
    EXPECT_TRUE(Wait().IsZero());
    clock_.AdvanceMs(1);
    Send();
    // The schedule advanced from 10 ms to 20 ms after the burst, and the clock stands at 10 ms, so
    // 10 ms remain.
    EXPECT_EQ(Ms(10), Wait());
    // Idle time before the next round, which also clears the bytes in flight and so earns a fresh
    // burst.
    clock_.AdvanceMs(100);
  }
}

TEST_F(PacingSenderTest, AcksAreNeverDelayedNorCounted) {
  in_flight_ = 0;
  for (int i = 0; i < 11; ++i) Send();
  ASSERT_EQ(Ms(10), Wait());
  // The same moment that holds data back for 10 ms lets an ACK through.
  EXPECT_TRUE(Wait(NO_RETRANSMITTABLE_DATA).IsZero());
  const QuicTime ideal = pacing_->ideal_next_packet_send_time();
  Send(NO_RETRANSMITTABLE_DATA);
  EXPECT_EQ(ideal, pacing_->ideal_next_packet_send_time());
}

TEST_F(PacingSenderTest, CatchesUpAfterALateSendUntilApplicationLimited) {
  for (int i = 0; i < 11; ++i) Send();  // burst plus one paced packet
  const QuicTime start = clock_.Now();
  ASSERT_EQ(Ms(10), Wait());  // delayed
  clock_.AdvanceMs(35);       // but sent late
  // The slot was due at +10 ms and the packet left at +35 ms. The next slot is +20 ms, counted
  // from the due time rather than from the actual send.
  Send();
  // The schedule keeps its own pace, so the packets it owes go at once.
  EXPECT_EQ(start.Add(Ms(20)), pacing_->ideal_next_packet_send_time());
  EXPECT_TRUE(Wait().IsZero());
  Send();
  EXPECT_EQ(start.Add(Ms(30)), pacing_->ideal_next_packet_send_time());
  // The slot at +30 ms also lies behind the clock at +35 ms, so there is still no wait.
  EXPECT_TRUE(Wait().IsZero());
  // Nothing sent for longer than one delay: application limited, so the
  // catch-up ends and the schedule restarts from the actual send time.
  clock_.AdvanceMs(40);
  Send();
  Send();
  // Two packets left at the same instant, yet the next slot is only 10 ms ahead of the clock; the
  // slots missed while idle are not owed any more.
  EXPECT_EQ(clock_.Now().Add(Ms(10)), pacing_->ideal_next_packet_send_time());
}

TEST_F(PacingSenderTest, WrappedAnswerPassesWhenItIsInfinite) {
  for (int i = 0; i < 11; ++i) Send();
  // After eleven sends the pacer alone would answer 10 ms. The infinite answer from the wrapped
  // sender has to win, since a blocked window cannot be paced open.
  EXPECT_CALL(*mock_, TimeUntilSend(_, _, _)).WillOnce(Return(QuicTime::Delta::Infinite()));
  EXPECT_TRUE(Wait().IsInfinite());
}

TEST_F(PacingSenderTest, NoBurstWhenLeavingQuiescenceInRecovery) {
  for (int i = 0; i < 10; ++i) Send();  // burst used
  // Nothing in flight would normally grant a new burst, as in the first test; recovery suppresses
  // it, so a single packet already brings back the 10 ms wait.
  in_flight_ = 0;
  ON_CALL(*mock_, InRecovery()).WillByDefault(Return(true));
  Send();
  EXPECT_EQ(Ms(10), Wait());
}

TEST(PacingSenderDeathTest, WrappedSenderMustAnswerZeroOrInfinite) {
  auto mock = std::make_unique<::testing::NiceMock<MockSendAlgorithm>>();
  // 5 ms is neither zero nor infinite, so the check aborts. The parentheses in the expected
  // message are escaped because it is matched as a regular expression.
  ON_CALL(*mock, TimeUntilSend(_, _, _)).WillByDefault(Return(Ms(5)));
  ON_CALL(*mock, GetCongestionWindow()).WillByDefault(Return(0));
  PacingSender pacing(std::move(mock), Ms(1), 0);
  FakeClock clock;
  EXPECT_DEATH(pacing.TimeUntilSend(clock.Now(), 1000, HAS_RETRANSMITTABLE_DATA),
               "Check failed: time_until_send.IsInfinite\\(\\)");
}

TEST(PacingSenderForwardingTest, EveryOtherSlotReachesTheWrappedSender) {
  // A strict mock fails on any call without an expectation, so the pacer may not add calls of its
  // own, not even in its constructor.
  auto owned = std::make_unique<StrictMock<MockSendAlgorithm>>();
  StrictMock<MockSendAlgorithm>& mock = *owned;
  PacingSender pacing(std::move(owned), Ms(1), 10);
  QuicConfig config;
  // Different sizes, so swapping the acked and lost vectors would be noticed.
  const SendAlgorithmInterface::CongestionVector acked(1), lost(2);
  CachedNetworkParameters params;
  const QuicBandwidth bandwidth = QuicBandwidth::FromKBitsPerSecond(77);

  // Ref matches by address: the caller's own object has to arrive, not a copy.
  EXPECT_CALL(mock, SetFromConfig(::testing::Ref(config), IS_SERVER));
  EXPECT_CALL(mock, SetNumEmulatedConnections(3));
  EXPECT_CALL(mock, SetMaxCongestionWindow(9830));
  EXPECT_CALL(mock, OnCongestionEvent(true, 4000, ::testing::SizeIs(1), ::testing::SizeIs(2)));
  EXPECT_CALL(mock, OnRetransmissionTimeout(true));
  EXPECT_CALL(mock, PacingRate()).WillOnce(Return(bandwidth));
  EXPECT_CALL(mock, BandwidthEstimate()).WillOnce(Return(bandwidth));
  EXPECT_CALL(mock, RetransmissionDelay()).WillOnce(Return(Ms(7)));
  EXPECT_CALL(mock, GetCongestionWindow()).WillOnce(Return(12345));
  EXPECT_CALL(mock, InSlowStart()).WillOnce(Return(true));
  EXPECT_CALL(mock, InRecovery()).WillOnce(Return(true));
  EXPECT_CALL(mock, GetSlowStartThreshold()).WillOnce(Return(5432));
  EXPECT_CALL(mock, GetCongestionControlType()).WillOnce(Return(kRenoBytes));
  EXPECT_CALL(mock, ResumeConnectionState(::testing::Ref(params), true));

  pacing.SetFromConfig(config, IS_SERVER);
  pacing.SetNumEmulatedConnections(3);
  pacing.SetMaxCongestionWindow(9830);
  pacing.OnCongestionEvent(true, 4000, acked, lost);
  pacing.OnRetransmissionTimeout(true);
  EXPECT_EQ(bandwidth, pacing.PacingRate());
  EXPECT_EQ(bandwidth, pacing.BandwidthEstimate());
  EXPECT_EQ(Ms(7), pacing.RetransmissionDelay());
  EXPECT_EQ(12345u, pacing.GetCongestionWindow());
  EXPECT_TRUE(pacing.InSlowStart());
  EXPECT_TRUE(pacing.InRecovery());
  EXPECT_EQ(5432u, pacing.GetSlowStartThreshold());
  EXPECT_EQ(kRenoBytes, pacing.GetCongestionControlType());
  pacing.ResumeConnectionState(params, true);
}

}  // namespace
}  // namespace test
}  // namespace net
