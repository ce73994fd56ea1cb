// The stream-10 reader and writer over a node whose streams come from a
// Ryl session that records what it writes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/log_capture.h"
#include "quic/session/ryl_session_test_util.h"
#include "tolm/protocol_message_transfer.h"
#include "tolm/tolm_socket_base.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// The payload is an owned copy, so a test can compare it after the reader has dropped or reused
// its input buffer.
struct Received {
  uint8_t type;
  std::string payload;
};

class RecordingHandler : public ProtocolMessageHandler {
 public:
  void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) override {
    received.push_back({type, std::string(payload, length)});
    // The hook runs after the message is recorded and still inside the delivery, which lets a test
    // change the handler list while it is being walked.
    if (on_call) on_call();
  }
  std::vector<Received> received;
  std::function<void()> on_call;
};

// Builds the bytes a peer would send: an 8-byte header, then the payload. Message(2, "split") is 8
// + 5 = 13 bytes. The check byte and the version are not set here; they come from the header's own
// defaults and Encode.
std::string Message(uint8_t type, const std::string& payload, uint8_t layer = 2) {
  StreamMessageHeader header;
  header.length = static_cast<uint32_t>(payload.size());
  header.layer = layer;
  header.type = type;
  std::string out(StreamMessageHeader::kSize, '\0');
  header.Encode(out.data());
  return out + payload;
}

class ProtocolMessageTest : public ::testing::Test {
 protected:
  // The node belongs to base_, which is declared before transfer_ and so outlives it. Stream 10 is
  // left unbound here, because one test first sends without it.
  ProtocolMessageTest() {
    base_.set_quic_engine(&engine_);
    node_ = base_.getTolmSocketNodebyId(
        base_.createUeClientTolmNode(kConnection, IPEndPoint(), IPEndPoint()));
    transfer_ = std::make_unique<ProtocolMessageTransfer>(node_);
    transfer_->RegisterMessageHandler(&handler_);
  }

  void BindTen() {
    base_.bindTolmSocketDataStream(kConnection, h_.session->CreateStreamWithId(10));
  }
  // Bytes from the peer on stream 10, one STREAM frame each.
  void Arrive(const std::string& bytes) {
    h_.Deliver(10, offset_, bytes);
    // Each frame must start where the last one ended; a gap would leave the session waiting for
    // the missing bytes.
    offset_ += bytes.size();
  }

  static constexpr uint64_t kConnection = 77;
  RylQuicSocketSystem system_{UE_MODE};
  QuicEngine engine_{&system_, 2, nullptr};
  test::RylSessionHarness h_{IS_CLIENT};
  tolmSocketBase base_{UE_MODE};
  tolmSocketNode* node_;
  std::unique_ptr<ProtocolMessageTransfer> transfer_;
  RecordingHandler handler_;
  QuicStreamOffset offset_ = 0;
};

TEST_F(ProtocolMessageTest, MessagesArriveWholeWhateverTheirCut) {
  BindTen();
  // Registering again changes nothing: one call per message.
  transfer_->RegisterMessageHandler(&handler_);
  Arrive(Message(1, ""));
  const std::string big(1499, 'b');
  // Two whole messages share one frame, 1507 and 10 bytes, so the reader must go on parsing after
  // the first delivery. 1499 is the longest payload accepted.
  const std::string two = Message(3, big) + Message(4, "xy");
  Arrive(two);
  const std::string split = Message(2, "split");
  // The cuts fall inside the length field after 3 bytes, then exactly at the end of the 8-byte
  // header, then the 5 payload bytes arrive. Only the last piece may cause a call.
  Arrive(split.substr(0, 3));
  EXPECT_EQ(3u, handler_.received.size());
  Arrive(split.substr(3, 5));
  EXPECT_EQ(3u, handler_.received.size());
  Arrive(split.substr(8));
  ASSERT_EQ(4u, handler_.received.size());
  EXPECT_EQ(1, handler_.received[0].type);
  EXPECT_EQ("", handler_.received[0].payload);
  EXPECT_EQ(big, handler_.received[1].payload);
  EXPECT_EQ("xy", handler_.received[2].payload);
  EXPECT_EQ("split", handler_.received[3].payload);
  EXPECT_EQ(0u, h_.connection->num_closes());
}

TEST_F(ProtocolMessageTest, AHeaderIsReadAsTheWireHasIt) {
  // The length is little-endian, so 0x2A in the first byte is 42. The cast is needed where char is
  // signed, since 0xAB does not fit and braces forbid narrowing.
  const char bytes[] = {0x2A, 0x00, 0x00, 0x00, static_cast<char>(0xAB), 0x01, 0x02, 0x05};
  const StreamMessageHeader header = StreamMessageHeader::Decode(bytes);
  EXPECT_EQ(42u, header.length);
  EXPECT_EQ(1, header.version);
  EXPECT_EQ(2, header.layer);
  EXPECT_EQ(5, header.type);
  ProtocolMessageSequence sequence;
  sequence.RegisterProtocolMessageHandler(&handler_);
  sequence.put_data_in(bytes, sizeof(bytes));
  // A complete header without its 42 payload bytes is no error: the parser keeps it and delivers
  // once the payload is added.
  EXPECT_EQ(ProtocolMessageSequence::ParseResult::kNeedMore, sequence.doParse());
  const std::string payload(42, 'p');
  sequence.put_data_in(payload.data(), payload.size());
  EXPECT_EQ(ProtocolMessageSequence::ParseResult::kDelivered, sequence.doParse());
  ASSERT_EQ(1u, handler_.received.size());
  EXPECT_EQ(5, handler_.received[0].type);
  EXPECT_EQ(payload, handler_.received[0].payload);
}

// After a bad header the next bytes are the middle of a message: the
// connection closes rather than misread every later message.
TEST_F(ProtocolMessageTest, AFramingErrorDropsTheInputAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string too_long = Message(1, "");
  // 1500 is 0x05DC, so the low byte becomes 0xDC and the next 0x05. It is the first length past
  // the accepted 1499.
  too_long[0] = static_cast<char>(1500 & 0xFF);
  too_long[1] = static_cast<char>(1500 >> 8);
  std::string bad_check = Message(1, "abcd");
  bad_check[4] = 0x5A;
  for (const Case& c : {Case{"length 1500", too_long}, Case{"check byte", bad_check}}) {
    // Each case gets its own session and node, because the first error closes its connection and
    // would spoil the count of closes for the next.
    test::RylSessionHarness h{IS_CLIENT};
    tolmSocketBase base{UE_MODE};
    base.set_quic_engine(&engine_);
    tolmSocketNode* node =
        base.getTolmSocketNodebyId(base.createUeClientTolmNode(kConnection, IPEndPoint(), IPEndPoint()));
    RecordingHandler handler;
    node->protocol_message_sequence()->RegisterProtocolMessageHandler(&handler);
    base.bindTolmSocketDataStream(kConnection, h.session->CreateStreamWithId(10));
    test::ScopedLogCapture log;
    // A valid message follows the bad header in the same frame; it must be thrown away with the
    // rest, which the empty buffer below confirms.
    h.Deliver(10, 0, c.bytes + Message(2, "after"));
    EXPECT_TRUE(handler.received.empty()) << c.name;
    EXPECT_TRUE(log.Contains("error parse in ProtocolMessageSequence::doParse")) << c.name;
    EXPECT_EQ(1u, h.connection->num_closes()) << c.name;
    EXPECT_EQ(QUIC_INVALID_STREAM_DATA, h.connection->close_error()) << c.name;
    EXPECT_EQ(0u, node->protocol_message_sequence()->buffered()) << c.name;
  }
}

TEST_F(ProtocolMessageTest, HandlersLeavingDuringADeliveryAreNotCalled) {
  BindTen();
  RecordingHandler second;
  transfer_->RegisterMessageHandler(&second);
  // handler_ was registered first and is called first, so it removes the second handler before the
  // delivery reaches it.
  handler_.on_call = [&] { transfer_->UnregisterMessageHandler(&second); };
  Arrive(Message(1, "a"));
  EXPECT_EQ(1u, handler_.received.size());
  EXPECT_TRUE(second.received.empty());
}

TEST_F(ProtocolMessageTest, SendingWritesOneMessageOnStreamTen) {
  test::ScopedLogCapture log;
  // With no stream 10 bound the send fails and logs, and nothing is kept for later.
  EXPECT_FALSE(transfer_->SendMessageW(1, "x", 1));
  EXPECT_TRUE(log.Contains("error: ProtocolMessageTransfer::SendMessageW failed,msg_type=1"));
  BindTen();
  const std::string body(1499, 'q');
  EXPECT_TRUE(transfer_->SendMessageW(3, body.data(), static_cast<uint32_t>(body.size())));
  const std::string too_long(1500, 'q');
  EXPECT_FALSE(transfer_->SendMessageW(3, too_long.data(), 1500));
  EXPECT_TRUE(log.Contains(" payload too long,msg_type=3"));
  // One message, the header's layer byte the engine's.
  EXPECT_EQ(Message(3, body, 2), h_.session->writes[10]);
}

}  // namespace
}  // namespace net
