// A client and a server connection over loopback UDP through the impairment
// relay: bulk transfers checked by SHA-256 under loss, reordering,
// duplication and delay, a port move, refused sends and a blackhole.
#include <gtest/gtest.h>

#include "epoll_test_support.h"
#include "quic/session/quic_connection.h"
#include "support/impairment_relay.h"
#include "support/loopback_pair.h"

namespace test_support {
namespace {

// A wait that runs past this fails its assertion instead of hanging the test run.
constexpr int kTransferDeadlineMs = 100 * 1000;

// 2% loss, 1 in 20 reordered, 0.5% duplicated, 5 ms each way.
Impairment Lossy() {
  Impairment im;
  im.drop = 0.02;
  im.reorder = 0.05;
  im.duplicate = 0.005;
  im.delay_us = 5000;
  return im;
}

// Options for the tests that need loss recovery at work. The client sends 8 MiB and the server 2
// MiB, with the same impairment in both directions and a fixed relay seed. The sizes matter: if a
// packet carries about 1,400 bytes, 2 MiB is some 1,500 packets, so 0.5% duplication still gives
// around seven duplicates on the smaller side, and the "greater than 0" checks have something to
// count.
LoopbackPairOptions LossyBulk() {
  LoopbackPairOptions options;
  options.client_bytes = 8 << 20;
  options.server_bytes = 2 << 20;
  options.through_relay = true;
  options.relay_seed = 20;
  options.to_server = Lossy();
  options.to_client = Lossy();
  return options;
}

// Both transfers arrived whole, nothing closed, and loss recovery resent.
void ExpectDeliveredWhole(LoopbackPair& pair) {
  // The progress is returned by value, so call this after WaitForCompletion() has succeeded; a
  // copy taken earlier would hold partial digests.
  EndpointProgress client = pair.client_progress();
  EndpointProgress server = pair.server_progress();
  // The digests are compared crosswise: what one side sent against what the other received.
  EXPECT_EQ(pair.client_sha256(), server.received_sha256);
  EXPECT_EQ(pair.server_sha256(), client.received_sha256);
  EXPECT_EQ(0, client.closes) << client.close_error;
  EXPECT_EQ(0, server.closes) << server.close_error;
  EXPECT_EQ(0u, client.bytes_in_flight);
  EXPECT_EQ(0u, server.bytes_in_flight);
  EXPECT_EQ(0, client.dropped_inputs);
  // These two need a lossy relay; over a clean path a correct transfer may resend nothing and
  // would fail here.
  EXPECT_GT(pair.ClientStats().packets_retransmitted, 0u);
  EXPECT_GT(pair.ServerStats().packets_retransmitted, 0u);
}

TEST(LoopbackTransferTest, BulkBothWaysArrivesWholeThroughLossReorderingAndDelay) {
  LoopbackPair pair(LossyBulk());
  ASSERT_TRUE(pair.Start()) << pair.error();
  pair.StartTransfer();
  ASSERT_TRUE(pair.WaitForCompletion(kTransferDeadlineMs));
  ExpectDeliveredWhole(pair);
  for (auto direction : {ImpairmentRelay::kToServer, ImpairmentRelay::kToClient}) {
    ImpairmentRelay::Stats s = pair.relay()->stats(direction);
    EXPECT_GT(s.dropped, 0u);
    EXPECT_GT(s.reordered, 0u);
    EXPECT_GT(s.duplicated, 0u);
  }
}

TEST(LoopbackTransferTest, APortMoveMidTransferMigratesTheServerOnceAndNeverBack) {
  LoopbackPair pair(LossyBulk());
  ASSERT_TRUE(pair.Start()) << pair.error();
  // Read before the switch, because the same getter is used later for the new port.
  const uint16_t old_port = pair.relay()->server_side_port();
  pair.StartTransfer();
  // Waits for 3 MiB of the client's 8 MiB, so that the move falls while about 5 MiB are still to
  // come.
  ASSERT_TRUE(pair.WaitUntil(
      [](const EndpointProgress&, const EndpointProgress& server) {
        return server.bytes_received >= (3u << 20);
      },
      kTransferDeadlineMs));
  ASSERT_TRUE(pair.relay()->SwitchServerSidePort(4));
  ASSERT_TRUE(pair.WaitForCompletion(kTransferDeadlineMs));
  ExpectDeliveredWhole(pair);
  EXPECT_TRUE(pair.relay()->held_back_released());
  EndpointProgress server = pair.server_progress();
  EXPECT_EQ(1, server.migrations);
  const uint16_t new_port = pair.relay()->server_side_port();
  EXPECT_NE(old_port, new_port);
  // The vectors must match in order and length, so a further entry, such as the old port again,
  // fails.
  EXPECT_EQ((std::vector<uint16_t>{old_port, new_port}), server.peer_ports);
}

TEST(LoopbackTransferTest, SendsTheClientSocketRefusesAreRecovered) {
  LoopbackPair pair(LossyBulk());
  ASSERT_TRUE(pair.Start()) << pair.error();
  // Set after Start() has succeeded, so the refusals are aimed at the transfer. EAGAIN is what a
  // non-blocking socket returns when it can't take a datagram now.
  epoll_test::RefuseEverySend(37, EAGAIN);
  pair.StartTransfer();
  bool done = pair.WaitForCompletion(kTransferDeadlineMs);
  // Switched off before the assertion, since a failed ASSERT_TRUE leaves the test at once and the
  // refusals would carry over into later tests.
  epoll_test::RefuseEverySend(0);
  ASSERT_TRUE(done);
  ExpectDeliveredWhole(pair);
  // Shows that the hook really fired; without it the test could pass on relay loss alone.
  EXPECT_GT(epoll_test::RefusedSendCount(), 0);
}

TEST(LoopbackTransferTest, ABlackholeReportsTheIdleTimeOutAndLeavesTheClientOpen) {
  LoopbackPairOptions options;
  options.client_bytes = 64 << 10;
  options.server_bytes = 64 << 10;
  options.through_relay = true;
  options.client_idle_timeout = net::QuicTime::Delta::FromSeconds(2);
  options.client_close_on_idle = false;
  LoopbackPair pair(options);
  ASSERT_TRUE(pair.Start()) << pair.error();
  pair.StartTransfer();
  ASSERT_TRUE(pair.WaitForCompletion(kTransferDeadlineMs));
  // The path is cut once both transfers are complete, so the silence is not mixed with unfinished
  // data.
  pair.relay()->SetBlackhole(true);
  // 15 s leaves ample room over the 2 s idle time-out set above.
  ASSERT_TRUE(pair.WaitUntil(
      [](const EndpointProgress& client, const EndpointProgress&) {
        return !client.timeouts.empty();
      },
      15 * 1000));
  EndpointProgress client = pair.client_progress();
  EXPECT_EQ(net::QUIC_CONNECTION_TIMED_OUT, client.timeouts.front());
  EXPECT_TRUE(client.connected);
  EXPECT_EQ(0, client.closes);
  bool still_connected = false;
  // Asks the connection itself on the client's side, as a cross-check on the connected flag in the
  // progress copy.
  pair.RunOnClient([&](net::QuicConnection* c) { still_connected = c->connected(); });
  EXPECT_TRUE(still_connected);
}

}  // namespace
}  // namespace test_support
