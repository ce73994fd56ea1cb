// A layer-two client: its socket here is the epoll low port over a real
// loopback UDP socket, standing in for the Tolm low port. Restorable hosts,
// the layer-two idle time-outs and the large connection window.
#include <gtest/gtest.h>

#include "client/ryl_quic_client.h"
#include "client_loopback_fixture.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"

namespace client_test {
namespace {

class ClientLayerTwoTest : public ClientLoopbackTest {
 protected:
  // Checks that the low port double was bound to kId, so each test begins with the layer-two port
  // attached. Parameters that shape the connection are set before this call.
  void StartLayerTwo() {
    DeviceSetup setup;
    setup.layer = 2;
    Start(ServerScript(), setup);
    ASSERT_EQ(kId, stack_->layer_two_port.bound_connection_id.load());
  }
  // Reads the value through OnClient and relies on the lambda having run by the time OnClient
  // returns, since it writes to a local.
  net::QuicTime::Delta IdleTimeout() {
    net::QuicTime::Delta idle = net::QuicTime::Delta::Zero();
    OnClient([&](net::RylQuicClient* client) {
      idle = client->connection()->idle_network_timeout();
    });
    return idle;
  }
};

TEST_F(ClientLayerTwoTest, ARestorableHostSendsNothing) {
  StartLayerTwo();
  Connect(kHost | 0x80000000u);
  // Waiting for the log line first shows the request was handled, so the silence checked next is
  // not just a client that has yet to start.
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor("no reconnection for restorable host"));
  EXPECT_FALSE(forwarder_->WaitForCount(Forwarder::kToServer, 1, 300));
  // It keeps no hops either.
  EXPECT_EQ(0u, epoll_test::LogCapture::Get().Count(" GetNextHopInfo"));
}

TEST_F(ClientLayerTwoTest, IdleTimeoutsBeforeAndAfterTheHello) {
  StartLayerTwo();
  EXPECT_EQ(net::QuicTime::Delta::FromSeconds(102), IdleTimeout());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_TRUE(Result().success);
  // Read only after the result is logged: the same connection goes from 102 to 302 seconds once
  // the hello completes.
  EXPECT_EQ(net::QuicTime::Delta::FromSeconds(302), IdleTimeout());
}

TEST_F(ClientLayerTwoTest, NoIdleTimeoutWhenSwitchedOff) {
  // Set before the start because the time-out must already be infinite before Connect, and still
  // be so after the hello.
  oxa::param::system_enable_ue_L2_timeout().set_value(0);
  StartLayerTwo();
  EXPECT_TRUE(IdleTimeout().IsInfinite());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_TRUE(IdleTimeout().IsInfinite());
  // The parameter outlives this test's client, so it is put back for later tests.
  oxa::param::system_enable_ue_L2_timeout().set_value(1);
}

TEST_F(ClientLayerTwoTest, OptionNineEnlargesTheConnectionWindow) {
  StartLayerTwo();
  // The false reading before Connect shows that the handshake is what turns the flag on.
  OnClient([](net::RylQuicClient* client) {
    EXPECT_FALSE(client->session()->flow_controller()->consume_on_receipt());
  });
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  OnClient([](net::RylQuicClient* client) {
    EXPECT_TRUE(client->session()->flow_controller()->consume_on_receipt());
    EXPECT_EQ(net::RylQuicSession::kLargeConnectionWindow,
              client->session()->flow_controller()->receive_window_size_limit());
  });
}

}  // namespace
}  // namespace client_test
