#include "tolm/tolm_socket_node.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/core/log_capture.h"
#include "quic/session/ryl_session_test_util.h"
#include "tolm/tolm_socket_base.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

IPEndPoint Endpoint(uint16_t port) {
  IPAddressNumber address;
  EXPECT_TRUE(ParseIPLiteralToNumber("127.0.0.1", &address));
  return IPEndPoint(address, port);
}

size_t CountLines(test::ScopedLogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

TEST(TolmSocketBaseTest, NodesAreFoundByTheirThreeKeys) {
  RylQuicSocketSystem system(UE_MODE);
  QuicEngine layer_two(&system, 2, nullptr);
  QuicEngine layer_one(&system, 1, nullptr);
  tolmSocketBase base_two(UE_MODE);
  base_two.set_quic_engine(&layer_two);
  tolmSocketBase base_one(UE_MODE);
  base_one.set_quic_engine(&layer_one);

  const uint64_t l2 = (7ULL << 32) | 3;
  EXPECT_EQ(l2, base_two.createUeClientTolmNode(l2, Endpoint(4000), Endpoint(5000)));
  tolmSocketNode* node = base_two.getTolmSocketNodebyId(l2);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(node, base_two.getTolmSocketbyQuicConnectionID(l2));
  EXPECT_EQ(node, base_two.getTolmSocketNodebySelfAddr(Endpoint(4000)));
  EXPECT_EQ(nullptr, base_two.getTolmSocketNodebySelfAddr(Endpoint(5000)));

  // Layer-one ids carry 2^32; a gateway node on layer two is the host id.
  EXPECT_EQ(9u + (1ULL << 32), base_one.createSeverTolmNode(11, 9, Endpoint(4100), IPEndPoint()));
  EXPECT_EQ(9u, base_two.createSeverTolmNode(12, 9, Endpoint(4200), IPEndPoint()));

  // A second layer-one node for the same host replaces the first.
  const uint64_t reserved = base_one.reservedL2DataSocket(20ULL << 32, Endpoint(6000), 20);
  EXPECT_EQ(20u + (1ULL << 32), reserved);
  tolmSocketNode* first = base_one.getTolmSocketNodebyId(reserved);
  EXPECT_EQ(reserved, base_one.reservedL2DataSocket(20ULL << 32, Endpoint(6001), 20));
  tolmSocketNode* second = base_one.getTolmSocketNodebyId(reserved);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, base_one.getTolmSocketbyQuicConnectionID(20ULL << 32));
  // Reserved nodes are not indexed by address.
  EXPECT_EQ(nullptr, base_one.getTolmSocketNodebySelfAddr(Endpoint(6001)));
}

TEST(TolmSocketBaseTest, OnlyGatewaysRemoveNodes) {
  RylQuicSocketSystem system(UE_MODE);
  QuicEngine engine(&system, 2, nullptr);
  struct Case {
    int32_t mode;
    int expected;
  } cases[] = {{UE_MODE, -1}, {APP_MODE, -1}, {RYL_FGW, 0}, {RYL_BGW, 0}};
  for (const Case& c : cases) {
    tolmSocketBase base(c.mode);
    base.set_quic_engine(&engine);
    const uint64_t id = base.createUeClientTolmNode(77, Endpoint(4000), Endpoint(5000));
    EXPECT_EQ(c.expected, base.removeTolmSocketNodebyId(id)) << c.mode;
    const bool kept = c.expected != 0;
    EXPECT_EQ(kept, base.getTolmSocketNodebyId(id) != nullptr) << c.mode;
    EXPECT_EQ(kept, base.getTolmSocketbyQuicConnectionID(77) != nullptr) << c.mode;
    EXPECT_EQ(kept, base.getTolmSocketNodebySelfAddr(Endpoint(4000)) != nullptr) << c.mode;
    EXPECT_EQ(-1, base.removeTolmSocketNodebyId(id + 1)) << c.mode;
  }
}

class TolmNodeStreamTest : public ::testing::Test {
 protected:
  TolmNodeStreamTest() {
    base_.set_quic_engine(&engine_);
    node_ = base_.getTolmSocketNodebyId(
        base_.createUeClientTolmNode(kConnection, Endpoint(4000), Endpoint(5000)));
  }

  // A stream the session made, bound as the client's observer binds it.
  RylQuicDataStream* Bound(QuicStreamId id) {
    RylQuicDataStream* stream = h_.session->CreateStreamWithId(id);
    base_.bindTolmSocketDataStream(kConnection, stream);
    return stream;
  }

  static constexpr uint64_t kConnection = 42;
  RylQuicSocketSystem system_{UE_MODE};
  QuicEngine engine_{&system_, 2, nullptr};
  test::RylSessionHarness h_{IS_CLIENT};
  tolmSocketBase base_{UE_MODE};
  tolmSocketNode* node_;
};

TEST_F(TolmNodeStreamTest, WithoutStreamsThereIsNoSession) {
  EXPECT_EQ(nullptr, node_->GetSession());
  EXPECT_EQ(nullptr, node_->CreateStream(5));
  EXPECT_EQ(nullptr, node_->CreateStream());
  // An unknown connection binds nothing.
  RylQuicDataStream* stream = h_.session->CreateStreamWithId(3);
  base_.bindTolmSocketDataStream(kConnection + 1, stream);
  EXPECT_EQ(nullptr, node_->GetStream(3));
}

TEST_F(TolmNodeStreamTest, StreamsAreCreatedThroughTheSessionOfABoundOne) {
  Bound(2);
  ASSERT_EQ(h_.session.get(), node_->GetSession());
  RylQuicDataStream* ten = node_->CreateStream(10);
  ASSERT_NE(nullptr, ten);
  EXPECT_EQ(10u, ten->id());
  EXPECT_NE(nullptr, node_->CreateStream());
}

TEST_F(TolmNodeStreamTest, ArrivalsByStreamId) {
  test::ScopedLogCapture log;
  Bound(3);
  Bound(6);
  Bound(300);
  // A device's data request socket reads nothing off stream 3, and the
  // driver of stream 300 has no socket manager: the bytes are dropped, with
  // one line per stream.
  h_.Deliver(3, 0, "first");
  h_.Deliver(3, 5, "second");
  EXPECT_EQ(0, node_->GetAvailableDataCount(3));
  EXPECT_EQ(11u, node_->GetStream(3)->sequencer()->num_bytes_consumed());
  EXPECT_EQ(1u, CountLines(log, "L2DataReqSocket::onRead source error"));
  h_.Deliver(300, 0, "app");
  EXPECT_EQ(0, node_->GetAvailableDataCount(300));
  EXPECT_EQ(1u, CountLines(log, "no socket manager, data discarded"));
  // An id no owner could have is logged once and read off as well.
  h_.Deliver(6, 0, "xyz");
  h_.Deliver(6, 3, "abc");
  EXPECT_EQ(0, node_->GetAvailableDataCount(6));
  EXPECT_EQ(1u, CountLines(log, "invalid stream Id: 6"));
}

// Left unread, junk on an unowned stream would hold the connection's
// window: the peer could then send nothing more on any stream.
TEST_F(TolmNodeStreamTest, JunkBeyondTheWindowsDoesNotStallTheConnection) {
  Bound(6);
  Bound(10);
  const std::string chunk(1024, 'j');
  for (QuicStreamOffset offset = 0; offset < 64 * 1024; offset += chunk.size())
    h_.Deliver(6, offset, chunk);
  EXPECT_EQ(0u, h_.connection->num_closes());
  EXPECT_EQ(64u * 1024, node_->GetStream(6)->sequencer()->num_bytes_consumed());
  EXPECT_FALSE(h_.connection->Take(test::SentControl::kWindowUpdate).empty());
}

TEST_F(TolmNodeStreamTest, ABoundIdIsReplacedAndTheInterfacesReachTheNode) {
  RylQuicDataStream* first = Bound(9);
  // A second stream 9 (a new connection's, from another session) takes the
  // table entry.
  test::RylSessionHarness other{IS_CLIENT};
  RylQuicDataStream* second = other.session->CreateStreamWithId(9);
  base_.bindTolmSocketDataStream(kConnection, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, node_->GetStream(9));
  node_->reset();

  tolmSocketBaseIf* as_if = &base_;
  EXPECT_EQ(static_cast<tolmSocketNodeIf*>(node_), as_if->getTolmSocketNodebyId(kConnection));
  EXPECT_EQ(static_cast<tolmSocketNodeIf*>(node_),
            as_if->getTolmSocketbyQuicConnectionID(kConnection));
  EXPECT_EQ(node_->ctrl_req_socket(), node_->GetCtrlReqSocket());
  EXPECT_EQ(kConnection,
            base_.createL2SocketPort(kConnection, tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE));
  MadeNodeBase made = MakeTolmSocketBase(UE_MODE);
  EXPECT_EQ(made.owner.get(), static_cast<tolmSocketBaseIf*>(made.base));
}

TEST_F(TolmNodeStreamTest, ClosedStreamsAreDeletedThroughTheSession) {
  Bound(5);
  Bound(9);
  h_.session->CloseStream(5);
  EXPECT_EQ(1u, h_.session->num_closed_streams());
  node_->OnStreamClosed(5);
  EXPECT_EQ(nullptr, node_->GetStream(5));
  EXPECT_EQ(0u, h_.session->num_closed_streams());
  // Open streams are not deleted, and forgotten ones are not found.
  EXPECT_FALSE(node_->DeleteClosedStream(9));
  EXPECT_NE(nullptr, node_->GetStream(9));
  EXPECT_FALSE(node_->DeleteClosedStream(5));
}

TEST_F(TolmNodeStreamTest, ResetForgetsEveryStream) {
  RylQuicDataStream* three = Bound(3);
  Bound(256);
  node_->resetWithAddress(Endpoint(4001), Endpoint(5001));
  for (QuicStreamId id : {3u, 256u}) EXPECT_EQ(nullptr, node_->GetStream(id));
  EXPECT_EQ(Endpoint(4001), node_->self_address());
  EXPECT_EQ(nullptr, node_->GetSession());
  // The stream no longer reports to the node: its data stays unread.
  h_.Deliver(3, 0, "after");
  EXPECT_EQ(5, three->GetAvailableCount());
  // The next connection's streams bind as usual.
  Bound(7);
  EXPECT_NE(nullptr, node_->GetStream(7));
}

class Handler : public ProtocolMessageHandler {
 public:
  void HandleTransferMessage(uint8_t, const char*, uint32_t) override {}
};

TEST_F(TolmNodeStreamTest, TransferHandlersRegisterOnceAndCanLeave) {
  ProtocolMessageTransfer transfer(node_);
  Handler a, b;
  transfer.RegisterMessageHandler(&a);
  transfer.RegisterMessageHandler(&b);
  transfer.RegisterMessageHandler(&a);
  ProtocolMessageSequence* sequence = node_->protocol_message_sequence();
  EXPECT_EQ((std::vector<ProtocolMessageHandler*>{&a, &b}), sequence->handlers());
  transfer.UnregisterMessageHandler(&a);
  EXPECT_EQ(std::vector<ProtocolMessageHandler*>{&b}, sequence->handlers());
  // A reset keeps the handlers.
  node_->reset();
  EXPECT_EQ(std::vector<ProtocolMessageHandler*>{&b}, sequence->handlers());
}

}  // namespace
}  // namespace net
