// Two sessions over the in-memory connection pair, with seeded loss,
// reordering and duplication on both links: a handshake-like exchange on
// stream 1, then 8 MiB client -> server on one stream while 16 streams of
// 512 KiB flow server -> client, all at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/session/test_session.h"

namespace net {
namespace test {
namespace {

constexpr QuicTag kCHLO = MakeQuicTag('C', 'H', 'L', 'O');
constexpr QuicTag kSHLO = MakeQuicTag('S', 'H', 'L', 'O');
constexpr size_t kUpload = 8 << 20;
constexpr size_t kDownloads = 16;
constexpr size_t kDownload = 512 << 10;

struct LossyCase {
  const char* name;
  TestLink::Impairment impairment;
  bool large_window_server;
};

TestLink::Impairment Impair(double loss, double reorder, double duplicate) {
  TestLink::Impairment impairment;
  impairment.loss = loss;
  impairment.reorder = reorder;
  impairment.duplicate = duplicate;
  impairment.delay = QuicTime::Delta::FromMilliseconds(10);
  return impairment;
}

struct RunResult {
  uint64_t client_digest;
  uint64_t server_digest;
};

class StreamLossyDeliveryTest : public ::testing::TestWithParam<LossyCase> {
 protected:
  void RunOnce(uint64_t seed, RunResult* result);
};

void StreamLossyDeliveryTest::RunOnce(uint64_t seed, RunResult* result) {
  const LossyCase& row = GetParam();
  ConnectionPair::Options options;
  options.aesg = true;
  options.seed = seed;
  ConnectionPair pair(options);
  pair.to_server.set_impairment(row.impairment);
  pair.to_client.set_impairment(row.impairment);
  const QuicConfig config;
  TestSession client(pair.client.release(), config);
  TestSession server(pair.server.release(), config);
  for (TestSession* session : {&client, &server}) {
    session->Initialize();
    session->EnableAutoTuneReceiveWindows();
  }
  if (row.large_window_server) {
    server.flow_controller()->set_consume_on_receipt(true);
    server.flow_controller()->set_receive_window_size_limit(
        QuicFlowController::kLargeSessionReceiveWindowLimit);
  }

  client.crypto_stream()->SendHandshakeMessage(MessageOfSize(kCHLO, 700));
  server.crypto_stream()->SendHandshakeMessage(MessageOfSize(kSHLO, 400));
  const QuicTime limit = pair.clock.Now().Add(QuicTime::Delta::FromSeconds(600));
  EXPECT_TRUE(pair.scheduler.RunUntil(
      [&] {
        return !client.crypto_stream()->messages().empty() &&
               !server.crypto_stream()->messages().empty();
      },
      limit));
  ASSERT_EQ(server.crypto_stream()->messages().size(), 1u);
  EXPECT_EQ(server.crypto_stream()->messages()[0].Tag(), kCHLO);
  ASSERT_EQ(client.crypto_stream()->messages().size(), 1u);
  EXPECT_EQ(client.crypto_stream()->messages()[0].Tag(), kSHLO);

  std::vector<SentFlow> flows;
  flows.push_back(SendFlow(&client, &server, kUpload));
  for (size_t i = 0; i < kDownloads; ++i) flows.push_back(SendFlow(&server, &client, kDownload));
  auto done = [&] {
    if (!client.connection()->connected() || !server.connection()->connected()) return true;
    for (const SentFlow& flow : flows) {
      if (!FlowRead(flow)) return false;
    }
    return client.connection()->sent_packet_manager().bytes_in_flight() == 0 &&
           server.connection()->sent_packet_manager().bytes_in_flight() == 0;
  };
  EXPECT_TRUE(pair.scheduler.RunUntil(done, limit));

  for (const SentFlow& flow : flows) ExpectFlowDelivered(flow);
  for (TestSession* session : {&client, &server}) ExpectSessionSettled(session);
  EXPECT_GT(server.all_streams[flows[0].id]->flow_controller()->receive_window_size(), 16384u);
  // The row's impairment really happened.
  if (row.impairment.loss > 0) {
    EXPECT_GT(pair.to_server.dropped(), 0u);
    EXPECT_GT(pair.to_client.dropped(), 0u);
  }
  EXPECT_EQ(pair.server_sniffer.CountFrames("RST_STREAM"), 0u);
  EXPECT_EQ(pair.client_sniffer.CountFrames("RST_STREAM"), 0u);
  *result = {pair.client_sniffer.digest(), pair.server_sniffer.digest()};
}

TEST_P(StreamLossyDeliveryTest, EveryByteArrivesAndBothEndsSettle) {
  RunResult first;
  RunOnce(7, &first);
  if (HasFailure()) return;
  RunResult second;
  RunOnce(7, &second);
  EXPECT_EQ(first.client_digest, second.client_digest);
  EXPECT_EQ(first.server_digest, second.server_digest);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamLossyDeliveryTest,
    ::testing::Values(LossyCase{"lossless", Impair(0, 0, 0), false},
                      LossyCase{"loss1_reorder", Impair(0.01, 0.05, 0), false},
                      LossyCase{"loss5_reorder_duplicate", Impair(0.05, 0.05, 0.005), false},
                      LossyCase{"loss5_large_window", Impair(0.05, 0.05, 0.005), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller's delegate hears once per write, after every packet carrying
// any of that write was acked, with the retransmissions it took.
TEST(StreamAckDelegateTest, EachWriteNotifiesOnceWithItsRetransmissions) {
  ConnectionPair pair;
  // The second datagram carries the middle of the first write.
  pair.to_server.DropIndexes({1});
  const QuicConfig config;
  TestSession client(pair.client.release(), config);
  TestSession server(pair.server.release(), config);
  client.Initialize();
  server.Initialize();
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create();
  delegate->AddRef();
  TestStream* stream = client.CreateOutgoingStream();
  stream->WriteOrBufferData(TestPayload(stream->id(), 5000), false, delegate);
  stream->WriteOrBufferData(TestPayload(stream->id() + 2, 3000), true, delegate);
  EXPECT_TRUE(delegate->notifications.empty());
  EXPECT_TRUE(pair.scheduler.RunUntil(
      [&] { return client.connection()->sent_packet_manager().bytes_in_flight() == 0; },
      pair.clock.Now().Add(QuicTime::Delta::FromSeconds(60))));
  EXPECT_EQ(pair.to_server.dropped(), 1u);
  ASSERT_EQ(delegate->notifications.size(), 2u);
  // The second write's packets were all acked before the lost one's
  // retransmission was.
  EXPECT_EQ(delegate->notifications[0].retransmitted_packets, 0);
  EXPECT_EQ(delegate->notifications[1].retransmitted_packets, 1);
  EXPECT_GT(delegate->notifications[1].retransmitted_bytes, 0);
  EXPECT_EQ(server.all_streams[stream->id()]->bytes_read(), 8000u);
  delegate->Release();
}

// A write that the send window cuts short notifies only after its queued
// rest was written and acked, however long the first part waits.
TEST(StreamAckDelegateTest, CutWriteNotifiesOnlyAfterItsRestIsAcked) {
  ConnectionPair pair;
  // The server takes more than the client's 16384-byte windows allow, and
  // reads nothing, so no WINDOW_UPDATE comes back.
  QuicConfig server_config;
  server_config.SetInitialStreamFlowControlWindowToSend(65536);
  server_config.SetInitialSessionFlowControlWindowToSend(65536);
  TestSession client(pair.client.release(), QuicConfig());
  TestSession server(pair.server.release(), server_config);
  client.Initialize();
  server.Initialize();
  server.reading = false;
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create();
  delegate->AddRef();
  TestStream* stream = client.CreateOutgoingStream();
  const QuicStreamId id = stream->id();
  stream->WriteOrBufferData(TestPayload(id, 20000), true, delegate);
  auto settled = [&] { return client.connection()->sent_packet_manager().bytes_in_flight() == 0; };
  const QuicTime::Delta limit = QuicTime::Delta::FromSeconds(60);
  ASSERT_TRUE(pair.scheduler.RunUntil(settled, pair.clock.Now().Add(limit)));
  ASSERT_EQ(server.all_streams[id]->sequencer()->num_bytes_buffered(), 16384u);
  EXPECT_TRUE(delegate->notifications.empty());
  // The peer's windows, raised by hand at both levels.
  client.OnWindowUpdateFrame(QuicWindowUpdateFrame(0, 20000));
  client.OnWindowUpdateFrame(QuicWindowUpdateFrame(id, 20000));
  ASSERT_TRUE(pair.scheduler.RunUntil(settled, pair.clock.Now().Add(limit)));
  EXPECT_EQ(server.all_streams[id]->sequencer()->num_bytes_buffered(), 20000u);
  EXPECT_EQ(delegate->notifications.size(), 1u);
  delegate->Release();
}

}  // namespace
}  // namespace test
}  // namespace net
