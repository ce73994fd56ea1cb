/*
 * Drives a crypto stream through a recording session and checks how handshake messages are framed
 * in both directions. A message travels as a block: a two-byte length, low byte first, then the
 * serialized message. To receive, Deliver cuts blocks into stream frames and hands them to the
 * connection's visitor, and the tests then read the parsed messages, the buffered remainder or the
 * close error. To send, a test sets a write budget first and then inspects the recorded writes.
 * The stream offset carries over between deliveries, so the calls within a test form one
 * contiguous byte stream.
 */
#include "quic/session/quic_crypto_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/core/crypto_framer.h"
#include "quic/core/log_capture.h"
#include "quic/session/test_session.h"

namespace net {
namespace test {
namespace {

constexpr QuicTag kCHLO = MakeQuicTag('C', 'H', 'L', 'O');
constexpr QuicTag kSHLO = MakeQuicTag('S', 'H', 'L', 'O');

std::string Serialized(const CryptoHandshakeMessage& message) {
  return std::string(CryptoFramer::SerializeMessage(message)->AsStringPiece());
}

class QuicCryptoStreamTest : public ::testing::Test {
 protected:
  QuicCryptoStreamTest() : harness_(IS_CLIENT) {}

  TestCryptoStream* stream() { return harness_.session->crypto_stream(); }
  RecordingConnection* connection() { return harness_.connection; }

  // Sends |bytes| to stream 1 in frames of |piece| bytes.
  void Deliver(const std::string& bytes, size_t piece = 1 << 20) {
    // An empty string sends no frame at all. The piece size must not be 0, or the position would
    // never advance.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const std::string data = bytes.substr(at, piece);
      connection()->visitor()->OnStreamFrame(QuicStreamFrame(kCryptoStreamId, false, offset_, data));
      offset_ += data.size();
      // An unfinished block has to wait in the stream's own buffer. The framer sees complete
      // messages only, so it may hold no leftover bytes after any frame.
      EXPECT_EQ(stream()->crypto_framer().BufferedBytes(), 0u);
    }
  }

  SessionHarness harness_;
  // Offset of the next byte to deliver; a gap or overlap here would change what the stream sees.
  QuicStreamOffset offset_ = 0;
};

TEST_F(QuicCryptoStreamTest, MessageLeavesWithItsLengthInFront) {
  harness_.session->set_write_budget(1 << 20);
  const CryptoHandshakeMessage chlo = MessageOfSize(kCHLO, 300);
  stream()->SendHandshakeMessage(chlo);
  // ASSERT stops the test here, because indexing an empty vector below would be undefined.
  ASSERT_EQ(harness_.session->writes.size(), 1u);
  const std::string& sent = harness_.session->writes[0].data;
  ASSERT_EQ(sent.size(), 302u);
  // 300 is 0x012C, so the low byte 0x2C leads and 0x01 follows; with the message that makes 302
  // bytes.
  EXPECT_EQ(static_cast<uint8_t>(sent[0]), 0x2C);
  EXPECT_EQ(static_cast<uint8_t>(sent[1]), 0x01);
  EXPECT_EQ(sent.substr(2), Serialized(chlo));
  EXPECT_FALSE(harness_.session->writes[0].fin);
}

TEST_F(QuicCryptoStreamTest, MessageInThreeFramesIsDeliveredOnceAtTheEnd) {
  const std::string block = FrameBlock(Serialized(MessageOfSize(kCHLO, 300)));
  // The block is 302 bytes, cut into 100, 100 and 102. The length is known from the first frame,
  // yet nothing may be delivered before the last.
  Deliver(block.substr(0, 100));
  Deliver(block.substr(100, 100));
  EXPECT_TRUE(stream()->messages().empty());
  Deliver(block.substr(200));
  ASSERT_EQ(stream()->messages().size(), 1u);
  EXPECT_EQ(stream()->messages()[0].Tag(), kCHLO);
  EXPECT_EQ(stream()->recv_data_len(), 0u);
  // The whole buffer is compared, not just the used part: handshake bytes must be zeroed once
  // their message has been delivered.
  EXPECT_EQ(std::string(stream()->recv_buffer(), QuicCryptoStream::kReceiveBufferSize),
            std::string(QuicCryptoStream::kReceiveBufferSize, '\0'));
}

TEST_F(QuicCryptoStreamTest, StartOfTheNextMessageWaitsForItsRest) {
  const std::string first = FrameBlock(Serialized(MessageOfSize(kCHLO, 200)));
  const std::string second = FrameBlock(Serialized(MessageOfSize(kSHLO, 250)));
  // The frame ends 10 bytes into the second block: its two length bytes and 8 bytes of the
  // message. After the first delivery these must move to the front of the buffer, where the
  // remaining 242 bytes are appended.
  Deliver(first + second.substr(0, 10));
  ASSERT_EQ(stream()->messages().size(), 1u);
  EXPECT_EQ(stream()->recv_data_len(), 10u);
  EXPECT_EQ(std::string(stream()->recv_buffer(), 10), second.substr(0, 10));
  Deliver(second.substr(10));
  ASSERT_EQ(stream()->messages().size(), 2u);
  EXPECT_EQ(stream()->messages()[1].Tag(), kSHLO);
}

// Both blocks in one frame, or one byte per frame: the same deliveries.
TEST_F(QuicCryptoStreamTest, EveryCompletedBlockIsDelivered) {
  const std::string two = FrameBlock(Serialized(MessageOfSize(kCHLO, 100))) +
                          FrameBlock(Serialized(MessageOfSize(kSHLO, 120)));
  // The blocks are 102 and 122 bytes, so the rounds use one frame of 224 bytes and then 224 frames
  // of one byte. The second round also splits the length field itself.
  for (size_t piece : {two.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    // A new harness for each round restarts the stream at offset 0 with no messages. Deliver
    // cannot be used here, since it feeds the fixture's harness.
    SessionHarness harness(IS_SERVER);
    QuicStreamOffset offset = 0;
    for (size_t at = 0; at < two.size(); at += piece) {
      const std::string data = two.substr(at, piece);
      harness.connection->visitor()->OnStreamFrame(QuicStreamFrame(kCryptoStreamId, false, offset, data));
      offset += data.size();
    }
    const std::vector<CryptoHandshakeMessage>& messages = harness.session->crypto_stream()->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Tag(), kCHLO);
    EXPECT_EQ(messages[1].Tag(), kSHLO);
    EXPECT_EQ(harness.connection->num_closes(), 0u);
  }
}

TEST_F(QuicCryptoStreamTest, NothingIsDeliveredAfterAHandlerClosesTheConnection) {
  // The handler closes the connection on the first message while a complete second block is still
  // waiting in the same frame. The delivery loop has to notice the close before it goes on.
  stream()->set_close_on_message(true);
  Deliver(FrameBlock(Serialized(MessageOfSize(kCHLO, 100))) +
          FrameBlock(Serialized(MessageOfSize(kSHLO, 120))));
  ASSERT_EQ(stream()->messages().size(), 1u);
  EXPECT_EQ(stream()->messages()[0].Tag(), kCHLO);
  EXPECT_EQ(connection()->num_closes(), 1u);
}

TEST_F(QuicCryptoStreamTest, LongestFramedMessageFitsTheBuffer) {
  // 1498 bytes and the two length bytes make 1500. One byte more is refused, as the next test
  // shows.
  Deliver(FrameBlock(Serialized(MessageOfSize(kCHLO, 1498))));
  EXPECT_EQ(stream()->messages().size(), 1u);
  EXPECT_EQ(connection()->num_closes(), 0u);
}

TEST_F(QuicCryptoStreamTest, LengthAboveTheBufferClosesWhenItArrives) {
  // Low byte first, 0xDB + 5 * 256 = 219 + 1280 = 1499. Only the length is sent, so the close
  // cannot depend on the body arriving.
  Deliver(std::string("\xDB\x05", 2));  // 1499
  EXPECT_EQ(connection()->close_error(), QUIC_CRYPTO_INVALID_VALUE_LENGTH);
  EXPECT_EQ(connection()->close_details(), "Framed handshake message too long");
}

TEST_F(QuicCryptoStreamTest, RegionFillingTheBufferIsTaken) {
  const std::string block = FrameBlock(Serialized(MessageOfSize(kCHLO, 1450)));
  const std::string next = FrameBlock(Serialized(MessageOfSize(kSHLO, 100)));
  const std::string all = block + next;
  // The blocks are 1452 and 102 bytes. The two deliveries add up to 1500, which completes the
  // first block and leaves 1500 - 1452 = 48 bytes of the second.
  Deliver(all.substr(0, 1400));
  Deliver(all.substr(1400, 100));
  ASSERT_EQ(stream()->messages().size(), 1u);
  EXPECT_EQ(stream()->recv_data_len(), 48u);
  Deliver(all.substr(1500));
  EXPECT_EQ(stream()->messages().size(), 2u);
}

// One frame of 2002 bytes: more than the buffer holds, so the region is
// taken in part and the rest after the first block is handled.
TEST_F(QuicCryptoStreamTest, RegionLargerThanTheBufferIsTakenInPart) {
  // Each block takes 1002 bytes. A 1500-byte buffer has room for the first and 498 bytes of the
  // second, so the last 504 can only be taken once the first block is gone.
  Deliver(FrameBlock(Serialized(MessageOfSize(kCHLO, 1000))) +
          FrameBlock(Serialized(MessageOfSize(kSHLO, 1000))));
  ASSERT_EQ(stream()->messages().size(), 2u);
  EXPECT_EQ(stream()->messages()[1].Tag(), kSHLO);
  EXPECT_EQ(stream()->recv_data_len(), 0u);
  EXPECT_EQ(connection()->num_closes(), 0u);
}

// One malformed block. The name becomes part of the test name, so it must be unique and hold only
// letters, digits and underscores; the body excludes the length, which the test adds.
struct BadBlockCase {
  const char* name;
  std::string body;
};

// The length in front matches each of these bodies, so the block counts as complete. The fault
// lies inside: 3 bytes too many, a second message, half a message, or none.
std::vector<BadBlockCase> BadBlocks() {
  const std::string whole = Serialized(MessageOfSize(kCHLO, 100));
  return {
      {"trailing_bytes", whole + "xyz"},
      {"two_messages", whole + Serialized(MessageOfSize(kSHLO, 60))},
      {"truncated", whole.substr(0, 50)},
      {"empty", ""},
  };
}

class BadBlockTest : public QuicCryptoStreamTest, public ::testing::WithParamInterface<BadBlockCase> {};

TEST_P(BadBlockTest, ClosesWithoutDeliveringAnything) {
  // A whole message follows: it must never be parsed from the bad block's
  // leftovers.
  Deliver(FrameBlock(GetParam().body) + FrameBlock(Serialized(MessageOfSize(kSHLO, 80))));
  EXPECT_EQ(connection()->close_error(), QUIC_CRYPTO_INVALID_VALUE_LENGTH);
  EXPECT_EQ(connection()->close_details(),
            "Framed handshake message does not hold exactly one message");
  // The valid block behind the bad one must cause neither a delivery nor a second close.
  EXPECT_EQ(connection()->num_closes(), 1u);
  EXPECT_TRUE(stream()->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BadBlockTest, ::testing::ValuesIn(BadBlocks()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicCryptoStreamTest, MalformedMessageClosesWithTheFramerError) {
  ScopedLogCapture log;
  // Two entries with descending tags.
  std::string body;
  // Appends a 32-bit value low byte first, the order used for the tags, count and offsets of a
  // handshake message.
  auto put32 = [&body](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32(kCHLO);
  // The explicit length of 4 keeps the zero bytes; built from a plain C string, the text would end
  // after the first byte.
  body += std::string("\x02\x00\x00\x00", 4);
  put32(MakeQuicTag('Z', 'Z', 'Z', 'Z'));
  // Each entry is a tag and the end offset of its value: ZZZZ ends at 1 (\"a\") and AAAA at 2
  // (\"b\"). The offsets are valid, which leaves the tag order as the only error.
  put32(1);
  put32(MakeQuicTag('A', 'A', 'A', 'A'));
  put32(2);
  body += "ab";
  Deliver(FrameBlock(body));
  EXPECT_EQ(connection()->close_error(), QUIC_CRYPTO_TAGS_OUT_OF_ORDER);
  EXPECT_TRUE(log.Contains("Error processing crypto data: "));
  EXPECT_TRUE(stream()->messages().empty());
}

TEST_F(QuicCryptoStreamTest, MessageTooLongToFrameIsNotSent) {
  ScopedLogCapture log;
  harness_.session->set_write_budget(1 << 20);
  // 1499 is one above the longest message that can be framed. Not even the length may be written,
  // since the peer would then wait for a body that never comes.
  stream()->SendHandshakeMessage(MessageOfSize(kCHLO, 1499));
  EXPECT_EQ(connection()->close_error(), QUIC_CRYPTO_INTERNAL_ERROR);
  EXPECT_EQ(connection()->close_details(), "Handshake message too long to frame");
  EXPECT_TRUE(harness_.session->writes.empty());
}

TEST_F(QuicCryptoStreamTest, SendingTraceRedactsOptionSlotSeven) {
  ScopedLogCapture log;
  base::SetMinLogLevel(-1);
  harness_.session->set_write_budget(1 << 20);
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  // Option slot 7: bytes 0x55 + 7, 'S', 'R', 0.
  const QuicTag slot7 = 0x0052535C;
  // A repeated byte makes a leak easy to spot: any hex dump of the value would contain this
  // pattern, in lower or upper case, hence the two checks below.
  const std::string secret(64, '\xAB');
  message.SetStringPiece(slot7, secret);
  stream()->SendHandshakeMessage(message);
  EXPECT_TRUE(log.Contains("Sending "));
  EXPECT_TRUE(log.Contains("(64 bytes redacted)"));
  EXPECT_FALSE(log.Contains("abababab"));
  EXPECT_FALSE(log.Contains("ABABABAB"));
}

TEST_F(QuicCryptoStreamTest, KeyingMaterialOnlyAfterConfirmation) {
  ScopedLogCapture log;
  std::string result;
  // The same call is made before and after confirmation, so the handshake state alone explains the
  // different results.
  EXPECT_FALSE(stream()->ExportKeyingMaterial("label", "context", 32, &result));
  EXPECT_TRUE(log.Contains("ExportKeyingMaterial was called before forward-secure"));
  stream()->SetHandshakeConfirmed();
  EXPECT_TRUE(stream()->ExportKeyingMaterial("label", "context", 32, &result));
  EXPECT_TRUE(harness_.session->IsCryptoHandshakeConfirmed());
}

TEST_F(QuicCryptoStreamTest, HandshakeDataIgnoresTheConnectionWindow) {
  EXPECT_FALSE(stream()->stream_contributes_to_connection_flow_control());
  // 1002 bytes arrive on the stream, yet the connection-level controller must still count 0.
  // Otherwise handshake data would use up the window meant for other streams.
  Deliver(FrameBlock(Serialized(MessageOfSize(kCHLO, 1000))));
  EXPECT_EQ(harness_.session->flow_controller()->highest_received_byte_offset(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace net
