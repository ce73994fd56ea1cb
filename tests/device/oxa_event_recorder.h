// An OXA event receiver for tests: records what it receives, on a thread
// of its own.
#ifndef TESTS_DEVICE_OXA_EVENT_RECORDER_H_
#define TESTS_DEVICE_OXA_EVENT_RECORDER_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "base/thread.h"
#include "device/call_log.h"
#include "engine/oxa_event.h"
#include "engine/oxa_event_handler.h"

namespace oxa_test {

class OXAEventRecorder : public oxa::OXAEventHandlerBase {
 public:
  explicit OXAEventRecorder(const char* thread_name) : thread_(thread_name) {
    thread_.Start();
    set_event_task_runner(thread_.task_runner());
  }
  ~OXAEventRecorder() override {
    DetachFromLoop();
    thread_.Stop();
  }
  std::string GetName() const override { return "OXAEventRecorder"; }
  void processOXAEvent(const oxa::OXAEventPtr& event) override { events_.Add(event); }

  // The |index|-th event, waited for up to |deadline|; null on time-out.
  oxa::OXAEventPtr WaitFor(size_t index, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto events = events_.WaitFor(index + 1, deadline);
    return events.size() > index ? events[index] : nullptr;
  }
  size_t count() { return events_.size(); }

 private:
  base::Thread thread_;
  CallLog<oxa::OXAEventPtr> events_;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_OXA_EVENT_RECORDER_H_
