// The sockets over a real layer-two node: the manager of a UE socket system
// finds the node's socket driver through the node base, and a socket's
// connect request, bytes and close reach the node's Ryl session, whose
// connection records what it would send.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "appsocket/ryl_l2_stream_driver_adapter.h"
#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "appsocket/tolm_stream_socket.h"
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
      node_ = std::make_unique<test::BoundNode>(world_.get(), 2, kConnection);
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
  void OnLoop(std::function<void()> task) { epoll_test::RunOn(loop_, std::move(task)); }
  void Deliver(QuicStreamId id, const std::string& bytes) {
    OnLoop([&] { node_->Deliver(id, bytes); });
  }
  std::string Written(QuicStreamId id) {
    std::string written;
    OnLoop([&] { written = node_->Written(id); });
    return written;
  }
  std::shared_ptr<TolmBaseSocket> BoundSocket(uint16_t port) {
    const int fd = manager_->CreateSocket(kTolmDomainPlain, kTolmStreamType, 0);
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
