// Concurrency: sockets closed and re-created while the kernel hands their
// numbers out again, per-socket blocked marks, and writers that must never
// miss their wake-up.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <thread>

#include "base/bind.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_server.h"
#include "epoll/socket_calls.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::ClientEndpointDouble;
using epoll_test::Counter;
using epoll_test::Datagram;
using epoll_test::Keep;
using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RecordingUser;
using epoll_test::RunOn;
using epoll_test::Stack;
using epoll_test::UdpPeer;
using epoll_test::WriterDouble;

// Puts sockets and writers under load from several threads and looks for leaked descriptors, stale
// registrations and lost wake-ups. Work is posted to the loop that owns each descriptor, and the
// test thread waits on counters before it looks at results. Objects that posted tasks or callbacks
// point to go through Keep, so that late calls still find them. The poll seam records invalid
// descriptors, and the refusing sendto creates blocked writers on demand.
EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// Which registrations (socket, serial) each poll answered POLLNVAL for.
std::mutex& g_nval_mu = *new std::mutex;
// One element per poll, empty when nothing was invalid, so that neighbours in the vector are
// consecutive polls.
auto& g_nval = *new std::vector<std::vector<std::pair<int, uint64_t>>>;
EpollSocketCalls::PollFn g_real_poll = nullptr;

// Pairs each invalid number with its registration serial, because a number alone cannot tell a
// stale entry from a new socket that was given the same number.
int NvalRecordingPoll(pollfd* fds, unsigned long count, int timeout_ms) {
  int n = g_real_poll(fds, count, timeout_ms);
  std::vector<std::pair<int, uint64_t>> bad;
  EpollServer* server = EpollLoopThreadPool::GetInstance()->GetEpollServer();
  // With a result of 0 or less there are no answers to read, so the loop is skipped and an empty
  // element is recorded.
  for (unsigned long i = 0; n > 0 && i < count; ++i)
    if (fds[i].revents & POLLNVAL)
      bad.emplace_back(fds[i].fd, server->RegistrationSerialForTest(fds[i].fd));
  std::lock_guard<std::mutex> lock(g_nval_mu);
  g_nval.push_back(bad);
  return n;
}

// An entry may be found invalid once, when its socket closes during a poll, but the server must
// have dropped it by the next one.
TEST(EpollStressTest, CloseAndRecreateWhileNumbersAreReused) {
  g_real_poll = GetEpollSocketCalls().poll.load();
  GetEpollSocketCalls().poll = &NvalRecordingPoll;
  epoll_test::SizePool(0, 0, 2);
  UdpPeer peer;
  // Taken with the pool and the peer in place but before the endpoints exist, so the list is
  // restored only if all their sockets get closed.
  const std::vector<std::string> before = epoll_test::OpenSocketsAndEvents();
  constexpr int kRounds = 1500;
  // One per stack. The failure count is atomic because the loop writes it and the test thread
  // reads it.
  struct Runner {
    Stack* stack;
    RecordingUser* user;
    ClientEndpointDouble* endpoint;
    base::MessageLoop* loop = nullptr;
    Counter done;
    std::atomic<int> failures{0};
  };
  Runner* runners[2];
  for (auto& r : runners) {
    r = Keep(new Runner);
    r->stack = epoll_test::MakeStack();
    r->user = Keep(new RecordingUser);
    r->endpoint = Keep(new ClientEndpointDouble(r->stack, r->user));
    ASSERT_GT(r->endpoint->Create(Loopback(0)), 0);
    r->loop = r->stack->port.get_runtime_loop(r->endpoint->fd());
  }
  IPEndPoint to = peer.address();
  for (Runner* r : runners) {
    // All rounds run as one task, so whatever is posted to this loop meanwhile waits until they
    // are over. The receive thread keeps polling and sees the sockets vanish under it.
    r->loop->PostTask(FROM_HERE, base::BindOnce([](Runner* r, IPEndPoint to) {
      for (int i = 0; i < kRounds; ++i) {
        // Built anew in each round, since Reset changes the descriptor and port it has to use.
        WriterDouble writer(&r->stack->proxy, r->endpoint->fd(),
                            Loopback(r->endpoint->port()));
        writer.Write(Datagram(static_cast<uint64_t>(i), 20), to);
        if (r->endpoint->Reset(Loopback(0)) == 0) r->failures++;
      }
      r->done.Notify();
    }, r, to));
  }
  // A third thread makes and drops pool sockets meanwhile.
  std::atomic<bool> stop{false};
  // The kernel gives out the lowest free number, so these short-lived sockets compete for the
  // numbers the two runners have just released.
  std::thread churn([&] {
    while (!stop.load()) {
      int32_t fd = Pool()->create_fd();
      if (fd > 0) Pool()->close_fd(fd);
    }
  });
  for (Runner* r : runners) ASSERT_TRUE(r->done.WaitFor(1, 60000));
  stop = true;
  churn.join();
  for (Runner* r : runners) {
    EXPECT_EQ(0, r->failures.load());
    // Closed on the owning loop, before the list of open sockets is compared.
    RunOn(r->loop, [r] { r->endpoint->Close(); });
  }
  EXPECT_EQ(before, epoll_test::OpenSocketsAndEvents());
  // The receive thread is still polling and appending, so the lock is held for the whole scan.
  std::lock_guard<std::mutex> lock(g_nval_mu);
  // Starts at 1 to have a predecessor. Socket 7 with serial 10 followed by 7 with serial 11 is a
  // reused number and passes; 7 with serial 10 twice is a stale entry and fails.
  for (size_t i = 1; i < g_nval.size(); ++i)
    for (const auto& reg : g_nval[i])
      EXPECT_EQ(g_nval[i - 1].end(), std::find(g_nval[i - 1].begin(), g_nval[i - 1].end(), reg))
          << "POLLNVAL twice in a row for socket " << reg.first;
}

// Each stack has a real socket of its own, so a mark shared between sockets would leave one of the
// two writers waiting.
TEST(EpollStressTest, BlockedMarksArePerSocket) {
  epoll_test::InstallRefusingSendto();
  epoll_test::SizePool(0, 0, 2);
  UdpPeer peer;
  WriterDouble* writers[2];
  base::MessageLoop* loops[2];
  for (int i = 0; i < 2; ++i) {
    Stack* stack = epoll_test::MakeStack();
    auto* endpoint = Keep(new ClientEndpointDouble(stack, Keep(new RecordingUser)));
    ASSERT_GT(endpoint->Create(Loopback(0)), 0);
    writers[i] = Keep(new WriterDouble(&stack->proxy, endpoint->fd(), Loopback(endpoint->port())));
    loops[i] = stack->port.get_runtime_loop(endpoint->fd());
  }
  // Both sockets refuse once; both report writable in the same cycle, and
  // each socket's writers are woken by its own report.
  epoll_test::RefuseNextSends(2);
  int32_t r[2];
  // RunOn finishes the first write before the second starts, so each writer gets exactly one of
  // the two refusals.
  for (int i = 0; i < 2; ++i)
    RunOn(loops[i], [&, i] { r[i] = writers[i]->Write(Datagram(1, 20), peer.address()); });
  EXPECT_EQ(-1, r[0]);
  EXPECT_EQ(-1, r[1]);
  EXPECT_TRUE(writers[0]->completions().WaitFor(1));
  EXPECT_TRUE(writers[1]->completions().WaitFor(1));
}

// A writer on its loop that sends, and after a -1 sends again only from its
// completion callback.
struct ChainWriter {
  Stack* stack = nullptr;
  int32_t fd = 0;
  IPEndPoint self, peer;
  base::MessageLoop* loop = nullptr;
  // Counts attempts, not deliveries: a refused datagram is not sent again, and the next step moves
  // on to a new one.
  int remaining = 0;
  bool waiting = false;
  int lost = 0;  // sends attempted while still waiting: a missed wake-up
  Counter finished;

  void Step() {
    if (remaining == 0) {
      finished.Notify();
      return;
    }
    // The callback clears the flag before it steps, so finding it set means that something other
    // than the wake-up got here.
    if (waiting) ++lost;
    --remaining;
    int32_t r = stack->proxy.udpSend(
        fd, "0123456789abcdef", 16, self, peer,
        base::BindRepeating([](ChainWriter* w, int32_t) {
          // Must come before Step, or each proper wake-up would be counted as lost.
          w->waiting = false;
          w->Step();
        }, this),
        nullptr);
    if (r == -1) {
      // Set after udpSend returns, which is sound because the completion arrives as a later call
      // on this loop. If the wake-up is lost, no further step is posted and the chain stops.
      waiting = true;
      return;
    }
    // Posting instead of calling Step directly keeps the stack flat over thousands of sends and
    // lets completions run in between.
    loop->PostTask(FROM_HERE, base::BindOnce([](ChainWriter* w) { w->Step(); }, this));
  }
};

// Two loops write to one socket while sends are being refused, so a writer may be listing itself
// just as the writable report is handled on another thread.
TEST(EpollStressTest, NoWriterMissesItsWakeUp) {
  epoll_test::InstallRefusingSendto();
  epoll_test::SizePool(0, 0, 2);
  UdpPeer peer;
  Stack* stack = epoll_test::MakeStack();
  auto* first = Keep(new ClientEndpointDouble(stack, Keep(new RecordingUser)));
  ASSERT_GT(first->Create(Loopback(0)), 0);
  auto* second = Keep(new ClientEndpointDouble(stack, Keep(new RecordingUser)));
  ASSERT_GT(second->Create(Loopback(0)), 0);  // a pseudo descriptor on the other loop
  FdInfor record;
  ASSERT_TRUE(stack->port.FindFdInforInAddrMap(second->fd(), &record));
  ChainWriter* writers[2];
  int32_t fds[2] = {first->fd(), second->fd()};
  for (int i = 0; i < 2; ++i) {
    writers[i] = Keep(new ChainWriter);
    writers[i]->stack = stack;
    writers[i]->fd = fds[i];
    // Both writers use the shared socket's address, although only the first owns the real
    // descriptor.
    writers[i]->self = record.self_address;
    writers[i]->peer = peer.address();
    writers[i]->loop = stack->port.get_runtime_loop(fds[i]);
    writers[i]->remaining = 3000;
  }
  // On a single loop the writers would take turns and the race would not be exercised.
  ASSERT_NE(writers[0]->loop, writers[1]->loop);
  epoll_test::RefuseEverySend(2);
  for (ChainWriter* w : writers)
    w->loop->PostTask(FROM_HERE, base::BindOnce([](ChainWriter* w) { w->Step(); }, w));
  for (ChainWriter* w : writers) ASSERT_TRUE(w->finished.WaitFor(1, 60000)) << "a writer stalled";
  epoll_test::RefuseEverySend(0);
  for (ChainWriter* w : writers) {
    // Read on the writer's own loop, where these fields are written, so no other synchronisation
    // is needed.
    RunOn(w->loop, [w] {
      EXPECT_EQ(0, w->lost);
      EXPECT_FALSE(w->waiting);
    });
  }
}

// With the network closed, a write returns -1 like a blocked one, yet no completion follows, while
// incoming datagrams are still delivered.
TEST(EpollStressTest, ClosedNetworkRefusesSendsAndKeepsReading) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  RecordingUser* user = Keep(new RecordingUser);
  auto* endpoint = Keep(new ClientEndpointDouble(stack, user));
  ASSERT_GT(endpoint->Create(Loopback(0)), 0);
  UdpPeer peer;
  WriterDouble* writer = Keep(new WriterDouble(&stack->proxy, endpoint->fd(), Loopback(endpoint->port())));
  oxa::param::system_net_closed().set_value(1);
  int32_t r = 0;
  RunOn(stack->port.get_runtime_loop(endpoint->fd()), [&] { r = writer->Write(Datagram(1, 20), peer.address()); });
  EXPECT_EQ(-1, r);
  ASSERT_TRUE(peer.SendTo(Loopback(endpoint->port()), Datagram(3, 20)));
  ASSERT_TRUE(user->count().WaitFor(1));
  EXPECT_EQ(0, writer->completions().value());
  // The parameter outlives this test, so it is put back for whatever runs next in the process.
  oxa::param::system_net_closed().set_value(0);
}

}  // namespace
}  // namespace net
