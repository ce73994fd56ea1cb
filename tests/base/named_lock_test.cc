#include "base/named_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace oxa {
namespace {

TEST(NamedLockTest, KeepsNameAndLevel) {
  NamedLock unnamed(5);
  NamedLock from_c("socket_fd_pool_lock", 5);
  NamedLock from_null(static_cast<const char*>(nullptr), 5);
  NamedLock from_string(std::string("sockmanager_map_lock"), 7);
  EXPECT_EQ(unnamed.name(), "");
  EXPECT_EQ(from_c.name(), "socket_fd_pool_lock");
  EXPECT_EQ(from_null.name(), "");
  EXPECT_EQ(from_string.name(), "sockmanager_map_lock");
  EXPECT_EQ(from_string.level(), 7);
  unnamed.set_name("socket12");
  EXPECT_EQ(unnamed.name(), "socket12");
}

// Guarded sections of several threads never overlap and lose no update.
TEST(NamedLockTest, GuardedSectionsRunOneAfterTheOther) {
  NamedLock lock("counter", 5);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  int counter = 0;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        NamedAutoLock guard(lock, __func__, __FILE__);
        if (inside.exchange(true)) overlaps.fetch_add(1);
        ++counter;
        inside.store(false);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(NamedLockTest, GuardLeftByExceptionUnlocks) {
  NamedLock lock(5);
  EXPECT_THROW(
      {
        NamedAutoLock guard(lock, __func__, __FILE__);
        throw std::runtime_error("leave the scope");
      },
      std::runtime_error);
  // Another thread gets the lock, so the unwinding guard released it.
  std::thread other([&] { NamedAutoLock guard(lock, __func__, __FILE__); });
  other.join();
  NamedAutoLock again(lock, __func__, __FILE__);
}

// A second guard from the holding thread fails instead of hanging, and the
// failed guard leaves the first one's hold intact.
TEST(NamedLockTest, SecondLockFromHolderThrowsDeadlockError) {
  NamedLock lock("nested", 5);
  std::atomic<bool> other_got_it{false};
  std::thread other;
  {
    NamedAutoLock outer(lock, __func__, __FILE__);
    try {
      NamedAutoLock inner(lock, __func__, __FILE__);
      FAIL() << "second lock from the holder returned";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
    }
    other = std::thread([&] {
      NamedAutoLock guard(lock, __func__, __FILE__);
      other_got_it = true;
    });
    // Still held here: the other thread cannot have entered.
    EXPECT_FALSE(other_got_it.load());
  }
  other.join();
  EXPECT_TRUE(other_got_it.load());
}

}  // namespace
}  // namespace oxa
