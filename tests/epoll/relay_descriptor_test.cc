// Relay descriptors: a TCP socket made outside the pool, registered with
// UpdateEpollFd and RegisterEpollCallback, reports each readiness once and
// again only when its owner asks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "epoll/epoll_loop.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_server.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::Counter;
using epoll_test::SizePool;

EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// One counter for each kind of event, so a test can also assert that the other kinds did not
// occur.
struct Reports {
  Counter readable;
  Counter writable;
  Counter error;
};

void OnReport(int32_t /*fd*/, IPEndPoint /*local*/, int32_t event, void* context) {
  // The context is the pointer given at registration. The counters do their own locking, so the
  // callback may run on a loop thread while the test reads them.
  auto* r = static_cast<Reports*>(context);
  if (event == kSocketEventData) r->readable.Notify();
  if (event == kSocketEventCanWrite) r->writable.Notify();
  if (event == kSocketEventError) r->error.Notify();
}

// A connected loopback TCP pair: |ours| non-blocking, |theirs| blocking.
struct TcpPair {
  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, listen(listener, 1));
    // The bind asked for port 0, so the port to connect to is known only from here on.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ours = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // A non-blocking connect usually returns before the connection stands, so its result is not
    // looked at. The blocking accept and the poll for POLLOUT below show that both ends are ready.
    connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    theirs = accept(listener, nullptr, nullptr);
    close(listener);
    pollfd p{ours, POLLOUT, 0};
    EXPECT_EQ(1, poll(&p, 1, epoll_test::kDeadlineMs));
  }
  ~TcpPair() {
    // A test that closes the descriptor itself sets ours to -1; a second close could hit an
    // unrelated descriptor that has taken the number.
    if (ours >= 0) close(ours);
    close(theirs);
  }
  void Drain() {
    char buf[4096];
    // Works because ours is non-blocking: the loop ends with EAGAIN once the buffer is empty. It
    // is meant for a pair whose far end is still open, since an end of stream would return 0
    // instead.
    while (recv(ours, buf, sizeof(buf), 0) > 0) {
    }
    EXPECT_EQ(EAGAIN, errno);
  }
  int ours = -1;
  int theirs = -1;
};

class RelayDescriptorTest : public testing::Test {
 protected:
  void SetUp() override {
    SizePool(0, 0, 2);
    // fd_ is the pool's number for the socket and pair_.ours the system's. The oxa calls take the
    // first; recv, close and Watched() go by the second.
    fd_ = Pool()->AddExternalSocket(pair_.ours);
    oxa::UpdateEpollFd(true, fd_, epoll_test::Loopback(0));
    ASSERT_TRUE(oxa::RegisterEpollCallback(0, fd_, &reports_, true, &OnReport));
  }
  // Gives the poll mask: 0 means the entry exists without any interest, -1 that there is no entry.
  int Watched() { return Pool()->GetEpollServer()->WatchedEventsForTest(pair_.ours); }

  TcpPair pair_;
  Reports reports_;
  int32_t fd_ = -1;
};

TEST_F(RelayDescriptorTest, ReadableAgainOnlyAfterRearm) {
  EXPECT_EQ(POLLIN, Watched()) << "a relay descriptor is not watched for writing unasked";
  ASSERT_EQ(3, send(pair_.theirs, "abc", 3, 0));
  ASSERT_TRUE(reports_.readable.WaitFor(1));
  pair_.Drain();
  ASSERT_EQ(3, send(pair_.theirs, "def", 3, 0));
  // The report dropped the read interest: nothing can report the new bytes.
  EXPECT_EQ(0, Watched());
  // Still 1 although "def" lies unread in the socket.
  EXPECT_EQ(1, reports_.readable.value());
  // No further send is needed: the bytes that came while the interest was off are reported as soon
  // as reading is asked for again.
  oxa::ObserveEpollFd(fd_, true, false);
  ASSERT_TRUE(reports_.readable.WaitFor(2));
  EXPECT_EQ(0, reports_.writable.value());
}

TEST_F(RelayDescriptorTest, WritableOncePerAsk) {
  oxa::ObserveEpollFd(fd_, false, true);
  ASSERT_TRUE(reports_.writable.WaitFor(1));
  // The false for reading in the call above left the read interest in place, so the mask falls
  // back to POLLIN and not to 0.
  EXPECT_EQ(POLLIN, Watched()) << "write interest is one-shot";
  EXPECT_EQ(1, reports_.writable.value());
  // An idle connection has buffer space at once, so each ask is answered without any traffic.
  oxa::ObserveEpollFd(fd_, false, true);
  ASSERT_TRUE(reports_.writable.WaitFor(2));
  EXPECT_EQ(0, reports_.readable.value());
}

TEST_F(RelayDescriptorTest, PeerCloseIsReportedAndRemovalLeavesNothing) {
  close(pair_.theirs);
  pair_.theirs = socket(AF_INET, SOCK_STREAM, 0);  // keeps the destructor simple
  ASSERT_TRUE(reports_.readable.WaitFor(1));
  char c;
  EXPECT_EQ(0, recv(pair_.ours, &c, 1, 0)) << "the close reads as end of stream";

  // Record, pair, then the socket.
  oxa::UpdateEpollFd(false, fd_, epoll_test::Loopback(0));
  // Done while pair_.ours is still open, so the system cannot hand its number to a new socket that
  // the pool would still map to fd_.
  Pool()->ClearSystemSocketMapping(fd_);
  EXPECT_EQ(-1, Pool()->FindRealSystemSocket(fd_));
  // The two lookups signal a missing pair differently: -1 for the system descriptor, 0 for the
  // pool's number.
  EXPECT_EQ(0, Pool()->GetMappedSystemSocket(pair_.ours));
  EpollFdInfo info;
  EXPECT_FALSE(Pool()->GetEpollLoop()->FindRecordForTest(fd_, &info));
  EXPECT_EQ(-1, Watched()) << "no poll entry is left";
  close(pair_.ours);
  pair_.ours = -1;
}

}  // namespace
}  // namespace net
