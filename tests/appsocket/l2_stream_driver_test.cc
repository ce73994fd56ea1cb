// The sockets over a real layer-two node: the manager of a UE socket system
// finds the node's socket driver through the node base, and a socket's
// connect request, bytes and close reach the node's Ryl session, whose
// connection records what it would send. What a peer can send that is bad:
// broken datagram records, a flood of connect requests, data for a closed
// socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "appsocket/ryl_l2_stream_driver_adapter.h"
#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "appsocket/tolm_stream_socket.h"
#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"
#include "socket_manager_fixture.h"
#include "tolm/connect_info_helper.h"
#include "tolm/tolm_socket_node.h"
#include "tolm/tolm_test_world.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using socket_test::Addr;
using socket_test::Host;
using socket_test::kDeviceHost;
using socket_test::kServerHost;

constexpr uint64_t kConnection = (uint64_t{kDeviceHost} << 32) | 1;

std::string Record(const ConnectInfoHelper& info) {
  uint8_t bytes[ConnectInfoHelper::kRecordSize];
  EXPECT_TRUE(info.EncodeRecord(bytes));
  return std::string(reinterpret_cast<char*>(bytes), sizeof(bytes));
}

class LayerTwoSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    epoll_test::SizePool(0, 0, 2);
    loop_ = EpollLoopThreadPool::GetInstance()->getMessageLoops().at(0);
    oxa::param::system_fetch_tcp().set_value(1);
    oxa::param::system_buffer_tcp().set_value(1);
    OnLoop([this] {
      world_ = std::make_unique<test::TolmTestWorld>(
          UE_MODE, true, [this](const char* name, tolmSocketBase* base) {
            std::shared_ptr<TolmSocketManager> made =
                TolmSocketManager::Create(name, base, nullptr, &agent_);
            manager_ = made.get();
            return made;
          });
      node_ = std::make_unique<test::BoundNode>(world_.get(), 2, kConnection, false, 0,
                                                NodeConfig());
      node_->Bind(tolmSocketNode::kControlStream);
    });
    ASSERT_NE(manager_, nullptr);
    manager_->SetHostIp(node_->node->self_address());
    manager_->SocketIFUPNotify(kConnection);
  }
  void TearDown() override {
    OnLoop([this] {
      node_.reset();
      world_.reset();
    });
  }
  virtual QuicConfig NodeConfig() { return QuicConfig(); }
  void OnLoop(std::function<void()> task) { epoll_test::RunOn(loop_, std::move(task)); }
  void Deliver(QuicStreamId id, const std::string& bytes) {
    OnLoop([&] { node_->Deliver(id, bytes); });
  }
  std::string Written(QuicStreamId id) {
    std::string written;
    OnLoop([&] { written = node_->Written(id); });
    return written;
  }
  std::shared_ptr<TolmBaseSocket> BoundSocket(uint16_t port, int type = kTolmStreamType) {
    const int fd = manager_->CreateSocket(kTolmDomainPlain, type, 0);
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(agent_.GetSocketObj(fd));
    EXPECT_TRUE(socket);
    struct sockaddr_in address = Addr(kDeviceHost, port);
    EXPECT_EQ(manager_->Bind(socket, reinterpret_cast<struct sockaddr*>(&address),
                             sizeof(address)),
              0);
    return socket;
  }
  // On the node's loop, as the agent posts it.
  int Connect(const std::shared_ptr<TolmBaseSocket>& socket, uint16_t port) {
    struct sockaddr_in target = Addr(kServerHost, port);
    int result = -1;
    OnLoop([&] {
      result = socket->Connect(reinterpret_cast<struct sockaddr*>(&target), sizeof(target));
    });
    return result;
  }
  std::string Recv(const std::shared_ptr<TolmBaseSocket>& socket, int flags = 0) {
    char buffer[256];
    const int n = socket->Recv(buffer, sizeof(buffer), flags | MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  base::MessageLoop* loop_ = nullptr;
  TolmSocketAgent agent_{1, 2100};
  std::unique_ptr<test::TolmTestWorld> world_;
  std::unique_ptr<test::BoundNode> node_;
  TolmSocketManager* manager_ = nullptr;
};

TEST_F(LayerTwoSocketTest, AConnectedSocketSpeaksThroughTheNodesStreams) {
  std::shared_ptr<TolmBaseSocket> socket = BoundSocket(0);
  ASSERT_EQ(Connect(socket, 80), 0);

  // The request went out on stream 5 as the far end's control stream reads it.
  const std::string record = Written(tolmSocketNode::kControlStream);
  ASSERT_EQ(record.size(), ConnectInfoHelper::kRecordSize);
  ConnectInfoHelper request;
  request.DecodeBody(reinterpret_cast<const uint8_t*>(record.data()) + ConnectInfoHelper::kHeadSize);
  EXPECT_EQ(request.protocol, ConnectInfoHelper::kProtocolTcp);
  EXPECT_EQ(request.connection_id, kConnection);
  EXPECT_EQ(request.source, socket->self());
  EXPECT_EQ(request.destination, Host(kServerHost, 80));
  const uint32_t stream_id = request.stream_id;
  ASSERT_GE(stream_id, tolmSocketNode::kFirstSocketStream);
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, stream_id), socket);
  EXPECT_EQ(node_->node->socket_driver()->stream_set().count(stream_id), 1u);

  // Bytes sent leave through the ring and the driver on the node's stream;
  // bytes arriving on it are read, peeked and then consumed.
  ASSERT_EQ(socket->Send("request bytes", 13, 0), 13);
  OnLoop([] {});
  EXPECT_EQ(Written(stream_id), "request bytes");
  Deliver(stream_id, "reply");
  OnLoop([] {});
  EXPECT_EQ(Recv(socket, MSG_PEEK), "reply");
  EXPECT_EQ(Recv(socket), "reply");
  EXPECT_EQ(Recv(socket), "");

  // The agent's close closes the node's stream and has the session forget
  // it; the socket leaves the manager and the descriptor table.
  const int fd = socket->GetFd();
  EXPECT_EQ(agent_.Close(fd), 0);
  OnLoop([] {});
  EXPECT_EQ(agent_.GetSocketObj(fd), nullptr);
  RylQuicDataStream* left = nullptr;
  OnLoop([&] { left = node_->node->GetStream(stream_id); });
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, stream_id), nullptr);
}

TEST_F(LayerTwoSocketTest, APeersRequestAndEarlyBytesReachTheAcceptedSocket) {
  std::shared_ptr<TolmBaseSocket> listener = BoundSocket(80);
  ASSERT_EQ(listener->Listen(4), 0);

  ConnectInfoHelper info;
  info.protocol = ConnectInfoHelper::kProtocolTcp;
  info.connection_id = kConnection;
  info.stream_id = 258;
  info.source = Host(kServerHost, 40000);
  info.destination = Host(kDeviceHost, 80);
  // Data may reach the session before the request that names its stream:
  // the stream exists in the session only, and attaching it must not make
  // a second one.
  OnLoop([&] { node_->h.Deliver(258, 0, "early"); });
  Deliver(tolmSocketNode::kControlStream, Record(info));
  OnLoop([] {});

  std::shared_ptr<TolmBaseSocketIf> accepted_if;
  listener->AddSocketOpt(kTolmONonblock);
  ASSERT_GT(listener->Accept(&accepted_if), 0);
  OnLoop([] {});
  auto accepted = std::dynamic_pointer_cast<TolmBaseSocket>(accepted_if);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Recv(accepted), "early");
  node_->offsets[258] = 5;
  Deliver(258, " then more");
  OnLoop([] {});
  EXPECT_EQ(Recv(accepted), " then more");
  ASSERT_EQ(accepted->Send("back", 4, 0), 4);
  OnLoop([] {});
  EXPECT_EQ(Written(258), "back");
}

// A peer's connect request on the control stream, for the device's |port|
// from the server's |source_port|.
std::string Request(uint32_t protocol, uint32_t stream_id, uint16_t port, uint16_t source_port) {
  ConnectInfoHelper info;
  info.protocol = protocol;
  info.connection_id = kConnection;
  info.stream_id = stream_id;
  info.source = Host(kServerHost, source_port);
  info.destination = Host(kDeviceHost, port);
  return Record(info);
}

// A framed datagram record as a peer writes it: total length and check word
// (little-endian), sequence 1, then the payload.
std::string DatagramRecord(const std::string& payload, uint16_t total, uint16_t check = 0xABCD) {
  std::string record(8, '\0');
  record[0] = static_cast<char>(total & 0xFF);
  record[1] = static_cast<char>(total >> 8);
  record[2] = static_cast<char>(check & 0xFF);
  record[3] = static_cast<char>(check >> 8);
  record[4] = 1;
  return record + payload;
}
std::string DatagramRecord(const std::string& payload) {
  return DatagramRecord(payload, static_cast<uint16_t>(payload.size() + 8));
}

// The node as the layer-two client runs it: a session observer binds a
// peer's new streams to the node and reports closed and reset ones to it,
// and the session has the large layer-two flow-control window, since a
// datagram record is only read once the receive window holds it whole.
class PeerInputTest : public LayerTwoSocketTest {
 protected:
  class NodeObserver : public test::LoggingObserver {
   public:
    NodeObserver(PeerInputTest* test, std::vector<std::string>* log)
        : LoggingObserver("node", log), test_(test) {}
    void OnDataStreamCreated(RylQuicDataStream* stream) override {
      LoggingObserver::OnDataStreamCreated(stream);
      test_->node_->base->bindTolmSocketDataStream(kConnection, stream);
    }
    void OnStreamReset(int stream_id) override {
      LoggingObserver::OnStreamReset(stream_id);
      test_->node_->node->OnStreamClosed(static_cast<QuicStreamId>(stream_id));
    }
    void OnStreamClosed(int stream_id) override {
      LoggingObserver::OnStreamClosed(stream_id);
      test_->node_->node->OnStreamClosed(static_cast<QuicStreamId>(stream_id));
    }

   private:
    PeerInputTest* const test_;
  };

  void SetUp() override {
    LayerTwoSocketTest::SetUp();
    OnLoop([this] { node_->h.session->AddObserver(&observer_); });
  }
  void TearDown() override {
    OnLoop([this] { node_->h.session->RemoveObserver(&observer_); });
    LayerTwoSocketTest::TearDown();
  }
  QuicConfig NodeConfig() override {
    QuicConfig config;
    config.SetInitialStreamFlowControlWindowToSend(131072);
    config.SetInitialSessionFlowControlWindowToSend(131072);
    return config;
  }

  std::vector<std::string> log_;
  NodeObserver observer_{this, &log_};
};

TEST_F(PeerInputTest, BadRecordsResetOnlyTheirStreamAndTheNextPeerIsServed) {
  auto socket = std::static_pointer_cast<TolmDatagramSocket>(BoundSocket(1090, kTolmDatagramType));
  socket->AddSocketOpt(kTolmONonblock);
  struct Read {
    int result;
    uint16_t port;
    std::string bytes;
  };
  auto recv_from = [&](size_t length) {
    std::string buffer(length, '\0');
    struct sockaddr_in from {};
    int from_length = sizeof(from);
    const int n = socket->RecvFrom(buffer.data(), static_cast<int>(length), 0,
                                   reinterpret_cast<struct sockaddr*>(&from), &from_length);
    return Read{n, ntohs(from.sin_port), n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : ""};
  };
  auto send_to = [&](uint16_t port) {
    struct sockaddr_in to = Addr(kServerHost, port);
    errno = 0;
    return socket->SendTo("x", 1, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  };
  struct Row {
    const char* name;
    std::string bad;
  };
  const Row rows[] = {
      {"check word other than 0xABCD", DatagramRecord("bad", 11, 0xABCE)},
      {"total length below 8", DatagramRecord("", 7)},
  };
  uint32_t stream = 262;
  uint16_t port = 6000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stream += 4;
    ++port;
    Deliver(tolmSocketNode::kControlStream,
            Request(ConnectInfoHelper::kProtocolUdp, stream, 1090, port));
    Deliver(stream, DatagramRecord("good"));
    Deliver(stream, row.bad);
    OnLoop([] {});
    // What came before the bad record is delivered; the peer's stream is
    // reset, so the peer is close-waiting and refuses sends.
    Read first = recv_from(64);
    EXPECT_EQ(first.result, 4);
    EXPECT_EQ(first.port, port);
    EXPECT_EQ(first.bytes, "good");
    EXPECT_EQ(socket->pending_count(), 0u);
    EXPECT_EQ(send_to(port), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    bool reset = false;
    OnLoop([&] {
      RylQuicDataStream* s = node_->node->GetStream(stream);
      reset = s == nullptr || s->rst_sent();
    });
    EXPECT_TRUE(reset);
  }

  // The largest record a peer can frame is one datagram of 65527 bytes,
  // and the next peer's request works.
  stream += 4;
  Deliver(tolmSocketNode::kControlStream,
          Request(ConnectInfoHelper::kProtocolUdp, stream, 1090, 7000));
  Deliver(stream, DatagramRecord(std::string(65527, 'L')));
  OnLoop([] {});
  OnLoop([] {});
  Read largest = recv_from(70000);
  EXPECT_EQ(largest.result, 65527);
  EXPECT_EQ(largest.port, 7000);
  EXPECT_EQ(largest.bytes, std::string(65527, 'L'));
  EXPECT_EQ(send_to(7000), 1);
}

TEST_F(PeerInputTest, AFloodOfRequestsHoldsBoundedRequestsAndDescriptors) {
  constexpr int kBacklog = 16;
  std::shared_ptr<TolmBaseSocket> listener = BoundSocket(80);
  ASSERT_EQ(listener->Listen(kBacklog), 0);
  std::shared_ptr<TolmBaseSocket> datagram = BoundSocket(1090, kTolmDatagramType);
  const int free_before = static_cast<int>(agent_.free_descriptors());
  // Stream requests to the listener, datagram requests from ever new
  // sources, and requests for ports nobody serves, in one flood, sent in
  // pieces the control stream's flow-control window takes.
  constexpr int kRequests = 100000;
  // Each refusal logs its line: 10^5 of them would flood the test's output.
  const int log_level = base::GetMinLogLevel();
  base::SetMinLogLevel(base::LOG_FATAL);
  std::string flood;
  auto send_flood = [&] {
    if (flood.empty()) return;
    Deliver(tolmSocketNode::kControlStream, flood);
    flood.clear();
  };
  for (int i = 0; i < kRequests; ++i) {
    if (i % 1000 == 0) send_flood();
    const uint32_t stream = 256 + 4 * static_cast<uint32_t>(i);
    switch (i % 3) {
      case 0: flood += Request(ConnectInfoHelper::kProtocolTcp, stream, 80, 40000); break;
      case 1:
        flood += Request(ConnectInfoHelper::kProtocolUdp, stream, 1090,
                         static_cast<uint16_t>(10000 + i % 50000));
        break;
      default: flood += Request(ConnectInfoHelper::kProtocolTcp, stream, 81, 40000); break;
    }
  }
  send_flood();
  OnLoop([] {});
  EXPECT_LE(manager_->connect_request_count(), 1024u);
  // A datagram on 400 of the held datagram requests' streams makes each a
  // peer with a descriptor of its own, up to the bound per connection.
  for (int i = 1; i < 1200; i += 3) Deliver(256 + 4 * static_cast<uint32_t>(i), DatagramRecord("d"));
  OnLoop([] {});
  base::SetMinLogLevel(log_level);
  const int used = free_before - static_cast<int>(agent_.free_descriptors());
  EXPECT_GT(used, kBacklog);
  EXPECT_LE(used, kBacklog + 256);

  // Data on the stream of a socket that was accepted and closed is
  // discarded; the next good request is accepted and its bytes read.
  listener->AddSocketOpt(kTolmONonblock);
  std::shared_ptr<TolmBaseSocketIf> first;
  ASSERT_GT(listener->Accept(&first), 0);
  OnLoop([] {});
  const uint32_t closed_stream = first->GetStreamId();
  const int first_fd = first->GetFd();
  EXPECT_EQ(agent_.Close(first_fd), 0);
  Deliver(closed_stream, "after the close");
  OnLoop([] {});
  EXPECT_EQ(agent_.GetSocketObj(first_fd), nullptr);

  std::shared_ptr<TolmBaseSocketIf> queued;
  while (listener->Accept(&queued) > 0) agent_.Close(queued->GetFd());
  const uint32_t next = 256 + 4 * kRequests;
  Deliver(tolmSocketNode::kControlStream, Request(ConnectInfoHelper::kProtocolTcp, next, 80, 40001));
  Deliver(next, "fresh");
  OnLoop([] {});
  std::shared_ptr<TolmBaseSocketIf> fresh_if;
  ASSERT_GT(listener->Accept(&fresh_if), 0);
  OnLoop([] {});
  auto fresh = std::dynamic_pointer_cast<TolmBaseSocket>(fresh_if);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetStreamId(), next);
  EXPECT_EQ(Recv(fresh), "fresh");
}

TEST_F(LayerTwoSocketTest, ACloseWaitsUntilThePeerAcknowledgedTheTail) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking close" : "non-blocking close");
    std::shared_ptr<TolmBaseSocket> socket = BoundSocket(0);
    ASSERT_EQ(Connect(socket, 80), 0);
    const uint32_t stream_id = socket->quic_stream_id();
    OnLoop([&] { node_->h.session->hold_acks = true; });
    // Without blocking, the stream takes only half first: what it took is
    // acknowledged while the rest still waits in the ring.
    if (!blocking) OnLoop([&] { node_->h.session->write_budget = 2; });
    ASSERT_EQ(socket->Send("tail", 4, 0), 4);
    OnLoop([] {});
    ASSERT_EQ(Written(stream_id), blocking ? "tail" : "ta");
    // Sent, the ring empty, but not acknowledged: closing now would reset
    // the stream and lose the tail if a packet of it was lost.
    EXPECT_FALSE(socket->CanClose());
    const int fd = socket->GetFd();
    if (blocking) {
      std::future<int> closed = std::async(std::launch::async, [&] { return agent_.Close(fd); });
      EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      OnLoop([&] { node_->h.session->AckHeld(); });
      ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(closed.get(), 0);
    } else {
      socket->AddSocketOpt(kTolmONonblock);
      EXPECT_EQ(agent_.Close(fd), 0);
      OnLoop([] {});
      EXPECT_EQ(agent_.GetSocketObj(fd), socket);
      OnLoop([&] { node_->h.session->AckHeld(); });
      OnLoop([] {});
      EXPECT_EQ(agent_.GetSocketObj(fd), socket) << "closed with bytes still in the ring";
      OnLoop([&] {
        node_->h.session->write_budget = -1;
        manager_->dataSendCanWrite(kConnection, stream_id);
      });
      OnLoop([] {});
      EXPECT_EQ(Written(stream_id), "tail");
      EXPECT_EQ(agent_.GetSocketObj(fd), socket);
      // The acknowledgement reaches the socket through the node's driver.
      OnLoop([&] { node_->h.session->AckHeld(); });
      OnLoop([] {});
    }
    EXPECT_EQ(agent_.GetSocketObj(fd), nullptr);
    OnLoop([&] { node_->h.session->hold_acks = false; });
  }
}

TEST_F(LayerTwoSocketTest, BytesQueuedForAReplacedNodeAreDroppedNotSentToTheNewOne) {
  std::shared_ptr<TolmBaseSocket> socket = BoundSocket(0);
  ASSERT_EQ(Connect(socket, 80), 0);
  const uint32_t stream_id = socket->quic_stream_id();
  // The stream takes nothing: the bytes wait in the socket's ring.
  OnLoop([&] { node_->h.session->write_budget = 0; });
  ASSERT_EQ(socket->Send("queued", 6, 0), 6);
  OnLoop([] {});
  EXPECT_EQ(Written(stream_id), "");
  EXPECT_GT(socket->GetUnsentBytes(), 0);

  tolmSocketNode* renewed = nullptr;
  OnLoop([&] {
    tolmSocketBase* base = world_->base(2);
    base->createUeClientTolmNode(kConnection, node_->node->self_address(), Host(kServerHost, 1));
    renewed = base->getTolmSocketbyQuicConnectionID(kConnection);
    node_->h.session->write_budget = -1;
    manager_->dataSendCanWrite(kConnection, stream_id);
  });
  OnLoop([] {});
  ASSERT_NE(renewed, node_->node);
  EXPECT_EQ(Written(stream_id), "");
  RylQuicDataStream* on_new = nullptr;
  OnLoop([&] { on_new = renewed->GetStream(stream_id); });
  EXPECT_EQ(on_new, nullptr);
  EXPECT_EQ(socket->GetUnsentBytes(), 0);
}

TEST_F(LayerTwoSocketTest, TheLookupFollowsTheConnectionsNode) {
  NodeBaseConnectionLookup lookup(world_->base(2));
  RylL2StreamDriverIf* first = nullptr;
  RylL2StreamDriverIf* again = nullptr;
  OnLoop([&] {
    first = lookup.GetStreamDriver(kConnection);
    again = lookup.GetStreamDriver(kConnection);
  });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(lookup.GetConnectionLoop(kConnection), loop_);
  EXPECT_EQ(lookup.GetConnectionBySelfAddr(node_->node->self_address()), kConnection);
  // A new node for the connection (a reconnect) gets an adapter of its
  // own, over its own driver; the old adapter stays, never equal to it.
  RylL2StreamDriverIf* replaced = nullptr;
  RylL2SocketDriver* new_driver = nullptr;
  OnLoop([&] {
    world_->base(2)->createUeClientTolmNode(kConnection, Host(kDeviceHost, 4001),
                                            Host(kServerHost, 5000));
    new_driver = world_->base(2)->getTolmSocketbyQuicConnectionID(kConnection)->socket_driver();
    replaced = lookup.GetStreamDriver(kConnection);
  });
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(static_cast<RylL2StreamDriverAdapter*>(replaced)->driver(), new_driver);
  EXPECT_EQ(static_cast<RylL2StreamDriverAdapter*>(first)->driver(),
            node_->node->socket_driver());
  // Unknown connections and a lookup without node base find nothing.
  EXPECT_EQ(lookup.GetStreamDriver(kConnection + 1), nullptr);
  EXPECT_EQ(lookup.GetConnectionLoop(kConnection + 1), nullptr);
  EXPECT_EQ(lookup.GetConnectionBySelfAddr(Host(kServerHost, 1)), 0u);
  NodeBaseConnectionLookup none(nullptr);
  EXPECT_EQ(none.GetStreamDriver(kConnection), nullptr);
  EXPECT_EQ(none.GetConnectionBySelfAddr(node_->node->self_address()), 0u);
}

}  // namespace
}  // namespace net
