// The receiver side of OXA events. HandleOXAEvent posts processOXAEvent with
// the event to the receiver's loop; a receiver thus sees its events one at a
// time, in posting order (delayed ones when their delay expires).
//
// The posted task does not own the receiver: a receiver must outlive what was
// posted to it, or call DetachFromLoop() before it goes (a receiver on a
// shared module loop that stays running, or with delayed events pending).
#ifndef ENGINE_OXA_EVENT_HANDLER_H_
#define ENGINE_OXA_EVENT_HANDLER_H_

#include <memory>
#include <string>

#include "base/message_loop.h"
#include "base/time.h"
#include "engine/oxa_event.h"

namespace oxa {

class OXAEventHandlerBase {
 public:
  OXAEventHandlerBase() = default;
  OXAEventHandlerBase(const OXAEventHandlerBase&) = delete;
  OXAEventHandlerBase& operator=(const OXAEventHandlerBase&) = delete;

  // Any thread. Dropped (logged) while no loop is set or after it quit.
  virtual void HandleOXAEvent(const OXAEventPtr& event);
  virtual ~OXAEventHandlerBase();
  virtual std::string GetName() const = 0;
  // Runs on the receiver's loop.
  virtual void processOXAEvent(const OXAEventPtr& event) = 0;

  void HandleOXAEvent(const OXAEventPtr& event, base::TimeDelta delay);

  // Traces the hand-over and gives |event| to |to|.
  void SendOXAEvent(OXAEventHandlerBase* to, const OXAEventPtr& event);
  void SendOXAEventDelayed(OXAEventHandlerBase* to, const OXAEventPtr& event,
                           base::TimeDelta delay);

  const std::shared_ptr<base::SingleThreadTaskRunner>& event_task_runner() const {
    return task_runner_;
  }

  // From here on no task posted to this receiver calls it. Not on the loop's
  // own thread, it waits until the task running there (if any) ended.
  void DetachFromLoop();

 protected:
  // Set by the derived class before the first event arrives.
  void set_event_task_runner(std::shared_ptr<base::SingleThreadTaskRunner> runner) {
    task_runner_ = std::move(runner);
  }

 private:
  void Post(const OXAEventPtr& event, base::TimeDelta delay);

  std::shared_ptr<base::SingleThreadTaskRunner> task_runner_;
  // Read and cleared on the loop's thread only (or once it has quit).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Hand-over traces: the "global:interface" channel gets "[<type name>]"
// (with " (<seconds>)" for a delayed one) from the sender to the receiver;
// the debug channel gets "[<type name>: <text form>]". Invariant: all three
// present.
void TraceOXAEvent(const OXAEventHandlerBase* from, const OXAEventHandlerBase* to,
                   const OXAEvent* event);
void TraceDelayedOXAEvent(const OXAEventHandlerBase* from, const OXAEventHandlerBase* to,
                          const OXAEvent* event, base::TimeDelta delay);

}  // namespace oxa

#endif  // ENGINE_OXA_EVENT_HANDLER_H_
