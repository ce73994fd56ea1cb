#include "base/lazy_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/bind.h"
#include "base/waitable_event.h"

namespace base {
namespace {

constexpr TimeDelta kDeadline = TimeDelta::FromSeconds(10);

std::atomic<int> g_slow_constructions{0};
WaitableEvent g_building;
WaitableEvent g_release_builder;

// Its constructor holds the first caller inside the build until the test has
// every other thread racing for the instance.
struct SlowToBuild {
  SlowToBuild() {
    ++g_slow_constructions;
    g_building.Signal();
    EXPECT_TRUE(g_release_builder.TimedWait(kDeadline));
  }
  int value = 7;
};

LazyInstance<SlowToBuild>::Leaky g_slow = LAZY_INSTANCE_INITIALIZER;

TEST(LazyInstanceTest, SixteenRacingThreadsBuildOnceAndShareTheObject) {
  constexpr int kThreads = 16;
  std::atomic<int> arrived{0};
  std::vector<SlowToBuild*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      seen[i] = g_slow.Pointer();
    });
  }
  ASSERT_TRUE(g_building.TimedWait(kDeadline));
  while (arrived.load() < kThreads) std::this_thread::yield();
  EXPECT_FALSE(g_slow.IsCreated());
  g_release_builder.Signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_slow_constructions.load(), 1);
  for (SlowToBuild* p : seen) {
    ASSERT_EQ(p, seen[0]);
    EXPECT_EQ(p->value, 7);
  }
}

int g_counted_alive = 0;
int g_counted_built = 0;
struct Counted {
  Counted() {
    ++g_counted_alive;
    ++g_counted_built;
  }
  ~Counted() { --g_counted_alive; }
};

LazyInstance<Counted> g_counted = LAZY_INSTANCE_INITIALIZER;
LazyInstance<Counted>::Leaky g_leaky_counted = LAZY_INSTANCE_INITIALIZER;

TEST(AtExitManagerTest, RunsCallbacksNewestFirstAndDeletesNonLeakyInstances) {
  std::vector<int> order;
  {
    AtExitManager outer;
    {
      AtExitManager exit_manager;  // a nested manager takes the registrations
      for (int i = 1; i <= 3; ++i)
        AtExitManager::RegisterTask(BindOnce([](std::vector<int>* o, int v) { o->push_back(v); },
                                             &order, i));
      g_counted.Get();
      g_leaky_counted.Get();
      EXPECT_EQ(g_counted_alive, 2);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    // The non-leaky instance went with its manager; the leaky one stays.
    EXPECT_EQ(g_counted_alive, 1);
    EXPECT_FALSE(g_counted.IsCreated());
    EXPECT_TRUE(g_leaky_counted.IsCreated());

    // A later use builds a fresh one under the outer manager.
    g_counted.Get();
    EXPECT_EQ(g_counted_built, 3);
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(g_counted_alive, 1);
  }
  EXPECT_FALSE(AtExitManager::HasManager());
  EXPECT_FALSE(AtExitManager::RegisterTask(BindOnce([] {})));
}

}  // namespace
}  // namespace base
