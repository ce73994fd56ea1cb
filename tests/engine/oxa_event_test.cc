/*
 * Checks how events travel between handlers and what they reveal as text. A Sender posts to a
 * Receiver, whose handler runs on its own thread and records ids and arrival times; the test waits
 * for the expected number, stops the thread and then compares. Trace lines are caught with
 * LogCapture, which needs the channels switched on first. The text tests fill credential fields
 * with marker strings and require that these do not appear in ToString() or the trace.
 */
#include "engine/oxa_event.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/waitable_event.h"
#include "engine/oxa_event_handler.h"
#include "engine/registered_parameters.h"
#include "log_capture.h"

namespace {

using namespace oxa;

// Start the thread before building a Receiver on it, and call Expect() before sending, because
// wanted_ is written without the lock. Stop the thread before reading the public fields: that ends
// the handler's access to them, and the Receiver, declared after the thread, is destroyed first.
class Receiver : public OXAEventHandlerBase {
 public:
  explicit Receiver(base::Thread* thread) { set_event_task_runner(thread->task_runner()); }
  std::string GetName() const override { return "Receiver"; }
  void processOXAEvent(const OXAEventPtr& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Once false it stays false, so a single event on the wrong thread is enough to fail the test.
    on_loop_ = on_loop_ && event_task_runner()->RunsTasksOnCurrentThread();
    // The cast is unchecked, so only events derived from OXAEventTimeout may be sent here.
    ids_.push_back(static_cast<OXAEventTimeout*>(event.get())->session_id);
    times_.push_back(base::TimeTicks::Now());
    // Compares for equality, so the signal comes once, after this event's id and time are stored.
    // With wanted_ left at 0 it would not come at all.
    if (ids_.size() == wanted_) done_.Signal();
  }
  void Expect(size_t count) { wanted_ = count; }
  bool Wait() { return done_.TimedWait(base::TimeDelta::FromSeconds(10)); }

  std::mutex mu_;
  std::vector<int32_t> ids_;
  std::vector<base::TimeTicks> times_;
  bool on_loop_ = true;

 private:
  size_t wanted_ = 0;
  base::WaitableEvent done_;
};

// Serves as the source of events; the tests address none to it.
class Sender : public OXAEventHandlerBase {
 public:
  std::string GetName() const override { return "Sender"; }
  void processOXAEvent(const OXAEventPtr&) override {}
};

TEST(OXAEventTest, OneSenderArrivesInOrderOnTheReceiversLoop) {
  base::Thread thread("receiver");
  ASSERT_TRUE(thread.Start());
  Receiver receiver(&thread);
  Sender sender;
  receiver.Expect(200);
  for (int i = 0; i < 200; ++i)
    sender.SendOXAEvent(&receiver, std::make_shared<OXAEventDeviceProvisionTimeout>(i));
  ASSERT_TRUE(receiver.Wait());
  thread.Stop();
  std::vector<int32_t> expected;
  for (int i = 0; i < 200; ++i) expected.push_back(i);
  EXPECT_EQ(receiver.ids_, expected);
  EXPECT_TRUE(receiver.on_loop_);
}

TEST(OXAEventTest, DelayedEventArrivesAfterItsDelayAndIsTraced) {
  oxa_test::LogCapture capture;
  // The trace goes through this channel, so it has to be on before the first send.
  channel::global_interface().set_enabled(1);
  base::Thread thread("receiver");
  ASSERT_TRUE(thread.Start());
  Receiver receiver(&thread);
  Sender sender;
  receiver.Expect(2);
  const base::TimeDelta delay = base::TimeDelta::FromMilliseconds(300);
  // Taken before the send, so the measured time cannot come out shorter than the delay.
  base::TimeTicks sent = base::TimeTicks::Now();
  sender.SendOXAEventDelayed(&receiver, std::make_shared<OXAEventDeviceResumeTimeout>(1), delay);
  // An undelayed event posted later overtakes the delayed one.
  sender.SendOXAEvent(&receiver, std::make_shared<OXAEventDeviceResumeTimeout>(2));
  ASSERT_TRUE(receiver.Wait());
  thread.Stop();
  EXPECT_EQ(receiver.ids_, (std::vector<int32_t>{2, 1}));
  // Index 1 is the delayed event, since the ids arrived as 2, 1.
  EXPECT_GE(receiver.times_[1] - sent, delay);
  // The trace gives the delay in seconds: 300 ms becomes 0.300000. The sender's name appears
  // twice, once for each of the two sends.
  EXPECT_EQ(capture.Count("[DeviceResumeTimeout] (0.300000)"), 1);
  EXPECT_EQ(capture.Count("Sender"), 2);
  EXPECT_EQ(capture.Count("[DeviceResumeTimeout: session_id(1)]"), 1);
}

TEST(OXAEventTest, TypeNames) {
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {{257, "OtapAuthenticateReq"},   {526, "DeviceDelegationResp"},
               {777, "StatusIndication"},      {1025, "AppServerRegisterReq"},
               {1027, "unknown"},              {0, "unknown"},
               {1536, "ConfigUpdated"},        {2049, "AppServerStart"},
               {2306, "StopNetworkEngineResp"}, {-1, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(OXAEventTypeName(c.type), c.name) << c.type;
  // Counting the names over the whole range also catches a type that the table above does not
  // list. Giving a name to another type in this range means raising the 36.
  int named = 0;
  for (int32_t type = 0; type < 4096; ++type)
    named += std::string(OXAEventTypeName(type)) != "unknown";
  EXPECT_EQ(named, 36);
}

TEST(OXAEventTest, TextFormsCarryNoSecrets) {
  auto otap = std::make_shared<OXAEventOtapAuthenticateReq>();
  otap->username = "alice";
  otap->pinCode = "SECRET-PIN";
  EXPECT_EQ(otap->ToString(), "username(alice)");

  OXAEventOtapAuthenticateResp resp;
  resp.host_id = 9;
  resp.gateway_addr = "gw";
  // Each list element is followed by a comma and a space, the last one included, hence "2, 3, " in
  // the text.
  resp.set_appserver_ids({2, 3});
  resp.host_key = resp.kt = resp.ka = resp.eap_pin_id = "SECRET-KEY";
  EXPECT_EQ(resp.ToString(), "Success, host_id(9), gateway_addr(gw), appserver_ids(2, 3, )");
  // A nonzero result replaces the whole text, so the host id and addresses disappear too.
  resp.result = 1;
  EXPECT_EQ(resp.ToString(), "Failure");

  OXAEventLayerOneActiveConnectReq l1;
  l1.host_id = 5;
  l1.host_key = "SECRET-KEY";
  l1.gateway_port = "443";
  l1.local_host = "10.0.0.1";
  EXPECT_EQ(l1.ToString(),
            "host_id(5), gateway_port(443), local_host(10.0.0.1), gateway_addr_list([])");
  // server_id was absent from the text above and shows up once it is set.
  l1.server_id = 4;
  l1.gateway_addr_list = {"a", "b"};
  EXPECT_EQ(l1.ToString(),
            "host_id(5), gateway_port(443), local_host(10.0.0.1), server_id(4), "
            "gateway_addr_list([a, b, ])");

  OXAEventEapAuthenticateReq eap;
  eap.username = "bob";
  eap.pinCode = eap.pinHash = eap.keyparam = eap.eap_pin_id = "SECRET-PIN";
  // The hash sits inside a JSON string, so printing that field as a whole would reveal it.
  eap.deviceInfoJson = "{\"pin_hash\":\"SECRET-HASH\"}";
  OXAEventEapAuthenticateResp eap_resp(7);
  eap_resp.host_key = eap_resp.second_key = "SECRET-KEY";
  OXAEventLayerTwoResumeConnectReq l2;
  l2.host_key = "SECRET-KEY";
  OXAEventDeviceDelegationResp delegation;
  delegation.username = "carol";
  delegation.pincode = "SECRET-PIN";
  // By now resp prints just "Failure"; its success text was compared in full above. For l2 this
  // search is the only check.
  for (const OXAEvent* event :
       std::vector<const OXAEvent*>{otap.get(), &resp, &l1, &eap, &eap_resp, &l2, &delegation}) {
    EXPECT_EQ(event->ToString().find("SECRET"), std::string::npos) << event->ToString();
  }
  EXPECT_NE(eap.ToString().find("username(bob)"), std::string::npos);
  EXPECT_EQ(eap_resp.ToString(), "error_code(7)");
  // Code 0 gives an empty text here, while the layer two response below prints "Success".
  EXPECT_EQ(OXAEventEapAuthenticateResp(0).ToString(), "");
  EXPECT_EQ(delegation.ToString(), "username: carol");
  EXPECT_EQ(OXAEventLayerTwoActiveConnectResp(0).ToString(), "Success");
  EXPECT_EQ(OXAEventLayerOneResumeConnectResp(10008).ToString(), "error_code(10008)");
  EXPECT_EQ(OXAEventStatusIndication(8, "ok").ToString(), "status(8: ok)");
  EXPECT_EQ(OXAEventDeviceStart().ToString(), "");
  EXPECT_EQ(OXAEventDeviceStart().GetEventType(), 1793);
}

TEST(OXAEventTest, TraceShowsUserNameButNeverThePin) {
  oxa_test::LogCapture capture;
  channel::global_interface().set_enabled(1);
  // Both channels are on, so the zero count for the PIN covers what either of them writes.
  GetDebugLogItem().set_enabled(1);
  base::Thread thread("receiver");
  ASSERT_TRUE(thread.Start());
  Receiver receiver(&thread);
  Sender sender;
  auto otap = std::make_shared<OXAEventOtapAuthenticateReq>();
  otap->username = "alice";
  otap->pinCode = "1234-SECRET";
  TraceOXAEvent(&sender, &receiver, otap.get());
  thread.Stop();
  EXPECT_EQ(capture.Count("username(alice)"), 1);
  EXPECT_EQ(capture.Count("1234-SECRET"), 0);
}

// One check guards all three pointers, so its message does not tell which one was null.
TEST(OXAEventDeathTest, TraceNeedsAllThree) {
  Sender sender;
  EXPECT_DEATH(TraceOXAEvent(&sender, nullptr, nullptr), "Check failed: from && to && newEvent. ");
}

}  // namespace
