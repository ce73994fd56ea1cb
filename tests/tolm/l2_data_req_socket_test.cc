/*
 * Exercises both directions of the data request sockets: a writer's payload becomes a numbered
 * record on stream 3 or 7, and records arriving on those streams are passed to a relay by gateways
 * or discarded by a device. DataReqFixture wires system, engine, socket base, node and recording
 * session together for one work mode, and a stream must be bound to the node before bytes can
 * move. A record the stream cannot take is held in the socket, which refuses further writes until
 * a can-write callback flushes it or a reset drops it. Forwarding also depends on a process-wide
 * relay parameter, which the gateway tests restore.
 */
#include "tolm/l2_data_req_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/registered_parameters.h"
#include "quic/core/framed_record.h"
#include "quic/core/log_capture.h"
#include "quic/session/ryl_session_test_util.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "tolm_test_doubles.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

size_t CountLines(test::ScopedLogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

std::string Payload(size_t length, char first = 'p') {
  std::string payload(length, first);
  // The bytes cycle through seven values, p to v by default, so a lost or shifted piece changes
  // the comparison where a constant fill would not.
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(first + i % 7);
  return payload;
}

// A layer-two packet whose connection id names |host| (high half) and
// |target| (low half).
std::string L2Packet(uint32_t host, uint32_t target, size_t length) {
  // The length must be at least 9, since the two ids fill bytes 1 to 8. Target first and host
  // second makes them one 64-bit id in little-endian memory, with the host in the high half.
  std::string packet = Payload(length);
  packet[0] = 0x40;
  memcpy(&packet[1], &target, 4);
  memcpy(&packet[5], &host, 4);
  return packet;
}

std::string Record(const std::string& payload, uint32_t sequence) {
  std::string out;
  EXPECT_TRUE(AppendFramedRecord(payload, sequence, &out));
  return out;
}

// One layer-one node of a chosen work mode, with its data request sockets
// and a session whose stream writes are recorded.
class DataReqFixture {
 public:
  // Masking with 0x8FFFFFFF clears bits 28 to 30, so the relay is expected to see host 5.
  static constexpr uint32_t kHost = 0x10000005;  // slave bits set: masked away
  static constexpr uint64_t kConnection = static_cast<uint64_t>(kHost) << 32 | 77;

  // A back gateway's connection ids carry the host in network byte order.
  static constexpr uint64_t kBackGatewayConnection =
      static_cast<uint64_t>(__builtin_bswap32(kHost)) << 32 | 77;

  // The work mode decides how the node comes about. A device reserves a data socket and then opens
  // a normal-priority port on it; the other modes create a server node from the connection id and
  // host. Either way the node is looked up by the id returned.
  explicit DataReqFixture(int32_t mode, Perspective perspective = IS_SERVER)
      : connection_(mode == RYL_BGW ? kBackGatewayConnection : kConnection),
        system_(mode), engine_(&system_, 1, nullptr), base_(mode), h_(perspective) {
    base_.set_quic_engine(&engine_);
    // Ownership moves to the engine, and the raw pointer is kept only so tests can read what was
    // sent; it is valid as long as engine_ lives.
    auto relay = std::make_unique<test::RecordRelay>();
    relay_ = relay.get();
    engine_.set_relay(std::move(relay), nullptr);
    if (mode == UE_MODE) {
      node_ = base_.getTolmSocketNodebyId(base_.createL2SocketPort(
          base_.reservedL2DataSocket(kConnection, IPEndPoint(), kHost),
          tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE));
    } else {
      node_ = base_.getTolmSocketNodebyId(
          base_.createSeverTolmNode(connection_, kHost, IPEndPoint(), IPEndPoint()));
    }
  }

  RylQuicDataStream* Bind(QuicStreamId id) {
    RylQuicDataStream* stream = h_.session->CreateStreamWithId(id);
    // Binding uses connection_, not kConnection, because a back gateway's node is registered under
    // the byte-swapped id.
    base_.bindTolmSocketDataStream(connection_, stream);
    return stream;
  }
  // Stream data from the device, continuing where the last delivery ended.
  void Deliver(QuicStreamId id, const std::string& bytes) {
    // A stream seen for the first time gets offset 0 from the map's default value.
    h_.Deliver(id, offsets_[id], bytes);
    offsets_[id] += bytes.size();
  }

  uint64_t connection_;
  // The engine is built on the system and the base is given the engine, so these members must stay
  // in this order; destruction then runs from user to used.
  RylQuicSocketSystem system_;
  QuicEngine engine_;
  tolmSocketBase base_;
  test::RylSessionHarness h_;
  tolmSocketNode* node_ = nullptr;
  test::RecordRelay* relay_ = nullptr;
  std::map<QuicStreamId, QuicStreamOffset> offsets_;
};

TEST(L2DataReqSocketTest, RecordsAreNumberedAcrossResets) {
  DataReqFixture f(UE_MODE);
  RylQuicDataStream* three = f.Bind(3);
  test::CountingWakeTarget wake;
  L2DataReqSocket* socket = f.node_->GetDataReqSocket(1);
  ASSERT_NE(nullptr, socket);
  const std::string payload = Payload(1000);
  // The return value counts the caller's payload, 1000, and not the 1008 bytes put on the stream.
  EXPECT_EQ(1000, socket->write(wake.weak(), DataReqFixture::kConnection, 10001, payload.data(),
                                1000));
  // The head is little-endian: 0x03F0 is 1008, the payload plus the head itself, then come the two
  // check bytes and sequence 1.
  const std::string golden("\xF0\x03\xCD\xAB\x01\x00\x00\x00", 8);
  EXPECT_EQ(golden + payload, f.h_.session->writes[3]);

  EXPECT_EQ(3, socket->write(wake.weak(), DataReqFixture::kConnection, 10001, "abc", 3));
  f.node_->reset();
  f.h_.session->writes.clear();
  // The same stream is bound again after the reset. "abc" was number 2, so the next record must be
  // 3: the count belongs to the socket and outlives the binding.
  f.base_.bindTolmSocketDataStream(DataReqFixture::kConnection, three);
  EXPECT_EQ(3, socket->write(wake.weak(), DataReqFixture::kConnection, 10001, "xyz", 3));
  EXPECT_EQ(Record("xyz", 3), f.h_.session->writes[3]);
  // Level 2 writes on stream 7 with its own count.
  f.Bind(7);
  EXPECT_EQ(2, f.node_->GetDataReqSocket(2)->write(wake.weak(), DataReqFixture::kConnection,
                                                   10001, "s7", 2));
  EXPECT_EQ(Record("s7", 1), f.h_.session->writes[7]);
  // Nothing was ever held back, so there is no writer to wake.
  EXPECT_TRUE(wake.slaves.empty());
}

// In the partial case the stream takes 500 of the 1008 bytes and 508 wait in the socket; without a
// stream all 1008 wait. The caller is told 1000 in both cases, because the socket has taken the
// record over.
TEST(L2DataReqSocketTest, AHeldBackRecordBlocksUntilTheStreamTakesIt) {
  struct Case {
    const char* name;
    bool bound;          // a stream is bound at the first write
    int64_t budget;      // bytes the stream takes at first
  } cases[] = {{"partial", true, 500}, {"no stream", false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataReqFixture f(UE_MODE);
    if (c.bound) f.Bind(3);
    f.h_.session->write_budget = c.budget;
    test::CountingWakeTarget wake;
    L2DataReqSocket* socket = f.node_->GetDataReqSocket(1);
    const std::string payload = Payload(1000);
    EXPECT_EQ(1000, socket->write(wake.weak(), DataReqFixture::kConnection, 10001,
                                  payload.data(), 1000));
    // Only one record may wait. The next write is refused with -1, and its writer has to be woken
    // once there is room.
    EXPECT_EQ(-1, socket->write(wake.weak(), DataReqFixture::kConnection, 10001, "next", 4));
    EXPECT_TRUE(socket->has_pending());
    if (!c.bound) f.Bind(3);
    // A budget of -1 lifts the limit. It is set before the callback, which is what pushes the held
    // bytes out.
    f.h_.session->write_budget = -1;
    socket->dataSendCanWriteCb(3);
    EXPECT_FALSE(socket->has_pending());
    // The far end sees one unbroken record numbered 1, even where it went out in two pieces.
    EXPECT_EQ(Record(payload, 1), f.h_.session->writes[3]);
    ASSERT_EQ(1u, wake.slaves.size());
    EXPECT_EQ(0, wake.slaves[0]);
    // Nothing held back: a second can-write asks again, and the refused
    // record was not numbered.
    EXPECT_EQ(4, socket->write(wake.weak(), DataReqFixture::kConnection, 10001, "next", 4));
    EXPECT_EQ(Record(payload, 1) + Record("next", 2), f.h_.session->writes[3]);
  }
}

TEST(L2DataReqSocketTest, AResetReleasesTheStreamAndTheHeldBackRecord) {
  DataReqFixture f(RYL_FGW);
  RylQuicDataStream* stream = f.Bind(3);
  // The record is 14 bytes long, so 4 go out and 10 are held until the reset throws them away.
  f.h_.session->write_budget = 4;
  test::CountingWakeTarget wake;
  L2DataReqSocket* socket = f.node_->GetDataReqSocket(1);
  EXPECT_EQ(6, socket->write(wake.weak(), DataReqFixture::kConnection, 1, "abcdef", 6));
  f.node_->reset();
  EXPECT_FALSE(socket->has_pending());
  f.h_.session->write_budget = -1;
  stream->OnCanWrite();  // reaches no socket
  EXPECT_TRUE(wake.slaves.empty());
  // Still the first 4 bytes: the dropped remainder must not appear on the stream after the reset.
  EXPECT_EQ(4u, f.h_.session->writes[3].size());
  // The node removed with its sockets (gateway modes); the stream was
  // released first, so nothing reaches the freed socket (ASan).
  ASSERT_EQ(0, f.base_.removeTolmSocketNodebyId(f.node_->id()));
  stream->OnCanWrite();
}

// A closed connection's streams are deleted before the node resets (a
// server's session reset): its data sockets must not keep the freed streams.
TEST(L2DataReqSocketTest, AStreamTheNodeDeletedIsNotReachedAgain) {
  DataReqFixture f(RYL_FGW);
  // With the listen sockets present, stream 4 has a socket too, so the loop covers a stream of
  // each kind.
  f.node_->createL2DataListenSocket();
  for (QuicStreamId id : {3, 4}) {
    f.Bind(id);
    // Closing comes first because the node deletes only a stream that is already closed; the
    // assertion below stops the test if nothing was freed.
    f.h_.session->CloseStream(id);
    ASSERT_TRUE(f.node_->DeleteClosedStream(id));
  }
  test::CountingWakeTarget wake;
  L2DataReqSocket* socket = f.node_->GetDataReqSocket(1);
  // Nothing reaches the freed stream (ASan): the record waits, the reset
  // drops it.
  socket->write(wake.weak(), DataReqFixture::kConnection, 1, "abcdef", 6);
  EXPECT_TRUE(f.h_.session->writes[3].empty());
  f.node_->reset();
  EXPECT_FALSE(socket->has_pending());
}

TEST(L2DataReqSocketTest, ADeviceReadsItsDataReqStreamsOffOnce) {
  test::ScopedLogCapture log;
  DataReqFixture f(UE_MODE, IS_CLIENT);
  RylQuicDataStream* three = f.Bind(3);
  f.Bind(10);
  const std::string chunk(1024, 'j');
  for (int i = 0; i < 64; ++i) f.Deliver(3, chunk);
  // All 65536 bytes count as consumed although nobody wants them. Left unread, they would fill the
  // receive window.
  EXPECT_EQ(64u * 1024, three->sequencer()->num_bytes_consumed());
  // One line for 64 deliveries: the complaint is made once and later data is discarded quietly.
  EXPECT_EQ(1u, CountLines(log, "L2DataReqSocket::onRead source error"));
  EXPECT_EQ(0u, f.h_.connection->num_closes());
  EXPECT_FALSE(f.h_.connection->Take(test::SentControl::kWindowUpdate).empty());
}

class GatewayForwardTest : public ::testing::Test {
 protected:
  // The parameter is process-wide and one test sets it to 0, so it is set to 1 both before and
  // after each test.
  void SetUp() override { oxa::param::system_relay_enabled().set_value(1); }
  void TearDown() override { oxa::param::system_relay_enabled().set_value(1); }
};

TEST_F(GatewayForwardTest, RecordsGoWholeToTheRelay) {
  const uint32_t host = DataReqFixture::kHost & 0x8FFFFFFF;
  const std::string a = Record(L2Packet(host, 9, 600), 1);
  const std::string b = Record(L2Packet(host, 11, 1100), 2);
  const std::string bytes = a + b;

  {
    SCOPED_TRACE("front gateway, stream 3, split over three reads");
    DataReqFixture f(RYL_FGW);
    f.Bind(3);
    f.node_->GetDataReqSocket(1)->EnableRelayForward();
    // The first record is 608 bytes and both together 1716. The cuts fall at byte 5, inside the
    // first head, and at byte 905, which is 297 bytes into the second record.
    f.Deliver(3, bytes.substr(0, 5));
    f.Deliver(3, bytes.substr(5, 900));
    f.Deliver(3, bytes.substr(905));
    ASSERT_EQ(2u, f.relay_->sent.size());
    EXPECT_FALSE(f.relay_->sent[0].datagram);
    EXPECT_EQ(host, f.relay_->sent[0].host);
    EXPECT_EQ(9u, f.relay_->sent[0].target);
    // The relay receives the record with its 8-byte head, not the bare packet.
    EXPECT_EQ(a, f.relay_->sent[0].record);
    EXPECT_EQ(11u, f.relay_->sent[1].target);
    EXPECT_EQ(b, f.relay_->sent[1].record);
  }
  {
    SCOPED_TRACE("back gateway, stream 7: the host is the one verified for the connection");
    DataReqFixture f(RYL_BGW);
    f.Bind(7);
    // The packet names 0x1234 in its high half and 21 in its low half. The back gateway sends with
    // the connection's own host, 5, and uses 0x1234 as the target; 21 plays no part in the
    // addressing.
    const std::string other = Record(L2Packet(0x1234, 21, 100), 1);
    f.Deliver(7, other);
    ASSERT_EQ(1u, f.relay_->sent.size());
    EXPECT_TRUE(f.relay_->sent[0].datagram);
    EXPECT_EQ(host, f.relay_->sent[0].host);
    EXPECT_EQ(0x1234u, f.relay_->sent[0].target);
    EXPECT_EQ(other, f.relay_->sent[0].record);
  }
}

TEST_F(GatewayForwardTest, WhatIsNotForwarded) {
  const uint32_t host = DataReqFixture::kHost & 0x8FFFFFFF;
  {
    SCOPED_TRACE("a record naming another host");
    test::ScopedLogCapture log;
    DataReqFixture f(RYL_FGW);
    f.Bind(3);
    f.node_->GetDataReqSocket(1)->EnableRelayForward();
    // The first record names host 6 on a connection of host 5 and is refused. The second still
    // goes through, so a refusal costs one record and not the connection.
    f.Deliver(3, Record(L2Packet(host + 1, 9, 100), 1) + Record(L2Packet(host, 9, 100), 2));
    ASSERT_EQ(1u, f.relay_->sent.size());
    EXPECT_EQ(host, f.relay_->sent[0].host);
    EXPECT_EQ(1u, CountLines(log, "refused a record naming host " + std::to_string(host + 1) +
                                      " target 9 on connectionId=" +
                                      std::to_string(DataReqFixture::kConnection)));
  }
  {
    SCOPED_TRACE("relay flag clear, then set");
    test::ScopedLogCapture log;
    DataReqFixture f(RYL_FGW);
    RylQuicDataStream* stream = f.Bind(3);
    f.Deliver(3, Record(L2Packet(host, 9, 100), 1));
    EXPECT_TRUE(f.relay_->sent.empty());
    EXPECT_EQ(1u, CountLines(log, "hasn't register relay and give up to read quic data"));
    // The bytes stay unread in the stream, which is why nothing is lost while forwarding is off.
    EXPECT_EQ(0u, stream->sequencer()->num_bytes_consumed());
    f.node_->GetDataReqSocket(1)->EnableRelayForward();
    // Enabling reads what was waiting at once; no further delivery is needed.
    EXPECT_EQ(1u, f.relay_->sent.size());
  }
  {
    SCOPED_TRACE("relay_enabled 0; an empty record");
    DataReqFixture f(RYL_BGW);
    f.Bind(3);
    // An empty record has no packet to address, so it is skipped without counting as a framing
    // error.
    f.Deliver(3, Record("", 1));
    oxa::param::system_relay_enabled().set_value(0);
    f.Deliver(3, Record(L2Packet(host, 9, 100), 2));
    EXPECT_TRUE(f.relay_->sent.empty());
    EXPECT_EQ(0u, f.h_.connection->num_closes());
  }
}

TEST_F(GatewayForwardTest, AFramingErrorClosesTheConnection) {
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"bad check word", std::string("\x10\x00\xCD\xAC\x01\x00\x00\x00", 8)},
      {"total length 4", std::string("\x04\x00\xCD\xAB\x01\x00\x00\x00", 8)},
      {"total length 2913", std::string("\x61\x0B\xCD\xAB\x01\x00\x00\x00", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedLogCapture log;
    DataReqFixture f(RYL_BGW);
    f.Bind(3);
    // The 64 bytes complete the 16-byte record of the first case, leaving only its check word
    // wrong. For 2913 they are far too few, so that length has to be rejected from the head alone
    // instead of waited for.
    f.Deliver(3, c.head + std::string(64, 'x'));
    EXPECT_TRUE(f.relay_->sent.empty());
    EXPECT_EQ(1u, CountLines(log, "connection L2UDP packet parse error,drop data connectionId="));
    EXPECT_EQ(QUIC_INVALID_STREAM_DATA, f.h_.connection->close_error());
  }
}

}  // namespace
}  // namespace net
