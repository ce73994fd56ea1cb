// The datagram socket over the driver double: one connect request before
// the first record to an address, records of sequence 1, payload bounds,
// peers made from requests and their bounds, reads in arrival order with
// their sources, truncation and peek, and the remote close of a peer.
#include <gtest/gtest.h>

#include "appsocket/tolm_datagram_socket.h"
#include "base/bind.h"
#include "socket_manager_fixture.h"

namespace net {
namespace {

using socket_test::Addr;
using socket_test::Host;
using socket_test::kConnection;
using socket_test::kDeviceHost;
using socket_test::kServerHost;

// Drives one bound datagram socket from both of its ends. SendTo writes through it toward an
// address, while Incoming plays the remote side: it delivers a connect request, fills the driver's
// stream and then tells the manager that data came. Arrived datagrams reach the socket through
// loop work, so the tests wait on pending_count before they read with RecvFrom. The checks compare
// views of the same state: result and errno at the caller, peers and pending datagrams in the
// socket, and requests, records and closed streams in the driver.
constexpr uint16_t kPort = 1091;

class DatagramSocketTest : public socket_test::SocketManagerTest {
 protected:
  void SetUp() override {
    SocketManagerTest::SetUp();
    // Both parameters are set before the socket exists, so that it is created, bound and used
    // under one mode. The payload table changes the first of them and sets it back.
    oxa::param::system_buffer_udp().set_value(1);
    oxa::param::system_fetch_udp().set_value(1);
    socket_ = NewDatagram(kPort);
  }
  // Goes through the manager for the descriptor and through the agent's table for the object
  // behind it. The checks are EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  std::shared_ptr<TolmDatagramSocket> NewDatagram(uint16_t port) {
    const int fd = manager_->CreateSocket(kTolmDomainPlain, kTolmDatagramType, 0);
    EXPECT_GT(fd, 0);
    auto socket = std::dynamic_pointer_cast<TolmDatagramSocket>(agent_.GetSocketObj(fd));
    EXPECT_EQ(Bind(socket, port), 0);
    return socket;
  }
  int SendTo(const std::string& payload, uint32_t host, uint16_t port) {
    struct sockaddr_in to = Addr(host, port);
    return socket_->SendTo(payload.data(), static_cast<int>(payload.size()), 0,
                           reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
  }
  // A peer at (host, port) opens |stream| toward the socket and sends.
  void Incoming(uint32_t stream, uint16_t source_port, const std::vector<std::string>& datagrams,
                int protocol = kConnectProtocolDatagram, uint16_t to_port = kPort) {
    // The request's first address is the sender. Overwriting it gives a stream its own source
    // port, which RecvFrom later reports.
    auto request = socket_test::Request(kConnection, stream, to_port, protocol);
    request->first = Host(kDeviceHost, source_port);
    Deliver(request);
    // The datagrams lie in the driver before the notice below, so that the fetch it starts finds
    // them.
    for (const std::string& d : datagrams) driver_->ArriveDatagram(stream, d);
    OnLoop([&] {
      // One notice covers the whole batch, however many datagrams were queued. The socket has to
      // go on fetching by itself, which is why callers use WaitPending.
      manager_->onDataIn(kConnection, stream, datagrams.empty() ? 0 : 1);
    });
  }
  // Runs the loop until |count| datagrams wait (fetches follow one another).
  void WaitPending(size_t count) {
    // The round limit turns a datagram that never comes into a failed check instead of a hang.
    for (int i = 0; i < 1000 && socket_->pending_count() < count; ++i) Settle();
    EXPECT_EQ(socket_->pending_count(), count);
  }
  struct Read {
    int result;
    std::string bytes;
    uint16_t source_port;
  };
  Read RecvFrom(int length, int flags = 0, int address_length = sizeof(sockaddr_in)) {
    // At least one byte is allocated, so a length of 0 or below still gives a valid pointer; the
    // call itself gets the length unchanged.
    std::string buffer(static_cast<size_t>(std::max(length, 1)), '\0');
    struct sockaddr_in from {};
    int from_length = address_length;
    const int n = socket_->RecvFrom(buffer.data(), length, flags,
                                    reinterpret_cast<struct sockaddr*>(&from), &from_length);
    // Bytes are empty for 0 as well as for -1, so a test that must tell the two apart looks at
    // result.
    return {n, n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string(), ntohs(from.sin_port)};
  }

  std::shared_ptr<TolmDatagramSocket> socket_;
};

TEST_F(DatagramSocketTest, TheFirstSendToAnAddressAnnouncesItsStreamOnce) {
  ASSERT_EQ(SendTo("first", kDeviceHost, 1090), 5);
  // An empty payload is a datagram of its own: the call returns 0 as its length, and the record
  // list below holds "" between the two texts.
  ASSERT_EQ(SendTo("", kDeviceHost, 1090), 0);
  ASSERT_EQ(SendTo("second", kDeviceHost, 1090), 6);
  Settle();
  ASSERT_EQ(driver_->requests().size(), 1u);
  const SocketConnectRequest request = driver_->requests()[0];
  EXPECT_EQ(request.protocol, kConnectProtocolDatagram);
  // Addresses are seen from the side that opens the stream: first is this socket, second the
  // destination. In Incoming the device is first.
  EXPECT_EQ(request.first, Host(kServerHost, kPort));
  EXPECT_EQ(request.second, Host(kDeviceHost, 1090));
  std::vector<std::string> records;
  ASSERT_TRUE(driver_->Records(request.stream_id, &records));
  EXPECT_EQ(records, (std::vector<std::string>{"first", "", "second"}));
  const IPEndPoint peer = Host(kDeviceHost, 1090);
  EXPECT_EQ(socket_->GetStreamId(&peer), request.stream_id);
}

TEST_F(DatagramSocketTest, PayloadBoundsTable) {
  struct Row {
    bool buffered;
    int length;
    int result;
    int error;
  };
  // Each mode is tried at the last length it accepts and the first it refuses: 65527 and 65528
  // with the parameter on, 2896 and 2897 with it off.
  const Row rows[] = {
      {true, 65527, 65527, 0}, {true, 65528, -1, EMSGSIZE},
      {false, 2896, 2896, 0},  {false, 2897, -1, EMSGSIZE},
  };
  uint16_t port = 2000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    oxa::param::system_buffer_udp().set_value(row.buffered ? 1 : 0);
    const int created = driver_->created();
    const size_t peers = socket_->peer_count();
    errno = 0;
    // Each row sends to a new port, starting at 2001. A refused row therefore cannot hide behind a
    // peer that an earlier row made, and the unchanged counts show that the length is checked
    // before a stream or peer is created.
    EXPECT_EQ(SendTo(std::string(static_cast<size_t>(row.length), 'p'), kDeviceHost, ++port),
              row.result);
    if (row.result < 0) {
      EXPECT_EQ(errno, row.error);
      EXPECT_EQ(driver_->created(), created);
      EXPECT_EQ(socket_->peer_count(), peers);
    }
  }
  oxa::param::system_buffer_udp().set_value(1);
}

TEST_F(DatagramSocketTest, ReadsComeInArrivalOrderWithTheirSourcesAndCutToTheBuffer) {
  Incoming(256, 5000, {"a1", std::string(1000, 'x')});
  Incoming(260, 6000, {"b1"});
  WaitPending(3);
  // Three datagrams wait and the answer is 1, so this call does not count datagrams; pending_count
  // does.
  EXPECT_EQ(socket_->GetAvailableDataCount(), 1);
  // A 4-byte peek twice leaves the datagram for the read.
  EXPECT_EQ(RecvFrom(4, kTolmMsgPeekFlag).bytes, "a1");
  EXPECT_EQ(RecvFrom(4, kTolmMsgPeekFlag).source_port, 5000);
  Read first = RecvFrom(300);
  EXPECT_EQ(first.bytes, "a1");
  EXPECT_EQ(first.source_port, 5000);
  // A source output that cannot hold the address fails and keeps the entry.
  errno = 0;
  EXPECT_EQ(RecvFrom(100, 0, 4).result, -1);
  EXPECT_EQ(errno, EINVAL);
  // The 1000-byte datagram is still first after the failed read. It fills the 100 bytes, and the
  // other 900 are dropped: the next read gives "b1", not more of the x's.
  Read cut = RecvFrom(100);
  EXPECT_EQ(cut.result, 100);
  EXPECT_EQ(cut.bytes, std::string(100, 'x'));
  EXPECT_EQ(cut.source_port, 5000);
  Read other = RecvFrom(100);
  EXPECT_EQ(other.bytes, "b1");
  EXPECT_EQ(other.source_port, 6000);
  EXPECT_EQ(RecvFrom(100).result, 0);
  // Nothing may stay charged to the pool once all is read, the 900 cut bytes included.
  EXPECT_EQ(manager_->scheduler()->pool()->total_recv_consumed_buffer(), 0u);
}

TEST_F(DatagramSocketTest, ARemoteCloseEndsThePeerButKeepsItsDatagrams) {
  std::vector<std::pair<int, uint16_t>> events;
  socket_->RegisterSocketEvtCallback(base::BindRepeating(
      [](std::vector<std::pair<int, uint16_t>>* log, int event, int flag,
         const struct sockaddr* peer) {
        // The address is looked at only under flag 1; events with another flag are not logged.
        if (flag == 1)
          log->push_back({event, ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port)});
      },
      &events));
  Incoming(256, 5000, {"one", "two"});
  WaitPending(2);
  OnLoop([&] { manager_->OnClosedStream(kConnection, 256); });
  auto closes = [&] {
    int n = 0;
    for (const auto& [event, port] : events) n += (event == kSocketEvtClosed && port == 5000) ? 1 : 0;
    return n;
  };
  // The close is reported once when the stream ends and again when the last kept datagram is read.
  // After "one" the count stays at 1 because "two" still waits; after "two" it is 2.
  EXPECT_EQ(closes(), 1);
  EXPECT_EQ(RecvFrom(10).bytes, "one");
  EXPECT_EQ(closes(), 1);
  EXPECT_EQ(RecvFrom(10).bytes, "two");
  EXPECT_EQ(closes(), 2);
  const int created = driver_->created();
  errno = 0;
  // The address of a closed peer is refused; the send does not quietly open a new stream to it.
  EXPECT_EQ(SendTo("x", kDeviceHost, 5000), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(driver_->created(), created);
}

TEST_F(DatagramSocketTest, RefusedIncomingPeersCloseTheirStreams) {
  struct Row {
    const char* name;
    int protocol;
    uint16_t to_port;
  };
  const Row rows[] = {
      {"protocol 6 to the datagram port", kConnectProtocolStream, kPort},
      {"a port without datagram socket", kConnectProtocolDatagram, 1095},
  };
  uint32_t stream = 256;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh stream id per row (260, then 264) keeps the close seen in one row from satisfying
    // the next.
    stream += 4;
    Incoming(stream, 5000, {"lost"}, row.protocol, row.to_port);
    EXPECT_TRUE(driver_->closed(stream));
    EXPECT_EQ(socket_->peer_count(), 0u);
    EXPECT_EQ(manager_->connect_request_count(), 0u);
  }
}

TEST_F(DatagramSocketTest, PeersNeedADescriptorAndAreBoundedPerConnection) {
  // 256 peers from one connection; the 257th is refused.
  for (uint32_t i = 0; i < kMaxDatagramPeersPerConnection; ++i)
    Incoming(256 + 4 * i, static_cast<uint16_t>(10000 + i), {"d"});
  EXPECT_EQ(socket_->peer_count(), kMaxDatagramPeersPerConnection);
  // The accepted peers used ids 256 to 1276 in steps of 4, so this one is 1280.
  const uint32_t extra = 256 + 4 * static_cast<uint32_t>(kMaxDatagramPeersPerConnection);
  Incoming(extra, 20000, {"x"});
  EXPECT_TRUE(driver_->closed(extra));
  EXPECT_EQ(socket_->peer_count(), kMaxDatagramPeersPerConnection);

  // An empty descriptor pool: no peer either way, nothing released as -1.
  std::vector<int> taken;
  for (int fd; (fd = agent_.AllocateSocketFd()) > 0;) taken.push_back(fd);
  errno = 0;
  // The address is new, so the send needs a descriptor for its peer and fails for want of one.
  EXPECT_EQ(SendTo("x", kServerHost + 1, 1), -1);
  EXPECT_EQ(errno, EMFILE);
  for (int fd : taken) agent_.ReleaseSockectFd(fd);
  // The pool was empty, so exactly the taken descriptors may be free now. A failed peer that gave
  // back -1 or kept a descriptor would change the count.
  EXPECT_EQ(FreeDescriptors(), static_cast<int>(taken.size()));
}

TEST_F(DatagramSocketTest, ConnectedModeFiltersSourcesAndCanWriteNeverBlocks) {
  struct sockaddr_in to = Addr(kDeviceHost, 5000);
  ASSERT_EQ(socket_->Connect(reinterpret_cast<struct sockaddr*>(&to), sizeof(to)), 0);
  Incoming(256, 6000, {"stranger"});
  Incoming(260, 5000, {"friend"});
  WaitPending(2);
  char buffer[32];
  // A failure underneath is reported, not taken for "nothing from the peer".
  errno = 0;
  EXPECT_EQ(socket_->Recv(nullptr, 10, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // The stranger's datagram is first in line: this read discards it and returns 0, and the next
  // one gets "friend". It also shows that the failed read above consumed nothing.
  EXPECT_EQ(socket_->Recv(buffer, sizeof(buffer), 0), 0);
  ASSERT_EQ(socket_->Recv(buffer, sizeof(buffer), 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "friend");
  // A can-write notice for a pair without a peer leaves the socket writable.
  socket_->BlockSocketWrite(kConnection, 999);
  EXPECT_EQ(socket_->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  // Stream 999 has no peer, so only the descriptor passed along can lead the notice to the socket.
  OnLoop([&] { manager_->SocketCanWrite(kConnection, 999, socket_->GetFd()); });
  EXPECT_NE(socket_->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  // AF_UNSPEC disconnects; an unconnected Send is refused.
  struct sockaddr unspec {};
  EXPECT_EQ(socket_->Connect(&unspec, sizeof(unspec)), 0);
  errno = 0;
  EXPECT_EQ(socket_->Send("x", 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A drain that finds a refused peer's ring already empty names the ring's
// descriptor, the peer's inner one: the notice must reach the peer's socket.
TEST_F(DatagramSocketTest, ACanWriteNoticeForAPeersInnerDescriptorReachesItsSocket) {
  ASSERT_EQ(SendTo("out", kDeviceHost, 1090), 3);
  Settle();
  std::shared_ptr<UdpConnectionInfo> peer = socket_->GetConnInfoByAddr(Host(kDeviceHost, 1090));
  ASSERT_TRUE(peer);
  ASSERT_GT(peer->inner_fd(), 0);
  // If both descriptors were equal, the notice below would find the socket directly and prove
  // nothing.
  ASSERT_NE(peer->inner_fd(), socket_->GetFd());
  socket_->BlockSocketWrite(kConnection, peer->stream_id());
  ASSERT_EQ(socket_->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  OnLoop([&] { manager_->SocketCanWrite(kConnection, 0, peer->inner_fd()); });
  EXPECT_NE(socket_->GetSocketPollerStatus() & kSocketEvtWritable, 0);
}

TEST_F(DatagramSocketTest, PeersOutlivingTheManagerAnswerAsDetached) {
  Incoming(256, 5000, {"kept"});
  WaitPending(1);
  ASSERT_EQ(SendTo("out", kDeviceHost, 1090), 3);
  Settle();
  // Counted while two peers hold a descriptor each: the incoming one at port 5000 and the outgoing
  // one at 1090. Hence the + 2 after the close.
  const int held = FreeDescriptors();
  manager_.reset();
  errno = 0;
  EXPECT_EQ(SendTo("late", kDeviceHost, 1090), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(RecvFrom(10).bytes, "kept");
  EXPECT_EQ(RecvFrom(10).result, 0);
  // The peers' descriptors go back to the pool with the socket's close.
  EXPECT_EQ(socket_->CloseSocket(), 0);
  EXPECT_EQ(FreeDescriptors(), held + 2);
}

}  // namespace
}  // namespace net
