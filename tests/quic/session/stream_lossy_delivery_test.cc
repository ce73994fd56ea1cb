// Two sessions over the in-memory connection pair, with seeded loss,
// reordering and duplication on both links: a handshake-like exchange on
// stream 1, then 8 MiB client -> server on one stream while 16 streams of
// 512 KiB flow server -> client, all at once.
#include <gtest/gtest.h>
#include <openssl/evp.h>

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

std::string Payload(QuicStreamId id, size_t length) {
  std::string data(length, '\0');
  uint32_t x = id * 2654435761u + 1;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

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

void ExpectSettled(const QuicFlowController& controller, const char* what) {
  EXPECT_EQ(controller.bytes_consumed(), controller.highest_received_byte_offset()) << what;
}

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

  struct Flow {
    TestSession* receiver;
    QuicStreamId id;
    std::string sha;
    size_t length;
  };
  std::vector<Flow> flows;
  {
    TestStream* upload = client.CreateOutgoingStream();
    const std::string data = Payload(upload->id(), kUpload);
    flows.push_back({&server, upload->id(), Sha256(data), data.size()});
    upload->WriteOrBufferData(data, true, nullptr);
  }
  for (size_t i = 0; i < kDownloads; ++i) {
    TestStream* download = server.CreateOutgoingStream();
    const std::string data = Payload(download->id(), kDownload);
    flows.push_back({&client, download->id(), Sha256(data), data.size()});
    download->WriteOrBufferData(data, true, nullptr);
  }
  auto done = [&] {
    if (!client.connection()->connected() || !server.connection()->connected()) return true;
    for (const Flow& flow : flows) {
      auto it = flow.receiver->all_streams.find(flow.id);
      if (it == flow.receiver->all_streams.end() || !it->second->read_side_closed()) return false;
    }
    return client.connection()->sent_packet_manager().bytes_in_flight() == 0 &&
           server.connection()->sent_packet_manager().bytes_in_flight() == 0;
  };
  EXPECT_TRUE(pair.scheduler.RunUntil(done, limit));

  EXPECT_TRUE(client.connection()->connected());
  EXPECT_TRUE(server.connection()->connected());
  EXPECT_EQ(client.error(), QUIC_NO_ERROR);
  EXPECT_EQ(server.error(), QUIC_NO_ERROR);
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.id);
    auto it = flow.receiver->all_streams.find(flow.id);
    ASSERT_NE(it, flow.receiver->all_streams.end());
    TestStream* stream = it->second;
    EXPECT_EQ(stream->bytes_read(), flow.length);
    EXPECT_EQ(stream->Sha256(), flow.sha);
    EXPECT_TRUE(stream->sequencer()->IsClosed());
    EXPECT_EQ(stream->stream_error(), QUIC_STREAM_NO_ERROR);
    ExpectSettled(*stream->flow_controller(), "stream");
  }
  for (TestSession* session : {&client, &server}) {
    for (const auto& entry : session->all_streams) {
      EXPECT_FALSE(entry.second->rst_received()) << entry.first;
    }
    ExpectSettled(*session->flow_controller(), "connection");
    EXPECT_GT(session->flow_controller()->receive_window_size(), 16384u);
  }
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
  stream->WriteOrBufferData(Payload(stream->id(), 5000), false, delegate);
  stream->WriteOrBufferData(Payload(stream->id() + 2, 3000), true, delegate);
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
  stream->WriteOrBufferData(Payload(id, 20000), true, delegate);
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
