// The socket manager, the base socket and the stream socket over a driver
// double: ports, connect requests and their bounds, stream ownership,
// options, events, listen and accept, and the data paths.
#include <future>
#include <thread>

#include "base/bind.h"
#include "base/location.h"
#include "socket_manager_fixture.h"

namespace net {
namespace {

using socket_test::Addr;
using socket_test::EventLog;
using socket_test::Host;
using socket_test::kConnection;
using socket_test::kDeviceHost;
using socket_test::kServerHost;
using socket_test::Request;
using socket_test::SocketManagerTest;
using socket_test::FakeStreamDriver;

TEST_F(SocketManagerTest, BindHandsOutPortsFromTwoAndRefusesTakenOnes) {
  std::shared_ptr<TolmBaseSocket> a = NewSocket();
  std::shared_ptr<TolmBaseSocket> b = NewSocket();
  std::shared_ptr<TolmBaseSocket> c = NewSocket();
  ASSERT_EQ(Bind(a, 0), 0);
  ASSERT_EQ(Bind(b, 0), 0);
  EXPECT_EQ(a->local_port(), 2);
  EXPECT_EQ(b->local_port(), 3);
  errno = 0;
  // An explicit request for the port that b was given automatically.
  EXPECT_EQ(Bind(c, 3), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // Bound again: EINVAL, and the first address stays.
  EXPECT_EQ(Bind(a, 9), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a->local_port(), 2);
  // A closed socket's port is free again.
  manager_->RemoveSocket(b);
  // The failed attempt above left c unbound, so it may bind now without running into EINVAL.
  EXPECT_EQ(Bind(c, 3), 0);
}

TEST_F(SocketManagerTest, AFullPortSpaceRefusesAfterOneLapAndNeverGivesZero) {
  // The counter is wider than a port because a 16-bit one would wrap from 65535 to 0 and never end
  // the loop. Only port 40 is left, so the search has to pass over the taken ports to find it.
  for (uint32_t port = 1; port <= 65535; ++port)
    if (port != 40) manager_->ReservePortForTesting(static_cast<uint16_t>(port), 1);
  std::shared_ptr<TolmBaseSocket> last = NewSocket();
  ASSERT_EQ(Bind(last, 0), 0);
  EXPECT_EQ(last->local_port(), 40);
  std::shared_ptr<TolmBaseSocket> none = NewSocket();
  errno = 0;
  EXPECT_EQ(Bind(none, 0), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // A refused bind must leave the socket unbound, not marked as bound with no port.
  EXPECT_FALSE(none->bound());
}

TEST_F(SocketManagerTest, AnAcceptedSocketKeepsTheProxyTargetItsRequestNamed) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(1080);
  std::shared_ptr<SocketConnectRequest> carried = Request(kConnection, 256, 1080);
  carried->third = IPEndPoint({10, 99, 0, 2}, 8000);
  Deliver(carried);
  // This request names no target. Sockets are accepted in the order their requests came, so the
  // loop below expects a target first and none second.
  Deliver(Request(kConnection, 260, 1080));
  for (const bool with_target : {true, false}) {
    std::shared_ptr<TolmStreamSocket> accepted =
        std::dynamic_pointer_cast<TolmStreamSocket>(AcceptOne(listener));
    ASSERT_TRUE(accepted);
    IPEndPoint target;
    EXPECT_EQ(accepted->GetConnectProxyTarget(&target), with_target);
    if (with_target) {
      EXPECT_EQ(target, IPEndPoint({10, 99, 0, 2}, 8000));
    }
  }
}

TEST_F(SocketManagerTest, TheAgentsAcceptHandsOutASocketTheListenerQueued) {
  // The listener registers its queued sockets itself: the agent's accept
  // must not refuse the descriptor as taken.
  std::shared_ptr<TolmStreamSocket> listener = Listener(1080);
  // With an empty queue Accept would now fail at once instead of hanging the test.
  listener->AddSocketOpt(kTolmONonblock);
  Deliver(Request(kConnection, 256, 1080));
  struct sockaddr_in from {};
  int length = sizeof(from);
  const int fd = agent_.Accept(listener->GetFd(), reinterpret_cast<struct sockaddr*>(&from), &length);
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(agent_.GetSocketObj(fd));
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), kDeviceHost);
  // Accept posts work to the loop, which is run here before the test ends.
  Settle();
}

TEST_F(SocketManagerTest, StreamsAreKeyedOnTheIdPairNotTheirSum) {
  // (c, 258) and (c + 2, 256) sum alike.
  FakeStreamDriver other(kConnection + 2);
  // The second driver reports to the same manager, so both connections share one set of streams
  // and one listener.
  other.set_manager(manager_.get());
  connections_.Add(&other, loop_, Host(kServerHost + 1, 0));
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 258, 80));
  Deliver(Request(kConnection + 2, 256, 80));
  std::shared_ptr<TolmBaseSocket> first = AcceptOne(listener);
  std::shared_ptr<TolmBaseSocket> second = AcceptOne(listener);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, 258), first);
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection + 2, 256), second);
  // Each stream gets its own text, so bytes delivered to the wrong socket show up in the reads
  // below.
  DataIn(kConnection, 258, "for the first");
  DataIn(kConnection + 2, 256, "for the second", &other);
  EXPECT_EQ(RecvAll(first), "for the first");
  EXPECT_EQ(RecvAll(second), "for the second");
}

TEST_F(SocketManagerTest, ConnectRequestsTable) {
  struct Row {
    const char* name;
    bool listener;
    int repeats;
    // The manager's name selects the rule for source hosts: under the app server name a source
    // other than the connection's own device is refused, under the client name it is taken.
    const char* manager_name;
    uint32_t source_host;
    size_t queued;
    bool stream_closed;
    // A request stays recorded while its socket waits in the accept queue; a refused one leaves no
    // record.
    size_t requests_kept;
  };
  const Row rows[] = {
      {"a listener gets one socket per request, before any data", true, 2, kUeClientManagerName,
       kDeviceHost, 1, false, 1},
      {"nobody listening: refused, stream closed, nothing kept", false, 1, kUeClientManagerName,
       kDeviceHost, 0, true, 0},
      {"app server: the connection's own device is accepted", true, 1, kAppServerManagerName,
       kDeviceHost, 1, false, 1},
      {"app server: another host's source is refused", true, 1, kAppServerManagerName,
       kDeviceHost + 4, 0, true, 0},
      {"device side: any source is taken", true, 1, kUeClientManagerName, kDeviceHost + 4, 1,
       false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The manager goes first, so none is alive while its driver is replaced. Destroying the driver
    // and building a new one in the same storage clears its records but keeps its address, so
    // pointers to it stay usable.
    manager_.reset();
    driver_->~FakeStreamDriver();
    new (driver_.get()) FakeStreamDriver(kConnection);
    MakeManager(row.manager_name);
    std::shared_ptr<TolmStreamSocket> listener = row.listener ? Listener(80) : nullptr;
    // Each repeat carries the same connection and stream ids. In the first row the second delivery
    // is therefore a duplicate, and the queue stays at one socket.
    for (int i = 0; i < row.repeats; ++i) Deliver(Request(kConnection, 256, 80, 6, row.source_host));
    Settle();  // a refused stream is freed by a task of its own on the loop
    if (listener) {
      EXPECT_EQ(listener->accept_queue_size(), row.queued);
    }
    EXPECT_EQ(driver_->closed(256), row.stream_closed);
    EXPECT_EQ(driver_->deleted_count(256), row.stream_closed ? 1 : 0);
    EXPECT_EQ(manager_->connect_request_count(), row.requests_kept);
    if (listener) manager_->RemoveSocket(listener);
  }
}

TEST_F(SocketManagerTest, AConnectionHoldsAtMost1024Requests) {
  // The backlog of 4096 is well above the request limit, so a refusal below comes from that limit
  // and not from a full queue.
  std::shared_ptr<TolmStreamSocket> listener = Listener(80, 4096);
  OnLoop([&] {
    // The loop includes the limit itself and so sends one request too many: 1025, with stream ids
    // from 256 to 256 + 4 * 1024 = 4352.
    for (uint32_t i = 0; i <= kMaxConnectRequestsPerConnection; ++i)
      manager_->AddSocketConnectionCtrlInfor(Request(kConnection, 256 + 4 * i, 80));
  });
  const uint32_t last = 256 + 4 * static_cast<uint32_t>(kMaxConnectRequestsPerConnection);
  EXPECT_EQ(manager_->connect_request_count(), kMaxConnectRequestsPerConnection);
  EXPECT_EQ(listener->accept_queue_size(), kMaxConnectRequestsPerConnection);
  EXPECT_TRUE(driver_->closed(last));
  // Stream 4348 is the 1024th request and must survive, which pins the limit to the exact number.
  EXPECT_FALSE(driver_->closed(last - 4));
}

TEST_F(SocketManagerTest, TheBacklogBoundsTheQueueAndCloseFreesIt) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80, 2);
  Deliver(Request(kConnection, 256, 80));
  Deliver(Request(kConnection, 260, 80));
  Deliver(Request(kConnection, 264, 80));
  EXPECT_EQ(listener->accept_queue_size(), 2u);
  // With a backlog of 2, streams 256 and 260 fill the queue and 264 is closed instead of waiting
  // for room.
  EXPECT_TRUE(driver_->closed(264));
  EXPECT_FALSE(driver_->closed(256));

  // A blocking Accept woken by the listener's close fails with EINVAL, and
  // the queued sockets' descriptors go back to the pool.
  std::shared_ptr<TolmStreamSocket> empty = Listener(81);
  int result = 0;
  int error = 0;
  // This listener is blocking and has no requests, so its Accept needs a thread of its own.
  std::thread taker([&] {
    result = empty->Accept(nullptr);
    // errno belongs to the thread that made the call, so it has to be copied here and not after
    // the join.
    error = errno;
  });
  // The close reaches the taker whether it already waits or not.
  OnLoop([&] {
    empty->SetSocketTimeWait();
    empty->CloseSocket();
    listener->SetSocketTimeWait();
    listener->CloseSocket();
  });
  // The join also makes result and error readable: they are plain ints written by the other
  // thread.
  taker.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(listener->accept_queue_size(), 0u);
  // Closing a listener closes the streams of sockets nobody accepted, and their requests go with
  // them.
  EXPECT_TRUE(driver_->closed(256));
  EXPECT_TRUE(driver_->closed(260));
  EXPECT_EQ(manager_->connect_request_count(), 0u);
  // Only the two listeners still hold descriptors.
  EXPECT_EQ(FreeDescriptors(), 2100 - 1 - 2);
}

TEST_F(SocketManagerTest, AStreamClosedBeforeAcceptLeavesNoSocketRequestOrDescriptor) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  ASSERT_EQ(listener->accept_queue_size(), 1u);
  // The peer's close arrives while the socket is still queued, so the manager has to take it out
  // of the listener's queue as well.
  OnLoop([&] { manager_->OnClosedStream(kConnection, 256); });
  EXPECT_EQ(listener->accept_queue_size(), 0u);
  EXPECT_EQ(manager_->connect_request_count(), 0u);
  // Every descriptor handed out for the pending socket is free again.
  EXPECT_EQ(FreeDescriptors(), 2100 - 1 - 1);
  listener->AddSocketOpt(kTolmONonblock);
  errno = 0;
  EXPECT_EQ(listener->Accept(nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The readable bit was raised by the queued socket. Left set, it would announce a connection
  // that Accept cannot deliver.
  EXPECT_EQ(listener->GetSocketPollerStatus() & kSocketEvtReadable, 0);
}

// An Accept on another thread takes the queued socket off the queue before
// it enters it as the stream's owner. Data arriving in between stays in the
// stream for that socket: no second socket is made for the same stream.
TEST_F(SocketManagerTest, DataDuringAnAcceptMakesNoSecondSocket) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  ASSERT_EQ(listener->accept_queue_size(), 1u);
  // Taken while the pending socket already holds its descriptor, so a second socket for the stream
  // would lower the number.
  const int free_before = FreeDescriptors();
  // Emptying the queue by hand holds the state between the two steps of an Accept, with no need to
  // win a race between threads.
  std::vector<std::shared_ptr<TolmBaseSocket>> taken = listener->TakeAcceptQueue();
  ASSERT_EQ(taken.size(), 1u);
  DataIn(kConnection, 256, "abc");
  EXPECT_EQ(listener->accept_queue_size(), 0u);
  EXPECT_EQ(FreeDescriptors(), free_before);
  // All three bytes of "abc" are still in the stream, ready for the socket that was taken.
  EXPECT_EQ(driver_->GetAvailableDataCount(256), 3);
}

TEST_F(SocketManagerTest, DataBeforeAcceptIsReadAfterItInOrderAndPeekKeepsIt) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::string sent;
  // A repeating alphabet makes lost, doubled or swapped bytes visible as a break in the pattern.
  for (int i = 0; i < 4000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  DataIn(kConnection, 256, sent);
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  // 4000 bytes: three receive nodes; a peek crosses them and changes nothing.
  EXPECT_EQ(RecvAll(accepted, kTolmMsgPeekFlag), sent);
  // The second peek starts from the first byte again, which it could not do had the first one
  // moved the read position.
  EXPECT_EQ(RecvAll(accepted, kTolmMsgPeekFlag), sent);
  EXPECT_EQ(RecvAll(accepted), sent);
  EXPECT_EQ(RecvAll(accepted), "");
  // The real read gives all receive buffers back to the pool. A peek that took buffers without
  // returning them would leave this above 0.
  EXPECT_EQ(manager_->scheduler()->pool()->total_recv_consumed_buffer(), 0u);
  EXPECT_EQ(manager_->connect_request_count(), 0u);
}

TEST_F(SocketManagerTest, APeerCloseEndsTheStreamOnlyAfterWhatTheRingCouldNotHold) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  // The read loops below rely on EAGAIN to tell an empty ring from the end of the stream; a
  // blocking socket would wait instead.
  accepted->AddSocketOpt(kTolmONonblock);
  const int fd = accepted->GetFd();
  const std::string sent = ArrivePastTheShareThenClose(256);

  // The loop is busy while the application drains the ring: the refill it
  // asks for waits, and the stream still holds bytes.
  std::promise<void> release;
  HoldLoop(&release);
  std::string got;
  char buffer[65536];
  int n;
  // Ends on either -1 or 0, and the difference is the point of the test: -1 means more may follow,
  // 0 means the stream has ended.
  while ((n = agent_.Receive(fd, buffer, sizeof(buffer), 0)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
  }
  // Saved before the loop is released, since later calls may overwrite errno.
  const int error = errno;
  release.set_value();
  // Proves the setup worked: the ring alone could not hold everything sent, so bytes did remain in
  // the stream.
  ASSERT_LT(got.size(), sent.size());
  EXPECT_EQ(n, -1) << "the end was reported with bytes still in the stream";
  EXPECT_EQ(error, EAGAIN);
  // The bound turns a refill that never comes into a failed size check instead of an endless loop.
  for (int rounds = 0; rounds < 10000; ++rounds) {
    n = agent_.Receive(fd, buffer, sizeof(buffer), 0);
    if (n == 0) break;
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      Settle();  // the loop refills the ring from the stream
      continue;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), sent.size());
  // Compared as a bool so that a mismatch does not print both long strings.
  EXPECT_TRUE(got == sent);
  // The end is lasting: reading again after the first 0 gives 0 once more.
  EXPECT_EQ(agent_.Receive(fd, buffer, sizeof(buffer), 0), 0);
}

TEST_F(SocketManagerTest, DataForAClosedAndFreedSocketIsOwnerless) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  const int fd = accepted->GetFd();
  // The close runs on the loop, then the manager, the agent's table and the test each let go of
  // the socket. A reference left in one of them would keep it alive and defeat the case.
  OnLoop([&] { accepted->CloseSocket(); });
  manager_->RemoveSocket(accepted);
  agent_.RemoveSocketObj(fd);
  accepted.reset();
  DataIn(kConnection, 256, "late bytes");
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, 256), nullptr);
}

TEST_F(SocketManagerTest, OptionsTable) {
  std::shared_ptr<TolmBaseSocket> socket = NewSocket();
  socket->SetSocketError(ECONNRESET);
  int value = 0;
  int length = sizeof(value);
  ASSERT_EQ(socket->GetSockOpt(0xFFFF, kTolmSoError, &value, &length), 0);
  EXPECT_EQ(value, ECONNRESET);
  // Reading the error clears it, so ECONNRESET is reported once and the second read gives 0.
  ASSERT_EQ(socket->GetSockOpt(0xFFFF, kTolmSoError, &value, &length), 0);
  EXPECT_EQ(value, 0);

  ASSERT_EQ(socket->Fcntl(kTolmFSetFl, 0xFFFFFFFFL), 0);
  // Setting every bit stores only those in the mask, and the non-blocking bit is one of them.
  EXPECT_EQ(socket->Fcntl(kTolmFGetFl, 0), kTolmSetFlMask);
  EXPECT_TRUE(socket->IsNonBlocking());
  int off = 0;
  // Ioctl and Fcntl change the same non-blocking state: a zero here undoes what the flags set
  // above.
  ASSERT_EQ(socket->Ioctl(kTolmFionbio, &off), 0);
  EXPECT_TRUE(socket->IsBlocking());

  const int32_t timeout[2] = {3, 500};
  // The time-out is a pair of 32-bit values, 8 bytes in all, which is why the 4-byte form below is
  // refused.
  ASSERT_EQ(socket->SetSockOpt(0xFFFF, kTolmSoRcvTimeoOpt, timeout, 8), 0);
  const int32_t short_value = 9;
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"4-byte time-out", [&] { return socket->SetSockOpt(0xFFFF, kTolmSoRcvTimeoOpt, &short_value, 4); },
       EINVAL},
      {"unknown option", [&] { return socket->SetSockOpt(0xFFFF, 0x1234, &short_value, 4); }, ENOPROTOOPT},
      {"unknown get", [&] { return socket->GetSockOpt(0xFFFF, 0x1234, &value, &length); }, ENOPROTOOPT},
      {"unknown ioctl", [&] { return socket->Ioctl(0x5401, &off); }, ENOTTY},
      {"unknown fcntl", [&] { return socket->Fcntl(1, 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error);
  }
  int32_t read_back[2] = {0, 0};
  int read_length = sizeof(read_back);
  // Read after the failing calls, so it also shows that the refused 4-byte set left the stored
  // pair as it was.
  ASSERT_EQ(socket->GetSockOpt(0xFFFF, kTolmSoRcvTimeoOpt, read_back, &read_length), 0);
  EXPECT_EQ(read_back[0], 3);
  EXPECT_EQ(read_back[1], 500);
}

TEST_F(SocketManagerTest, ClosedStreamEventsAreForcedOnceAndResetStreamsDeletedOnce) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  auto log = std::make_shared<EventLog>();
  accepted->AddSocketEvtObserver(log);
  OnLoop([&] {
    manager_->OnClosedStream(kConnection, 256);
    // The repeated close must not notify again, so the log holds one readable and one writable
    // event.
    manager_->OnClosedStream(kConnection, 256);
  });
  EXPECT_EQ(accepted->status(), kSocketCloseWaiting);
  EXPECT_EQ(log->Count(kSocketEvtReadable, 1), 1);
  EXPECT_EQ(log->Count(kSocketEvtWritable, 1), 1);
  // Close-waiting: an unforced event wakes nobody, a forced one does.
  accepted->SocketEvtNotify(kSocketEvtReadable, 1, false);
  EXPECT_EQ(log->Count(kSocketEvtReadable, 1), 1);
  // The observer's count goes from 1 to 2 only through the force flag, as the status is unchanged.
  accepted->SocketEvtNotify(kSocketEvtReadable, 1, true);
  EXPECT_EQ(log->Count(kSocketEvtReadable, 1), 2);
  // A time-out after the close leaves the status alone.
  OnLoop([&] { accepted->OnConnectionTimeoutNotify(kConnection, 256); });
  EXPECT_EQ(accepted->status(), kSocketCloseWaiting);

  // A reset stream is not deleted again by the close.
  Deliver(Request(kConnection, 260, 80));
  std::shared_ptr<TolmBaseSocket> reset = AcceptOne(listener);
  ASSERT_TRUE(reset);
  OnLoop([&] {
    manager_->ConnectionReset(kConnection, 260);
    // Reset and close share one loop task, so no other task can run between them.
    reset->CloseSocket();
  });
  EXPECT_EQ(driver_->deleted_count(260), 0);
  EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, 260), nullptr);
  // Contrast with the reset stream: a stream the peer merely closed is deleted by the socket's own
  // close, exactly once despite two close notices.
  OnLoop([&] { accepted->CloseSocket(); });
  EXPECT_EQ(driver_->deleted_count(256), 1);
}

TEST_F(SocketManagerTest, ConnectWritesTheRequestItsDomainCalls) {
  struct Row {
    const char* name;
    int domain;
    bool proxy;
    int result;
    int error;
  };
  const Row rows[] = {
      {"plain", kTolmDomainPlain, false, 0, 0},
      {"proxy domain", kTolmDomainProxy, true, 0, 0},
      {"proxy domain without proxy", kTolmDomainProxy, false, -1, EDESTADDRREQ},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = manager_->CreateSocket(row.domain, kTolmStreamType, 0);
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(agent_.GetSocketObj(fd));
    ASSERT_EQ(Bind(socket, 0), 0);
    if (row.proxy) socket->SetProxyServerAddr(Host(9, 1080));
    // The driver and its list of requests are shared by all rows, so each row counts from where
    // the last one ended.
    const size_t before = driver_->requests().size();
    struct sockaddr_in target = Addr(kDeviceHost, 443);
    int result = 0;
    int error = 0;
    OnLoop([&] {
      errno = 0;
      result = socket->Connect(reinterpret_cast<struct sockaddr*>(&target), sizeof(target));
      // Connect runs on the loop's thread, so its errno is read there too.
      error = errno;
    });
    EXPECT_EQ(result, row.result);
    if (row.result != 0) {
      EXPECT_EQ(error, row.error);
      // A proxy socket with no proxy address fails before anything reaches the driver.
      EXPECT_EQ(driver_->requests().size(), before);
      continue;
    }
    ASSERT_EQ(driver_->requests().size(), before + 1);
    const SocketConnectRequest request = driver_->requests().back();
    EXPECT_EQ(request.first, socket->self());
    // The stream is opened towards the proxy when there is one, and the real target then travels
    // as the third address. A plain connect names the target here and leaves the third empty.
    EXPECT_EQ(request.second, row.proxy ? Host(9, 1080) : Host(kDeviceHost, 443));
    EXPECT_EQ(request.third.address().empty(), !row.proxy);
    if (row.proxy) {
      EXPECT_EQ(request.third, Host(kDeviceHost, 443));
    }
    EXPECT_EQ(socket->status(), kSocketEstablished);
    // The connecting side owns its stream at once, with no accept step in between.
    EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, request.stream_id), socket);
  }
}

TEST_F(SocketManagerTest, SendsGoThroughTheRingOrStraightIntoTheStream) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Send("ring bytes", 10, 0), 10);
  // Send only fills the ring. The bytes reach the stream in a task on the loop, so the driver is
  // checked after that has run.
  Settle();
  EXPECT_EQ(driver_->written(256), "ring bytes");

  // Direct: a send the stream takes nothing of clears writable, and the
  // driver's can-write notice sets it again.
  oxa::param::system_buffer_tcp().set_value(0);
  driver_->set_take_limit(0);
  // Without the ring, Send reports what the stream took: 0 bytes, not an error.
  EXPECT_EQ(accepted->Send("blocked", 7, 0), 0);
  EXPECT_EQ(accepted->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  OnLoop([&] { manager_->SocketCanWrite(kConnection, 256, 0); });
  EXPECT_NE(accepted->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  driver_->set_take_limit(-1);
  EXPECT_EQ(accepted->Send("direct", 6, 0), 6);
  EXPECT_EQ(driver_->written(256), "ring bytesdirect");
  // The setting is not part of the fixture's objects and would stay at 0 for later tests that
  // expect the ring.
  oxa::param::system_buffer_tcp().set_value(1);
}

TEST_F(SocketManagerTest, CloseWaitsForTheRingAndTheStreamsAcknowledgement) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  // The stream takes nothing, so "tail" stays in the ring, although Send already reported all 4
  // bytes as accepted.
  driver_->set_take_limit(0);
  ASSERT_EQ(accepted->Send("tail", 4, 0), 4);
  Settle();
  EXPECT_FALSE(accepted->CanClose());
  driver_->set_take_limit(-1);
  // The can-write notice is what restarts the stalled drain; raising the take limit alone moves no
  // bytes.
  OnLoop([&] { manager_->dataSendCanWrite(kConnection, 256); });
  Settle();
  EXPECT_EQ(driver_->written(256), "tail");
  // The ring is empty, but the stream has not seen the tail acknowledged.
  driver_->set_unacked(256, true);
  EXPECT_FALSE(accepted->CanClose());
  driver_->set_unacked(256, false);
  EXPECT_TRUE(accepted->CanClose());
  // A stream the peer reset does not wait.
  driver_->set_unacked(256, true);
  OnLoop([&] { manager_->ConnectionReset(kConnection, 256); });
  // The bytes are still unacknowledged, but after a reset no acknowledgement can come, so waiting
  // for one would never end.
  EXPECT_TRUE(accepted->CanClose());
}

TEST_F(SocketManagerTest, ANonBlockingCloseFinishesOnceRingAndStreamHoldNothing) {
  struct Row {
    const char* name;
    uint32_t stream_id;
    // What ends the wait once the ring drained into an unacknowledged stream.
    std::function<void()> end;
  };
  const Row rows[] = {
      {"the stream holds nothing more", 256,
       [&] {
         // The flag is cleared before the notice, because the socket has to find the stream empty
         // when the notice makes it look.
         driver_->set_unacked(256, false);
         OnLoop([&] { manager_->SocketBufferSendDone(kConnection, 256); });
       }},
      {"the peer closes the stream", 260,
       [&] { OnLoop([&] { manager_->OnClosedStream(kConnection, 260); }); }},
  };
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Deliver(Request(kConnection, row.stream_id, 80));
    std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
    ASSERT_TRUE(accepted);
    driver_->set_take_limit(0);
    ASSERT_EQ(accepted->Send("tail", 4, 0), 4);
    Settle();
    EXPECT_EQ(accepted->GetUnsentBytes(), 4);
    // Lets Close return at once with bytes unsent and leave the rest to the loop.
    accepted->AddSocketOpt(kTolmONonblock);
    const int fd = accepted->GetFd();
    EXPECT_EQ(agent_.Close(fd), 0);
    Settle();
    EXPECT_EQ(accepted->status(), kSocketTimeWait);
    // Close has reported success, yet the socket stays in the table because its ring still holds
    // the 4 bytes.
    EXPECT_EQ(agent_.GetSocketObj(fd), accepted);

    // The ring drains, but the stream has not seen the tail acknowledged.
    driver_->set_unacked(row.stream_id, true);
    // The stream is marked unacknowledged before it takes the bytes. The other way round there
    // would be a moment with ring and stream both empty, and the close could finish early.
    driver_->set_take_limit(-1);
    OnLoop([&] { manager_->dataSendCanWrite(kConnection, row.stream_id); });
    Settle();
    EXPECT_EQ(driver_->written(row.stream_id), "tail");
    EXPECT_EQ(accepted->GetUnsentBytes(), 0);
    // An empty ring is not enough: the socket keeps its descriptor until the stream is done too.
    EXPECT_EQ(agent_.GetSocketObj(fd), accepted);

    row.end();
    Settle();
    // The test still holds the object through its own pointer, but the descriptor and the stream
    // entry are gone.
    EXPECT_EQ(agent_.GetSocketObj(fd), nullptr);
    EXPECT_EQ(manager_->GetTolmBaseSocket(kConnection, row.stream_id), nullptr);
    EXPECT_EQ(driver_->deleted_count(row.stream_id), 1);
  }
}

TEST_F(SocketManagerTest, SelectWatchesTheManagersOwnDescriptorTable) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  Deliver(Request(kConnection, 260, 80));
  std::shared_ptr<TolmBaseSocket> readable = AcceptOne(listener);
  std::shared_ptr<TolmBaseSocket> idle = AcceptOne(listener);
  ASSERT_TRUE(readable && idle);
  DataIn(kConnection, 256, "ready");
  struct Row {
    const char* name;
    std::set<int> read;
    std::set<int> write;
    // The result adds up ready entries over both sets: in the last row one readable plus one
    // writable socket makes 2.
    int count;
    std::set<int> read_ready;
  };
  const Row rows[] = {
      {"data waiting", {readable->GetFd()}, {}, 1, {readable->GetFd()}},
      {"nothing to read, no wait", {idle->GetFd()}, {}, 0, {}},
      {"both read, one writable", {readable->GetFd(), idle->GetFd()}, {idle->GetFd()}, 2,
       {readable->GetFd()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // DoSelect strips the sets down to the ready descriptors, so it gets copies and the row keeps
    // what was asked.
    std::set<int> read = row.read;
    std::set<int> write = row.write;
    TolmSelectRequest request;
    request.read = &read;
    request.write = row.write.empty() ? nullptr : &write;
    // No waiting, so the idle row returns 0 immediately instead of blocking.
    request.timeout_ms = 0;
    EXPECT_EQ(manager_->DoSelect(&request), row.count);
    EXPECT_EQ(read, row.read_ready);
    if (!row.write.empty()) {
      EXPECT_EQ(write, row.write);
    }
  }
}

TEST_F(SocketManagerTest, ListenNeedsABoundSocket) {
  std::shared_ptr<TolmBaseSocket> socket = NewSocket();
  errno = 0;
  EXPECT_EQ(socket->Listen(5), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SocketManagerTest, SocketsOutlivingTheirManagerAnswerAsDetached) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  Deliver(Request(kConnection, 260, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  // These bytes reach the socket before the manager goes, which is why they can still be read
  // afterwards.
  DataIn(kConnection, 256, "kept");
  auto log = std::make_shared<EventLog>();
  accepted->AddSocketEvtObserver(log);
  // The manager's end counts as a lost connection for its sockets: observers are woken once, so
  // that a waiting reader notices.
  manager_.reset();
  EXPECT_EQ(accepted->status(), kSocketConnectionTimeout);
  EXPECT_EQ(log->Count(kSocketEvtReadable, 1), 1);
  errno = 0;
  EXPECT_EQ(accepted->Send("x", 1, 0), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  // Sending needs the manager and fails, while received bytes belong to the socket: they are read
  // first and the end follows.
  EXPECT_EQ(RecvAll(accepted), "kept");
  EXPECT_EQ(RecvAll(accepted), "");
  EXPECT_EQ(accepted->CloseSocket(), 0);
  EXPECT_EQ(accepted->GetSocketManager(), nullptr);
  // The socket still queued when the manager went left the table.
  EXPECT_EQ(FreeDescriptors(), 2100 - 1 - 2);
}

TEST_F(SocketManagerTest, TasksPostedBeforeTheManagerWentDoNothing) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  DataIn(kConnection, 256, "waiting");
  // The loop is held while a drain and the accept's delivery are posted and
  // the manager goes; then they run.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> held;
  loop_->PostTask(FROM_HERE, base::BindOnce(
                                 [](std::shared_future<void> wait, std::promise<void>* running) {
                                   // Signals that the loop is inside this task and then parks it
                                   // until the gate opens.
                                   running->set_value();
                                   wait.wait();
                                 },
                                 open, &held));
  // Without this wait the loop might not be parked yet and could run the tasks posted next while
  // the manager is alive.
  held.get_future().wait();
  std::shared_ptr<TolmBaseSocketIf> accepted;
  listener->AddSocketOpt(kTolmONonblock);
  // Accept and Send both succeed with the loop parked, as their remaining work is merely posted.
  ASSERT_GT(listener->Accept(&accepted), 0);
  EXPECT_EQ(accepted->Send("queued", 6, 0), 6);
  // The loop is still parked here, so the posted tasks are certain to run after the manager is
  // gone.
  manager_.reset();
  gate.set_value();
  Settle();
  // Send took 6 bytes into the ring, but the drain found no manager and wrote none of them.
  EXPECT_EQ(driver_->written(256), "");
  EXPECT_EQ(accepted->GetSocketStatus(), kSocketConnectionTimeout);
  char buffer[16];
  // "waiting" was never moved from the stream to this socket because that task also ran too late.
  // The socket has nothing stored and reports the end at once.
  EXPECT_EQ(accepted->Recv(buffer, sizeof(buffer), 0), 0);
  EXPECT_EQ(accepted->CloseSocket(), 0);
}

}  // namespace
}  // namespace net
