// Select and epoll over socket doubles, with readiness raised on the
// sockets' loop as the sockets do; and the restart cycles that free a
// manager and its sockets under blocked callers. These run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "base/sync_waiter.h"

namespace net {
namespace testing_doubles {
namespace {

class SelectTest : public AgentFixture {};

int EventFd(const oxa::TolmEpollEvent& event) {
  int fd;
  std::memcpy(&fd, event.data, sizeof(fd));
  return fd;
}

TEST_F(SelectTest, ReportsReadinessAndWaitsForIt) {
  auto [a, b] = Pair();
  // Time-out 0 without data: 0 at once, the set emptied.
  oxa::TolmFdSet read{b};
  timeval zero{0, 0};
  EXPECT_EQ(tolm_select(0, &read, nullptr, nullptr, &zero), 0);
  EXPECT_TRUE(read.empty());

  // A null time-out wakes when data arrives from the loop.
  auto peer = Double(a);
  OnLoop([peer] { peer->Send("x", 1, 0); });
  read = {b};
  EXPECT_EQ(tolm_select(0, &read, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read, oxa::TolmFdSet{b});

  // In both sets: reported in each where ready.
  read = {b};
  oxa::TolmFdSet write{b};
  EXPECT_EQ(tolm_select(0, &read, &write, nullptr, &zero), 2);
  char byte;
  ASSERT_EQ(tolm_recv(b, &byte, 1, 0), 1);
  read = {b};
  write = {b};
  EXPECT_EQ(tolm_select(0, &read, &write, nullptr, &zero), 1);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(write, oxa::TolmFdSet{b});
  // Either change wakes a waiter on both: writability comes back.
  auto far = Double(b);
  far->RaiseWritable(false);
  OnLoop([far] { far->RaiseWritable(true); });
  read = {b};
  write = {b};
  EXPECT_EQ(tolm_select(0, &read, &write, nullptr, nullptr), 1);
  EXPECT_EQ(write, oxa::TolmFdSet{b});

  // An unknown descriptor after a valid one lands in the except set.
  oxa::TolmFdSet valid_first{b, kPoolEnd - 1};
  oxa::TolmFdSet except;
  EXPECT_EQ(tolm_select(0, &valid_first, nullptr, &except, &zero), 1);
  EXPECT_EQ(except, oxa::TolmFdSet{kPoolEnd - 1});
}

TEST_F(SelectTest, TheLowestDescriptorPicksTheManager) {
  int vacant = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  auto [a, b] = Pair();
  ASSERT_EQ(tolm_close(vacant), 0);
  ASSERT_LT(vacant, a);
  oxa::TolmFdSet read{vacant, a, b};
  timeval zero{0, 0};
  errno = 0;
  EXPECT_EQ(tolm_select(0, &read, nullptr, nullptr, &zero), -1);
  EXPECT_EQ(errno, EBADF);
  // The write set picks when the read set is empty.
  oxa::TolmFdSet empty;
  oxa::TolmFdSet write{b};
  EXPECT_EQ(tolm_select(0, &empty, &write, nullptr, &zero), 1);
}

TEST_F(SelectTest, AFlickerDoesNotEndTheWaitEarly) {
  auto [a, b] = Pair();
  auto far = Double(b);
  std::atomic<bool> stop{false};
  std::thread flicker([&] {
    while (!stop) {
      oxa::SyncWaiter done;
      OnLoop([&] {
        far->RaiseReadable(true);
        far->RaiseReadable(false);
        done.Release();
      });
      done.Wait();
    }
  });
  oxa::TolmFdSet read{b};
  timeval limit{0, 300000};
  Clock::time_point start = Clock::now();
  // A wake-up while nothing is ready waits again for the rest.
  int result = tolm_select(0, &read, nullptr, nullptr, &limit);
  int64_t waited = MsSince(start);
  stop = true;
  flicker.join();
  // The flicker may be caught while on; if not, the full time passed.
  if (result == 0) {
    EXPECT_GE(waited, 300);
  } else {
    EXPECT_EQ(result, 1);
  }
  EXPECT_LT(waited, kDeadlineMs);
  (void)a;
}

TEST_F(SelectTest, ACloseFromAnotherThreadEndsEveryWaitOnTheDescriptor) {
  auto [a, b] = Pair();
  auto kept = Double(b);  // alive after the close, and notified then
  std::atomic<int> select_result{0};
  std::atomic<int> select_error{0};
  std::atomic<int> except_fd{0};
  std::atomic<int> recv_result{0};
  std::atomic<int> recv_error{0};
  std::thread selecter([&] {
    oxa::TolmFdSet read{b};
    oxa::TolmFdSet except;
    select_result = tolm_select(0, &read, nullptr, &except, nullptr);
    select_error = errno;
    except_fd = except.empty() ? 0 : *except.begin();
  });
  std::thread receiver([&] {
    char buffer[4];
    recv_result = tolm_recv(b, buffer, sizeof(buffer), 0);
    recv_error = errno;
  });
  // Both wait on the socket's poller before the close.
  while (manager_->selects < 2) std::this_thread::yield();
  EXPECT_EQ(tolm_close(b), 0);
  selecter.join();
  receiver.join();
  EXPECT_EQ(select_result, 1);
  EXPECT_EQ(except_fd, b);
  EXPECT_EQ(recv_result, -1);
  EXPECT_EQ(recv_error, EBADF);
  // Notified later, the socket reaches no wait object that is gone.
  kept->RaiseReadable(true);
  kept->RaiseWritable(true);
  (void)a;
  (void)select_error;
}

class EpollTest : public AgentFixture {
 protected:
  int Add(int epfd, int fd, uint32_t events, int op = oxa::kTolmEpollCtlAdd) {
    oxa::TolmEpollEvent event{};
    event.events = events;
    std::memcpy(event.data, &fd, sizeof(fd));
    return tolm_epoll_ctl(epfd, op, fd, &event);
  }
  // Prepares and waits; the events by descriptor.
  std::vector<std::pair<int, uint32_t>> Wait(int epfd, int max, int timeout_ms) {
    std::vector<oxa::TolmEpollEvent> events(static_cast<size_t>(max));
    tolm_epoll_prepare_wait(epfd);
    int n = tolm_epoll_wait(epfd, events.data(), max, timeout_ms);
    std::vector<std::pair<int, uint32_t>> out;
    for (int i = 0; i < n; ++i) {
      const oxa::TolmEpollEvent& event = events[static_cast<size_t>(i)];
      uint32_t bits = event.events;
      out.emplace_back(EventFd(event), bits);
    }
    return out;
  }
  using Events = std::vector<std::pair<int, uint32_t>>;
};

TEST_F(EpollTest, LevelEdgeControlAndClose) {
  int epfd = tolm_epoll_create(1);
  auto [a, b] = Pair();
  auto writer = Double(a);
  // Level: reported until read; edge: once per transition.
  ASSERT_EQ(Add(epfd, b, oxa::kTolmEpollIn), 0);
  writer->Send("xy", 2, 0);
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{b, oxa::kTolmEpollIn}}));
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{b, oxa::kTolmEpollIn}}));
  char buffer[4];
  ASSERT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), 2);
  EXPECT_EQ(Wait(epfd, 8, 0), Events{});

  errno = 0;
  EXPECT_EQ(Add(epfd, b, oxa::kTolmEpollIn), -1);
  EXPECT_EQ(errno, EEXIST);
  for (int op : {oxa::kTolmEpollCtlDel, oxa::kTolmEpollCtlMod}) {
    errno = 0;
    EXPECT_EQ(Add(epfd, a, oxa::kTolmEpollIn, op), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  errno = 0;
  EXPECT_EQ(Add(epfd, a, oxa::kTolmEpollIn, 9), -1);
  EXPECT_EQ(errno, EINVAL);
  int unbound = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  errno = 0;
  EXPECT_EQ(Add(epfd, unbound, oxa::kTolmEpollIn), -1);
  EXPECT_EQ(errno, EBADF);

  // Edge with both directions, then modified to level reading only.
  ASSERT_EQ(Add(epfd, a, oxa::kTolmEpollIn | oxa::kTolmEpollOut | oxa::kTolmEpollEt), 0);
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{a, oxa::kTolmEpollOut}}));
  EXPECT_EQ(Wait(epfd, 8, 0), Events{});
  Double(b)->Send("z", 1, 0);
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{a, oxa::kTolmEpollIn}}));
  EXPECT_EQ(Wait(epfd, 8, 0), Events{});
  ASSERT_EQ(Add(epfd, a, oxa::kTolmEpollIn, oxa::kTolmEpollCtlMod), 0);
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{a, oxa::kTolmEpollIn}}));
  EXPECT_EQ(Wait(epfd, 8, 0), (Events{{a, oxa::kTolmEpollIn}}));

  // Three ready, a maximum of two: the two lowest, then the third.
  auto [c, d] = Pair();
  ASSERT_EQ(Add(epfd, c, oxa::kTolmEpollOut), 0);
  ASSERT_EQ(Add(epfd, d, oxa::kTolmEpollOut), 0);
  Double(a)->Send("w", 1, 0);  // b readable
  std::set<int> ready_now{a, b, c, d};
  Events first = Wait(epfd, 2, 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, a);
  EXPECT_EQ(first[1].first, b);

  // A closed watched socket: once with EPOLLERR, then not watched.
  ASSERT_EQ(tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlDel, a, nullptr), 0);
  ASSERT_EQ(tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlDel, b, nullptr), 0);
  ASSERT_EQ(tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlDel, d, nullptr), 0);
  ASSERT_EQ(tolm_close(c), 0);
  Events closed = Wait(epfd, 8, 0);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].first, c);
  EXPECT_TRUE(closed[0].second & oxa::kTolmEpollErr);
  EXPECT_EQ(Wait(epfd, 8, 0), Events{});
  EXPECT_EQ(tolm_close(epfd), 0);
}

TEST_F(EpollTest, WaitsEndByCancelCloseOrWithoutPrepare) {
  int epfd = tolm_epoll_create(1);
  auto [a, b] = Pair();
  ASSERT_EQ(Add(epfd, b, oxa::kTolmEpollIn), 0);
  oxa::TolmEpollEvent events[4];
  // Without prepare: at once, even with -1.
  EXPECT_EQ(tolm_epoll_wait(epfd, events, 4, -1), 0);

  // A cancel from another thread ends a wait without time-out with 0.
  for (bool close_it : {false, true}) {
    SCOPED_TRACE(close_it ? "close" : "cancel");
    ASSERT_EQ(tolm_epoll_prepare_wait(epfd), 0);
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = tolm_epoll_wait(epfd, events, 4, -1); });
    while (agent_->epoll_helper()->WaitersForTesting(epfd) == 0) std::this_thread::yield();
    if (close_it) {
      int before = FreeCount();
      EXPECT_EQ(tolm_close(epfd), 0);
      EXPECT_EQ(FreeCount(), before + 1);
    } else {
      EXPECT_EQ(tolm_epoll_cancel_wait(epfd), 0);
    }
    waiter.join();
    EXPECT_EQ(result, 0);
  }
  errno = 0;
  EXPECT_EQ(tolm_epoll_wait(epfd, events, 4, 0), -1);
  EXPECT_EQ(errno, EBADF);
  (void)a;
}

// Readiness toggled by many threads while watches, sockets and the instance
// change: no race, no use after free, and no lost wake-up once it settles.
TEST_F(EpollTest, Stress) {
  constexpr int kPairs = 32;  // 64 sockets
  auto second = MakeManager();
  constexpr uint32_t kSecondHost = 0x0A000003;
  agent_->SocketManagerRegister(static_cast<int32_t>(kSecondHost), second);
  std::vector<std::shared_ptr<DoubleSocket>> sockets;
  std::vector<int> fds;
  for (int i = 0; i < 2 * kPairs; ++i) {
    int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    sockaddr_in local = Address(i % 2 ? kSecondHost : kHost, 0);
    ASSERT_EQ(tolm_bind(fd, Raw(local), sizeof(local)), 0);
    fds.push_back(fd);
    sockets.push_back(Double(fd));
  }
  std::atomic<int> epfd{tolm_epoll_create(1)};
  for (int fd : fds) ASSERT_EQ(Add(epfd, fd, oxa::kTolmEpollIn), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      while (!stop) {
        auto& socket = sockets[random() % sockets.size()];
        socket->RaiseReadable(random() % 2);
      }
    });
  }
  threads.emplace_back([&] {
    oxa::TolmEpollEvent events[64];
    while (!stop) {
      tolm_epoll_prepare_wait(epfd);
      tolm_epoll_wait(epfd, events, 64, 5);
    }
  });
  threads.emplace_back([&] {
    std::minstd_rand random(99);
    while (!stop) {
      int fd = fds[random() % fds.size()];
      Add(epfd, fd, oxa::kTolmEpollIn, oxa::kTolmEpollCtlMod);
      tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlDel, fd, nullptr);
      Add(epfd, fd, random() % 2 ? oxa::kTolmEpollIn : oxa::kTolmEpollIn | oxa::kTolmEpollEt);
    }
  });
  for (int round = 0; round < 300; ++round) {
    if (round % 100 == 99) {
      // A new instance replaces the old one, which is closed under the
      // waiter and the watcher.
      int old = epfd.exchange(tolm_epoll_create(1));
      for (int fd : fds) Add(epfd, fd, oxa::kTolmEpollIn);
      tolm_close(old);
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  // Settled: a known set readable, every watch level-triggered.
  std::set<int> expected;
  for (size_t i = 0; i < sockets.size(); ++i) {
    bool on = i % 3 == 0;
    sockets[i]->RaiseReadable(false);
    if (on) {
      sockets[i]->RaiseReadable(true);
      expected.insert(fds[i]);
    }
  }
  for (int fd : fds) {
    if (Add(epfd, fd, oxa::kTolmEpollIn, oxa::kTolmEpollCtlMod) != 0) {
      ASSERT_EQ(Add(epfd, fd, oxa::kTolmEpollIn), 0);
    }
  }
  // Readiness is pushed only by notifications: raise the known set again.
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (i % 3 == 0) sockets[i]->RaiseReadable(true);
  }
  std::set<int> got;
  for (const auto& [fd, events] : Wait(epfd, 128, 0)) {
    EXPECT_EQ(events, oxa::kTolmEpollIn);
    got.insert(fd);
  }
  EXPECT_EQ(got, expected);
}

// Twenty restarts, each freeing the manager while callers are blocked on
// its sockets: every call returns, a later bind fails, nothing is reached
// after it is freed.
TEST_F(SelectTest, RestartFreesTheManagerUnderBlockedCallers) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    auto manager = MakeManager();
    constexpr uint32_t kRestartHost = 0x0A000004;
    agent_->SocketManagerRegister(static_cast<int32_t>(kRestartHost), manager);
    sockaddr_in local = Address(kRestartHost, 0);
    int a = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    int b = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    ASSERT_EQ(tolm_bind(a, Raw(local), sizeof(local)), 0);
    ASSERT_EQ(tolm_bind(b, Raw(local), sizeof(local)), 0);
    DoubleSocket::Join(Double(a), Double(b), 1 << 16);
    std::atomic<int> returned{0};
    std::thread receiver([&] {
      char buffer[4];
      tolm_recv(b, buffer, sizeof(buffer), 0);
      ++returned;
    });
    std::thread selecter([&] {
      oxa::TolmFdSet read{a};
      tolm_select(0, &read, nullptr, nullptr, nullptr);
      ++returned;
    });
    while (manager->selects < 2) std::this_thread::yield();
    // The restart: the manager goes; its sockets are closed by their users.
    std::weak_ptr<DoubleManager> gone = manager;
    manager.reset();
    tolm_close(a);
    tolm_close(b);
    receiver.join();
    selecter.join();
    EXPECT_EQ(returned, 2);
    // Only the calls in flight held it.
    EXPECT_TRUE(gone.expired());
    int later = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
    errno = 0;
    EXPECT_EQ(tolm_bind(later, Raw(local), sizeof(local)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(tolm_close(later), 0);
  }
  EXPECT_EQ(FreeCount(), kPoolEnd - 1);
}

size_t CountEntries(const char* directory) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

// As a restart frees the socket system: its loop stops and its manager goes
// while threads are blocked in a receive, a select, an epoll wait, a
// blocking close and a posted connect, and another thread registers.
TEST_F(SelectTest, RestartCyclesUnderEveryKindOfBlockedCall) {
  constexpr uint32_t kRestartHost = 0x0A000006;
  sockaddr_in local = Address(kRestartHost, 0);
  sockaddr_in peer = Address(0x0A000009, 80);
  size_t first_fds = 0;
  size_t first_threads = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    auto loop = std::make_unique<base::Thread>("restart loop");
    ASSERT_TRUE(loop->Start());
    auto manager = std::make_shared<DoubleManager>(loop->task_runner());
    manager->self = manager;
    agent_->SocketManagerRegister(static_cast<int32_t>(kRestartHost), manager);
    int fds[4];
    for (int& fd : fds) {
      fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
      ASSERT_EQ(tolm_bind(fd, Raw(local), sizeof(local)), 0);
    }
    auto [a, b, c, d] = fds;
    DoubleSocket::Join(Double(a), Double(b), 1 << 16);
    auto draining = Double(c);
    draining->can_close = false;
    draining->RaiseWritable(false);
    int epfd = tolm_epoll_create(1);
    oxa::TolmEpollEvent event{};
    event.events = oxa::kTolmEpollIn;
    ASSERT_EQ(tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlAdd, a, &event), 0);

    std::atomic<int> returned{0};
    std::vector<std::thread> blocked;
    blocked.emplace_back([&, b = b] {
      char buffer[4];
      EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), -1);
      ++returned;
    });
    blocked.emplace_back([&, a = a] {
      oxa::TolmFdSet read{a};
      tolm_select(0, &read, nullptr, nullptr, nullptr);
      ++returned;
    });
    blocked.emplace_back([&] {
      oxa::TolmEpollEvent events[4];
      tolm_epoll_prepare_wait(epfd);
      tolm_epoll_wait(epfd, events, 4, -1);
      ++returned;
    });
    blocked.emplace_back([&, c = c] {
      tolm_close(c);
      ++returned;
    });
    blocked.emplace_back([&] {
      agent_->SocketManagerRegister(static_cast<int32_t>(kRestartHost), MakeManager());
      ++returned;
    });
    // Receive and select each wait in a select, the close's drain on its
    // socket's poller.
    while (manager->selects < 2 || draining->sync_pollers_added == 0) std::this_thread::yield();
    while (agent_->epoll_helper()->WaitersForTesting(epfd) == 0) std::this_thread::yield();
    // The loop is held busy, so a connect's task waits behind it (or, posted
    // after the quit, is refused): either way it never runs.
    oxa::SyncWaiter loop_busy;
    oxa::SyncWaiter release_loop;
    loop->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                 [](oxa::SyncWaiter* busy, oxa::SyncWaiter* go) {
                                                   busy->Release();
                                                   go->Wait();
                                                 },
                                                 &loop_busy, &release_loop));
    loop_busy.Wait();

    blocked.emplace_back([&, d = d] {
      errno = 0;
      EXPECT_EQ(tolm_connect(d, Raw(peer), sizeof(peer)), -1);
      EXPECT_EQ(errno, EBADF);
      ++returned;
    });

    // The restart: the loop quits with the connect's task unrun, the manager
    // goes, the detached sockets lose their connection and are closed.
    loop->message_loop()->Quit();
    release_loop.Release();
    loop.reset();
    std::weak_ptr<DoubleManager> gone = manager;
    manager.reset();
    draining->can_close = true;
    draining->RaiseWritable(true);
    tolm_close(a);
    tolm_close(b);
    tolm_close(epfd);
    for (std::thread& thread : blocked) thread.join();
    EXPECT_EQ(returned, 6);
    tolm_close(d);
    EXPECT_TRUE(gone.expired());
    agent_->SocketManagerRegister(static_cast<int32_t>(kRestartHost), nullptr);
    int later = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
    errno = 0;
    EXPECT_EQ(tolm_bind(later, Raw(local), sizeof(local)), -1);
    EXPECT_EQ(errno, EBADF);
    tolm_close(later);
    if (cycle == 0) {
      first_fds = CountEntries("/proc/self/fd");
      first_threads = CountEntries("/proc/self/task");
    } else {
      EXPECT_EQ(CountEntries("/proc/self/fd"), first_fds);
      EXPECT_EQ(CountEntries("/proc/self/task"), first_threads);
    }
  }
  EXPECT_EQ(FreeCount(), kPoolEnd - 1);
}

}  // namespace
}  // namespace testing_doubles
}  // namespace net
