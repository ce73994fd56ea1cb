// The session and its streams over a connection that records what they ask
// it to send. Frames reach the session through the connection's visitor (the
// session's shim), as the receive path delivers them.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/log_capture.h"
#include "quic/session/quic_session.h"
#include "quic/session/reliable_quic_stream.h"
#include "quic/session/test_session.h"

namespace net {
namespace test {
namespace {

// The byte at stream position p is p * 7 + 1 cut to eight bits, so Bytes(0, 3) holds 1, 8 and 15.
// The value depends on the absolute offset and not on the frame, so data sent in several frames
// must read back as one Bytes(0, total). The pattern repeats after 256 bytes, so a shift by
// exactly that much would go unnoticed.
std::string Bytes(QuicStreamOffset offset, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((offset + i) * 7 + 1);
  return bytes;
}

// The default side is the client, which makes odd ids ours and even ids such as 300 the peer's.
// Tests that need a server build their own SessionHarness instead.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(Perspective perspective = IS_CLIENT) : harness_(perspective) {}

  TestSession* session() { return harness_.session; }
  RecordingConnection* connection() { return harness_.connection; }
  QuicConnectionVisitorInterface* visitor() { return connection()->visitor(); }

  // The payload string lives until OnStreamFrame returns, so the frame can refer to it for the
  // whole call.
  void Stream(QuicStreamId id, QuicStreamOffset offset, size_t length, bool fin = false) {
    const std::string data = Bytes(offset, length);
    visitor()->OnStreamFrame(QuicStreamFrame(id, fin, offset, data));
  }
  // The offset is the final length the peer claims for the stream, which the session settles
  // against what it has already received.
  void Rst(QuicStreamId id, QuicStreamOffset offset,
           QuicRstStreamErrorCode error = QUIC_STREAM_CANCELLED) {
    visitor()->OnRstStream(QuicRstStreamFrame(id, error, offset));
  }
  void WindowUpdate(QuicStreamId id, QuicStreamOffset offset) {
    visitor()->OnWindowUpdateFrame(QuicWindowUpdateFrame(id, offset));
  }
  // Empty details mean the text is not checked. The count of one matters as much as the error: a
  // second close while the first is being handled would fail here.
  void ExpectClose(QuicErrorCode error, const std::string& details = "") {
    EXPECT_EQ(connection()->close_error(), error);
    if (!details.empty()) {
      EXPECT_EQ(connection()->close_details(), details);
    }
    EXPECT_EQ(connection()->num_closes(), 1u);
  }

  SessionHarness harness_;
};

// --- Sequencer rows that need the stream and session around the sequencer ---

TEST_F(SessionTest, OffsetPlusLengthAboveTheLargestOffsetCloses) {
  // The offset is 2^64 - 10, so adding 20 wraps round to 10. A plain sum would look like a small
  // offset well inside the window, and the frame would be let through.
  Stream(300, std::numeric_limits<uint64_t>::max() - 9, 20);
  ExpectClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  // Zero shows that the frame was refused before the connection's accounting took anything from
  // it.
  EXPECT_EQ(session()->flow_controller()->highest_received_byte_offset(), 0u);
}

// The empty fin frame fixes the final offset at 500 while bytes 450 to 499 are still absent. The
// next frame covers 450 to 549 and so passes the end by 50 bytes. It is refused whole: even the 50
// bytes that would have filled the gap are not read.
TEST_F(SessionTest, DataBeyondAReceivedFinIsNeverRead) {
  Stream(300, 0, 450);
  // The pointer is fetched before the close, because afterwards the session no longer finds the
  // stream by its id.
  TestStream* stream = session()->stream(300);
  Stream(300, 500, 0, true);
  Stream(300, 450, 100);
  ExpectClose(QUIC_STREAM_DATA_AFTER_TERMINATION, "Stream data beyond final offset");
  // Closed with the connection, not deleted.
  EXPECT_EQ(stream->read(), Bytes(0, 450));
}

// --- Flow control through the stream ---

TEST_F(SessionTest, ReceiveWindowsCloseWith59) {
  // Windows limit the offset reached, not the bytes carried: this single byte ends at 16385, one
  // past a window of 16384.
  Stream(300, 16384, 1);
  ExpectClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
}

// Each stream stays within its own window with 10000 bytes, but the connection adds them up to
// 20000. Reading is off because bytes that are read count as consumed and would let the connection
// window move on.
TEST_F(SessionTest, ConnectionWindowCountsEveryStream) {
  session()->reading = false;
  Stream(300, 0, 10000);
  EXPECT_EQ(connection()->num_closes(), 0u);
  Stream(302, 0, 10000);
  ExpectClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
}

// Once the read side is closed, a further frame must leave both levels as they were. The second
// frame would end at 200, yet the highest offset stays at 100 for the stream and unchanged for the
// connection.
TEST_F(SessionTest, FrameAfterTheReadSideClosedChangesNoWindow) {
  Stream(300, 0, 100);
  TestStream* stream = session()->stream(300);
  stream->CloseReadSide();
  const QuicStreamOffset connection_highest = session()->flow_controller()->highest_received_byte_offset();
  Stream(300, 100, 100);
  EXPECT_EQ(stream->flow_controller()->highest_received_byte_offset(), 100u);
  EXPECT_EQ(session()->flow_controller()->highest_received_byte_offset(), connection_highest);
  EXPECT_EQ(stream->stream_bytes_read(), 100u);
}

// The frame goes straight to the stream, past the session's lookup by id, because that lookup
// would have routed 302 elsewhere. The stream has to notice the mismatch itself.
TEST_F(SessionTest, FrameForAnotherIdClosesWith1) {
  Stream(300, 0, 10);
  session()->stream(300)->OnStreamFrame(QuicStreamFrame(302, false, 10, "x"));
  ExpectClose(QUIC_INTERNAL_ERROR);
}

// Closing a stream must hand its unread bytes back to the connection window, or every abandoned
// stream would shrink it for good. Here 5000 bytes arrive and 2000 are read, so the close has to
// consume the remaining 3000.
TEST_F(SessionTest, ClosingAStreamSettlesWhatItReceived) {
  session()->reading = false;
  Stream(300, 0, 5000);
  TestStream* stream = session()->stream(300);
  char buffer[2000];
  struct iovec iov = {buffer, sizeof buffer};
  ASSERT_EQ(stream->sequencer()->Readv(&iov, 1), 2000);
  EXPECT_EQ(session()->flow_controller()->bytes_consumed(), 2000u);
  // The budget covers all 123 bytes, so they really leave. The reset sent on closing then reports
  // 123 as the amount written.
  session()->set_write_budget(1000);
  stream->WriteOrBufferData(std::string(123, 'w'), false, nullptr);

  session()->CloseStream(300);
  std::vector<SentControl> rsts = connection()->Take(SentControl::kRstStream);
  ASSERT_EQ(rsts.size(), 1u);
  EXPECT_EQ(rsts[0].rst_error, QUIC_RST_ACKNOWLEDGEMENT);
  EXPECT_EQ(rsts[0].value, 123u);
  EXPECT_EQ(session()->flow_controller()->bytes_consumed(), 5000u);
}

// With consumption on receipt, the 9000 bytes count as consumed when they arrive. Closing the
// stream with all of them unread must not add them again, which would give 18000 and a window
// larger than was earned.
TEST_F(SessionTest, ConsumeOnReceiptCountsEachByteOnce) {
  QuicFlowController* connection_level = session()->flow_controller();
  connection_level->set_consume_on_receipt(true);
  connection_level->set_receive_window_size_limit(QuicFlowController::kLargeSessionReceiveWindowLimit);
  session()->reading = false;
  Stream(300, 0, 9000);
  // Unread, yet the connection window moved.
  EXPECT_EQ(connection_level->bytes_consumed(), 9000u);
  std::vector<SentControl> updates = connection()->Take(SentControl::kWindowUpdate);
  ASSERT_FALSE(updates.empty());
  // Id 0 marks an update for the connection rather than for a stream.
  EXPECT_EQ(updates.back().id, 0u);
  session()->CloseStream(300);
  EXPECT_EQ(connection_level->bytes_consumed(), 9000u);
}

// --- Writing ---

TEST_F(SessionTest, QueuedDataWaitsForTheWindowAndCarriesTheFin) {
  // The budget is far above 40000 bytes, so flow control alone decides how much leaves.
  session()->set_write_budget(1 << 20);
  TestStream* stream = session()->CreateOutgoingStream();
  stream->WriteOrBufferData(std::string(40000, 'd'), true, nullptr);
  // The first write stops at the 16384 byte window. The other 23616 bytes stay queued as one entry
  // and keep the fin, since a fin sent now would end the stream too early.
  ASSERT_EQ(session()->writes.size(), 1u);
  EXPECT_EQ(session()->writes[0].length, 16384u);
  EXPECT_FALSE(session()->writes[0].fin);
  EXPECT_EQ(stream->queued_data_count(), 1u);
  EXPECT_FALSE(stream->fin_sent());
  // One BLOCKED for the stream, one for the connection.
  EXPECT_EQ(connection()->Take(SentControl::kBlocked).size(), 2u);

  // The connection's update starts no write; the stream's does.
  WindowUpdate(0, 60000);
  EXPECT_EQ(session()->writes.size(), 1u);
  // The new limits, 50000 for the stream and 60000 for the connection, both lie above 40000, so
  // the rest goes out in one write. Sending the fin then closes the write side.
  WindowUpdate(stream->id(), 50000);
  ASSERT_EQ(session()->writes.size(), 2u);
  EXPECT_EQ(session()->writes[1].offset, 16384u);
  EXPECT_EQ(session()->writes[1].length, 40000u - 16384u);
  EXPECT_TRUE(session()->writes[1].fin);
  EXPECT_TRUE(stream->fin_sent());
  EXPECT_TRUE(stream->write_side_closed());
  EXPECT_EQ(stream->queued_data_count(), 0u);
}

// The first write uses the window up to the last byte. A fin without data takes no credit, so it
// must pass at once; if it waited for a window update, a finished stream could hang.
TEST_F(SessionTest, FinOnlyWriteNeedsNoWindow) {
  session()->set_write_budget(1 << 20);
  TestStream* stream = session()->CreateOutgoingStream();
  stream->WriteOrBufferData(std::string(16384, 'd'), false, nullptr);
  EXPECT_EQ(stream->GetSendWindowSize(), 0u);
  stream->WriteOrBufferData("", true, nullptr);
  ASSERT_EQ(session()->writes.size(), 2u);
  EXPECT_EQ(session()->writes[1].length, 0u);
  EXPECT_TRUE(session()->writes[1].fin);
  EXPECT_TRUE(stream->write_side_closed());
}

// Three kinds of misuse are tried: a write with neither data nor fin, a write after a buffered
// fin, and a write on a stream whose write side is closed.
TEST_F(SessionTest, WritesAfterTheWriteSideClosedAreRefused) {
  ScopedLogCapture log;
  session()->set_write_budget(1 << 20);
  TestStream* stream = session()->CreateOutgoingStream();
  stream->WriteOrBufferData("", false, nullptr);
  EXPECT_TRUE(log.Contains("data.empty() && !fin"));
  // Without budget, "abc" and its fin remain queued. That is the state in which "def" must be
  // turned away, so the queue still holds one entry.
  session()->set_write_budget(0);
  stream->WriteOrBufferData("abc", true, nullptr);
  stream->WriteOrBufferData("def", true, nullptr);
  EXPECT_TRUE(log.Contains("Fin already buffered"));
  EXPECT_EQ(stream->queued_data_count(), 1u);

  TestStream* closed = session()->CreateOutgoingStream();
  closed->CloseWriteSide();
  // The const_cast is needed because iovec takes a non-const pointer.
  struct iovec iov = {const_cast<char*>("x"), 1};
  const QuicConsumedData consumed = closed->WritevData(&iov, 1, false, nullptr);
  EXPECT_EQ(consumed.bytes_consumed, 0u);
  EXPECT_FALSE(consumed.fin_consumed);
  EXPECT_EQ(session()->error(), QUIC_WRITE_CLOSED_STREAM);
}

// The first stream spends the whole connection window of 16384. The second has credit of its own
// but none from the connection, so its write is not even attempted and it waits in the write
// blocked list.
TEST_F(SessionTest, ConnectionLevelBlockIsLiftedByTheConnectionUpdate) {
  session()->set_write_budget(1 << 20);
  TestStream* first = session()->CreateOutgoingStream();
  TestStream* second = session()->CreateOutgoingStream();
  first->WriteOrBufferData(std::string(16384, 'a'), false, nullptr);
  second->WriteOrBufferData(std::string(100, 'b'), false, nullptr);
  EXPECT_EQ(session()->writes.size(), 1u);
  EXPECT_TRUE(session()->write_blocked_list().HasWriteBlockedStreams());
  // The update only raises the limit; OnCanWrite then gives the waiting stream its turn. The new
  // limit leaves 40000 - 16384 = 23616 bytes, ample for the 100 queued.
  WindowUpdate(0, 40000);
  visitor()->OnCanWrite();
  ASSERT_EQ(session()->writes.size(), 2u);
  EXPECT_EQ(session()->writes[1].id, second->id());
  EXPECT_EQ(session()->writes[1].length, 100u);
}

// The offset is 2^32 + 5, and the window size is reported in 32 bits. Plain truncation would
// report 5 and nearly stall the stream, so the value is capped at 0xFFFFFFFF. Both levels are
// raised so that neither holds the result down.
TEST_F(SessionTest, SendWindowSaturatesAt32Bits) {
  TestStream* stream = session()->CreateOutgoingStream();
  const QuicStreamOffset far = (QuicStreamOffset{1} << 32) + 5;
  stream->UpdateSendWindowOffset(far);
  session()->flow_controller()->UpdateSendWindowOffset(far);
  EXPECT_EQ(stream->GetSendWindowSize(), 0xFFFFFFFFu);
}

// --- Resets and final offsets ---

TEST_F(SessionTest, ResetBeyondTheWindowCloses) {
  // Only 10 bytes arrived, but a reset at 20000 claims that much was sent. The claim is checked
  // against the windows just as data would be.
  Stream(300, 0, 10);
  Rst(300, 20000);
  ExpectClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
}

// One reset offset to try after a fin at 500, with the close it should cause.
struct ResetAfterFinCase {
  const char* name;
  QuicStreamOffset reset_offset;
  const char* details;  // null: closed cleanly
};

class ResetAfterFinTest : public SessionTest, public ::testing::WithParamInterface<ResetAfterFinCase> {};

TEST_P(ResetAfterFinTest, ResetMustAgreeWithTheFin) {
  Stream(300, 0, 500, true);
  // The stream survives its own fin because its write side is still open, so it can still be
  // looked up here and the reset finds it.
  session()->stream(300)->set_reading(false);
  Rst(300, GetParam().reset_offset);
  if (GetParam().details == nullptr) {
    EXPECT_EQ(connection()->num_closes(), 0u);
    // A stream that has closed leaves the lookup at once, but the object moves to the closed list
    // and is deleted later.
    EXPECT_EQ(session()->stream(300), nullptr);
    EXPECT_EQ(session()->closed_streams()->size(), 1u);
  } else {
    ExpectClose(QUIC_STREAM_DATA_AFTER_TERMINATION, GetParam().details);
  }
}

// The fin fixed the final offset at 500. A reset must name exactly that: 700 lies beyond it, and
// 300 lies below data already received.
INSTANTIATE_TEST_SUITE_P(Table, ResetAfterFinTest,
                         ::testing::Values(ResetAfterFinCase{"same", 500, nullptr},
                                           ResetAfterFinCase{"beyond", 700, "Stream data beyond final offset"},
                                           ResetAfterFinCase{"below", 300, "Final offset below received data"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer may still be sending on a stream we have closed, and the connection windows of both
// sides must end up equal. Until a fin or reset gives the final offset, the session keeps the
// highest offset it saw for that id.
TEST_F(SessionTest, LateFramesForAClosedStreamSettleTheConnection) {
  TestStream* stream = session()->CreateOutgoingStream();
  const QuicStreamId id = stream->id();
  stream->set_reading(false);
  Stream(id, 0, 100);
  session()->CloseStream(id);
  QuicFlowController* connection_level = session()->flow_controller();
  EXPECT_EQ(connection_level->highest_received_byte_offset(), 100u);
  EXPECT_EQ(connection_level->bytes_consumed(), 100u);
  EXPECT_EQ(session()->num_locally_closed_incoming_streams_highest_offset(), 1u);

  // Plain data for the closed stream changes nothing, since it does not say where the stream ends.
  Stream(id, 100, 100);
  EXPECT_EQ(connection_level->highest_received_byte_offset(), 100u);
  // This fin puts the end at 200 + 100 = 300. The session adds the 200 bytes beyond the remembered
  // 100 to both counters and forgets the stream.
  Stream(id, 200, 100, true);
  EXPECT_EQ(connection_level->highest_received_byte_offset(), 300u);
  EXPECT_EQ(connection_level->bytes_consumed(), 300u);
  EXPECT_EQ(session()->num_locally_closed_incoming_streams_highest_offset(), 0u);
  EXPECT_EQ(connection()->num_closes(), 0u);
}

// The last two fields are the connection's counters after the reset, not the stream's.
struct FinalOffsetCase {
  const char* name;
  QuicStreamOffset reset_offset;
  QuicErrorCode close;
  QuicStreamOffset highest_after;
  QuicByteCount consumed_after;
};

class FinalOffsetTest : public SessionTest, public ::testing::WithParamInterface<FinalOffsetCase> {};

// The stream received 1000 bytes and was closed by us, so 1000 is the remembered offset that the
// reset is compared with.
TEST_P(FinalOffsetTest, ResetForALocallyClosedStream) {
  TestStream* stream = session()->CreateOutgoingStream();
  const QuicStreamId id = stream->id();
  stream->set_reading(false);
  Stream(id, 0, 1000);
  session()->CloseStream(id);
  Rst(id, GetParam().reset_offset);
  EXPECT_EQ(connection()->close_error(), GetParam().close);
  EXPECT_EQ(session()->flow_controller()->highest_received_byte_offset(), GetParam().highest_after);
  EXPECT_EQ(session()->flow_controller()->bytes_consumed(), GetParam().consumed_after);
  // The entry is dropped only when the reset was accepted; after a refused one it is still there.
  EXPECT_EQ(session()->num_locally_closed_incoming_streams_highest_offset(),
            GetParam().close == QUIC_NO_ERROR ? 0u : 1u);
}

// A reset at 1500 adds 500 to both counters. One at 900 contradicts the 1000 received and changes
// neither. One at 100000 raises the highest offset before the window check closes the connection,
// so consumption stays at 1000.
INSTANTIATE_TEST_SUITE_P(
    Table, FinalOffsetTest,
    ::testing::Values(FinalOffsetCase{"above", 1500, QUIC_NO_ERROR, 1500, 1500},
                      FinalOffsetCase{"below", 900, QUIC_STREAM_DATA_AFTER_TERMINATION, 1000, 1000},
                      FinalOffsetCase{"beyond_window", 100000,
                                      QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA, 100000, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stream ids and the session's own checks ---

struct BadIdCase {
  // The reset field picks the frame type: true sends a reset, false sends ten bytes of data.
  const char* name;
  bool reset;
  QuicStreamId id;
  const char* details;
};

class BadIdTest : public SessionTest, public ::testing::WithParamInterface<BadIdCase> {};

// Besides the close, the test makes sure that the bad id left no stream behind.
TEST_P(BadIdTest, ClosesWith17) {
  if (GetParam().reset) {
    Rst(GetParam().id, 0);
  } else {
    Stream(GetParam().id, 0, 10);
  }
  ExpectClose(QUIC_INVALID_STREAM_ID, GetParam().details);
  EXPECT_TRUE(session()->dynamic_streams().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadIdTest,
                         ::testing::Values(BadIdCase{"reset_crypto", true, 1, "Attempt to reset a static stream"},
                                           BadIdCase{"reset_zero", true, 0, "Stream id 0 carries no data"},
                                           BadIdCase{"stream_zero", false, 0, "Stream id 0 carries no data"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients use odd ids and servers even ones, and each call moves on by two, so the two sides can
// never pick the same id.
TEST(SessionIdsTest, OutgoingIdsByPerspective) {
  SessionHarness client(IS_CLIENT);
  EXPECT_EQ(client.session->GetNextOutgoingStreamId(), 257u);
  EXPECT_EQ(client.session->GetNextOutgoingStreamId(), 259u);
  SessionHarness server(IS_SERVER);
  EXPECT_EQ(server.session->GetNextOutgoingStreamId(), 256u);
  EXPECT_EQ(server.session->GetNextOutgoingStreamId(), 258u);
}

// No call opens stream 300. Its even id belongs to the peer, so the first frame creates it, and
// the same frame's data is delivered to it.
TEST_F(SessionTest, PeerStreamsAreCreatedOnTheirFirstFrame) {
  Stream(300, 0, 10);
  TestStream* stream = session()->stream(300);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->read(), Bytes(0, 10));
  EXPECT_EQ(session()->num_incoming_open_streams(), 1u);
}

TEST_F(SessionTest, PeerIdOfOurParitySkipsOurOutgoingId) {
  // 261 stays open; 265 is opened and reset, so it is closed but still taken.
  Stream(261, 0, 10);
  Stream(265, 0, 10);
  Rst(265, 10);
  ASSERT_EQ(session()->stream(265), nullptr);
  std::vector<QuicStreamId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(session()->CreateOutgoingStream()->id());
  // Counting up by two from 257, the session passes over 261 and 265 and hands out the rest.
  EXPECT_EQ(ids, (std::vector<QuicStreamId>{257, 259, 263, 267}));
  EXPECT_EQ(connection()->num_closes(), 0u);
}

// The incoming frame uses up id 257, the next one due. The counter must move exactly once, to 259;
// a second step would waste an id, and none would give 257 out again.
TEST_F(SessionTest, SubclassTakingTheIncomingIdMovesTheNextIdByTwo) {
  session()->take_incoming_outgoing_id = true;
  Stream(257, 0, 10);
  EXPECT_EQ(session()->next_outgoing_stream_id(), 259u);
  EXPECT_EQ(session()->CreateOutgoingStream()->id(), 259u);
}

// Ids 300 to 1298 open 500 streams with one byte each, which is allowed. Id 1300 is the one too
// many.
TEST_F(SessionTest, IncomingStreamsStopAtTheLimit) {
  ScopedLogCapture log;
  for (QuicStreamId i = 0; i < 500; ++i) Stream(300 + 2 * i, 0, 1);
  EXPECT_EQ(connection()->num_closes(), 0u);
  EXPECT_EQ(session()->num_incoming_open_streams(), 500u);
  Stream(300 + 2 * 500, 0, 1);
  ExpectClose(QUIC_TOO_MANY_OPEN_STREAMS, "Too many open incoming streams");
  EXPECT_EQ(session()->dynamic_streams().size(), 0u);  // closed with the connection
  // Five hundred and not 501: the refused stream was never made.
  EXPECT_EQ(session()->closed_streams()->size(), 500u);
  EXPECT_TRUE(log.Contains("Too many open incoming streams: 500, limit 500"));
}

// The limit applies to streams open at the same time, not to the total. The 5000 streams also
// carry 40000 bytes in all, more than the connection window starts with, so the test passes only
// if consumed bytes keep the window moving.
TEST_F(SessionTest, StreamsOpenedAndClosedBelowTheLimitRunOn) {
  for (QuicStreamId i = 0; i < 5000; ++i) {
    const QuicStreamId id = 300 + 2 * i;
    Stream(id, 0, 8);
    Rst(id, 8);
    // Closed streams are freed now and then so that they do not pile up over the whole loop.
    if (i % 100 == 0) session()->DeleteClosedStreams();
  }
  EXPECT_EQ(connection()->num_closes(), 0u);
  EXPECT_EQ(session()->num_incoming_open_streams(), 0u);
  EXPECT_EQ(session()->dynamic_streams().size(), 0u);
}

// A stream closed by us stays unfinished until the peer's final offset arrives, and none arrives
// here. The 101st such stream exceeds the limit, but closing it does not end the connection on the
// spot; the check runs with the next visitor event.
TEST_F(SessionTest, TooManyUnfinishedStreamsCloseAtTheNextEvent) {
  session()->set_max_open_streams(100);
  for (int i = 0; i < 100; ++i) session()->CloseStream(session()->CreateOutgoingStream()->id());
  // The blocked frame has no role of its own. It is just an event that makes the session run its
  // check.
  visitor()->OnBlockedFrame(QuicBlockedFrame(5));
  EXPECT_EQ(connection()->num_closes(), 0u);  // at the limit, not beyond it
  session()->CloseStream(session()->CreateOutgoingStream()->id());
  EXPECT_EQ(connection()->num_closes(), 0u);
  visitor()->OnBlockedFrame(QuicBlockedFrame(5));
  ExpectClose(QUIC_TOO_MANY_UNFINISHED_STREAMS);
}

// Every stream must learn the connection's error, and be closed just once though the close passes
// through several layers.
TEST_F(SessionTest, ConnectionCloseClosesEveryStreamOnceAndKeepsTheFirstError) {
  for (int i = 0; i < 3; ++i) session()->CreateOutgoingStream();
  connection()->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_DATA, "test");
  EXPECT_EQ(session()->connection_closed_calls, 1);
  EXPECT_TRUE(session()->dynamic_streams().empty());
  ASSERT_EQ(session()->closed_streams()->size(), 3u);
  for (ReliableQuicStream* stream : *session()->closed_streams()) {
    EXPECT_EQ(stream->stream_error(), QUIC_STREAM_CONNECTION_ERROR);
    EXPECT_EQ(stream->connection_error(), QUIC_INVALID_STREAM_DATA);
  }
  // A second close with another error must not replace the first, which tells the real cause.
  session()->OnConnectionClosed(QUIC_PEER_GOING_AWAY, true);
  EXPECT_EQ(session()->error(), QUIC_INVALID_STREAM_DATA);
}

// --- Configuration ---

TEST(SessionConfigTest, ServerAllowsTenPercentMore) {
  // Two values are needed: 100 giving 110 could also mean a fixed extra of ten, but 200 giving 220
  // shows that the margin scales.
  for (uint32_t negotiated : {100u, 200u}) {
    QuicConfig config;
    config.SetMaxStreamsPerConnection(negotiated, negotiated);
    SessionHarness server(IS_SERVER, config);
    server.session->OnConfigNegotiated();
    EXPECT_EQ(server.session->max_open_streams(), negotiated == 100 ? 110u : 220u);
  }
}

// The two options together replace the configured windows with 65536 for streams and one and a
// half times that, 98304, for the session. The flow controllers that already exist, the
// connection's and the crypto stream's, have to follow as well as the config.
TEST(SessionConfigTest, AutoTuneOptionScalesTheWindows) {
  QuicConfig config;
  config.SetInitialStreamFlowControlWindowToSend(16384);
  config.SetInitialSessionFlowControlWindowToSend(24576);
  config.SetInitialReceivedConnectionOptions({kAFCW, kIFW6});
  SessionHarness server(IS_SERVER, config);
  server.session->OnConfigNegotiated();
  EXPECT_EQ(server.session->config()->GetInitialStreamFlowControlWindowToSend(), 65536u);
  EXPECT_EQ(server.session->config()->GetInitialSessionFlowControlWindowToSend(), 98304u);
  EXPECT_EQ(server.session->flow_controller()->receive_window_size(), 98304u);
  EXPECT_EQ(server.session->crypto_stream()->flow_controller()->receive_window_size(), 65536u);
  EXPECT_TRUE(server.session->flow_controller()->auto_tune_receive_window());
  EXPECT_TRUE(server.session->crypto_stream()->flow_controller()->auto_tune_receive_window());
  // Streams made afterwards copy the connection's flag.
  EXPECT_TRUE(server.session->CreateOutgoingStream()->flow_controller()->auto_tune_receive_window());
}

// A peer window of exactly 16384 is accepted and 16383 is not. Our own setting of 32768 shows that
// the floor is fixed and not taken from the local config.
TEST(SessionConfigTest, PeerWindowsAreCheckedAgainstTheFloor) {
  ScopedLogCapture log;
  QuicConfig config;
  config.SetInitialSessionFlowControlWindowToSend(32768);
  SessionHarness client(IS_CLIENT, config);
  client.session->OnNewStreamFlowControlWindow(16384);
  client.session->OnNewSessionFlowControlWindow(16384);
  EXPECT_EQ(client.connection->num_closes(), 0u);
  client.session->OnNewSessionFlowControlWindow(16383);
  EXPECT_EQ(client.connection->close_error(), QUIC_FLOW_CONTROL_INVALID_WINDOW);
  EXPECT_TRUE(log.Contains("Peer sent us an invalid session flow control send window: 16383, below default: 16384"));
}

TEST_F(SessionTest, HandshakeEvents) {
  ScopedLogCapture log;
  session()->OnCryptoHandshakeEvent(QuicSession::ENCRYPTION_REESTABLISHED);
  session()->OnCryptoHandshakeEvent(QuicSession::HANDSHAKE_CONFIRMED);
  EXPECT_TRUE(log.Contains("Handshake confirmed without parameter negotiation."));
  // The cast makes a value that no enumerator has. Like the missing negotiation above, it is
  // logged and leaves the connection open.
  session()->OnCryptoHandshakeEvent(static_cast<QuicSession::CryptoHandshakeEvent>(7));
  EXPECT_TRUE(log.Contains("Got unknown handshake event: 7"));
  EXPECT_EQ(connection()->num_closes(), 0u);
}

// --- Write scheduling ---

TEST_F(SessionTest, CryptoStreamWritesFirstEvenWithTheConnectionWindowGone) {
  // With no budget both writes are refused, yet they still count in writes. The urgent stream
  // queues first, so the later order comes from the crypto stream's precedence and not from the
  // order of calls.
  session()->set_write_budget(0);
  // The priority is stored under 257 before the stream exists, because that is the id the first
  // outgoing stream will get.
  session()->priorities[257] = 0;
  TestStream* urgent = session()->CreateOutgoingStream();
  urgent->WriteOrBufferData("urgent", false, nullptr);
  session()->crypto_stream()->WriteOrBufferData("hello", false, nullptr);
  EXPECT_TRUE(session()->HasPendingHandshake());
  session()->set_write_budget(1 << 20);
  visitor()->OnCanWrite();
  ASSERT_EQ(session()->writes.size(), 4u);  // the two refused, then the two taken
  EXPECT_EQ(session()->writes[2].id, kCryptoStreamId);
  EXPECT_EQ(session()->writes[3].id, urgent->id());
  EXPECT_FALSE(session()->HasPendingHandshake());

  // Exhaust the connection window: only the crypto stream may still write.
  TestStream* bulk = session()->CreateOutgoingStream();
  // These 20000 bytes are more than the connection window has left, so part of them stays queued
  // and the stream keeps waiting.
  bulk->WriteOrBufferData(std::string(20000, 'b'), false, nullptr);
  ASSERT_TRUE(session()->flow_controller()->IsBlocked());
  session()->set_write_budget(0);
  session()->crypto_stream()->WriteOrBufferData("again", false, nullptr);
  session()->set_write_budget(1 << 20);
  // Taken after the refused "again" write, so the difference counts only what OnCanWrite starts.
  // One new write means that the bulk stream got no turn.
  const size_t before = session()->writes.size();
  visitor()->OnCanWrite();
  ASSERT_EQ(session()->writes.size(), before + 1);
  EXPECT_EQ(session()->writes.back().id, kCryptoStreamId);
}

// Each stream holds 100 bytes and a budget of 50 cannot finish any of them, so a stream that had
// its turn blocks again. The round must cover the three that were waiting at its start; a loop
// that ran until the list was empty would not end here.
TEST_F(SessionTest, OneTurnPerBlockedStreamEvenWhenOneBlocksAgain) {
  session()->set_write_budget(0);
  std::vector<TestStream*> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(session()->CreateOutgoingStream());
    streams.back()->WriteOrBufferData(std::string(100, 'x'), false, nullptr);
  }
  session()->set_write_budget(50);
  visitor()->OnCanWrite();
  int turns = 0;
  for (TestStream* stream : streams) turns += stream->can_write_calls();
  EXPECT_EQ(turns, 3);
  EXPECT_EQ(session()->write_blocked_list().NumBlockedStreams(), 3u);
}

// Frames and write events can still come in after the close. They must reach neither the existing
// stream 300 nor open 302 or 304.
TEST_F(SessionTest, NoStreamCallbackFollowsTheConnectionClose) {
  Stream(300, 0, 10);
  connection()->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_DATA, "test");
  Stream(300, 10, 10);
  // A stream never seen before opens nothing either.
  Stream(302, 0, 10);
  Rst(304, 0);
  visitor()->OnCanWrite();
  EXPECT_EQ(session()->callbacks_after_close, 0);
  EXPECT_TRUE(session()->all_streams.count(302) == 0 && session()->all_streams.count(304) == 0);
}

}  // namespace
}  // namespace test
}  // namespace net
