// The endpoint's lifecycle (creation, duplicate ids, closes and removal), its
// races with the control thread, and the three resets with the keep-alive
// probe, on the device stack against the loopback test server.
#include <gtest/gtest.h>

#include <string>

#include "client/ryl_quic_client.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_packet_writer.h"
#include "client_loopback_fixture.h"
#include "quic/session/quic_connection.h"

namespace client_test {
namespace {

// Open sockets and eventfds (what the loops make); files and pipes that
// threads and the runtime open for a moment are left out.
size_t OpenDescriptorCount() { return epoll_test::OpenSocketsAndEvents().size(); }

class ClientEndPointTest : public ClientLoopbackTest {
 protected:
  void StartConnected() {
    Start(ServerScript());
    Connect();
    ASSERT_TRUE(stack_->log.WaitFor("result"));
    ASSERT_TRUE(Result().success);
  }
  net::IPEndPoint Peer() const { return epoll_test::Loopback(forwarder_->client_side_port()); }
  int32_t ClientFd() {
    int32_t fd = 0;
    OnClient([&](net::RylQuicClient* client) { fd = client->socket_fd(); });
    return fd;
  }
  // Rounds of a delete request (reason 10014) followed at once by |after|
  // from this thread; each round ends with the client removed.
  void DeleteRace(const std::function<void()>& after, bool connect_first) {
    Start(ServerScript());
    for (int round = 0; round < 30; ++round) {
      if (round > 0) {
        ASSERT_EQ(kId, stack_->endpoint()->createEndpoint(kId, epoll_test::Loopback(0), Peer(),
                                                          net::kDirectionDUL, 0));
      }
      if (connect_first) Connect();
      base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
      stack_->endpoint()->SendDeleteClientRequest(kId, 10014);
      after();
      ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor("RylQuicClientEndPoint::RemoveClient",
                                                        static_cast<size_t>(round + 1)));
      // A task behind the removal's on the same loop.
      epoll_test::RunOn(loop, [] {});
      ASSERT_FALSE(stack_->endpoint()->FindClient(kId, nullptr));
    }
  }
  size_t EngineEvents(int32_t code) {
    size_t n = 0;
    for (const Event& e : stack_->log.Events()) n += e.what == "engine" && e.cause == code;
    return n;
  }
};

TEST_F(ClientEndPointTest, UnknownIdsAreRefused) {
  Start(ServerScript());
  constexpr uint64_t kOther = kId + 1;
  net::ClientConnectRequest request;
  EXPECT_EQ(net::kClientNotFound, stack_->endpoint()->connect(kOther, request));
  EXPECT_FALSE(stack_->endpoint()->FindClient(kOther, nullptr));
  EXPECT_EQ(nullptr, stack_->endpoint()->GetClientRuntimeLoop(kOther));
  EXPECT_FALSE(stack_->endpoint()->ResetProtocolAndUdp(kOther, epoll_test::Loopback(0), Peer()));
  EXPECT_FALSE(stack_->endpoint()->ResetProtocolOnly(kOther, epoll_test::Loopback(0), Peer()));
  EXPECT_FALSE(stack_->endpoint()->ResetClientUdp(kOther, epoll_test::Loopback(0), Peer()));
  stack_->endpoint()->SendProbeKeepAliveRequest(kOther);
  stack_->endpoint()->SendDeleteClientRequest(kOther, 10014);
  EXPECT_EQ(1u, stack_->endpoint()->ClientCountForTest());
}

TEST_F(ClientEndPointTest, CreatingARegisteredIdAnswersZeroAndLeavesTheClientConnected) {
  StartConnected();
  const size_t descriptors = OpenDescriptorCount();
  EXPECT_EQ(0u, stack_->endpoint()->createEndpoint(kId, epoll_test::Loopback(0), Peer(),
                                                    net::kDirectionDUL, 0));
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count("conneciont id exist and not be removed"));
  EXPECT_EQ(descriptors, OpenDescriptorCount());
  OnClient([](net::RylQuicClient* client) {
    EXPECT_TRUE(client->connection()->connected());
    EXPECT_EQ(net::RylQuicClient::SESSION_GOOD, client->session_state());
  });
}

TEST_F(ClientEndPointTest, StopByUserRemovesTheClientThenRaisesEngineEvent7) {
  StartConnected();
  stack_->endpoint()->SendDeleteClientRequest(kId, 10014);
  ASSERT_TRUE(stack_->log.WaitFor("engine", 1));
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor("RylQuicClientEndPoint::RemoveClient"));
  // The event follows the removal.
  EXPECT_FALSE(stack_->endpoint()->FindClient(kId, nullptr));
  ASSERT_EQ(1u, EngineEvents(7));
  for (const Event& e : stack_->log.Events()) {
    if (e.what == "engine" && e.cause == 7) {
      EXPECT_EQ(static_cast<int32_t>(kHost), e.host);
      EXPECT_EQ(1, e.kind);
    }
  }
  EXPECT_EQ(0u, stack_->log.Count("closed"));
  // The id can be made again.
  EXPECT_EQ(kId, stack_->endpoint()->createEndpoint(kId, epoll_test::Loopback(0), Peer(),
                                                    net::kDirectionDUL, 0));
}

// A gateway's reject (a close with a program reason) removes the client on
// its loop; a stop asked of it at about the same time is still reported, once,
// whichever of the two tasks the loop runs first.
TEST_F(ClientEndPointTest, AStopOvertakenByARejectIsReportedOnce) {
  struct Row {
    const char* name;
    // The reject's removal is queued before the delete request (else the
    // delete runs first and its own close is queued behind the removal).
    bool removal_first;
  };
  Start(ServerScript());
  size_t stops = 0;
  for (const Row& row : {Row{"removal before the delete request", true},
                         Row{"removal between the delete request and its close", false}}) {
    SCOPED_TRACE(row.name);
    if (stops > 0) {
      ASSERT_EQ(kId, stack_->endpoint()->createEndpoint(kId, epoll_test::Loopback(0), Peer(),
                                                        net::kDirectionDUL, 0));
    }
    Connect();
    base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
    const int32_t fd = ClientFd();
    epoll_test::Counter held, release;
    auto reject = [this, fd] { stack_->endpoint()->onEvtClosed(kId, 10007, fd, kHost); };
    auto hold = [&held, &release] {
      held.Notify();
      release.WaitFor(1);
    };
    if (row.removal_first) {
      loop->PostTask(FROM_HERE, base::BindOnce([&] {
                       reject();
                       hold();
                     }));
    } else {
      loop->PostTask(FROM_HERE, base::BindOnce(hold));
      loop->PostTask(FROM_HERE, base::BindOnce(reject));
    }
    ASSERT_TRUE(held.WaitFor(1));
    stack_->endpoint()->SendDeleteClientRequest(kId, 10014);
    release.Notify();
    ++stops;
    ASSERT_TRUE(stack_->log.WaitFor("engine", stops));
    // What the two tasks queued behind them has run.
    epoll_test::RunOn(loop, [] {});
    epoll_test::RunOn(loop, [] {});
    EXPECT_FALSE(stack_->endpoint()->FindClient(kId, nullptr));
    ASSERT_EQ(stops, EngineEvents(7));
    for (const Event& e : stack_->log.Events()) {
      if (e.what == "engine") {
        EXPECT_EQ(static_cast<int32_t>(kHost), e.host);
      }
    }
  }
}

TEST_F(ClientEndPointTest, AQuicErrorOnlyTellsTheLayerEngine) {
  StartConnected();
  stack_->endpoint()->SendDeleteClientRequest(kId, 25);
  ASSERT_TRUE(stack_->log.WaitFor("closed"));
  EXPECT_EQ(25, stack_->log.Events().back().cause);
  EXPECT_TRUE(stack_->endpoint()->FindClient(kId, nullptr));
  EXPECT_EQ(0u, EngineEvents(7));
}

TEST_F(ClientEndPointTest, AResetAfterADeleteReturnsAndNeverHangs) {
  DeleteRace([&] {
    // Whichever runs first, the reset returns: true when it ran before the
    // removal, false once the client is gone.
    stack_->endpoint()->ResetProtocolOnly(kId, epoll_test::Loopback(0), Peer());
  }, /*connect_first=*/true);
}

TEST_F(ClientEndPointTest, ResetsFromTheControlThreadWhilePacketsFlow) {
  StartConnected();
  for (int round = 0; round < 20; ++round) {
    OnClient([](net::RylQuicClient* client) { client->connection()->SendPingAtOnce(); });
    ASSERT_TRUE(stack_->endpoint()->ResetProtocolOnly(kId, epoll_test::Loopback(0), Peer()));
    Connect();
  }
  EXPECT_EQ(20u, EngineEvents(1));
}

TEST_F(ClientEndPointTest, AReplacementSocketThatCannotBindReportsFalse) {
  StartConnected();
  epoll_test::UdpPeer taken;
  const size_t descriptors = OpenDescriptorCount();
  const int32_t fd = ClientFd();
  EXPECT_FALSE(stack_->endpoint()->ResetClientUdp(kId, epoll_test::Loopback(taken.port()), Peer()));
  // The old socket is closed and the one that could not bind is gone too.
  EXPECT_EQ(descriptors - 1, OpenDescriptorCount());
  EXPECT_EQ(fd, ClientFd());
  OnClient([](net::RylQuicClient* client) { EXPECT_TRUE(client->writer()->IsWriteBlocked()); });
}

TEST_F(ClientEndPointTest, KindOneMovesToANewSocketAndWaitsForTheNextRequest) {
  StartConnected();
  const int32_t old_fd = ClientFd();
  base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
  const int chlos = server_->chlo_count();
  ASSERT_TRUE(stack_->endpoint()->ResetProtocolAndUdp(kId, epoll_test::Loopback(0), Peer()));
  // The reset ran before it returned.
  EXPECT_EQ(1u, EngineEvents(1));
  const int32_t new_fd = ClientFd();
  EXPECT_NE(old_fd, new_fd);
  EXPECT_EQ(loop, stack_->endpoint()->GetClientRuntimeLoop(kId));
  EXPECT_TRUE(epoll_test::LogCapture::Get().WaitFor(" GetNextHopInfo succeeded."));
  // Nothing leaves until the layer engine's next request.
  const size_t sent = Datagrams(Forwarder::kToServer).size();
  EXPECT_FALSE(forwarder_->WaitForCount(Forwarder::kToServer, sent + 1, 300));
  EXPECT_EQ(chlos, server_->chlo_count());
}

TEST_F(ClientEndPointTest, KindTwoKeepsTheDescriptor) {
  StartConnected();
  const int32_t fd = ClientFd();
  ASSERT_TRUE(stack_->endpoint()->ResetProtocolOnly(kId, epoll_test::Loopback(0), Peer()));
  EXPECT_EQ(1u, EngineEvents(1));
  EXPECT_EQ(fd, ClientFd());
  OnClient([](net::RylQuicClient* client) {
    EXPECT_NE(nullptr, client->session());
    EXPECT_EQ(net::RylQuicClient::SESSION_GOOD, client->session_state());
  });
}

TEST_F(ClientEndPointTest, KindThreePingsAndTheProbeTimesOutOnASilentPath) {
  StartConnected();
  forwarder_->SetDropAll(true);
  const size_t sent = Datagrams(Forwarder::kToServer).size();
  const int64_t start = Clock().NowMicros();
  ASSERT_TRUE(stack_->endpoint()->ResetClientUdp(kId, epoll_test::Loopback(0), Peer()));
  ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, sent + 1));
  EXPECT_EQ(0u, EngineEvents(1));
  ASSERT_TRUE(AdvanceUntil("timeout", 10));
  const int64_t elapsed = Clock().NowMicros() - start;
  EXPECT_GE(elapsed, 2 * kSecond);
  EXPECT_LE(elapsed, 4 * kSecond);
}

TEST_F(ClientEndPointTest, KindThreeWithoutASessionStillReturns) {
  StartConnected();
  stack_->endpoint()->SendDeleteClientRequest(kId, 25);
  ASSERT_TRUE(stack_->log.WaitFor("closed"));
  EXPECT_TRUE(stack_->endpoint()->ResetClientUdp(kId, epoll_test::Loopback(0), Peer()));
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count(
                    "error: HandleEventResetQuicConnection not found session"));
}

TEST_F(ClientEndPointTest, AProbeWithoutASessionDoesNothing) {
  StartConnected();
  stack_->endpoint()->SendDeleteClientRequest(kId, 25);
  ASSERT_TRUE(stack_->log.WaitFor("closed"));
  stack_->endpoint()->SendProbeKeepAliveRequest(kId);
  OnClient([](net::RylQuicClient* client) { EXPECT_EQ(nullptr, client->session()); });
  EXPECT_EQ(0u, epoll_test::LogCapture::Get().Count("RylQuicClient::SendProbeKeepAliveRequest"));
}

TEST_F(ClientEndPointTest, ARefusedSendBeforeAResetReachesNoDeletedWriter) {
  epoll_test::InstallRefusingSendto();
  StartConnected();
  const int refused = epoll_test::RefusedSendCount();
  epoll_test::RefuseNextSends(1, EAGAIN);
  OnClient([](net::RylQuicClient* client) {
    client->connection()->SendPingAtOnce();
    EXPECT_TRUE(client->writer()->IsWriteBlocked());
  });
  EXPECT_EQ(refused + 1, epoll_test::RefusedSendCount());
  // The reset deletes the blocked writer with its connection; the socket's
  // later can-write completion must reach neither.
  ASSERT_TRUE(stack_->endpoint()->ResetProtocolOnly(kId, epoll_test::Loopback(0), Peer()));
  const size_t sent = Datagrams(Forwarder::kToServer).size();
  Connect();
  // The new connection's CHLO leaves, through a writer of its own.
  ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, sent + 1));
  const PublicHeader chlo = DecodePublicHeader(Datagrams(Forwarder::kToServer)[sent].bytes);
  EXPECT_TRUE(chlo.has_version);
  EXPECT_EQ(1u, chlo.packet_number % net::kHopStep);
  OnClient([](net::RylQuicClient* client) { EXPECT_FALSE(client->writer()->IsWriteBlocked()); });
}

TEST_F(ClientEndPointTest, AConnectionRequestThatADeleteOvertakesDoesNothing) {
  DeleteRace([&] {
    // Still registered: the request is posted behind the delete and finds
    // the client gone, or runs first against a live one.
    const int32_t answer = stack_->endpoint()->connect(kId, Request());
    EXPECT_TRUE(answer == 0 || answer == net::kClientNotFound);
  }, /*connect_first=*/false);
}

}  // namespace
}  // namespace client_test
