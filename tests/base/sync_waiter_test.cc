#include "base/sync_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace oxa {
namespace {

// Spins (yielding) until the condition holds or the deadline passes; the
// waiter's state is only observable by polling its count.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SyncWaiterTest, ReleaseBeforeWaitDoesNotBlock) {
  SyncWaiter waiter;
  waiter.Release();
  EXPECT_EQ(waiter.count(), 1);
  waiter.Wait();
  EXPECT_EQ(waiter.count(), 0);
  EXPECT_EQ(waiter.wakeups_for_testing(), 0);
}

TEST(SyncWaiterTest, ReleaseAfterWaitWakesOnceWithTheResult) {
  SyncWaiter waiter;
  int result = 0;
  std::thread task([&] {
    ASSERT_TRUE(WaitUntil([&] { return waiter.count() == -1; }));
    result = 42;
    waiter.Release();
  });
  waiter.Wait();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(waiter.count(), 0);
  task.join();
}

// Many post-and-wait rounds with one waiter: every release ends exactly one
// wait, whichever side comes first.
TEST(SyncWaiterTest, EachReleaseEndsOneWait) {
  constexpr int kRounds = 5000;
  SyncWaiter to_worker;
  SyncWaiter to_caller;
  int value = 0;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      to_worker.Wait();
      ++value;
      to_caller.Release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    to_worker.Release();
    to_caller.Wait();
    ASSERT_EQ(value, i + 1);
  }
  worker.join();
  EXPECT_EQ(to_worker.count(), 0);
  EXPECT_EQ(to_caller.count(), 0);
}

TEST(SyncWaiterTest, SpuriousWakeUpKeepsWaiting) {
  SyncWaiter waiter;
  std::atomic<bool> released{false};
  std::atomic<bool> returned_before_release{false};
  std::thread caller([&] {
    waiter.Wait();
    if (!released.load()) returned_before_release = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return waiter.count() == -1; }));
  waiter.NotifyForTesting();
  // The waiter woke, saw the count still negative, and waits again.
  ASSERT_TRUE(WaitUntil([&] { return waiter.wakeups_for_testing() >= 1; }));
  EXPECT_EQ(waiter.count(), -1);
  released = true;
  waiter.Release();
  caller.join();
  EXPECT_FALSE(returned_before_release.load());
  EXPECT_EQ(waiter.count(), 0);
  EXPECT_GE(waiter.wakeups_for_testing(), 2);
}

}  // namespace
}  // namespace oxa
