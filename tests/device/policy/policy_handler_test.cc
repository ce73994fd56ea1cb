// The policy handler's events over the synchroniser, the fake Tolm datagram
// layer and a real device database.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/thread.h"
#include "device/db/database_service.h"
#include "device/policy/device_policy_handler.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/policy/oxa_policy_poller.h"
#include "device/policy/policy_rule_store.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"

namespace {

using namespace std::chrono_literals;
using oxa_test::FakeEndpoint;
using oxa_test::FakeTolmDatagram;
using oxa_test::PolicyDatagram;
using Bytes = std::vector<uint8_t>;

// Longest time a wait may take. Waits return as soon as their condition holds, so only a failing
// run spends it.
constexpr auto kDeadline = 5s;
constexpr uint32_t kHost = 0x0A000007;
constexpr uint32_t kEap = 0x0A0000FE;
// Must match the host and port that event 521 carries, because StartSync compares the destination
// of the first confirmation with it.
const FakeEndpoint kEapEndpoint{kEap, 1090};
// Where the synchroniser's socket is bound; Deliver addresses its datagrams here.
const FakeEndpoint kLocal{kHost, 1091};
constexpr char kConn[] = "com.vadrok.user.user-conn-priority";
constexpr char kBlack[] = "com.vadrok.app.browser.url_black_list";
// A bare array, while kBlackOnly wraps its array in a "rules" object. Both forms are usable
// content, and having no rule in common lets a test tell which set is installed.
const std::string kConnOnly =
    std::string(R"([{"name":")") + kConn + R"(","is_enabled":true,"params":{"max_value":6}}])";
const std::string kBlackOnly =
    std::string(R"({"rules":[{"name":")") + kBlack +
    R"(","is_enabled":true,"params":{"url_list":["x"]}}]})";

// Builds the expected confirmation byte for byte: host, set id and version, 4 + 4 + 8 = 16 bytes.
Bytes Confirmation(uint32_t host, int32_t set_id, int64_t version) {
  Bytes out;
  auto put = [&](uint64_t v, int n) {
    // Most significant byte first: with n = 4 the shifts are 24, 16, 8 and 0, so 0x0A000007
    // becomes 0A 00 00 07.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(host, 4);
  put(static_cast<uint32_t>(set_id), 4);
  put(static_cast<uint64_t>(version), 8);
  return out;
}

Bytes Set(int32_t set_id, int64_t version, const std::string& content) {
  // The length argument is the content's size plus 20, so the 11 characters of {"rules":3} give
  // 31.
  return PolicyDatagram(static_cast<uint32_t>(20 + content.size()), kHost, set_id, version,
                        content);
}

// Stands for the device endpoint: records the event types it gets.
class RecordingTarget : public oxa::OXAEventHandlerBase {
 public:
  explicit RecordingTarget(std::shared_ptr<base::SingleThreadTaskRunner> runner) {
    set_event_task_runner(std::move(runner));
  }
  // Has to happen here and not in the base destructor: the mutex, the condition variable and the
  // vector that processOXAEvent uses are still alive while this body runs.
  ~RecordingTarget() override { DetachFromLoop(); }
  std::string GetName() const override { return "RecordingTarget"; }
  void processOXAEvent(const oxa::OXAEventPtr& event) override {
    // Events arrive on the target thread while the test thread reads the list, so both sides take
    // the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    types_.push_back(event->GetEventType());
    cv_.notify_all();
  }
  std::vector<int32_t> WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On a timeout the list is returned as it stands, so a missing event shows up as a failed
    // comparison and not as a hang.
    cv_.wait_for(lock, kDeadline, [&] { return types_.size() >= n; });
    return types_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int32_t> types_;
};

// Runs the handler across four threads: the poller waits for readable sockets on one, the
// synchroniser reads datagrams and sends confirmations on another, the handler installs sets on
// the third, and the target receives events on the last. The test thread only injects input and
// waits for results, so a check that something did not happen needs a later visible result or a
// Flush before it.
class PolicyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* t : {&poll_thread_, &send_thread_, &target_thread_}) ASSERT_TRUE(t->Start());
    // The handler's module thread has a small stack; sets are parsed on it.
    ASSERT_TRUE(handler_thread_.StartWithOptions(
        base::Thread::Options(base::MessageLoop::TYPE_IO, oxa::kModuleThreadStackSize)));
    // The threads are started first because the poller, the target and the handler take their task
    // runners from running message loops.
    poller_ = std::make_unique<oxa::OxaPolicyPoller>(
        poll_thread_.message_loop()->task_runner(), 200);
    ASSERT_TRUE(poller_->Start());
    target_ = std::make_unique<RecordingTarget>(target_thread_.message_loop()->task_runner());
    handler_ = std::make_shared<oxa::DevicePolicyHandler>(
        target_.get(), handler_thread_.message_loop()->task_runner());
    // Must be in place before event 521 is handled, so that the synchroniser started by it uses
    // the test's send thread and poller.
    handler_->set_synchronizer_setup([this](oxa::DevicePolicySynchronizer* s) {
      s->set_own_runner(send_thread_.message_loop()->task_runner());
      s->set_poller(poller_.get());
    });
  }
  void TearDown() override {
    // The handler goes first, while the loops still run and the poller and target it was given
    // still exist.
    handler_.reset();
    for (auto* t : {&poll_thread_, &send_thread_, &handler_thread_, &target_thread_}) t->Stop();
  }

  // Event 521; waits for the first confirmation and checks it.
  void StartSync(oxa::DatabaseService* db, int32_t set_id, int64_t version) {
    auto event = std::make_shared<oxa::OXAEventDeviceCanStartPolicySynchronizer>();
    event->host_id = kHost;
    event->eap_service_host_id = kEap;
    event->eap_service_port = 1090;
    event->db_service = db;
    handler_->HandleOXAEvent(event);
    auto sent = fake_.WaitSent(1, kDeadline);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kEapEndpoint);
    EXPECT_EQ(sent[0].bytes, Confirmation(kHost, set_id, version));
  }
  void Deliver(const Bytes& datagram) {
    ASSERT_TRUE(fake_.Deliver(kEapEndpoint, kLocal, {datagram}));
  }
  // Indexes count from zero over the whole test, and index 0 is the confirmation StartSync has
  // already checked. A timeout gives an empty vector, which equals no 16-byte confirmation.
  Bytes WaitConfirmation(size_t index) {
    auto sent = fake_.WaitSent(index + 1, kDeadline);
    return sent.size() > index ? sent[index].bytes : Bytes();
  }
  // Returns once what was posted to |thread| so far has run.
  static void Flush(base::Thread& thread) {
    // Works because a loop runs its tasks in posting order: when this one runs, those posted
    // earlier have finished.
    std::promise<void> done;
    thread.task_runner()->PostTask(FROM_HERE, base::BindOnce([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  }
  // Waiting for zero events is satisfied at once, so this is a snapshot; flush the handler and
  // target threads first if it must be complete.
  std::vector<int32_t> TargetEvents() { return target_->WaitEvents(0); }
  static void StoredSet(oxa::DatabaseService* db, int32_t* set_id, int64_t* version,
                        size_t* rules) {
    // A fresh store shows what the database holds, independent of the set the handler keeps in
    // memory.
    oxa::PolicyRuleStore reloaded;
    reloaded.LoadPolicyFromDb(db);
    *set_id = reloaded.set_id();
    *version = reloaded.version();
    *rules = reloaded.rule_count();
  }

  // Declared first and so destroyed last, after the poller, the threads and the handler that work
  // over it.
  FakeTolmDatagram fake_;
  std::unique_ptr<oxa::OxaPolicyPoller> poller_;
  base::Thread poll_thread_{"poll"};
  base::Thread send_thread_{"send"};
  base::Thread handler_thread_{"handler"};
  base::Thread target_thread_{"target"};
  std::unique_ptr<RecordingTarget> target_;
  std::shared_ptr<oxa::DevicePolicyHandler> handler_;
};

TEST_F(PolicyHandlerTest, ActivationInstallsEachSetThenSavesAndConfirmsOnCanSave) {
  // Without a database the handler starts from set 0, version 0, and reports each installed set to
  // the target.
  StartSync(nullptr, 0, 0);
  Deliver(Set(1, 1, kBlackOnly));
  EXPECT_EQ(target_->WaitEvents(1), (std::vector<int32_t>{oxa::DevicePolicyDownloaded}));
  Deliver(Set(1, 2, kConnOnly));
  EXPECT_EQ(target_->WaitEvents(2), (std::vector<int32_t>{oxa::DevicePolicyDownloaded,
                                                          oxa::DevicePolicyDownloaded}));
  // The second set replaced the first whole; the rules are not merged.
  EXPECT_NE(handler_->SearchPolicyRuleByName(kConn), nullptr);
  EXPECT_EQ(handler_->SearchPolicyRuleByName(kBlack), nullptr);
  // Unusable content: nothing installed, nothing reported, the held set
  // is confirmed.
  Deliver(Set(2, 1, R"({"rules":3})"));
  // Index 1 also proves that installing (1, 1) and (1, 2) sent no confirmation, since one of those
  // would have taken this place.
  EXPECT_EQ(WaitConfirmation(1), Confirmation(kHost, 1, 2));
  EXPECT_NE(handler_->SearchPolicyRuleByName(kConn), nullptr);

  oxa::DatabaseService db("policy.db", "k3y-for-test");
  auto can_save = std::make_shared<oxa::OXAEventDevicePolicyCanSave>();
  can_save->DBService = &db;
  handler_->HandleOXAEvent(can_save);
  // As the third event, this also shows that the unusable set reported nothing in between.
  EXPECT_EQ(target_->WaitEvents(3).back(), oxa::DevicePolicySaved);
  EXPECT_EQ(WaitConfirmation(2), Confirmation(kHost, 1, 2));
  int32_t set_id = 0;
  int64_t version = 0;
  size_t rules = 0;
  StoredSet(&db, &set_id, &version, &rules);
  EXPECT_EQ(set_id, 1);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(rules, 1u);
}

// A set nested past the limit is unusable content: the held set stays and
// is confirmed, and the handler goes on to install the next set.
TEST_F(PolicyHandlerTest, DeeplyNestedSetKeepsTheHeldSet) {
  StartSync(nullptr, 0, 0);
  Deliver(Set(1, 1, kBlackOnly));
  EXPECT_EQ(target_->WaitEvents(1), (std::vector<int32_t>{oxa::DevicePolicyDownloaded}));
  Deliver(Set(2, 1, std::string(100000, '[')));
  EXPECT_EQ(WaitConfirmation(1), Confirmation(kHost, 1, 1));
  // Handler before target: a report would be posted by the handler, so it is in the target's queue
  // by the time that queue is flushed.
  Flush(handler_thread_);
  Flush(target_thread_);
  EXPECT_EQ(TargetEvents().size(), 1u);
  EXPECT_NE(handler_->SearchPolicyRuleByName(kBlack), nullptr);
  // The same id and version as the refused set. It installs, so a refusal must not record the pair
  // as held.
  Deliver(Set(2, 1, kConnOnly));
  EXPECT_EQ(target_->WaitEvents(2).back(), oxa::DevicePolicyDownloaded);
  EXPECT_NE(handler_->SearchPolicyRuleByName(kConn), nullptr);
  EXPECT_EQ(handler_->SearchPolicyRuleByName(kBlack), nullptr);
}

TEST_F(PolicyHandlerTest, ResumeInstallsSavesAndConfirmsOnlyNewerSets) {
  oxa::DatabaseService db("policy.db", "k3y-for-test");
  {
    // Seeds the database with set 4, version 7, before the handler starts.
    oxa::PolicyRuleStore stored;
    ASSERT_TRUE(stored.UpdatePolicySet(4, 7, kConnOnly));
    ASSERT_EQ(stored.SavePolicyIntoDb(&db), 0);
  }
  // With a database the first confirmation carries the stored set, and its rules are usable
  // without any download.
  StartSync(&db, 4, 7);
  EXPECT_NE(handler_->SearchPolicyRuleByName(kConn), nullptr);

  // Not newer: confirmed, not installed.
  Deliver(Set(4, 6, kBlackOnly));
  // The confirmation repeats the received version 6, not the held version 7.
  EXPECT_EQ(WaitConfirmation(1), Confirmation(kHost, 4, 6));
  EXPECT_EQ(handler_->SearchPolicyRuleByName(kBlack), nullptr);
  // Unusable newer content: the stored set is confirmed and kept.
  Deliver(Set(5, 1, "{broken"));
  EXPECT_EQ(WaitConfirmation(2), Confirmation(kHost, 4, 7));
  // Another set id with a lower version: installed, saved whole, confirmed.
  Deliver(Set(5, 1, kBlackOnly));
  // Version 1 is below 7, but the set id differs, which is enough to count as newer. Unlike during
  // activation, no 524 is needed for the save and the confirmation.
  EXPECT_EQ(WaitConfirmation(3), Confirmation(kHost, 5, 1));
  EXPECT_EQ(handler_->SearchPolicyRuleByName(kConn), nullptr);
  EXPECT_NE(handler_->SearchPolicyRuleByName(kBlack), nullptr);
  int32_t set_id = 0;
  int64_t version = 0;
  size_t rules = 0;
  // Reading the database right after the confirmation relies on the handler saving before it
  // confirms.
  StoredSet(&db, &set_id, &version, &rules);
  EXPECT_EQ(set_id, 5);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(rules, 1u);
  // Nothing went to the endpoint before this 524 (events arrive in order).
  auto can_save = std::make_shared<oxa::OXAEventDevicePolicyCanSave>();
  can_save->DBService = &db;
  handler_->HandleOXAEvent(can_save);
  EXPECT_EQ(target_->WaitEvents(1), (std::vector<int32_t>{oxa::DevicePolicySaved}));
}

TEST_F(PolicyHandlerTest, IdleSynchroniserKeepsTheHandlerWorking) {
  fake_.set_fail_bind(true);
  // Built by hand because StartSync would wait for a confirmation, and none is sent when the bind
  // fails.
  auto event = std::make_shared<oxa::OXAEventDeviceCanStartPolicySynchronizer>();
  event->host_id = kHost;
  event->eap_service_host_id = kEap;
  event->eap_service_port = 1090;
  handler_->HandleOXAEvent(event);
  oxa::DatabaseService db("policy.db", "k3y-for-test");
  auto can_save = std::make_shared<oxa::OXAEventDevicePolicyCanSave>();
  can_save->DBService = &db;
  handler_->HandleOXAEvent(can_save);
  // Saving needs neither a running synchroniser nor a received set.
  EXPECT_EQ(target_->WaitEvents(1), (std::vector<int32_t>{oxa::DevicePolicySaved}));
  EXPECT_TRUE(fake_.sent().empty());
  EXPECT_EQ(fake_.open_sockets(), 0);
}

// The endpoint detaches a handler before dropping it: a set or an event
// that is still on its way must reach neither the endpoint nor the
// database.
TEST_F(PolicyHandlerTest, DetachedHandlerReportsAndSavesNothing) {
  StartSync(nullptr, 0, 0);
  handler_->Detach();
  Deliver(Set(1, 1, kBlackOnly));
  ASSERT_TRUE(fake_.WaitQueueEmpty(kLocal, kDeadline));  // the burst has read it
  oxa::DatabaseService db("policy.db", "k3y-for-test");
  auto can_save = std::make_shared<oxa::OXAEventDevicePolicyCanSave>();
  can_save->DBService = &db;
  handler_->HandleOXAEvent(can_save);
  // Burst -> handler -> confirmation and reports, each loop in order.
  Flush(send_thread_);
  Flush(handler_thread_);
  // The send thread is flushed again because the handler's work, finished only now, could have
  // posted a confirmation to it.
  Flush(send_thread_);
  Flush(target_thread_);
  EXPECT_TRUE(TargetEvents().empty());
  EXPECT_EQ(fake_.sent().size(), 1u);  // the first confirmation only
  EXPECT_EQ(handler_->SearchPolicyRuleByName(kBlack), nullptr);
  // Start values differ from the expected ones, so the checks below hold only if StoredSet really
  // wrote 0.
  int32_t set_id = -1;
  int64_t version = -1;
  size_t rules = 1;
  StoredSet(&db, &set_id, &version, &rules);
  EXPECT_EQ(set_id, 0);
  EXPECT_EQ(rules, 0u);
}

}  // namespace
