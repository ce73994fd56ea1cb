// Two TestSessions over loopback UDP through the impairment relay: a
// handshake-like exchange on stream 1, then 4 MiB client -> server on one
// stream while 16 streams of 256 KiB flow server -> client, all at once.
//
//   client TestSession (protocol loop)            server TestSession ("loopback_server")
//     QuicConnection, production writer,            QuicConnection, test writer
//     epoll proxy and low port                      on its own socket
//            \                                              /
//             `--- 127.0.0.1 UDP --- [ImpairmentRelay] --- 127.0.0.1 UDP
//                    2% loss, 1 in 20 reordered, 5 ms, each way
//
// Each session lives on its end's loop; the test reads and drives it only
// through tasks posted there, and waits on the state each end publishes
// after every datagram, write round and close.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/session/quic_connection.h"
#include "quic/session/test_session.h"
#include "support/impairment_relay.h"
#include "support/loopback_pair.h"

namespace net {
namespace test {
namespace {

using test_support::ImpairmentRelay;
using test_support::LoopbackPair;

constexpr int kDeadlineMs = 100 * 1000;
constexpr QuicTag kCHLO = MakeQuicTag('C', 'H', 'L', 'O');
constexpr QuicTag kSHLO = MakeQuicTag('S', 'H', 'L', 'O');
constexpr size_t kUpload = 4 << 20;
constexpr size_t kDownloads = 16;
constexpr size_t kDownload = 256 << 10;
constexpr int kClientSide = 0;
constexpr int kServerSide = 1;

// What one end last published from its loop.
struct EndState {
  bool connected = true;
  size_t handshake_messages = 0;
  // Every flow this end reads has reached its FIN.
  bool flows_read = false;
  QuicByteCount bytes_in_flight = 0;
};

struct Published {
  std::mutex mu;
  std::condition_variable changed;
  EndState ends[2];

  bool WaitUntil(const std::function<bool(const EndState&, const EndState&)>& done) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                            [&] { return done(ends[kClientSide], ends[kServerSide]); });
  }
};

// A TestSession that owns one end's connection of the pair and publishes its
// state after everything that can change it.
class LoopbackSession : public TestSession, public test_support::LoopbackPairEnd {
 public:
  LoopbackSession(std::unique_ptr<QuicConnection> connection, Published* published, int side)
      : TestSession(connection.release(), QuicConfig()), published_(published), side_(side) {
    Initialize();
    EnableAutoTuneReceiveWindows();
  }

  void OnDatagramProcessed() override { Publish(); }
  void OnCanWrite() override {
    TestSession::OnCanWrite();
    Publish();
  }
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override {
    TestSession::OnConnectionClosed(error, from_peer);
    Publish();
  }

  // Flows this end reads; set on its loop.
  void Expect(std::vector<SentFlow> flows) {
    incoming_ = std::move(flows);
    Publish();
  }

 private:
  void Publish() {
    EndState state;
    state.connected = connection()->connected();
    state.handshake_messages = crypto_stream()->messages().size();
    state.flows_read = !incoming_.empty();
    for (const SentFlow& flow : incoming_) state.flows_read = state.flows_read && FlowRead(flow);
    state.bytes_in_flight = connection()->sent_packet_manager().bytes_in_flight();
    {
      std::lock_guard<std::mutex> lock(published_->mu);
      published_->ends[side_] = state;
    }
    published_->changed.notify_all();
  }

  Published* published_;
  const int side_;
  std::vector<SentFlow> incoming_;
};

test_support::Impairment Lossy() {
  test_support::Impairment impairment;
  impairment.drop = 0.02;
  impairment.reorder = 0.05;
  impairment.delay_us = 5000;
  return impairment;
}

TEST(StreamLoopbackTest, StreamsBothWaysArriveWholeThroughTheRelay) {
  Published published;
  LoopbackSession* client = nullptr;
  LoopbackSession* server = nullptr;
  test_support::LoopbackPairOptions options;
  options.through_relay = true;
  options.relay_seed = 18;
  options.to_server = Lossy();
  options.to_client = Lossy();
  options.client_end = [&](std::unique_ptr<QuicConnection> connection) {
    auto session = std::make_unique<LoopbackSession>(std::move(connection), &published, kClientSide);
    client = session.get();
    return session;
  };
  options.server_end = [&](std::unique_ptr<QuicConnection> connection) {
    auto session = std::make_unique<LoopbackSession>(std::move(connection), &published, kServerSide);
    server = session.get();
    return session;
  };
  LoopbackPair pair(options);
  ASSERT_TRUE(pair.Start()) << pair.error();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);

  pair.RunOnClient([&](QuicConnection*) {
    client->crypto_stream()->SendHandshakeMessage(MessageOfSize(kCHLO, 700));
  });
  pair.RunOnServer([&](QuicConnection*) {
    server->crypto_stream()->SendHandshakeMessage(MessageOfSize(kSHLO, 400));
  });
  ASSERT_TRUE(published.WaitUntil([](const EndState& c, const EndState& s) {
    return !c.connected || !s.connected || (c.handshake_messages > 0 && s.handshake_messages > 0);
  }));
  pair.RunOnClient([&](QuicConnection*) {
    ASSERT_EQ(client->crypto_stream()->messages().size(), 1u);
    EXPECT_EQ(client->crypto_stream()->messages()[0].Tag(), kSHLO);
  });
  pair.RunOnServer([&](QuicConnection*) {
    ASSERT_EQ(server->crypto_stream()->messages().size(), 1u);
    EXPECT_EQ(server->crypto_stream()->messages()[0].Tag(), kCHLO);
  });

  std::vector<SentFlow> upload;
  std::vector<SentFlow> downloads;
  pair.RunOnClient([&](QuicConnection*) { upload.push_back(SendFlow(client, server, kUpload)); });
  pair.RunOnServer([&](QuicConnection*) {
    for (size_t i = 0; i < kDownloads; ++i) downloads.push_back(SendFlow(server, client, kDownload));
  });
  pair.RunOnServer([&](QuicConnection*) { server->Expect(upload); });
  pair.RunOnClient([&](QuicConnection*) { client->Expect(downloads); });
  EXPECT_TRUE(published.WaitUntil([](const EndState& c, const EndState& s) {
    if (!c.connected || !s.connected) return true;
    return c.flows_read && s.flows_read && c.bytes_in_flight == 0 && s.bytes_in_flight == 0;
  }));

  pair.RunOnServer([&](QuicConnection* connection) {
    SCOPED_TRACE("server");
    ExpectFlowDelivered(upload[0]);
    ExpectSessionSettled(server);
    EXPECT_GT(server->all_streams[upload[0].id]->flow_controller()->receive_window_size(), 16384u);
    EXPECT_EQ(connection->sent_packet_manager().bytes_in_flight(), 0u);
  });
  pair.RunOnClient([&](QuicConnection* connection) {
    SCOPED_TRACE("client");
    for (const SentFlow& flow : downloads) ExpectFlowDelivered(flow);
    ExpectSessionSettled(client);
    EXPECT_EQ(connection->sent_packet_manager().bytes_in_flight(), 0u);
  });
  // The relay impaired both directions, and loss recovery resent.
  for (auto direction : {ImpairmentRelay::kToServer, ImpairmentRelay::kToClient}) {
    ImpairmentRelay::Stats stats = pair.relay()->stats(direction);
    EXPECT_GT(stats.dropped, 0u) << direction;
    EXPECT_GT(stats.reordered, 0u) << direction;
  }
  EXPECT_GT(pair.ClientStats().packets_retransmitted, 0u);
  EXPECT_GT(pair.ServerStats().packets_retransmitted, 0u);
  EXPECT_EQ(pair.client_progress().dropped_inputs, 0);
}

}  // namespace
}  // namespace test
}  // namespace net
