// The data listen sockets of streams 4 and 8 over a recording low port.
#include "tolm/l2_data_listen_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/registered_parameters.h"
#include "quic/core/framed_record.h"
#include "quic/core/log_capture.h"
#include "tolm/tolm_test_world.h"

namespace net {
namespace {

// The high half is 5001 and the low half 1. The gateway test hands the same 5001 to its node as a
// separate argument.
constexpr uint64_t kConnection = (uint64_t{5001} << 32) | 1;

std::string Record(const std::string& payload, uint32_t sequence) {
  std::string out;
  EXPECT_TRUE(AppendFramedRecord(payload, sequence, &out));
  return out;
}

size_t CountLines(const test::ScopedLogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

// The device's layer-one node once the low port made it its UDP device.
class DataListenTest : public ::testing::Test {
 protected:
  // The session config has to arrive through the constructor because node_ is built in the
  // initializer list; a derived fixture that needs other windows passes its own.
  explicit DataListenTest(const QuicConfig& config = QuicConfig())
      : node_(&world_, 1, kConnection, false, 0, config) {
    node_.base->createL2SocketPort(node_.node->id(), tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
  }

  // Declaration order matters: node_ keeps working on world_, and tasks are queued on loop_, so
  // the loop is built first and destroyed last.
  base::MessageLoop loop_;
  test::TolmTestWorld world_{UE_MODE};
  test::BoundNode node_;
};

// With an 8-byte head each, the records are 1408 and 1808 bytes long. The second therefore starts
// at byte 1408 and ends at 3216, crossing both the 1500 and the 3000 mark.
TEST_F(DataListenTest, RecordsAcrossBlocksAndSplitHeadsArriveWholeAndInOrder) {
  node_.Bind(4);
  node_.Bind(8);
  const std::string a(1400, 'a'), b(1800, 'b');
  const std::string both = Record(a, 1) + Record(b, 2);
  node_.Deliver(4, both);  // three 1500-byte blocks and a bit
  const std::string c = Record("level-two", 1);
  // Five of the eight head bytes arrive, so not even the head can be read and the payload count
  // stays at two until the rest comes.
  node_.Deliver(8, c.substr(0, 5));
  EXPECT_EQ(2u, world_.low_port->payloads.size());
  node_.Deliver(8, c.substr(5));
  // An empty payload is still a record and is handed on. Its sequence 3 continues stream 4's
  // count, while stream 8 counts from 1 on its own.
  node_.Deliver(4, Record("", 3));
  EXPECT_EQ((std::vector<std::string>{a, b, "level-two", ""}), world_.low_port->payloads);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 1, 3}), world_.low_port->sequences);
  EXPECT_EQ(0u, node_.h.connection->num_closes());
}

TEST_F(DataListenTest, LostFramingClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad check word", [] {
         // Byte 2 is the first byte of the check word, after the two length bytes; the length
         // itself stays right.
         std::string r = Record("xyz", 1);
         r[2] = 0;
         return r;
       }()},
      {"total length 4", std::string("\x00\x04\xab\xcd\x00\x00\x00\x01", 8)},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh node on another connection id, so the close counted below belongs to
    // this case alone.
    test::BoundNode node(&world_, 1, kConnection + 2);
    node.base->createL2SocketPort(node.node->id(), tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
    node.Bind(4);
    // A well-formed record follows the broken one. Once framing is lost it must not be delivered,
    // which the empty payload list at the end proves for both cases.
    node.Deliver(4, c.bytes + Record("after", 2));
    EXPECT_EQ(1u, node.h.connection->num_closes()) << c.name;
    EXPECT_EQ(QUIC_INVALID_STREAM_DATA, node.h.connection->close_error()) << c.name;
  }
  EXPECT_TRUE(world_.low_port->payloads.empty());
}

TEST_F(DataListenTest, SequenceGapsAreLoggedAndAResetStartsAgain) {
  test::ScopedLogCapture log;
  node_.Bind(4);
  // The jump from 2 to 4 is logged but not punished: the record after the gap is delivered too,
  // making three payloads.
  node_.Deliver(4, Record("1", 1) + Record("2", 2) + Record("4", 4));
  EXPECT_EQ(1u, CountLines(log, "last_packet_seq_debug_ =2 seq in packet :4"));
  EXPECT_EQ(3u, world_.low_port->payloads.size());
  node_.node->reset();
  EXPECT_EQ(nullptr, node_.node->GetDataListenSocket(1)->stream());
  // After the reset a new session takes over the same connection id, and its stream 4 begins again
  // at offset 0.
  test::RylSessionHarness next(IS_CLIENT, QuicConfig(), kConnection);
  node_.base->bindTolmSocketDataStream(kConnection, next.session->CreateStreamWithId(4));
  next.Deliver(4, 0, Record("9", 9));
  // The total is still the one line from before the reset. The first record, numbered 9, is taken
  // as a new start and not compared with the old 4.
  EXPECT_EQ(1u, CountLines(log, "seq in packet :"));
  EXPECT_EQ("9", world_.low_port->payloads.back());
}

TEST_F(DataListenTest, OnlyAGatewayPassesFreeRoomToTheRelay) {
  node_.Bind(4)->OnCanWrite();
  // The loop runs before the log is checked, so a notice posted as a task would show up here as
  // well.
  loop_.RunUntilIdle();
  EXPECT_TRUE(world_.log.empty());

  test::TolmTestWorld gateway(RYL_FGW);
  test::BoundNode node(&gateway, 1, kConnection, true, 5001);
  node.Bind(8);
  node.node->GetDataListenSocket(2)->dataSendCanWriteCb(8);
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"processRelayDataCanWrite " + std::to_string(kConnection)},
            gateway.log);
}

TEST(DataListenAppServerTest, AResetDropsThePacketsTheLowPortQueued) {
  base::MessageLoop loop;
  test::TolmTestWorld world(APP_MODE);
  test::BoundNode node(&world, 1, kConnection);
  node.base->createL2SocketPort(node.node->id(), tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
  // Only stream 4 is bound, yet two lines are expected: the listen socket without a stream drops
  // the queue too.
  node.Bind(4);
  node.node->reset();
  // Once per listen socket, each before it forgets its stream.
  EXPECT_EQ(std::vector<std::string>(2, "ResetUdpDataQueue " + std::to_string(kConnection)),
            world.log);
}

QuicConfig LargeWindows() {
  QuicConfig config;
  // 8 << 20 is 8 MiB, well above the 2 and 3 MiB that the backlog tests deliver in one go, so flow
  // control does not get in the way.
  config.SetInitialStreamFlowControlWindowToSend(8 << 20);
  config.SetInitialSessionFlowControlWindowToSend(8 << 20);
  return config;
}

class DataListenBacklogTest : public DataListenTest {
 protected:
  DataListenBacklogTest() : DataListenTest(LargeWindows()) {}
};

TEST_F(DataListenBacklogTest, ABacklogIsReadInSeveralTasksAndNothingIsLost) {
  test::ScopedLogCapture log;
  // 3 MiB wait on the stream before its listener reads: more than one
  // task may take.
  RylQuicDataStream* stream = node_.h.session->CreateStreamWithId(4);
  std::string backlog;
  uint32_t sequence = 0;
  // Each record takes 1008 bytes, so the loop stops after 3121 of them, and sequence then equals
  // the number of records.
  while (backlog.size() < (3u << 20)) {
    backlog += Record(std::string(1000, static_cast<char>('a' + sequence % 26)), sequence + 1);
    ++sequence;
  }
  // Delivery goes through the session harness because the node does not know the stream yet;
  // binding comes next, and the explicit callback starts the first read.
  node_.h.Deliver(4, 0, backlog);
  node_.base->bindTolmSocketDataStream(kConnection, stream);
  node_.node->dataArrivedCb(4, static_cast<int>(backlog.size()));
  // The direct call must return before the backlog is used up. What remains is read by tasks on
  // the loop.
  EXPECT_LT(world_.low_port->payloads.size(), sequence);
  loop_.RunUntilIdle();
  // Two or more such lines mean that neither the first read nor the task after it could finish.
  EXPECT_GE(CountLines(log, "read busy and continue read next"), 2u);
  // A fatal check, since the loop below indexes both vectors up to sequence.
  ASSERT_EQ(sequence, world_.low_port->payloads.size());
  for (uint32_t i = 0; i < sequence; ++i) {
    ASSERT_EQ(static_cast<int32_t>(i + 1), world_.low_port->sequences[i]);
    ASSERT_EQ(std::string(1000, static_cast<char>('a' + i % 26)), world_.low_port->payloads[i]);
  }
  EXPECT_EQ(0u, CountLines(log, "seq in packet :"));
  // The parser has to work through the backlog within its block limit instead of holding all of it
  // at once.
  EXPECT_LE(node_.node->GetDataListenSocket(1)->parser()->high_water(), udpParser::kMaxBlocks);
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// A socket system released while a listen socket's retry and a padding
// start task wait on the loop: both tasks find it gone and do nothing.
TEST(SocketSystemReleaseTest, QueuedTasksOutliveTheirSystemHarmlessly) {
  base::MessageLoop loop;
  test::ScopedLogCapture log;
  // The padding mode is a process-wide parameter, so the value found here is put back at the end.
  // Mode 1 selects a layer-one node in UE_MODE, which is what this test builds.
  const int32_t saved_mode = oxa::param::Padding_Mode().value();
  oxa::param::Padding_Mode().set_value(1);
  auto world = std::make_unique<test::TolmTestWorld>(UE_MODE);
  auto node =
      std::make_unique<test::BoundNode>(world.get(), 1, kConnection, false, 0, LargeWindows());
  node->base->createL2SocketPort(node->node->id(), tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
  node->Bind(9);  // the padding start task
  RylQuicDataStream* stream = node->h.session->CreateStreamWithId(4);
  std::string backlog;
  for (uint32_t sequence = 1; backlog.size() < (2u << 20); ++sequence)
    backlog += Record(std::string(1400, 'r'), sequence);
  node->h.Deliver(4, 0, backlog);
  node->base->bindTolmSocketDataStream(kConnection, stream);
  node->node->dataArrivedCb(4, static_cast<int>(backlog.size()));  // the retry task
  ASSERT_GT(world->low_port->payloads.size(), 0u);
  // Exactly one line shows that a single retry is queued and has not run yet.
  ASSERT_EQ(1u, CountLines(log, "read busy and continue read next"));
  // The session goes with the connection first, then the system.
  node->node->reset();
  node.reset();
  world.reset();
  loop.RunUntilIdle();
  // The count has not moved: the retry ran after the release and returned without reading.
  EXPECT_EQ(1u, CountLines(log, "read busy and continue read next"));
  oxa::param::Padding_Mode().set_value(saved_mode);
}

}  // namespace
}  // namespace net
