// Epoll proxy and the low port's per-thread queues, end to end on loopback
// with the doubles.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "base/logging.h"
#include "base/waitable_event.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/socket_calls.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::ClientEndpointDouble;
using epoll_test::Datagram;
using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RecordingUser;
using epoll_test::RunOn;
using epoll_test::Stack;
using epoll_test::UdpPeer;

EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// Handshake between the test and the thread that polls: the test sets hold, the poller answers
// with held once it is parked. Both flags are guarded by mu, and cv serves both directions.
struct PollGate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool held = false;
  EpollSocketCalls::PollFn real = nullptr;
};
// Never destroyed: the receive thread may wait in it until exit.
PollGate& g_gate = *new PollGate;

// Parks the caller in front of the real poll for as long as hold is set, so datagrams sent
// meanwhile pile up in the socket. The lock is gone before the real poll starts; otherwise Hold()
// would block for as long as that poll sleeps.
int GatedPoll(pollfd* fds, unsigned long count, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(g_gate.mu);
    if (g_gate.hold) {
      g_gate.held = true;
      g_gate.cv.notify_all();
      g_gate.cv.wait(lock, [] { return !g_gate.hold; });
      g_gate.held = false;
    }
  }
  return g_gate.real(fds, count, timeout_ms);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Install();
    // Saved before the table entry is replaced and before the pool is started, so the gate has a
    // target from its first call. A second SetUp in the same process would save GatedPoll itself
    // and recurse, so each test needs its own process.
    g_gate.real = GetEpollSocketCalls().poll.load();
    GetEpollSocketCalls().poll = &GatedPoll;
    epoll_test::SizePool(0, 0, 2);
    stack_ = epoll_test::MakeStack();
    user_ = epoll_test::Keep(new RecordingUser);
    endpoint_ = epoll_test::Keep(new ClientEndpointDouble(stack_, user_));
    ASSERT_GT(endpoint_->Create(Loopback(0)), 0);
    // The system descriptor behind the endpoint's number, which is what Hold() gives to the epoll
    // server.
    sock_ = Pool()->GetRealSystemSocket(endpoint_->fd());
  }
  // Returns once the receive thread is parked in GatedPoll. ObserveRead makes it come round to its
  // poll again even when no traffic wakes it, and the wait gives up mu so that it can enter the
  // gate.
  void Hold() {
    std::unique_lock<std::mutex> lock(g_gate.mu);
    g_gate.hold = true;
    Pool()->GetEpollServer()->ObserveRead(sock_);
    ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_gate.held; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.hold = false;
    g_gate.cv.notify_all();
  }
  // Sends the whole batch while the receive thread is parked, so that its next poll finds all of
  // it waiting. Without the gate the first datagram could be delivered before the second is sent,
  // and the batch would not be handled as one.
  void SendHeld(const std::vector<std::string>& datagrams, UdpPeer* from = nullptr) {
    Hold();
    for (const auto& d : datagrams)
      ASSERT_TRUE((from ? from : &sender_)->SendTo(Loopback(endpoint_->port()), d));
    Release();
  }
  base::MessageLoop* loop() { return stack_->port.get_runtime_loop(endpoint_->fd()); }

  Stack* stack_ = nullptr;
  RecordingUser* user_ = nullptr;
  ClientEndpointDouble* endpoint_ = nullptr;
  UdpPeer sender_;
  int sock_ = -1;
};

TEST_F(ProxyTest, DrainDeliversEverythingAndNotesTheBusyOnce) {
  base::SetMinLogLevel(-1);
  std::vector<std::string> burst;
  // The fill letter changes from one datagram to the next, so the comparison below also catches a
  // swapped order.
  for (int i = 0; i < 200; ++i) burst.push_back(Datagram(42, 40, 0x0C, static_cast<char>('A' + i % 26)));
  SendHeld(burst);
  ASSERT_TRUE(user_->count().WaitFor(200));
  // Set back only after all 200 have arrived, so the lower level covers the whole burst.
  base::SetMinLogLevel(0);
  auto received = user_->received();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(burst[static_cast<size_t>(i)], received[static_cast<size_t>(i)].data);
    EXPECT_EQ(loop(), received[static_cast<size_t>(i)].loop);
  }
  // One line for the burst, not one for each datagram.
  EXPECT_EQ(1u, LogCapture::Get().Count("error:RylEpollProxy::UdpDataIn too busy..."));
}

TEST_F(ProxyTest, UserSayingStopLeavesTheRestQueued) {
  // With this answer the user stops the drain after each datagram: '1' is delivered while '2' and
  // '3' stay queued, then the event for '4' brings out '2' and leaves '3' and '4'.
  user_->set_answer(false);
  SendHeld({Datagram(5, 20, 0x0C, '1'), Datagram(5, 20, 0x0C, '2'), Datagram(5, 20, 0x0C, '3')});
  ASSERT_TRUE(user_->count().WaitFor(1));
  // The next data event delivers the next queued datagram, not the new one.
  SendHeld({Datagram(5, 20, 0x0C, '4')});
  ASSERT_TRUE(user_->count().WaitFor(2));
  // An empty task runs behind whatever the loop already has queued, so a wrongly continued drain
  // would show up in the size checked below.
  RunOn(loop(), [] {});
  auto received = user_->received();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(Datagram(5, 20, 0x0C, '2'), received[1].data);
}

TEST_F(ProxyTest, UsersOnEveryLoopAndDisablingOnOne) {
  std::vector<base::MessageLoop*> loops = Pool()->getMessageLoops();
  // Users are kept per thread, so the question has to be asked on each loop in turn.
  bool known[2] = {false, false};
  for (int i = 0; i < 2; ++i)
    RunOn(loops[static_cast<size_t>(i)], [&, i] { known[i] = stack_->proxy.HasUserInThreadForTest(endpoint_->fd()); });
  EXPECT_TRUE(known[0]);
  EXPECT_TRUE(known[1]);
  // Touches only the table of the thread it runs on, which is why the second loop still knows the
  // user afterwards.
  RunOn(loops[0], [&] { stack_->proxy.DisabledUdpEvent(endpoint_->fd()); });
  for (int i = 0; i < 2; ++i)
    RunOn(loops[static_cast<size_t>(i)], [&, i] { known[i] = stack_->proxy.HasUserInThreadForTest(endpoint_->fd()); });
  EXPECT_FALSE(known[0]);
  EXPECT_TRUE(known[1]);
}

TEST_F(ProxyTest, WriterEntryStaysUntilReset) {
  int first = 0, second = 0;
  IPEndPoint self = Loopback(endpoint_->port());
  IPEndPoint peer = sender_.address();
  auto cb = [](int* counter, int32_t) { ++*counter; };
  // All steps run in one task, so no can-write event from the loop itself can come between them.
  // The first send stores its callback and the second send does not replace it, so the first
  // UdpCanWrite raises first to 1. The reset drops the entry, the third send stores a new
  // callback, and the next UdpCanWrite raises second to 1.
  RunOn(loop(), [&] {
    stack_->proxy.udpSend(endpoint_->fd(), "0123456789abc", 13, self, peer,
                          base::BindRepeating(cb, &first), nullptr);
    stack_->proxy.udpSend(endpoint_->fd(), "0123456789abc", 13, self, peer,
                          base::BindRepeating(cb, &second), nullptr);
    stack_->proxy.UdpCanWrite(endpoint_->fd(), self);
    stack_->proxy.ResetUdpEvent(endpoint_->fd());
    stack_->proxy.udpSend(endpoint_->fd(), "0123456789abc", 13, self, peer,
                          base::BindRepeating(cb, &second), nullptr);
    stack_->proxy.UdpCanWrite(endpoint_->fd(), self);
    // A can-write for another local address runs nobody.
    stack_->proxy.UdpCanWrite(endpoint_->fd(), Loopback(1));
  });
  EXPECT_EQ(1, first);
  EXPECT_EQ(1, second);
  // The line comes from the last call, whose address has the same host as self but port 1.
  EXPECT_EQ(1u, LogCapture::Get().Count("Callback info mismatch with local map!"));
}

TEST_F(ProxyTest, RefusedBindRegistersNoUser) {
  oxa::param::system_net_closed().set_value(1);
  RecordingUser& other = *epoll_test::Keep(new RecordingUser);
  ClientEndpointDouble second(stack_, &other);
  int32_t fd = 0;
  uint16_t port = 0;
  int32_t r = 0;
  // Closing, creating and binding share one task, so no other task of this loop can take the freed
  // descriptor in between.
  RunOn(loop(), [&] {
    stack_->port.close_socket(endpoint_->fd());  // the next descriptor is a real socket
    fd = stack_->proxy.CreateUdpSocket(0, kDirectionDUL);
    r = stack_->proxy.bindLocalAddr(fd, &other, Loopback(0), &port);
  });
  oxa::param::system_net_closed().set_value(0);
  EXPECT_EQ(-1, r);
  // Starts as true, so the test cannot pass on a lookup that never ran. The lookup runs on the new
  // descriptor's own loop because the user tables are per thread.
  bool known = true;
  RunOn(stack_->port.get_runtime_loop(fd), [&] { known = stack_->proxy.HasUserInThreadForTest(fd); });
  EXPECT_FALSE(known);
}

TEST_F(ProxyTest, QueuedGroupsOfAClosedSocketAreDropped) {
  // Hold the socket's loop with its close queued, and let the receive thread
  // post groups behind the close: they are on their way when it runs.
  oxa::param::system_DumpHop().set_value(1);
  base::WaitableEvent gate;
  base::MessageLoop* socket_loop = loop();
  // Keeps the socket's loop busy until the test signals, so everything posted after it queues up
  // in a known order: first the close, then the groups.
  socket_loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* g) { g->Wait(); }, &gate));
  int32_t fd = endpoint_->fd();
  socket_loop->PostTask(FROM_HERE,
                        base::BindOnce([](ClientEndpointDouble* e) { e->Close(); }, endpoint_));
  // Two connection ids make two groups, hence the two log lines awaited next.
  SendHeld({Datagram(7, 20), Datagram(8, 20)});
  // The lines also prove that the receive thread has left the gate. A Hold() straight after a
  // Release() could find held still set from the earlier stop and return too soon.
  ASSERT_TRUE(LogCapture::Get().WaitFor(" epoll loop on read event ", 2));
  // Each group's line is written before it is posted: only the receive
  // thread's return to its poll says that both are queued behind the close.
  Hold();
  Release();
  gate.Signal();
  // Runs behind the close and both groups, so their log lines are complete when this returns.
  RunOn(socket_loop, [] {});
  EXPECT_EQ(2u, LogCapture::Get().Count("EpollSocketLowPort::add_socket_data check fd is deleted ,fd=" + std::to_string(fd)));
  EXPECT_EQ(0, user_->count().value());
}

TEST_F(ProxyTest, PeerAddressChangesAreNoted) {
  UdpPeer second_port(1);
  UdpPeer other_host(2);
  // Neither text is part of the other, so the two counts stay separate.
  const std::string kFirst = "UE ip address changed, came first data connectionId = 99";
  const std::string kChanged = "UE ip address changed, connectionId = 99";
  SendHeld({Datagram(99, 20)});
  // Each datagram is delivered before the next one is sent, which fixes the order of the changes:
  // a new port on the same host, then another host, then back to the first sender. That makes
  // three changes after one first notice.
  ASSERT_TRUE(user_->count().WaitFor(1));
  SendHeld({Datagram(99, 20)}, &second_port);
  ASSERT_TRUE(user_->count().WaitFor(2));
  SendHeld({Datagram(99, 20)}, &other_host);
  ASSERT_TRUE(user_->count().WaitFor(3));
  SendHeld({Datagram(99, 20)});
  ASSERT_TRUE(user_->count().WaitFor(4));
  EXPECT_EQ(1u, LogCapture::Get().Count(kFirst));
  EXPECT_EQ(3u, LogCapture::Get().Count(kChanged));
  auto changes = LogCapture::Get().Lines(kChanged);
  // Index 1 is the second change, the move to the peer on 127.0.0.2.
  EXPECT_NE(std::string::npos, changes[1].find("new_peer_address=127.0.0.2:"));
  // A new socket for the same connection starts over.
  RunOn(loop(), [&] { endpoint_->Close(); });
  ClientEndpointDouble again(stack_, user_);
  ASSERT_GT(again.Create(Loopback(0)), 0);
  ASSERT_TRUE(sender_.SendTo(Loopback(again.port()), Datagram(99, 20)));
  ASSERT_TRUE(user_->count().WaitFor(5));
  EXPECT_EQ(2u, LogCapture::Get().Count(kFirst));
}

struct NotAProxy {
  int32_t magic = 0x1234;
  void* other = nullptr;
};

TEST(ProxyDeathTest, OwnerWithoutTheMagic) {
  NotAProxy impostor;
  // The owner arrives as an untyped pointer, so the magic is what tells a proxy from other memory.
  // EXPECT_DEATH runs the call in a child process, and the test itself goes on.
  EXPECT_DEATH(RylEpollProxy::epoll_event_cb(3, Loopback(1), 1, &impostor),
               "Check failed: pRylEpollProxy->epoll_proxy_magic_ == epoll_proxy_magic. ");
}

TEST(ProxyDeathTest, SendOnDescriptorZero) {
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  // Zero is refused although the system can hand it out as a descriptor: only numbers above 0 are
  // accepted here.
  EXPECT_DEATH(stack->proxy.udpSend(0, "x", 1, Loopback(1), Loopback(2),
                                    base::BindRepeating([](int32_t) {}), nullptr),
               "Check failed: fd > 0. ");
}

TEST(ProxyNamesTest, DirectionNames) {
  // 0 and 4 lie outside the named directions and give the fallback text. The padding spaces are
  // part of what is compared.
  const char* expected[] = {"NULL", "kDirectionDUL ", "kDirectionDL ", "kDirectionUL  ", "NULL"};
  for (int32_t d = 0; d <= 4; ++d) EXPECT_STREQ(expected[d], RylEpollProxy::DirectionName(d));
  // Modes count from 0, so here only 4 reaches the fallback.
  const char* modes[] = {" UE_MODE  ", " APP_MODE ", " RYL_FGW ", " RYL_BGW ", "ERROR SYSTEM"};
  for (int32_t m = 0; m <= 4; ++m) EXPECT_STREQ(modes[m], RylQuicSocketSystem::GetModeName(m));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(AppModeTest, ConnectionsAreReportedOnTheirBoundDescriptors) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack(APP_MODE);
  RecordingUser* user = epoll_test::Keep(new RecordingUser);
  auto* server = epoll_test::Keep(new epoll_test::ServerEndpointDouble(stack, user));
  ASSERT_GT(server->Listen(Loopback(0)), 0);
  UdpPeer client;
  const uint64_t kId = 0xABCDEF0123456789ull;
  ASSERT_TRUE(client.SendTo(Loopback(server->port()), Datagram(kId, 30, 0x0C, 'f')));
  ASSERT_TRUE(user->count().WaitFor(1));
  FdInfor entry;
  ASSERT_TRUE(stack->port.FindFdInforInConnectionIdMap(kId, &entry));
  // Until the application takes the connection over, its id maps to the listening descriptor, and
  // the first datagram is reported there.
  EXPECT_EQ(server->listen_fd(), entry.simu_fd);
  EXPECT_EQ(server->listen_fd(), user->received()[0].fd);

  int32_t connection_fd = server->HanderNewConnection(kId);
  ASSERT_GT(connection_fd, 100000);
  // The same id now leads to the connection's own descriptor; the entry was changed, not added
  // beside the old one.
  ASSERT_TRUE(stack->port.FindFdInforInConnectionIdMap(kId, &entry));
  EXPECT_EQ(connection_fd, entry.simu_fd);
  // The user must be known on the connection's loop before data comes.
  RunOn(stack->port.get_runtime_loop(connection_fd), [] {});
  ASSERT_TRUE(client.SendTo(Loopback(server->port()), Datagram(kId, 30, 0x0C, 's')));
  ASSERT_TRUE(user->count().WaitFor(2));
  auto second = user->received()[1];
  EXPECT_EQ(connection_fd, second.fd);
  EXPECT_EQ(stack->port.get_runtime_loop(connection_fd), second.loop);
  // The fill 's' tells this datagram from the first one, which has the same id and length.
  EXPECT_EQ(Datagram(kId, 30, 0x0C, 's'), second.data);

  server->DropConnection(kId);
  EXPECT_FALSE(stack->port.FindFdInforInConnectionIdMap(kId, &entry));
}

}  // namespace
}  // namespace net
