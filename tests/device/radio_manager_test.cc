/*
 * Exercises the static RadioManager interface: creation through a factory, the observer list, and
 * the checks that end the process on misuse. Observer objects record what reaches them and can run
 * a hook from inside a notification. With that hook the tests change the list in the middle of a
 * pass, and a second thread overlaps passes with additions and removals.
 */
#include "device/radio_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/waitable_event.h"
#include "engine/log_capture.h"

namespace {

using oxa::NetworkChangeInfo;
using oxa::NetworkChangeObserver;
using oxa::RadioManager;

class Observer : public NetworkChangeObserver {
 public:
  void OnNetworkChanged(std::shared_ptr<NetworkChangeInfo> info) override {
    ++calls;
    last = info ? info->ToString() : "";
    if (on_change) on_change();
  }
  void OnScreenStateChanged(int32_t state) override { screen = state; }

  // Atomic because a notifier thread may increment it while the test thread works with the same
  // observer.
  std::atomic<int> calls{0};
  std::string last;
  // Stays -1 until a screen state is delivered.
  int screen = -1;
  std::function<void()> on_change;
};

std::shared_ptr<NetworkChangeInfo> Change() {
  return std::make_shared<NetworkChangeInfo>(1, "10.0.0.7", 1350);
}

// Factory and instance are process-wide and set once: each case below runs
// in its own process.
void CreateManager() {
  // Static because SetFactory receives its address, which has to stay valid after this function
  // returns.
  static oxa::DefaultRadioManager::Factory factory;
  RadioManager::SetFactory(&factory);
  ASSERT_NE(RadioManager::Create(), nullptr);
}

TEST(RadioManagerTest, WithoutAnInstanceNothingIsAddedOrCalled) {
  oxa_test::LogCapture capture;
  EXPECT_EQ(RadioManager::Create(), nullptr);
  EXPECT_EQ(capture.Count("NOT IMPLEMENTED"), 1);
  Observer observer;
  // Without an instance the add is dropped, not queued for a later one.
  RadioManager::AddNetworkChangeObserver(&observer);
  RadioManager::NotifyObserversOfNetworkChange(Change());
  EXPECT_EQ(observer.calls, 0);
  EXPECT_EQ(RadioManager::ConnectionType(), 0);
  CreateManager();
  EXPECT_EQ(RadioManager::ConnectionType(), 1);
  // The refused add was not kept.
  RadioManager::NotifyObserversOfNetworkChange(Change());
  EXPECT_EQ(observer.calls, 0);
  EXPECT_EQ(NetworkChangeInfo(1, "1.2.3.4", 1350).ToString(), "ConnectionType: 1, IPAddress: 1.2.3.4");
}

TEST(RadioManagerTest, RemovalAndAdditionDuringAPass) {
  CreateManager();
  Observer first, second, third, added;
  for (Observer* o : {&first, &second, &third}) RadioManager::AddNetworkChangeObserver(o);
  // The first removes itself and the third, and adds a new observer.
  first.on_change = [&] {
    RadioManager::RemoveNetworkChangeObserver(&first);
    RadioManager::RemoveNetworkChangeObserver(&third);
    RadioManager::AddNetworkChangeObserver(&added);
  };
  // The pass calls first, whose hook edits the list. Second still gets its call, third is skipped
  // although it was registered when the pass began, and added has to wait.
  RadioManager::NotifyObserversOfNetworkChange(Change());
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(third.calls, 0);
  EXPECT_EQ(added.calls, 0);  // from the next pass on
  EXPECT_EQ(second.last, "ConnectionType: 1, IPAddress: 10.0.0.7");
  RadioManager::NotifyObserversOfNetworkChange(Change());
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 2);
  EXPECT_EQ(added.calls, 1);
  // The removed entries left the list: adding them again is allowed.
  RadioManager::AddNetworkChangeObserver(&first);
  RadioManager::NotifyObserversOfScreenStateChange(3);
  EXPECT_EQ(first.screen, 3);
  EXPECT_EQ(third.screen, -1);
  // The observers are locals, so their pointers must leave the process-wide list before they go
  // out of scope.
  for (Observer* o : {&first, &second, &added}) RadioManager::RemoveNetworkChangeObserver(o);
}

TEST(RadioManagerTest, NoObserverIsCalledAfterItsRemovalReturned) {
  CreateManager();
  Observer steady;
  base::WaitableEvent notifying;
  steady.on_change = [&] { notifying.Signal(); };
  RadioManager::AddNetworkChangeObserver(&steady);
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) RadioManager::NotifyObserversOfNetworkChange(Change());
  });
  // Makes sure passes are already running before the loop starts, otherwise the removals might not
  // overlap with any.
  ASSERT_TRUE(notifying.TimedWait(base::TimeDelta::FromSeconds(10)));
  std::atomic<int> late_calls{0};
  // Removed observers stay alive until the notifier has been joined, so a late call would be
  // counted instead of touching freed memory.
  std::vector<std::unique_ptr<Observer>> kept;
  for (int i = 0; i < 2000; ++i) {
    auto transient = std::make_unique<Observer>();
    auto removed = std::make_shared<std::atomic<bool>>(false);
    transient->on_change = [removed, &late_calls] {
      if (*removed) ++late_calls;
    };
    RadioManager::AddNetworkChangeObserver(transient.get());
    // The flag is set only once this has returned, so a callback that sees it true began its check
    // after the removal.
    RadioManager::RemoveNetworkChangeObserver(transient.get());
    *removed = true;
    kept.push_back(std::move(transient));
  }
  stop = true;
  notifier.join();
  EXPECT_EQ(late_calls, 0);
  EXPECT_GT(steady.calls, 0);
  RadioManager::RemoveNetworkChangeObserver(&steady);
}

// Each death statement runs in a child process, so the abort does not end the test and the
// parent's observer list and instance stay as they were.
TEST(RadioManagerDeathTest, InvariantFailures) {
  CreateManager();
  Observer observer;
  RadioManager::AddNetworkChangeObserver(&observer);
  EXPECT_DEATH(RadioManager::AddNetworkChangeObserver(&observer), "Observers can only be added once!");
  EXPECT_DEATH(RadioManager::AddNetworkChangeObserver(nullptr), "Check failed: obs. ");
  // What fails is setting a factory a second time; the null argument plays no part in the expected
  // message.
  EXPECT_DEATH(RadioManager::SetFactory(nullptr), "Check failed: !g_radio_manager_factory. ");
  EXPECT_DEATH(new oxa::DefaultRadioManager(), "Check failed: !g_radio_manager. ");
}

}  // namespace
