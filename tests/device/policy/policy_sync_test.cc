// The policy poller and synchroniser over the fake Tolm datagram layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/thread.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/policy/oxa_policy_poller.h"
#include "engine/module_thread_manager.h"
#include "engine/parameter_item.h"

namespace {

using namespace std::chrono_literals;
using oxa_test::FakeEndpoint;
using oxa_test::FakeTolmDatagram;
using oxa_test::PolicyDatagram;
using Bytes = std::vector<uint8_t>;

constexpr auto kDeadline = 5s;
constexpr uint32_t kHost = 0x0A000007;  // 10.0.0.7
constexpr uint32_t kEap = 0x0A0000FE;
const FakeEndpoint kEapEndpoint{kEap, 1090};
const FakeEndpoint kLocal{kHost, 1091};

// Big-endian layout of a confirmation, written independently of the code.
Bytes Confirmation(uint32_t host, int32_t set_id, int64_t version) {
  Bytes out;
  auto put = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(host, 4);
  put(static_cast<uint32_t>(set_id), 4);
  put(static_cast<uint64_t>(version), 8);
  return out;
}

Bytes Set(int32_t set_id, int64_t version, const std::string& content, uint32_t host = kHost) {
  return PolicyDatagram(static_cast<uint32_t>(20 + content.size()), host, set_id, version,
                        content);
}

class RecordingObserver : public oxa::EpollEventObserver {
 public:
  void OnEpollEvent(int32_t fd, uint32_t events) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(fd, events);
    cv_.notify_all();
  }
  std::vector<std::pair<int32_t, uint32_t>> WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, uint32_t>> calls_;
};

class RecordingReceiver : public oxa::PolicySetReceiver {
 public:
  using Call = std::tuple<int32_t, int64_t, std::string>;
  void OnPolicyUpdated(int32_t set_id, int64_t version, const std::string& content) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(set_id, version, content);
    cv_.notify_all();
  }
  std::vector<Call> WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Threads stop before the poller and the fake go away.
class PolicySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* t : {&poll_thread_, &send_thread_, &handler_thread_}) ASSERT_TRUE(t->Start());
    poller_ = std::make_unique<oxa::OxaPolicyPoller>(
        poll_thread_.message_loop()->task_runner(), 200);
  }
  void TearDown() override {
    sync_.reset();
    for (auto* t : {&poll_thread_, &send_thread_, &handler_thread_}) t->Stop();
  }

  std::shared_ptr<oxa::DevicePolicySynchronizer> MakeSync() {
    auto sync = std::make_shared<oxa::DevicePolicySynchronizer>(
        kEap, 1090, kHost, handler_thread_.message_loop()->task_runner(), receiver_);
    sync->set_own_runner(send_thread_.message_loop()->task_runner());
    sync->set_poller(poller_.get());
    return sync;
  }
  // A started synchroniser whose first confirmation has gone out.
  void StartSync(int32_t set_id, int64_t version) {
    sync_ = MakeSync();
    size_t before = fake_.sent().size();
    ASSERT_TRUE(sync_->Start(set_id, version));
    ASSERT_EQ(fake_.WaitSent(before + 1, kDeadline).size(), before + 1);
  }

  FakeTolmDatagram fake_;
  std::unique_ptr<oxa::OxaPolicyPoller> poller_;
  base::Thread poll_thread_{"poll"};
  base::Thread send_thread_{"send"};
  base::Thread handler_thread_{"handler"};
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
  std::shared_ptr<oxa::DevicePolicySynchronizer> sync_;
};

TEST_F(PolicySyncTest, FirstConfirmationTellsTheHeldSetToTheEapService) {
  ASSERT_TRUE(poller_->Start());
  for (auto [set_id, version] : {std::pair<int32_t, int64_t>{0, 0}, {-3, 0x123456789AB}}) {
    StartSync(set_id, version);
    auto sent = fake_.sent();
    EXPECT_EQ(sent.back().from, kLocal);
    EXPECT_EQ(sent.back().to, kEapEndpoint);
    EXPECT_EQ(sent.back().bytes, Confirmation(kHost, set_id, version));
    // The socket is closed on the synchroniser's own loop, after the reset.
    const int old_fd = sync_->socket_fd();
    sync_.reset();
    ASSERT_TRUE(fake_.WaitClosed(old_fd, kDeadline));
  }
  EXPECT_EQ(fake_.binds(), (std::vector<FakeEndpoint>{kLocal, kLocal}));
  EXPECT_EQ(fake_.open_sockets(), 0);
}

TEST_F(PolicySyncTest, OnlyTheLastSetOfABurstCounts) {
  ASSERT_TRUE(poller_->Start());
  StartSync(0, 0);
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, kLocal,
                            {Set(1, 1, "[1]"), Set(2, 2, "[2]"), Set(3, 1, "[3]")}));
  auto calls = receiver_->WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], RecordingReceiver::Call(3, 1, "[3]"));
  // The two later wake-ups find nothing and confirm the held set; none of
  // them hands anything on.
  auto sent = fake_.WaitSent(3, kDeadline);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].bytes, Confirmation(kHost, 0, 0));
  EXPECT_EQ(sent[2].bytes, Confirmation(kHost, 0, 0));
  EXPECT_EQ(receiver_->calls().size(), 1u);
}

TEST_F(PolicySyncTest, BadDatagramsAreDroppedAndTheBurstGoesOn) {
  ASSERT_TRUE(poller_->Start());
  const FakeEndpoint stranger{kEap + 1, 1090};
  struct Case {
    const char* name;
    Bytes bad;
    FakeEndpoint from;
  };
  Bytes nineteen = Set(9, 9, "");
  nineteen.resize(19);
  Bytes short_with_large_total = PolicyDatagram(30, kHost, 9, 9, "");
  short_with_large_total.resize(19);
  const Case cases[] = {
      {"3 bytes", {1, 2, 3}, kEapEndpoint},
      {"19 bytes, total 19", nineteen, kEapEndpoint},
      {"19 bytes, total 30", short_with_large_total, kEapEndpoint},
      {"total below 20", PolicyDatagram(16, kHost, 9, 9, "[9]"), kEapEndpoint},
      {"total above 1 MiB",
       PolicyDatagram(1048577, kHost, 9, 9, std::string(1048577 - 20, ' ')), kEapEndpoint},
      {"incomplete", PolicyDatagram(100, kHost, 9, 9, "[9]"), kEapEndpoint},
      {"wrong device host id", Set(9, 9, "[9]", kHost + 1), kEapEndpoint},
      {"wrong sender host id", Set(9, 9, "[9]"), stranger},
  };
  size_t expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSync(0, 0);
    // Bad, good, bad: a bad one that ends the burst loses the good one; a
    // bad one taken for valid wins as the last.
    ASSERT_TRUE(fake_.Deliver(kLocal, {{c.from, c.bad},
                                       {kEapEndpoint, Set(7, 70, "[7]")},
                                       {c.from, c.bad}}));
    auto calls = receiver_->WaitCalls(++expected_calls);
    ASSERT_EQ(calls.size(), expected_calls);
    EXPECT_EQ(calls.back(), RecordingReceiver::Call(7, 70, "[7]"));
    // The old synchroniser closes its socket on its own loop; until then it
    // still holds the local port and would take the next case's datagrams.
    const int old_fd = sync_->socket_fd();
    sync_.reset();
    ASSERT_TRUE(fake_.WaitClosed(old_fd, kDeadline));
  }
}

TEST_F(PolicySyncTest, ConfirmationsFollowTheEapServicePortOnly) {
  ASSERT_TRUE(poller_->Start());
  StartSync(0, 0);
  ASSERT_TRUE(fake_.Deliver({kEap + 1, 4444}, kLocal, {Set(0, 0, "")}));
  auto sent = fake_.WaitSent(2, kDeadline);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].to, kEapEndpoint);
  ASSERT_TRUE(fake_.Deliver({kEap, 5555}, kLocal, {Set(0, 0, "")}));
  sent = fake_.WaitSent(3, kDeadline);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].to, (FakeEndpoint{kEap, 5555}));
  EXPECT_EQ(sent[2].bytes, Confirmation(kHost, 0, 0));
  EXPECT_TRUE(receiver_->calls().empty());
}

TEST_F(PolicySyncTest, NotNewerSetIsConfirmedAtOnceAndNewerOnesHandedOn) {
  ASSERT_TRUE(poller_->Start());
  StartSync(5, 10);
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, kLocal, {Set(5, 9, "[]")}));
  auto sent = fake_.WaitSent(2, kDeadline);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, Confirmation(kHost, 5, 9));
  EXPECT_TRUE(receiver_->calls().empty());

  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, kLocal, {Set(5, 10, "[1]")}));
  auto calls = receiver_->WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], RecordingReceiver::Call(5, 10, "[1]"));
  // A bare header is an empty set, handed on when its set id differs.
  ASSERT_TRUE(fake_.Deliver(kEapEndpoint, kLocal, {Set(6, 0, "")}));
  calls = receiver_->WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], RecordingReceiver::Call(6, 0, ""));
}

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
}

class BlockingObserver : public oxa::EpollEventObserver {
 public:
  void OnEpollEvent(int32_t, uint32_t) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entered_ = true;
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
    remove_returned_before_exit_ = remove_returned_.load();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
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
