/*
 * Checks the descriptor pool, then the table that keeps socket objects under its descriptors. A
 * pool over (1, 4) lends 1, 2 and 3 in queue order, and Release puts one at the back. The table
 * does not allocate: the caller takes a descriptor from the pool, Add stores an object in that
 * slot, and Remove empties it and releases the descriptor to the same pool, which free_count makes
 * visible.
 */
#include "appsocket/tolm_socket_fd_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace net {
namespace {

TEST(TolmSocketFdPoolTest, HandsOutFirstInFirstOutUntilEmpty) {
  TolmSocketFdPool pool(1, 4);
  EXPECT_EQ(pool.Allocate(), 1);
  EXPECT_EQ(pool.Allocate(), 2);
  pool.Release(1);
  // After two allocations the queue is just 3, and releasing 1 makes it 3, 1.
  EXPECT_EQ(pool.Allocate(), 3);
  EXPECT_EQ(pool.Allocate(), 1);  // released ones queue at the back
  errno = 0;
  EXPECT_EQ(pool.Allocate(), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(pool.free_count(), 0u);
}

TEST(TolmSocketFdPoolTest, NeverHandsOutDescriptorZero) {
  TolmSocketFdPool pool(0, 3);
  EXPECT_EQ(pool.Allocate(), 1);
  EXPECT_EQ(pool.Allocate(), 2);
  EXPECT_EQ(pool.Allocate(), -1);
}

TEST(TolmSocketFdPoolTest, IgnoresDoubleAndOutOfRangeReleases) {
  TolmSocketFdPool pool(5, 8);
  int fd = pool.Allocate();
  ASSERT_EQ(fd, 5);
  pool.Release(fd);
  pool.Release(fd);  // a second release must not queue it twice
  // The pool holds 5, 6 and 7, so 4 and 8 are the nearest values outside it on either side.
  for (int bad : {0, 4, 8, -1, 20001}) pool.Release(bad);
  EXPECT_EQ(pool.free_count(), 3u);
  std::multiset<int> handed;
  for (int i = 0; i < 3; ++i) handed.insert(pool.Allocate());
  EXPECT_EQ(handed, (std::multiset<int>{5, 6, 7}));
  EXPECT_EQ(pool.Allocate(), -1);
}

TEST(TolmSocketFdPoolTest, ConcurrentUsersNeverShareADescriptor) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  TolmSocketFdPool pool(1, 9);
  // Indexed by descriptor: 1 to 8 are used and slot 0 stays idle.
  std::vector<std::atomic<int>> holders(9);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int fd = pool.Allocate();
        if (fd < 0) continue;
        // fetch_add returns the earlier value, so anything but 0 means another thread holds this
        // descriptor. The count must drop before Release, or the next holder could see it still
        // raised and report a false clash.
        if (holders[fd].fetch_add(1) != 0) shared = true;
        holders[fd].fetch_sub(1);
        pool.Release(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(pool.free_count(), 8u);
}

TEST(TolmSocketTableTest, RemoveEmptiesTheSlotAndFreesTheDescriptor) {
  TolmSocketFdPool pool(1, 3);
  TolmSocketTable table(3, &pool);
  int fd = pool.Allocate();
  auto epoll = std::make_shared<TolmSocketInfo>(36, 0, 0);
  ASSERT_EQ(table.Add(fd, epoll), 0);
  EXPECT_EQ(table.Get(fd), epoll);
  EXPECT_EQ(table.Add(fd, std::make_shared<TolmSocketInfo>(2, 1, 0)), -1);  // occupied
  EXPECT_EQ(table.Get(fd), epoll);
  // The refused Add must not release the descriptor, since the first object still owns it: one of
  // two stays free.
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(table.Remove(fd), 0);
  EXPECT_EQ(table.Get(fd), nullptr);
  EXPECT_EQ(pool.free_count(), 2u);
  EXPECT_EQ(table.Remove(fd), -1);  // already empty: nothing released again
  EXPECT_EQ(pool.free_count(), 2u);
}

TEST(TolmSocketTableTest, RefusesDescriptorsOutsideTheTable) {
  TolmSocketFdPool pool(1, 3);
  TolmSocketTable table(3, &pool);
  // Descriptor 3 equals the table size, so it is the first one past the last slot.
  for (int fd : {0, -1, 3, 100}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(table.Add(fd, std::make_shared<TolmSocketInfo>(36, 0, 0)), -1);
    EXPECT_EQ(table.Get(fd), nullptr);
    EXPECT_EQ(table.Remove(fd), -1);
  }
  EXPECT_EQ(table.Add(1, nullptr), -1);
  EXPECT_EQ(table.Get(1), nullptr);
}

}  // namespace
}  // namespace net
