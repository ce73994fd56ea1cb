// Epoll server over real loopback sockets, observed through the poll seam.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_server.h"
#include "epoll/quic_socket_utils.h"
#include "epoll/socket_calls.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::Counter;
using epoll_test::LogCapture;

// Records what every poll was asked and answered.
struct PollRecord {
  std::vector<pollfd> asked;
  std::vector<pollfd> answered;
  int result = 0;
};

// Never destroyed: the receive thread polls through them until exit.
std::mutex& g_poll_mu = *new std::mutex;
std::vector<PollRecord>& g_polls = *new std::vector<PollRecord>;
EpollSocketCalls::PollFn g_real_poll = nullptr;
Counter& g_poll_entered = *new Counter;
// When set, replaces the server's poll time-out, so that a waiting poll can
// only end through a ready entry, however slow the test thread is.
std::atomic<int> g_poll_timeout_ms{0};

int RecordingPoll(pollfd* fds, unsigned long count, int timeout_ms) {
  PollRecord record;
  record.asked.assign(fds, fds + count);
  g_poll_entered.Notify();
  const int stretched = g_poll_timeout_ms.load();
  record.result = g_real_poll(fds, count, stretched != 0 ? stretched : timeout_ms);
  record.answered.assign(fds, fds + count);
  std::lock_guard<std::mutex> lock(g_poll_mu);
  g_polls.push_back(record);
  return record.result;
}

void InstallRecordingPoll() {
  g_real_poll = GetEpollSocketCalls().poll.load();
  GetEpollSocketCalls().poll = &RecordingPoll;
}

size_t PollCount() {
  std::lock_guard<std::mutex> lock(g_poll_mu);
  return g_polls.size();
}

class RecordingReceiver : public EpollEventCallback {
 public:
  void OnEvent(int32_t fd, EpollEvent* event) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.emplace_back(fd, event->in_events);
    }
    count_.Notify();
  }
  std::vector<std::pair<int, int>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  Counter& count() { return count_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, int>> events_;
  Counter count_;
};

EpollServer* Server() { return EpollLoopThreadPool::GetInstance()->GetEpollServer(); }

// Unregisters |fd| when the test leaves its scope, and waits until the
// receive thread has dropped it: declared after the receiver and the socket,
// so no poll reports to a receiver or a descriptor that is gone.
class ScopedRegistration {
 public:
  explicit ScopedRegistration(int fd) : fd_(fd) {}
  ~ScopedRegistration() {
    Server()->UnregisterFD(fd_);
    EXPECT_EQ(-1, Server()->WatchedEventsForTest(fd_));
  }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  int fd_;
};

TEST(EpollServerTest, OneShotInterestAndSelectiveReports) {
  InstallRecordingPoll();
  epoll_test::SizePool(0, 0, 2);
  epoll_test::UdpPeer a, b, sender;
  RecordingReceiver receiver;
  Server()->RegisterFD(a.fd(), &receiver, kEpollRegisterMask);
  Server()->RegisterFD(b.fd(), &receiver, kEpollRegisterMask);
  // Writable at once: EPOLLOUT first, then watched for reading only.
  ASSERT_TRUE(receiver.count().WaitFor(2));
  for (const auto& event : receiver.events()) EXPECT_EQ(static_cast<int>(kEpollOut), event.second);
  EXPECT_EQ(POLLIN, Server()->WatchedEventsForTest(a.fd()));
  {
    std::lock_guard<std::mutex> lock(g_poll_mu);
    bool saw_both = false;
    for (const auto& poll : g_polls)
      for (const auto& entry : poll.asked)
        saw_both = saw_both || (entry.fd == a.fd() && entry.events == (POLLIN | POLLOUT));
    EXPECT_TRUE(saw_both);
  }

  // Only the readable socket reaches the receiver, and only once until
  // someone re-arms it.
  ASSERT_TRUE(sender.SendTo(b.address(), "datagram-for-b"));
  ASSERT_TRUE(receiver.count().WaitFor(3));
  EXPECT_EQ(std::make_pair(b.fd(), static_cast<int>(kEpollIn)), receiver.events()[2]);
  EXPECT_EQ(0, Server()->WatchedEventsForTest(b.fd()));
  Server()->ObserveRead(b.fd());
  ASSERT_TRUE(receiver.count().WaitFor(4));
  EXPECT_EQ(b.fd(), receiver.events()[3].first);
  auto events = receiver.events();
  EXPECT_EQ(3, std::count_if(events.begin(), events.end(),
                             [&](const std::pair<int, int>& e) { return e.first == b.fd(); }));

  // An interest change after the removal creates nothing.
  Server()->UnregisterFD(a.fd());
  Server()->ObserveRead(a.fd());
  EXPECT_EQ(-1, Server()->WatchedEventsForTest(a.fd()));
  Server()->UnregisterFD(b.fd());
  EXPECT_EQ(-1, Server()->WatchedEventsForTest(b.fd()));
}

TEST(EpollServerTest, ReadPacketWithNothingQueuedIsSilent) {
  LogCapture::Get().Install();
  epoll_test::UdpPeer a;
  char buffer[64];
  IPEndPoint from;
  EXPECT_EQ(-1, QuicSocketUtils::ReadPacket(a.fd(), buffer, sizeof(buffer), &from));
  EXPECT_EQ(0u, LogCapture::Get().Count("ReadPacket"));
}

TEST(EpollServerTest, IdleCyclesNeverPoll) {
  LogCapture::Get().Install();
  InstallRecordingPoll();
  base::SetMinLogLevel(-3);  // cycles write a verbose line each
  epoll_test::SizePool(0, 0, 2);
  ASSERT_TRUE(LogCapture::Get().WaitFor("net::EpollServer::WaitForEventsAndExecuteCallbacks", 4));
  base::SetMinLogLevel(0);
  EXPECT_GE(Server()->idle_cycle_count(), 3);
  EXPECT_EQ(0u, PollCount());
}

TEST(EpollServerTest, PostedRegistrationEndsAWaitingPoll) {
  g_poll_timeout_ms = 60000;
  InstallRecordingPoll();
  epoll_test::SizePool(0, 0, 2);
  epoll_test::UdpPeer idle, busy, sender;
  RecordingReceiver receiver;
  ScopedRegistration idle_registration(idle.fd());
  ScopedRegistration busy_registration(busy.fd());
  Server()->RegisterFD(idle.fd(), &receiver, kEpollRegisterMask);
  ASSERT_TRUE(receiver.count().WaitFor(1));  // its EPOLLOUT
  // The second poll waits on the idle socket alone.
  ASSERT_TRUE(g_poll_entered.WaitFor(2));
  // Polls run one after another: the one entered last is the one waiting.
  const size_t before = static_cast<size_t>(g_poll_entered.value()) - 1;
  ASSERT_TRUE(sender.SendTo(busy.address(), "waiting-datagram"));
  Server()->RegisterFD(busy.fd(), &receiver, kEpollRegisterMask);
  ASSERT_TRUE(receiver.count().WaitFor(2));
  EXPECT_EQ(busy.fd(), receiver.events()[1].first);
  EXPECT_TRUE(receiver.events()[1].second & kEpollIn);
  // The poll that was waiting ended through the wake-up entry, not its
  // time-out. Copied out: the registrations' removal needs the lock.
  PollRecord woken;
  {
    std::lock_guard<std::mutex> lock(g_poll_mu);
    ASSERT_GT(g_polls.size(), before);
    woken = g_polls[before];
  }
  EXPECT_EQ(Server()->wakeup_fd(), woken.answered[0].fd);
  EXPECT_NE(0, woken.answered[0].revents & POLLIN);
  EXPECT_GE(woken.result, 1);
}

}  // namespace
}  // namespace net
