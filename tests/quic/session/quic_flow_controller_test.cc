/*
 * Checks the window arithmetic of a flow controller on both sides. On the receiving side, tests
 * raise the highest received offset, consume bytes and look for WINDOW_UPDATE frames, including
 * the growth of the window when updates follow each other quickly. On the sending side, they count
 * bytes sent against the peer's offset and look for BLOCKED frames or a close. The frames are
 * recorded by the connection and removed by Take, so each check sees only what was sent since the
 * last one.
 */
#include "quic/session/quic_flow_controller.h"

#include <gtest/gtest.h>

#include "quic/core/log_capture.h"
#include "quic/session/test_session.h"

namespace net {
namespace test {
namespace {

class QuicFlowControllerTest : public ::testing::Test {
 protected:
  QuicFlowControllerTest() : connection_(&helper_, &writer_, IS_CLIENT) {
    connection_.set_visitor(&visitor_);
  }

  // Consumes just over half of what is left, which makes the next WINDOW_UPDATE
  // due; returns its offset, or 0 when none went out.
  uint64_t ConsumeForUpdate(QuicFlowController* controller) {
    const QuicByteCount available = controller->receive_window_offset() - controller->bytes_consumed();
    // With 16384 bytes available and a window of 16384, this takes 16384 - 8192 + 1 = 8193 and
    // leaves 8191, one below half. The amount available must not already be far below half, or the
    // unsigned subtraction would wrap.
    const QuicByteCount take = available - controller->receive_window_size() / 2 + 1;
    // Bytes have to be received before they can be consumed, so the highest offset is raised
    // first.
    controller->UpdateHighestReceivedOffset(controller->bytes_consumed() + take);
    controller->AddBytesConsumed(take);
    std::vector<SentControl> updates = connection_.Take(SentControl::kWindowUpdate);
    return updates.empty() ? 0 : updates.back().value;
  }

  // Declaration order matters: scheduler, helper and connection each keep a pointer to something
  // declared above them, and the connection is destroyed first.
  FakeClock clock_;
  TestScheduler scheduler_{&clock_};
  TestConnectionHelper helper_{&scheduler_};
  TestPacketWriter writer_;
  RecordingVisitor visitor_;
  RecordingConnection connection_;
};

TEST_F(QuicFlowControllerTest, WindowUpdateOnlyBelowHalfTheWindow) {
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 16384, 16384, false);
  controller.UpdateHighestReceivedOffset(9000);
  // This leaves 8192 bytes, exactly half, which is not yet enough. One byte more leaves 8191 and
  // the update announces 8193 + 16384 = 24577.
  controller.AddBytesConsumed(8192);
  EXPECT_TRUE(connection_.Take(SentControl::kWindowUpdate).empty());
  controller.AddBytesConsumed(1);
  std::vector<SentControl> updates = connection_.Take(SentControl::kWindowUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].id, 5u);
  EXPECT_EQ(updates[0].value, 24577u);
  EXPECT_EQ(controller.receive_window_offset(), 24577u);
}

// One row of the table. Between two updates the clock advances by gap_ms; an srtt_ms of 0 means
// that no round-trip time is set.
struct AutoTuneCase {
  const char* name;
  int64_t srtt_ms;
  int64_t gap_ms;
  bool auto_tune;
  QuicByteCount size_after_second_update;
};

class FlowControllerAutoTuneTest : public QuicFlowControllerTest,
                                   public ::testing::WithParamInterface<AutoTuneCase> {};

TEST_P(FlowControllerAutoTuneTest, DoublesOnlyWhenUpdatesComeFasterThanTwoRtts) {
  const AutoTuneCase& row = GetParam();
  if (row.srtt_ms > 0) connection_.SetSmoothedRtt(QuicTime::Delta::FromMilliseconds(row.srtt_ms));
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 16384, 16384, row.auto_tune);
  // The first update only records its time.
  ASSERT_NE(ConsumeForUpdate(&controller), 0u);
  EXPECT_EQ(controller.receive_window_size(), 16384u);
  // With an RTT of 50 ms the threshold is 100 ms: a gap of 60 doubles the window, a gap of 150
  // does not. Without an RTT even 10 ms must not double it.
  clock_.AdvanceMs(row.gap_ms);
  const uint64_t offset = ConsumeForUpdate(&controller);
  EXPECT_EQ(controller.receive_window_size(), row.size_after_second_update);
  // The new offset already uses the new size. In the fast row 2 * 8193 = 16386 bytes are consumed,
  // so the offset is 16386 + 32768 = 49154.
  EXPECT_EQ(offset, controller.bytes_consumed() + row.size_after_second_update);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowControllerAutoTuneTest,
                         ::testing::Values(AutoTuneCase{"fast", 50, 60, true, 32768},
                                           AutoTuneCase{"slow", 50, 150, true, 16384},
                                           AutoTuneCase{"zero_rtt", 0, 10, true, 16384},
                                           AutoTuneCase{"switched_off", 50, 60, false, 16384}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicFlowControllerTest, WindowStaysAtItsLimit) {
  ScopedLogCapture log;
  base::SetMinLogLevel(-1);
  connection_.SetSmoothedRtt(QuicTime::Delta::FromMilliseconds(50));
  const QuicByteCount limit = QuicFlowController::kStreamReceiveWindowLimit;
  // The window starts at its limit. The 10 ms gap below would call for doubling at this RTT, so
  // only the limit can hold the size.
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 16384, limit, true);
  ConsumeForUpdate(&controller);
  clock_.AdvanceMs(10);
  ConsumeForUpdate(&controller);
  EXPECT_EQ(controller.receive_window_size(), limit);
  EXPECT_TRUE(log.Contains("Max window at limit"));
}

TEST_F(QuicFlowControllerTest, OneBlockedFramePerSendWindow) {
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 100, 16384, false);
  controller.AddBytesSent(100);
  EXPECT_TRUE(controller.IsBlocked());
  controller.MaybeSendBlocked();
  // The second call must stay silent, since the peer already knows about this offset.
  controller.MaybeSendBlocked();
  EXPECT_EQ(connection_.Take(SentControl::kBlocked).size(), 1u);

  // A lower offset is ignored, as window updates may arrive out of order. The result is true only
  // when the new offset ends a blocked state.
  EXPECT_FALSE(controller.UpdateSendWindowOffset(50));
  EXPECT_EQ(controller.send_window_offset(), 100u);
  EXPECT_TRUE(controller.UpdateSendWindowOffset(200));
  EXPECT_FALSE(controller.UpdateSendWindowOffset(300));  // not blocked any more
  // 300 bytes are now sent against an offset of 300. Being blocked at a new offset earns a new
  // frame.
  controller.AddBytesSent(200);
  controller.MaybeSendBlocked();
  EXPECT_EQ(connection_.Take(SentControl::kBlocked).size(), 1u);
}

TEST_F(QuicFlowControllerTest, SendingBeyondTheWindowClosesAndClamps) {
  ScopedLogCapture log;
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 100, 16384, false);
  controller.AddBytesSent(60);
  // 60 + 41 = 101 exceeds the window by one. The count is held at 100, so the remaining window
  // reads 0 instead of wrapping around.
  controller.AddBytesSent(41);
  EXPECT_EQ(connection_.close_error(), QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA);
  EXPECT_EQ(controller.bytes_sent(), 100u);
  EXPECT_EQ(controller.SendWindowSize(), 0u);
  EXPECT_TRUE(log.Contains("Trying to send an extra 41 bytes"));
}

TEST_F(QuicFlowControllerTest, ReceiveWindowSizeChangesOnlyBeforeTheFirstUpdate) {
  ScopedLogCapture log;
  QuicFlowController controller(&connection_, 5, IS_CLIENT, 16384, 16384, false);
  controller.UpdateReceiveWindowSize(32768);
  // Until the first update the offset equals the window size, so both can still change together.
  EXPECT_EQ(controller.receive_window_offset(), 32768u);
  // Consumes 16385 bytes, which moves the offset to 16385 + 32768 = 49153. It now differs from the
  // size, and the second resize is refused.
  ConsumeForUpdate(&controller);
  const QuicStreamOffset offset = controller.receive_window_offset();
  controller.UpdateReceiveWindowSize(65536);
  EXPECT_EQ(controller.receive_window_size(), 32768u);
  EXPECT_EQ(controller.receive_window_offset(), offset);
  EXPECT_TRUE(log.Contains("receive_window_size_:32768 != receive_window_offset:"));
}

TEST_F(QuicFlowControllerTest, ViolationOnlyBeyondTheOffset) {
  ScopedLogCapture log;
  // Stream id 0 stands for the whole connection, which is why the session limit applies.
  QuicFlowController controller(&connection_, 0, IS_SERVER, 16384, 16384, false);
  EXPECT_EQ(controller.receive_window_size_limit(), QuicFlowController::kSessionReceiveWindowLimit);
  EXPECT_TRUE(controller.UpdateHighestReceivedOffset(16384));
  EXPECT_FALSE(controller.FlowControlViolation());
  // False means only that the highest offset did not rise; late data below it is normal. Even an
  // offset beyond the window is recorded, and the violation is a separate question.
  EXPECT_FALSE(controller.UpdateHighestReceivedOffset(100));
  EXPECT_TRUE(controller.UpdateHighestReceivedOffset(16385));
  EXPECT_TRUE(controller.FlowControlViolation());
}

}  // namespace
}  // namespace test
}  // namespace net
