// The policy poller, and the synchroniser's socket set-up failures, over the
// fake Tolm datagram layer. The datagram layouts are checked against python3
// in policy_datagram_oracle_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "device/call_log.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/policy/oxa_policy_poller.h"
#include "device/policy/policy_sync_fixture.h"
#include "engine/module_thread_manager.h"
#include "engine/parameter_item.h"

namespace {

using namespace std::chrono_literals;
using oxa_test::FakeEndpoint;
using oxa_test::FakeTolmDatagram;

constexpr auto kDeadline = 5s;
constexpr uint32_t kHost = 0x0A000007;  // 10.0.0.7
constexpr uint32_t kEap = 0x0A0000FE;
const FakeEndpoint kEapEndpoint{kEap, 1090};

class RecordingObserver : public oxa::EpollEventObserver {
 public:
  void OnEpollEvent(int32_t fd, uint32_t events) override { calls_.Add({fd, events}); }
  std::vector<std::pair<int32_t, uint32_t>> WaitCalls(size_t n) {
    return calls_.WaitFor(n, kDeadline);
  }
  size_t count() { return calls_.size(); }

 private:
  oxa_test::CallLog<std::pair<int32_t, uint32_t>> calls_;
};

// The synchronisers here never get a set to hand on.
class NullReceiver : public oxa::PolicySetReceiver {
 public:
  void OnPolicyUpdated(int32_t, int64_t, const std::string&) override {}
};

class PolicySyncTest : public oxa_test::PolicySyncFixture {
 protected:
  std::shared_ptr<oxa::DevicePolicySynchronizer> MakeSync() {
    return PolicySyncFixture::MakeSync(kEap, kHost, receiver_);
  }
  std::shared_ptr<NullReceiver> receiver_ = std::make_shared<NullReceiver>();
};

TEST_F(PolicySyncTest, SocketFailuresLeaveTheSynchroniserIdle) {
  ASSERT_TRUE(poller_->Start());
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    fake_.set_fail_socket(step == 0);
    fake_.set_fail_bind(step == 1);
    fake_.set_fail_epoll_add(step == 2);
    auto sync = MakeSync();
    EXPECT_FALSE(sync->Start(0, 0));
    EXPECT_EQ(sync->socket_fd(), 0);
    EXPECT_EQ(fake_.open_sockets(), 0);
  }
  EXPECT_TRUE(fake_.sent().empty());
}

TEST_F(PolicySyncTest, PollerWithoutDescriptorRefusesRegistration) {
  // Start never ran: the poller has no epoll descriptor.
  auto sync = MakeSync();
  EXPECT_FALSE(sync->Start(0, 0));
  EXPECT_EQ(fake_.open_sockets(), 0);
}

TEST_F(PolicySyncTest, PollerDispatchesReadableEventsToTheRegisteredObserver) {
  ASSERT_TRUE(poller_->Start());
  const FakeEndpoint a_at{kHost, 1}, b_at{kHost, 2};
  int fd_a = fake_.OpenBound(a_at);
  int fd_b = fake_.OpenBound(b_at);
  RecordingObserver a, b, second;
  ASSERT_EQ(poller_->AddObserver(fd_a, &a), 0);
  ASSERT_EQ(poller_->AddObserver(fd_b, &b), 0);
  poller_->AddObserver(fd_a, &second);  // a stays

  fake_.InjectEvent(poller_->epfd(), fd_a, 0x8);  // error only: not dispatched
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, b_at, {{1}}));
  ASSERT_EQ(b.WaitCalls(1).size(), 1u);
  EXPECT_EQ(a.count(), 0u);
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, a_at, {{1}}));
  auto calls = a.WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, fd_a);
  EXPECT_TRUE(calls[0].second & oxa::kTolmEpollIn);

  EXPECT_EQ(poller_->RemoveObserver(fd_b), 0);
  // Reported after the removal (it was ready before): calls nothing.
  fake_.InjectEvent(poller_->epfd(), fd_b, 0x1);
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, a_at, {{1}}));
  ASSERT_EQ(a.WaitCalls(2).size(), 2u);
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  // Observer a lives on this stack: it must be gone from the poller first.
  EXPECT_EQ(poller_->RemoveObserver(fd_a), 0);
}

class BlockingObserver : public oxa::EpollEventObserver {
 public:
  // Notifies under the lock, so that neither side can destroy the observer
  // while the other is still inside a notify.
  void OnEpollEvent(int32_t, uint32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    remove_returned_before_exit_ = remove_returned_.load();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<bool> remove_returned_{false};
  bool remove_returned_before_exit_ = true;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(PolicySyncTest, RemoveObserverWaitsForTheRunningCall) {
  ASSERT_TRUE(poller_->Start());
  const FakeEndpoint at{kHost, 3};
  int fd = fake_.OpenBound(at);
  BlockingObserver observer;
  ASSERT_EQ(poller_->AddObserver(fd, &observer), 0);
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, at, {{1}}));
  ASSERT_TRUE(observer.WaitEntered());
  std::thread remover([&] {
    poller_->RemoveObserver(fd);
    observer.remove_returned_ = true;
  });
  // The delete reached the epoll set: the remover is inside RemoveObserver.
  EXPECT_TRUE(fake_.WaitEpollDel(fd, kDeadline));
  EXPECT_FALSE(observer.remove_returned_.load());
  observer.Release();
  remover.join();
  EXPECT_FALSE(observer.remove_returned_before_exit_);
  EXPECT_TRUE(observer.remove_returned_.load());
}

TEST(PolicyPollerInstanceTest, FailedWaitsPauseOneTimeoutBetweenCycles) {
  // Left installed: the process poller keeps cycling until exit.
  static auto* fake = new FakeTolmDatagram;
  fake->set_fail_wait(true);
  ASSERT_EQ(oxa::ParameterItem::handlerParameterChange("oxa_policy_poller", "WaitTimeout", "200"),
            1);
  oxa::StartModuleThreads();
  oxa::OxaPolicyPoller* poller = oxa::OxaPolicyPoller::GetInstance();
  ASSERT_EQ(poller, oxa::OxaPolicyPoller::GetInstance());
  EXPECT_EQ(poller->wait_timeout_ms(), 200);
  auto waits = fake->WaitWaits(4, 10s);
  ASSERT_GE(waits.size(), 4u);
  for (size_t k = 1; k < 4; ++k)
    EXPECT_GE(waits[k] - waits[0], k * 200ms) << "wait " << k;
}

}  // namespace
