// The poller, the connection manager and the TCP and UDP connections over
// the socket-call double, with kernel servers on loopback as the far side.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/bind.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "appsocket/korvane_socket5_proxy_client.h"
#include "gtest/gtest.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/connection/nw_tcp_connection_plus.h"
#include "vpn/connection_recorder.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/kernel_peers.h"

namespace net {
namespace {

using testing_fake::ConnEvent;
using testing_fake::KernelTcpServer;
using testing_fake::KernelUdpEcho;
using testing_fake::Loopback;
using namespace std::chrono_literals;

// An upper limit for conditions that should come true, generous so that a slow machine does not
// fail a test.
constexpr auto kWait = 10s;

// Copies the bytes into a malloc block, since Write and UdpWrite take ownership and free it, even
// when the descriptor is gone. Each call therefore needs a fresh block. An empty string still gets
// one byte, because malloc(0) may return null.
char* Block(const std::string& bytes) {
  char* block = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
  memcpy(block, bytes.data(), bytes.size());
  return block;
}

// The first n bytes that a sending KernelTcpServer produces. Each byte follows from its position,
// so a lost or reordered piece shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = KernelTcpServer::PatternByte(i);
  return s;
}

class ConnectionLayerTest : public ::testing::Test {
 protected:
  // The bootstrap period is set before the poller is created so that it applies from the first
  // check. The manager comes last, because it refuses connections until the poller is initialised.
  void SetUp() override {
    NWConnectionPoller::SetBootstrapPeriodForTesting(base::TimeDelta::FromSeconds(1));
    ASSERT_TRUE(io_.Start());
    poller_ = NWConnectionPoller::Create();
    ASSERT_TRUE(poller_->WaitInitializedForTesting(base::TimeDelta::FromSeconds(5)));
    manager_ = std::make_unique<NWTCPConnectionManager>(poller_, io_.task_runner());
  }
  // The poller is stopped before "io_thread", so no new event can post work to a thread that has
  // ended. The recorder's faults are read last, when neither can add another.
  void TearDown() override {
    EXPECT_TRUE(poller_->StopForTesting(base::TimeDelta::FromSeconds(5)));
    io_.Stop();
    // The streamed message is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(recorder_.faults().empty()) << recorder_.faults().front();
  }
  // Returns the descriptor, or -1 when the manager refuses. A positive result does not mean
  // connected: the outcome comes later as a recorded event.
  int Connect(uint16_t port) {
    sockaddr_in to = Loopback(port);
    return manager_->ConnectTo(reinterpret_cast<sockaddr*>(&to), sizeof(to),
                               std::make_shared<int>(port));
  }
  // Waits until everything posted to "io_thread" so far has run.
  void DrainIo() {
    // Tasks on one thread run in the order they were posted, so once this one signals, the earlier
    // ones are done. Work posted by those tasks themselves may still be waiting.
    base::WaitableEvent done;
    io_.task_runner()->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* e) {
                                  e->Signal();
                                }, &done));
    ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(5)));
  }

  // Members are destroyed in reverse order: the manager and the poller go before the thread, the
  // recorder and the socket-call double they work with.
  testing_fake::FakeTolmNet net_;
  testing_fake::FakeDeviceInfo device_;
  testing_fake::ConnectionRecorder recorder_;
  base::Thread io_{"io_thread"};
  std::shared_ptr<NWConnectionPoller> poller_;
  std::unique_ptr<NWTCPConnectionManager> manager_;
};

TEST_F(ConnectionLayerTest, ConnectRefusedWithoutExactlyOneApplicationServer) {
  sockaddr_in to = Loopback(9);
  // Both too few and too many servers are refused, for TCP and for UDP.
  for (auto servers : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 2}}) {
    device_.set_servers(servers);
    EXPECT_EQ(manager_->ConnectTo(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr), -1);
    EXPECT_EQ(manager_->CreateUdpSession(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr),
              -1);
  }
  // The refusal comes before any socket is made, so there is nothing to clean up.
  EXPECT_TRUE(net_.sockets_made().empty());
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->tcp_count() == 0; }, kWait));
}

TEST(ProxyClientTest, SocketsNameTheProxyAndFailuresLeaveNothingOpen) {
  testing_fake::FakeTolmNet net;
  const KorvaneSocket5ProxyClient client("10.11.12.13", "10.11.12.1");
  const int tcp = client.CreateSocket(true);
  const int udp = client.CreateSocket(false);
  ASSERT_GT(tcp, 0);
  ASSERT_GT(udp, 0);
  EXPECT_EQ(net.record(tcp).proxy_port, 1080);
  EXPECT_EQ(net.record(udp).proxy_port, 1081);
  EXPECT_EQ(net.record(tcp).proxy_host, 0x0A0B0C01u);
  EXPECT_EQ(net.record(udp).type, oxa::kTolmSockDgram);
  EXPECT_FALSE(net.record(tcp).non_blocking) << "left blocking for the caller";
  tolm_close(tcp);
  tolm_close(udp);
  net.fail_bind(true);
  EXPECT_EQ(client.CreateSocket(true), -1);
  EXPECT_EQ(KorvaneSocket5ProxyClient("10.11.12", "10.11.12.1").CreateSocket(true), -1);
  // The two good sockets were closed above, so a count other than zero would be a descriptor left
  // behind by a failed CreateSocket.
  EXPECT_EQ(net.open_sockets(), 0u);
}

TEST(ConnectionPollerTest, NoConnectionBeforeTheDeviceRuns) {
  testing_fake::FakeTolmNet net;
  testing_fake::FakeDeviceInfo device;
  device.set_running(false);
  // At 20 ms a check, the 300 ms wait below has room for about fifteen; three are enough to show
  // that the poller keeps asking.
  NWConnectionPoller::SetBootstrapPeriodForTesting(base::TimeDelta::FromMilliseconds(20));
  auto poller = NWConnectionPoller::Create();
  EXPECT_FALSE(poller->WaitInitializedForTesting(base::TimeDelta::FromMilliseconds(300)));
  EXPECT_FALSE(poller->IsInitialized());
  EXPECT_GE(poller->bootstrap_checks(), 3);
  // The manager can do without a task runner here, because the connect is refused before one is
  // needed.
  NWTCPConnectionManager manager(poller, nullptr);
  sockaddr_in to = Loopback(9);
  EXPECT_EQ(manager.ConnectTo(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr), -1);
  EXPECT_TRUE(net.sockets_made().empty());

  device.set_running(true);
  // Prompts a check now that the device runs, instead of leaving it to the period.
  poller->WakeBootstrapForTesting();
  EXPECT_TRUE(poller->WaitInitializedForTesting(base::TimeDelta::FromSeconds(5)));
  EXPECT_TRUE(poller->StopForTesting(base::TimeDelta::FromSeconds(5)));
}

// A connection that records its handlers and re-arms nothing.
class RecordingConnection : public NWConnection {
 public:
  explicit RecordingConnection(NWConnectionPoller* poller) : NWConnection(nullptr, poller) {}
  void OnCanRead() override { Add("read"); }
  void OnCanWrite() override { Add("write"); }
  void OnDisConnected() override { Add("disconnected"); }
  // Stops watching the descriptor before recording. The socket stays writable, so without this the
  // poller would go on reporting it and the list of calls would grow past the two expected.
  void Add(const char* what) {
    poller_->DoIgnoreAllEvent(fd_watched);
    std::lock_guard<std::mutex> hold(lock);
    calls += what;
    calls += " ";
    // Signals at exactly the second call, the last one the dispatch test expects.
    if (++count == 2) done.Signal();
  }
  int fd_watched = -1;
  std::mutex lock;
  std::string calls;
  int count = 0;
  base::WaitableEvent done;  // after two handlers
};

TEST_F(ConnectionLayerTest, PollerMasksAndDispatchOrder) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  sockaddr_in to = Loopback(echo.port());
  // The socket is still blocking, so a zero return means the connection is up and the later events
  // concern reading and writing alone.
  ASSERT_EQ(tolm_connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  auto connection = std::make_shared<RecordingConnection>(poller_.get());
  // Set before anything is observed, because the handlers use it to take the descriptor off the
  // poller.
  connection->fd_watched = fd;

  net_.clear_ctl_calls();
  poller_->DoIgnoreReadWithoutRePoll(fd);  // unregistered: no control call
  // With events held, no handler can run between the two observe calls and undo the first
  // registration.
  net_.hold_events(true);
  poller_->DoObserveWrite(fd, connection);
  poller_->DoObserveRead(fd, connection);
  auto calls = net_.ctl_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, oxa::kTolmEpollCtlAdd);
  EXPECT_EQ(calls[0].mask, 0x4u);
  EXPECT_EQ(calls[1].operation, oxa::kTolmEpollCtlMod);
  // The second call modifies the registration and keeps the write interest: in epoll's numbering,
  // 0x4 for writing joined by 0x1 for reading and 0x2000 for a peer that has hung up.
  EXPECT_EQ(calls[1].mask, 0x2005u);

  // Readable and writable in one event: read first, then write.
  net_.inject_event(fd, oxa::kTolmEpollIn | oxa::kTolmEpollOut);
  net_.hold_events(false);
  ASSERT_TRUE(connection->done.TimedWait(base::TimeDelta::FromSeconds(5)));
  {
    std::lock_guard<std::mutex> hold(connection->lock);
    // The read handler drops every interest, yet the write still follows: both come from one event
    // that had already been taken.
    EXPECT_EQ(connection->calls, "read write ");
  }
  // Dropping the last interest also removes the descriptor and the reference to its connection.
  EXPECT_EQ(poller_->observed_count(), 0u);
  EXPECT_EQ(poller_->connection_count(), 0u);
  tolm_close(fd);
}

TEST_F(ConnectionLayerTest, ConnectNamesTheProxyAndTheTarget) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  const int fd = Connect(echo.port());
  ASSERT_GT(fd, 0);
  // Written before the connect finished: connected, then the bytes, then
  // one on_write.
  manager_->Write(fd, Block("hello"), 5);
  manager_->ReadAtLeastOneByte(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kRead, 1, kWait));
  const testing_fake::SocketRecord r = net_.record(fd);
  EXPECT_EQ(r.domain, oxa::kTolmAfProxy);
  EXPECT_EQ(r.type, oxa::kTolmSockStream);
  EXPECT_EQ(r.bound_host, device_.host_id);
  // Port 0 leaves the choice of local port to the stack.
  EXPECT_EQ(r.bound_port, 0);
  EXPECT_EQ(r.proxy_host, 0x0A0B0C01u);
  EXPECT_EQ(r.proxy_port, 1080);
  // The target is the echo server itself; the proxy's address is kept apart from it, in fields of
  // its own.
  EXPECT_EQ(ntohs(r.target.sin_port), echo.port());
  EXPECT_TRUE(r.non_blocking);
  auto events = recorder_.events(fd);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, ConnEvent::kConnected);
  // One write gives one report, however the queued bytes were sent.
  EXPECT_EQ(recorder_.count(fd, ConnEvent::kWrite), 1u);
  EXPECT_EQ(recorder_.read_bytes(fd), "hello");

  manager_->DisConnect(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->tcp_count() == 0; }, kWait));
  // Tasks still queued on "io_thread" may hold a reference to the connection, which would keep the
  // descriptor open past the check below.
  DrainIo();
  EXPECT_TRUE(poller_->StopForTesting(base::TimeDelta::FromSeconds(5)));
  poller_.reset();
  EXPECT_EQ(net_.open_sockets(), 0u) << "the descriptor goes with the last reference";
  // TearDown stops whatever poller_ points to, so the fixture needs a live poller again.
  poller_ = NWConnectionPoller::Create();
}

TEST_F(ConnectionLayerTest, TwoWritesBeforeOneWritableEventGiveOneOnWrite) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  const int fd = Connect(echo.port());
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kConnected, 1, kWait));
  // Holding events after the connection is up lets both writes queue before the poller can report
  // the socket writable.
  net_.hold_events(true);
  manager_->Write(fd, Block("abc"), 3);
  manager_->Write(fd, Block("defg"), 4);
  // Makes sure that both writes have reached the connection before events flow again.
  DrainIo();
  net_.hold_events(false);
  manager_->ReadAtLeastOneByte(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kWrite, 1, kWait));
  // One read request may bring just part of the echo, so each delivery asks for the next until all
  // 7 bytes are there.
  recorder_.on_read_hook = [this](int fd) { manager_->ReadAtLeastOneByte(fd); };
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.read_bytes(fd).size() >= 7; }, kWait));
  EXPECT_EQ(recorder_.read_bytes(fd), "abcdefg");
  EXPECT_EQ(recorder_.count(fd, ConnEvent::kWrite), 1u);
  recorder_.on_read_hook = nullptr;
  manager_->DisConnect(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
}

TEST_F(ConnectionLayerTest, EveryByteBeforeTheEndOfAStream) {
  KernelTcpServer sender(KernelTcpServer::kSendThenClose, 500000);
  const int fd = Connect(sender.port());
  ASSERT_GT(fd, 0);
  // Installed before the first request, so that no delivery goes by without asking for more.
  // Reading stops unless it is requested again.
  recorder_.on_read_hook = [this](int fd) { manager_->ReadAtLeastOneByte(fd); };
  manager_->ReadAtLeastOneByte(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
  EXPECT_EQ(recorder_.read_bytes(fd), Pattern(500000));
  // One delivery carries at most 320000 bytes, so the 500000 sent need at least two.
  for (const auto& e : recorder_.events(fd)) EXPECT_LE(e.data.size(), 320000u);
  // Had the end been reported while bytes were still unread, a read event would stand last or the
  // pattern would be short.
  EXPECT_EQ(recorder_.events(fd).back().kind, ConnEvent::kDisconnected);
  recorder_.on_read_hook = nullptr;
}

TEST_F(ConnectionLayerTest, AnErrorEventDeliversWhatWasReadFirst) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  const int fd = Connect(echo.port());
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kConnected, 1, kWait));
  manager_->Write(fd, Block("tail"), 4);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kWrite, 1, kWait));
  // No read has been requested yet, so the echo cannot have been delivered before the error is
  // set. The read and the error then compete, and the bytes have to come out first.
  net_.force_error(fd);
  manager_->ReadAtLeastOneByte(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
  EXPECT_EQ(recorder_.read_bytes(fd), "tail");
  EXPECT_EQ(recorder_.events(fd).back().kind, ConnEvent::kDisconnected);
}

TEST_F(ConnectionLayerTest, DisconnectFlushesAndForceDisconnectDoesNot) {
  const std::string mib(1 << 20, 'm');
  KernelTcpServer sink(KernelTcpServer::kDiscard);
  const int flushed = Connect(sink.port());
  ASSERT_GT(flushed, 0);
  // The disconnect follows directly on a write of 1048576 bytes, which a socket buffer is unlikely
  // to take at once, so the end has to wait for the rest to go out.
  manager_->Write(flushed, Block(mib), static_cast<int>(mib.size()));
  manager_->DisConnect(flushed);
  ASSERT_TRUE(recorder_.WaitForKind(flushed, ConnEvent::kDisconnected, 1, kWait));
  // The client's end may be reported before the server has read everything, so the total is waited
  // for as well.
  ASSERT_TRUE(recorder_.WaitFor([&] { return sink.received() == mib.size(); }, kWait));

  // Nothing can be sent while the poller's events are held: a graceful
  // disconnect would wait, the forced one ends at once.
  KernelTcpServer stalled(KernelTcpServer::kNeverRead);
  const int forced = Connect(stalled.port());
  ASSERT_GT(forced, 0);
  ASSERT_TRUE(recorder_.WaitForKind(forced, ConnEvent::kConnected, 1, kWait));
  net_.hold_events(true);
  manager_->Write(forced, Block(mib), static_cast<int>(mib.size()));
  manager_->ForceDisConnect(forced);
  // After this the forced end has been processed, so the counts below need no waiting even though
  // events are still held.
  DrainIo();
  EXPECT_EQ(recorder_.count(forced, ConnEvent::kDisconnected), 1u);
  // The queued bytes are thrown away, and a write that was not completed is not reported as one.
  EXPECT_EQ(recorder_.count(forced, ConnEvent::kWrite), 0u);
  net_.hold_events(false);
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->tcp_count() == 0; }, kWait));
}

TEST_F(ConnectionLayerTest, RequestsForAGoneDescriptorAndARefusedConnect) {
  // Nobody listens: exactly one on_disconnected, no on_connected.
  uint16_t closed_port;
  {
    // The server exists just long enough to give a port number; leaving the scope closes it again.
    KernelTcpServer gone(KernelTcpServer::kEcho);
    closed_port = gone.port();
  }
  const int fd = Connect(closed_port);
  // The connect does not block, so a refusal is not seen here. It arrives later as an event.
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
  // After the end, requests find nothing: blocks freed, no callback.
  manager_->Write(fd, Block("late"), 4);
  manager_->DisConnect(fd);
  manager_->ReadAtLeastOneByte(fd);
  DrainIo();
  auto events = recorder_.events(fd);
  // The one event is the refusal itself: the three late requests have added nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ConnEvent::kDisconnected);
}

TEST_F(ConnectionLayerTest, UdpSessionEchoesAndEnds) {
  KernelUdpEcho echo;
  sockaddr_in to = Loopback(echo.port());
  const int fd =
      manager_->CreateUdpSession(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr);
  ASSERT_GT(fd, 0);
  const testing_fake::SocketRecord r = net_.record(fd);
  EXPECT_EQ(r.domain, oxa::kTolmAfProxy);
  EXPECT_EQ(r.type, oxa::kTolmSockDgram);
  EXPECT_EQ(r.proxy_port, 1081);
  // The first datagram goes out at once; a 4000-byte one comes back whole.
  manager_->UdpWrite(fd, Block("first"), 5);
  const std::string big(4000, 'u');
  manager_->UdpWrite(fd, Block(big), static_cast<int>(big.size()));
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kUdpReceive, 2, kWait));
  auto events = recorder_.events(fd);
  // Datagrams keep their boundaries, so each echo is one event with exactly the bytes of one
  // write.
  EXPECT_EQ(events[0].data, "first");
  EXPECT_EQ(events[1].data, big);
  // A descriptor with no session counts as writable.
  EXPECT_TRUE(manager_->CheckUdpCanWrite(fd + 1000));
  manager_->DestroyUdpSession(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kUdpDisconnected, 1, kWait));
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->udp_count() == 0; }, kWait));
}

TEST_F(ConnectionLayerTest, UdpReadsThirtyTwoPerReport) {
  KernelUdpEcho echo;
  sockaddr_in to = Loopback(echo.port());
  const int fd =
      manager_->CreateUdpSession(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr);
  ASSERT_GT(fd, 0);
  // Reports are held but sends are not, so the 40 datagrams go out while none of the replies is
  // read.
  net_.hold_events(true);
  // The length is the number of digits: 1 for 0 to 9, 2 for 10 to 39.
  for (int i = 0; i < 40; ++i) manager_->UdpWrite(fd, Block(std::to_string(i)), i < 10 ? 1 : 2);
  DrainIo();
  // Waiting until the echo server has all 40 lets the replies pile up before the first report is
  // released.
  ASSERT_TRUE(recorder_.WaitFor([&] { return echo.datagrams() == 40; }, kWait));
  const int64_t waits = net_.wait_calls();
  net_.hold_events(false);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kUdpReceive, 40, kWait));
  // 40 replies at 32 a report take two: 32, then 8. The second one needs at least one more wait
  // call.
  EXPECT_GE(net_.wait_calls(), waits + 1) << "the last 8 came with a second report";
  manager_->DestroyUdpSession(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kUdpDisconnected, 1, kWait));
}

TEST_F(ConnectionLayerTest, UdpWouldBlockDropsUntilTheNextReport) {
  KernelUdpEcho echo;
  sockaddr_in to = Loopback(echo.port());
  const int fd =
      manager_->CreateUdpSession(reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr);
  ASSERT_GT(fd, 0);
  // Repeats a small datagram until one arrives, so the session is known to be sending before
  // failures are set up.
  ASSERT_TRUE(recorder_.WaitFor([&] {
    manager_->UdpWrite(fd, Block("w"), 1);
    DrainIo();
    return echo.datagrams() > 0;
  }, kWait));
  // Events are held first, so no writable report can undo the blocked state between the steps
  // below.
  net_.hold_events(true);
  net_.datagram_send_eagain(true);
  manager_->UdpWrite(fd, Block("lost"), 4);
  DrainIo();
  // The socket would accept data again from here. What stops the next write is the session's own
  // note that it is not writable.
  net_.datagram_send_eagain(false);
  const size_t before = echo.datagrams();
  manager_->UdpWrite(fd, Block("dropped"), 7);  // not writable until the report
  DrainIo();
  net_.hold_events(false);
  // Writes go on being dropped until the released report arrives, so one attempt might be lost;
  // the loop sends until the count rises.
  ASSERT_TRUE(recorder_.WaitFor([&] {
    manager_->UdpWrite(fd, Block("again"), 5);
    DrainIo();
    return echo.datagrams() > before;
  }, kWait));
  // The echo server returns what it gets, so a datagram that had been sent would appear among
  // these events.
  for (const auto& e : recorder_.events(fd)) {
    EXPECT_NE(e.data, "lost");
    EXPECT_NE(e.data, "dropped");
  }
  manager_->DestroyUdpSession(fd);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kUdpDisconnected, 1, kWait));
}

TEST_F(ConnectionLayerTest, AFailingWaitEndsConnectionsWithoutSpinning) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  const int fd = Connect(echo.port());
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kConnected, 1, kWait));
  // Taken before the failure is switched on, so the difference below covers the failing waits and
  // the one in progress.
  const int64_t before = net_.wait_calls();
  net_.fail_waits_with(EBADF);
  // The wait in progress returns at its next event: give it one.
  manager_->Write(fd, Block("x"), 1);
  ASSERT_TRUE(recorder_.WaitForKind(fd, ConnEvent::kDisconnected, 1, kWait));
  // The condition cannot hold, so this is a plain two-second pause, long enough for a spinning
  // loop to run up a large count.
  EXPECT_FALSE(recorder_.WaitFor([] { return false; }, 2s));
  EXPECT_LE(net_.wait_calls() - before, 6) << "a failing wait must not spin";
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->tcp_count() == 0; }, kWait));
  // Waits work again before TearDown asks the poller to stop.
  net_.fail_waits_with(0);
}

// Reads, writes, disconnects and peer closes at random over 200 connections:
// exactly one on_disconnected each, last, and no overlapping callbacks.
TEST_F(ConnectionLayerTest, ManyConnectionsAtRandom) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  KernelTcpServer sender(KernelTcpServer::kSendThenClose, 20000);
  // A fixed seed gives the same choices on each run; the timing between threads still varies.
  std::mt19937 random(7);
  std::vector<int> fds;
  // Connections are told apart by context, because a descriptor number can be reused once its
  // connection has ended. Keeping the contexts here until the end also keeps their addresses
  // distinct.
  std::vector<std::shared_ptr<int>> contexts;
  recorder_.on_read_hook = [this](int fd) { manager_->ReadAtLeastOneByte(fd); };
  for (int i = 0; i < 200; ++i) {
    // About one connection in three goes to the server that sends 20000 bytes and closes, so some
    // ends come from the far side.
    sockaddr_in to = Loopback(random() % 3 == 0 ? sender.port() : echo.port());
    contexts.push_back(std::make_shared<int>(i));
    const int fd =
        manager_->ConnectTo(reinterpret_cast<sockaddr*>(&to), sizeof(to), contexts.back());
    ASSERT_GT(fd, 0);
    fds.push_back(fd);
    manager_->ReadAtLeastOneByte(fd);
    // Between none and three writes of 100 bytes, issued without waiting for the connection.
    for (int w = random() % 4; w > 0; --w) manager_->Write(fd, Block(std::string(100, 'r')), 100);
    // About half are asked to disconnect straight away, with reads and writes possibly still
    // outstanding.
    if (random() % 2) manager_->DisConnect(fd);
  }
  for (int fd : fds) {
    // Each connection gets an end request here, some for the second time and some after the peer
    // has closed. None of these may produce a second report.
    if (random() % 2) manager_->ForceDisConnect(fd);
    else manager_->DisConnect(fd);
  }
  auto ends = [&](const std::shared_ptr<int>& c) {
    size_t n = 0;
    // The comparison adds 1 for a disconnect and 0 for any other event.
    for (const auto& e : recorder_.events_of(c.get())) n += e.kind == ConnEvent::kDisconnected;
    return n;
  };
  for (const auto& c : contexts) {
    // The lambda that lists the connection's events runs on failure alone, to show how far it got.
    ASSERT_TRUE(recorder_.WaitFor([&] { return ends(c) >= 1; }, kWait)) << [&] {
      std::string s = "connection " + std::to_string(*c) + " fd " + std::to_string(fds[*c]) + ":";
      for (const auto& e : recorder_.events_of(c.get())) {
        s += " " + std::to_string(e.kind) + "/" + std::to_string(e.data.size());
      }
      return s;
    }();
  }
  // A second report already posted would run before this returns, so the exact count below can
  // catch it.
  DrainIo();
  for (const auto& c : contexts) EXPECT_EQ(ends(c), 1u) << *c;
  EXPECT_TRUE(recorder_.WaitFor([&] { return manager_->tcp_count() == 0; }, kWait));
  recorder_.on_read_hook = nullptr;
}

}  // namespace
}  // namespace net
