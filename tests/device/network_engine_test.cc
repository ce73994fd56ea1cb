// The interim network engine: every request fails honestly, the stop
// completes at once.
#include "device/network_engine.h"

#include <string>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "device/oxa_event_recorder.h"
#include "engine/log_capture.h"
#include "engine/oxa_event.h"

namespace oxa {
namespace {

using Recorder = oxa_test::OXAEventRecorder;

// Runs the engine on a loop of its own, with two recorders, each on its own thread, as the two
// places an answer can go. Answers therefore arrive asynchronously and have to be waited for.
class InterimNetworkEngineTest : public ::testing::Test {
 protected:
  InterimNetworkEngineTest() : loop_("interim_engine") { loop_.Start(); }
  ~InterimNetworkEngineTest() override {
    // The engine goes first, while the loop whose task runner it was given still runs.
    engine_.reset();
    loop_.Stop();
  }
  // Builds a new engine in place of the last one; the recorders and the log capture carry over, so
  // their counts add up within a test.
  void Make(bool with_provisioning_handler) {
    engine_ = std::make_unique<InterimNetworkEngine>(
        &endpoint_,
        [this, with_provisioning_handler]() -> OXAEventHandlerBase* {
          return with_provisioning_handler ? &provisioning_ : nullptr;
        },
        loop_.task_runner());
  }

  oxa_test::LogCapture capture_;
  base::Thread loop_;
  Recorder endpoint_{"engine_owner"};
  Recorder provisioning_{"engine_prov"};
  std::unique_ptr<InterimNetworkEngine> engine_;
};

TEST_F(InterimNetworkEngineTest, EveryRequestGetsOneFailureAnswerAndOneLogLine) {
  const struct {
    OXAEventPtr request;
    int32_t answer_type;
    const char* name;
  } cases[] = {
      {std::make_shared<OXAEventLayerOneActiveConnectReq>(), LayerOneActiveConnectResp,
       "LayerOneActiveConnectReq"},
      {std::make_shared<OXAEventLayerOneResumeConnectReq>(), LayerOneResumeConnectResp,
       "LayerOneResumeConnectReq"},
      {std::make_shared<OXAEventLayerTwoActiveConnectReq>(), LayerTwoActiveConnectResp,
       "LayerTwoActiveConnectReq"},
      {std::make_shared<OXAEventLayerTwoResumeConnectReq>(), LayerTwoResumeConnectResp,
       "LayerTwoResumeConnectReq"},
  };
  Make(true);
  engine_->Initialize();
  // Initialize logs the phrase once, before any request is made.
  EXPECT_EQ(capture_.Count("network engine not available"), 1);
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->HandleOXAEvent(c.request);
    // Answers are read by position, so a second answer to one request would turn up as the next
    // request's and fail its type check.
    OXAEventPtr answer = endpoint_.WaitFor(index++);
    ASSERT_NE(answer, nullptr);
    // The type has to match before the downcast below is valid, hence ASSERT and not EXPECT.
    ASSERT_EQ(answer->GetEventType(), c.answer_type);
    // -1, never 10008: that would mark the host prohibited and wipe it.
    EXPECT_EQ(static_cast<OXAEventConnectResp&>(*answer).error_code, -1);
    EXPECT_EQ(capture_.Count(std::string("network engine not available: ") + c.name +
                             " refused with -1"),
              1);
  }
  // One line from Initialize and four refusals make 5.
  EXPECT_EQ(capture_.Count("network engine not available"), 5);
  EXPECT_EQ(provisioning_.count(), 0u);
}

TEST_F(InterimNetworkEngineTest, EapRequestIsAnsweredToTheProvisioningHandler) {
  for (bool with_handler : {true, false}) {
    SCOPED_TRACE(with_handler ? "with a provisioning handler" : "without one");
    Make(with_handler);
    // With no provisioning handler, the answer is expected at the endpoint instead.
    Recorder& to = with_handler ? provisioning_ : endpoint_;
    // The count before the request is the index of the next event: with 0 received so far,
    // WaitFor(0) returns the first.
    const size_t before = to.count();
    // Log lines from the first round are still captured in the second, so the check is for one
    // more than before.
    const int lines = capture_.Count("EapAuthenticateReq refused with -1");
    engine_->HandleOXAEvent(std::make_shared<OXAEventEapAuthenticateReq>());
    OXAEventPtr answer = to.WaitFor(before);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->GetEventType(), EapAuthenticateResp);
    EXPECT_EQ(static_cast<OXAEventEapAuthenticateResp&>(*answer).error_code, -1);
    EXPECT_EQ(capture_.Count("EapAuthenticateReq refused with -1"), lines + 1);
  }
  // Exactly one answer each time, only where it belongs.
  EXPECT_EQ(provisioning_.count(), 1u);
  EXPECT_EQ(endpoint_.count(), 1u);
}

TEST_F(InterimNetworkEngineTest, StopIsCompleteAtOnceWithoutARefusal) {
  Make(true);
  auto stop = std::make_shared<OXAEventStopNetworkEngineReq>();
  stop->host_id = 77;
  engine_->HandleOXAEvent(stop);
  OXAEventPtr answer = endpoint_.WaitFor(0);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->GetEventType(), StopNetworkEngineResp);
  EXPECT_EQ(static_cast<OXAEventStopNetworkEngineResp&>(*answer).value, 0);
  // Initialize is not called in this test, so even its own line must be absent.
  EXPECT_EQ(capture_.Count("network engine not available"), 0);
  EXPECT_EQ(provisioning_.count(), 0u);
}

}  // namespace
}  // namespace oxa
