// The layer-two control stream with its connect requests, the socket driver
// and the padding stream, on nodes bound to recording sessions.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/registered_parameters.h"
#include "quic/core/log_capture.h"
#include "tolm/connect_info_helper.h"
#include "tolm/tolm_test_world.h"

namespace net {
namespace {

// In decimal this is 4294967298, the number found in the expected log lines below.
constexpr uint64_t kConnection = (uint64_t{1} << 32) + 2;

IPEndPoint V4(const char* text, uint16_t port) {
  IPAddressNumber address;
  EXPECT_TRUE(ParseIPLiteralToNumber(text, &address));
  return IPEndPoint(address, port);
}

// The defaults give a request that is accepted; tests change one field at a time to get one that
// is not. Protocol 6 is TCP and 17 UDP.
ConnectInfoHelper Request(uint32_t stream_id, uint32_t protocol = 6,
                          uint64_t connection_id = kConnection) {
  ConnectInfoHelper info;
  info.protocol = protocol;
  info.connection_id = connection_id;
  info.stream_id = stream_id;
  // As a 32-bit number this address is 5001, or 00 00 13 89 in the record.
  info.source = V4("0.0.19.137", 40000);
  info.destination = V4("10.1.2.3", 443);
  return info;
}

std::string Record(const ConnectInfoHelper& info) {
  uint8_t bytes[ConnectInfoHelper::kRecordSize];
  EXPECT_TRUE(info.EncodeRecord(bytes));
  return std::string(reinterpret_cast<char*>(bytes), sizeof(bytes));
}

// Pins the format byte by byte: an 8-byte head, then a 36-byte body, 44 in all. Numbers in the
// body are in network byte order, for example stream 300 as 00 00 01 2c and port 443 as 01 bb. A
// changed field order or width would break peers that read the old layout.
TEST(ConnectInfoHelperTest, TheRecordIsLaidOutAsTheFarEndReadsIt) {
  ConnectInfoHelper info = Request(300);
  const std::string plain = Record(info);
  const std::string expected_plain(
      "\x00\x00\x00\x00\x24\x00\x00\x00"   // type 0, length 36, reserved
      "\x00\x00\x00\x06"                   // protocol
      "\x00\x00\x00\x01\x00\x00\x00\x02"   // connection id 2^32 + 2
      "\x00\x00\x01\x2c"                   // stream 300
      "\x00\x00\x13\x89\x0a\x01\x02\x03"   // source, destination addresses
      "\x9c\x40\x01\xbb"                   // source, destination ports
      "\x00\x00\x00\x00\x00\x00\x00\x00",  // no proxy target, padding
      44);
  EXPECT_EQ(expected_plain, plain);
  info.proxy_target = V4("192.168.0.9", 8080);
  const std::string proxied = Record(info);
  // The proxy target takes the last eight bytes: four of address, two of port (8080 is 1f 90) and
  // two of padding. Without one the same bytes are zero, so the record keeps its size.
  EXPECT_EQ(std::string("\xc0\xa8\x00\x09\x1f\x90\x00\x00", 8), proxied.substr(36));

  ConnectInfoHelper back;
  // The decoder expects the body only, so the 8-byte head is skipped here.
  back.DecodeBody(reinterpret_cast<const uint8_t*>(plain.data()) + 8);
  EXPECT_EQ(kConnection, back.connection_id);
  EXPECT_EQ(300u, back.stream_id);
  EXPECT_EQ(info.source, back.source);
  EXPECT_EQ(info.destination, back.destination);
  EXPECT_EQ(V4("0.0.0.0", 0), back.proxy_target);
  // Only IPv4 endpoints have a place in the record.
  info.destination = IPEndPoint();
  uint8_t out[ConnectInfoHelper::kRecordSize];
  EXPECT_FALSE(info.EncodeRecord(out));
}

class LayerTwoNodeTest : public ::testing::Test {
 protected:
  // The flag lets a derived fixture run the same layer-two node without a socket manager.
  explicit LayerTwoNodeTest(bool with_manager = true)
      : world_(UE_MODE, with_manager), node_(&world_, 2, kConnection) {}

  // The loop comes first so that it outlives the world and the node; the node in turn is built on
  // world_.
  base::MessageLoop loop_;
  test::TolmTestWorld world_;
  test::BoundNode node_;
};

TEST_F(LayerTwoNodeTest, ConnectRequestsReachTheManagerOnlyWhenTheyBelongToTheConnection) {
  test::ScopedLogCapture log;
  ASSERT_NE(nullptr, node_.node->control_stream_socket());
  node_.Bind(5);
  // The record is taken by value, so patching one byte leaves the good one intact for later cases.
  auto patched = [](std::string record, size_t at, char value) {
    record[at] = value;
    return record;
  };
  const std::string good = Record(Request(300));
  const std::string bad[] = {
      patched(good, 4, 40),                       // length field 40
      patched(good, 0, 1),                        // type 1
      Record(Request(301, 6, kConnection + 1)),   // another connection
      Record(Request(255)),                       // a fixed stream
      Record(Request(302, 1)),                    // protocol 1
  };
  // Each bad record is followed by a good one for stream 400. Five reports of 400 show that a
  // refusal skips exactly 44 bytes, even where the length field says 40, and leaves the control
  // stream usable.
  for (const std::string& record : bad) node_.Deliver(5, record + Record(Request(400)));
  EXPECT_EQ(std::vector<std::string>(5, "AddSocketConnectionCtrlInfor 4294967298 400 6"),
            world_.log);
  EXPECT_TRUE(log.Contains("record dropped (another connection)"));

  // Split 10 + 34, then two in one arrival; a datagram stream's request
  // also lets the manager deliver what already reached the stream.
  world_.log.clear();
  const std::string two = Record(Request(500, 17)) + Record(Request(501));
  // Ten bytes hold the whole head and two bytes of the body; nothing may be reported until the
  // other 34 arrive.
  node_.Deliver(5, good.substr(0, 10));
  EXPECT_TRUE(world_.log.empty());
  node_.Deliver(5, good.substr(10));
  node_.Deliver(5, two);
  EXPECT_EQ((std::vector<std::string>{"AddSocketConnectionCtrlInfor 4294967298 300 6",
                                      "AddSocketConnectionCtrlInfor 4294967298 500 17",
                                      "OnSocketDataAvailable 500",
                                      "AddSocketConnectionCtrlInfor 4294967298 501 6"}),
            world_.log);
  EXPECT_EQ(V4("10.1.2.3", 443), world_.manager->infos.back().destination);
}

TEST_F(LayerTwoNodeTest, TheWriterNeedsStreamFive) {
  L2ControlStreamSocket* socket = node_.node->control_stream_socket();
  // errno is cleared first so that EPROTO can only come from the call under test.
  errno = 0;
  EXPECT_EQ(-1, socket->write(Request(300)));
  EXPECT_EQ(EPROTO, errno);
  node_.Bind(5);
  // The result is the full record size, 44, which is also what reaches stream 5.
  EXPECT_EQ(44, socket->write(Request(300)));
  EXPECT_EQ(Record(Request(300)), node_.Written(5));
}

TEST_F(LayerTwoNodeTest, DriverWritesReportWhyNothingWasTaken) {
  RylL2SocketDriver* driver = node_.node->socket_driver();
  ASSERT_NE(nullptr, driver);
  std::string bytes(40000, 'w');
  struct iovec iov = {bytes.data(), bytes.size()};
  errno = 0;
  // A stream the node does not know gives 0, the same result as a blocked one; only errno tells
  // the caller whether waiting makes sense.
  EXPECT_EQ(0, driver->writev(7, 300, &iov, 1));
  EXPECT_EQ(EPROTO, errno);

  node_.Bind(300);
  const int window = driver->GetSendWindowSize(300);
  ASSERT_GT(window, 0);
  // The window has to be smaller than the 40000 bytes offered. The first write then takes exactly
  // the window and the second finds no room.
  ASSERT_LT(static_cast<size_t>(window), bytes.size());
  EXPECT_EQ(window, driver->writev(7, 300, &iov, 1));
  EXPECT_EQ(0, driver->writev(7, 300, &iov, 1));
  // The test has not cleared errno since the EPROTO above, so the 0 shows that the driver resets
  // it for a blocked stream.
  EXPECT_EQ(0, errno);  // flow-control blocked: the caller waits

  node_.Bind(260);
  // A stream that was bound but is now closed is reported like an unknown one, since waiting would
  // not help.
  node_.h.session->CloseStream(260);
  EXPECT_EQ(0, driver->writev(7, 260, &iov, 1));
  EXPECT_EQ(EPROTO, errno);
}

TEST_F(LayerTwoNodeTest, DriverReadsAndPeeksOnTheStreamsItKnows) {
  RylL2SocketDriver* driver = node_.node->socket_driver();
  char buffer[16] = {};
  struct iovec iov = {buffer, sizeof(buffer)};
  // Reading or peeking on an unknown stream gives 0 and is not an error.
  EXPECT_EQ(0, driver->readv(3, 300, &iov, 1));
  EXPECT_EQ(0, driver->peek(300, &iov, 1));
  // Bytes that reached the stream before the node heard of it.
  RylQuicDataStream* stream = node_.h.session->CreateStreamWithId(300);
  // Delivery goes straight to the session, so the bytes are already buffered when the stream is
  // bound.
  node_.h.Deliver(300, 0, "peek-then-read");
  node_.base->bindTolmSocketDataStream(kConnection, stream);
  EXPECT_EQ(14, driver->GetAvailableDataCount(300));
  // Peeking copies the 14 bytes but leaves them in place: the read after it gets the same 14, and
  // only then does the count fall to 0.
  EXPECT_EQ(14, driver->peek(300, &iov, 1));
  EXPECT_EQ(14, driver->readv(3, 300, &iov, 1));
  EXPECT_EQ("peek-then-read", std::string(buffer, 14));
  EXPECT_EQ(0, driver->GetAvailableDataCount(300));
}

TEST_F(LayerTwoNodeTest, DriverEventsReachTheManagerByConnectionAndStream) {
  RylL2SocketDriver* driver = node_.node->socket_driver();
  node_.Bind(300);
  node_.Bind(260);
  node_.Deliver(300, "app-data");
  ASSERT_EQ(std::vector<std::string>{"app-data"}, world_.manager->data_in);
  // Stream 100 was never bound, so its close leaves no line in the log, while 260 is reported
  // once.
  driver->OnCloseStream(100);
  driver->OnCloseStream(260);
  node_.Bind(270);
  // The reset reports the streams still open in ascending order, 270 before 300 although 300 was
  // bound first. The closed 260 is not reported again, and the per-connection cleanup comes last.
  node_.node->reset();
  EXPECT_EQ((std::vector<std::string>{"onDataIn 300 8", "OnClosedStream 4294967298 260",
                                      "ConnectionReset 4294967298 270",
                                      "ConnectionReset 4294967298 300",
                                      "ClearConnectionCtrlInforWithoutStream 4294967298"}),
            world_.log);
  EXPECT_TRUE(driver->stream_set().empty());
}

TEST_F(LayerTwoNodeTest, BandwidthIsTheBudgetLeftByTheWindowAndNeverWraps) {
  RylL2SocketDriver* driver = node_.node->socket_driver();
  EXPECT_EQ(RylL2SocketDriver::kInitialBandwidth, driver->avaliable_bandwidth_in_bytes());
  // Blocking drops the bandwidth to 0 until a send-done call works it out again from the
  // congestion window.
  driver->BlockSocketWrite(300);
  EXPECT_EQ(0u, driver->avaliable_bandwidth_in_bytes());
  struct Case {
    uint64_t window;
    // The result is 367001 minus the window: 100000 leaves 267001. A window of 400000 is over the
    // budget, and the unsigned difference would wrap to a huge value if it were not held at 0.
    uint64_t bandwidth;
  } cases[] = {{0, 367001}, {100000, 267001}, {367001, 0}, {400000, 0}};
  for (const Case& c : cases) {
    node_.node->OnCongestionWindowChange(c.window);
    driver->SocketBufferSendDone(300);
    EXPECT_EQ(c.bandwidth, driver->avaliable_bandwidth_in_bytes()) << c.window;
  }
}

// Runs the same layer-two node with no manager behind it, so nothing can take stream data or
// connect requests.
class LayerTwoNodeWithoutManagerTest : public LayerTwoNodeTest {
 protected:
  LayerTwoNodeWithoutManagerTest() : LayerTwoNodeTest(false) {}
};

TEST_F(LayerTwoNodeWithoutManagerTest, StreamDataAndRequestsAreDropped) {
  test::ScopedLogCapture log;
  node_.Bind(300);
  node_.Bind(5);
  const std::string chunk(1024, 'a');
  for (int i = 0; i < 64; ++i) node_.Deliver(300, chunk);
  // All 64 KiB are consumed even though no one receives them; otherwise the peer would stall on a
  // full window.
  EXPECT_EQ(64u * 1024, node_.node->GetStream(300)->sequencer()->num_bytes_consumed());
  EXPECT_EQ(0u, node_.h.connection->num_closes());
  node_.Deliver(5, Record(Request(300)));
  EXPECT_TRUE(log.Contains("no socket manager, connect request dropped"));
  size_t discard_lines = 0;
  for (const std::string& line : log.Lines())
    discard_lines += line.find("no socket manager, data discarded") != std::string::npos;
  // The discard is logged once for the stream and not for each of the 64 chunks.
  EXPECT_EQ(1u, discard_lines);
  // No socket will take the closed stream: it is deleted at once.
  node_.h.session->CloseStream(300);
  node_.node->OnStreamClosed(300);
  EXPECT_EQ(nullptr, node_.node->GetStream(300));
  // The stream must be gone from the session's list of closed streams as well as from the node.
  EXPECT_EQ(0u, node_.h.session->num_closed_streams());
}

// Padding parameters for one test.
class ScopedPadding {
 public:
  // The old values are read in the initializer list, before the body overwrites them. The
  // destructor puts them back even when a failed assertion leaves the test early.
  ScopedPadding(int32_t mode, int32_t delay_seconds)
      : mode_(oxa::param::Padding_Mode().value()), delay_(oxa::param::Padding_DelayTm().value()) {
    oxa::param::Padding_Mode().set_value(mode);
    oxa::param::Padding_DelayTm().set_value(delay_seconds);
  }
  ~ScopedPadding() {
    oxa::param::Padding_Mode().set_value(mode_);
    oxa::param::Padding_DelayTm().set_value(delay_);
  }

 private:
  int32_t mode_, delay_;
};

TEST(PaddingModeTest, EachModeNamesOneWorkModeAndLayer) {
  struct Case {
    int32_t mode, work_mode, layer;
  } selected[] = {{1, UE_MODE, 1}, {2, UE_MODE, 2}, {3, APP_MODE, 1},
                  {4, APP_MODE, 2}, {5, RYL_FGW, 1}, {6, RYL_BGW, 1}};
  // Runs through all 64 combinations of mode, work mode and layer. Six of them select padding;
  // modes 0 and 7 lie outside the table and must select nothing.
  for (int32_t mode = 0; mode <= 7; ++mode) {
    for (int32_t work_mode : {UE_MODE, APP_MODE, RYL_FGW, RYL_BGW}) {
      for (int32_t layer : {1, 2}) {
        bool expected = false;
        for (const Case& c : selected)
          expected |= c.mode == mode && c.work_mode == work_mode && c.layer == layer;
        EXPECT_EQ(expected, PaddingStream::ModeSelects(mode, work_mode, layer))
            << mode << " " << work_mode << " " << layer;
      }
    }
  }
  // The delay parameter is in seconds, so 5 becomes a five-second time delta.
  ScopedPadding five(2, 5);
  EXPECT_EQ(base::TimeDelta::FromSeconds(5), PaddingStream::StartDelay());
}

TEST(PaddingStreamTest, OnlyTheSelectedConnectionPads) {
  base::MessageLoop loop;
  // Mode 2 picks layer two in UE_MODE, so the layer-one node below has to stay silent. Even with a
  // delay of 0 the start is a task and needs the loop to run.
  ScopedPadding padding(2, 0);
  test::TolmTestWorld world(UE_MODE);
  test::BoundNode layer_two(&world, 2, kConnection);
  test::BoundNode layer_one(&world, 1, kConnection + 1);
  RylQuicDataStream* first = layer_two.Bind(9);
  layer_one.Bind(9);
  // A second stream 9 without a reset: the first stays the padded one.
  test::RylSessionHarness other(IS_CLIENT, QuicConfig(), kConnection);
  layer_two.base->bindTolmSocketDataStream(kConnection, other.session->CreateStreamWithId(9));
  EXPECT_EQ(first, layer_two.node->padding_stream()->stream());
  const size_t window = first->GetSendWindowSize();
  // The window must not be a multiple of the filler block, so that the last write is a short one
  // and ends the burst.
  ASSERT_NE(0u, window % PaddingStream::kFillerBlock);
  loop.RunUntilIdle();
  // The burst runs until a write takes less than a block: the window.
  const std::string written = layer_two.Written(9);
  EXPECT_EQ(window, written.size());
  EXPECT_EQ(std::string::npos, written.find_first_not_of('\0'));
  EXPECT_EQ(0u, layer_one.Written(9).size());
  // The unselected node still holds on to its stream 9; it just sends nothing on it.
  EXPECT_EQ(layer_one.node->GetStream(9), layer_one.node->padding_stream()->stream());
  // More room, on the stream and the connection: a new burst.
  for (QuicStreamId id : {9u, 0u}) {
    layer_two.h.session->OnWindowUpdateFrame(
        QuicWindowUpdateFrame(id, first->stream_bytes_written() + 2500));
  }
  layer_two.node->padding_stream()->dataSendCanWriteCb(9);
  // The second burst sends exactly the 2500 bytes of new room.
  EXPECT_EQ(window + 2500, layer_two.Written(9).size());
}

TEST(PaddingStreamTest, TheStartWaitsForItsDelay) {
  base::MessageLoop loop;
  ScopedPadding padding(2, 5);
  test::TolmTestWorld world(UE_MODE);
  test::BoundNode node(&world, 2, kConnection);
  node.Bind(9);
  // RunUntilIdle runs only tasks that are due, so the start five seconds ahead stays queued and
  // stream 9 remains empty.
  loop.RunUntilIdle();
  EXPECT_EQ("", node.Written(9));
}

TEST(PaddingStreamTest, WithoutPaddingThePeersFillerIsReadOff) {
  base::MessageLoop loop;
  ScopedPadding padding(0, 0);
  test::TolmTestWorld world(UE_MODE);
  test::BoundNode node(&world, 2, kConnection);
  node.Bind(9);
  loop.RunUntilIdle();
  // With mode 0 the padding stream lets go of stream 9, but data arriving on it must still be
  // consumed.
  EXPECT_EQ(nullptr, node.node->padding_stream()->stream());
  const std::string chunk(1024, '\0');
  for (int i = 0; i < 64; ++i) node.Deliver(9, chunk);
  EXPECT_EQ(64u * 1024, node.node->GetStream(9)->sequencer()->num_bytes_consumed());
  EXPECT_EQ("", node.Written(9));
  // Reading the filler off reopens the window; without the update a peer that pads would be
  // blocked.
  EXPECT_FALSE(node.h.connection->Take(test::SentControl::kWindowUpdate).empty());
}

TEST(PaddingStreamTest, AStartTaskOutlivingItsNodeDoesNothing) {
  base::MessageLoop loop;
  // Mode 5 selects layer one on a front gateway, so binding stream 9 really does queue a start
  // task.
  ScopedPadding padding(5, 0);
  test::TolmTestWorld world(RYL_FGW);
  test::BoundNode node(&world, 1, kConnection, true, 1);
  node.Bind(9);
  // The node is removed while that task is still waiting. The harness and its session live in the
  // test object, so the writes can be checked afterwards.
  ASSERT_EQ(0, node.base->removeTolmSocketNodebyId(node.node->id()));
  loop.RunUntilIdle();
  EXPECT_EQ("", node.Written(9));
}

}  // namespace
}  // namespace net
