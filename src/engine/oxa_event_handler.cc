/*
 * Moves events from any thread to the receiver's loop and traces each hand-over. The send
 * functions trace first and then call HandleOXAEvent on the receiver, which posts a task that ends
 * in processOXAEvent. Receiver and task share an alive flag, and DetachFromLoop clears it so that
 * tasks still pending do nothing.
 */
#include "engine/oxa_event_handler.h"

#include "base/bind.h"
#include "base/logging.h"
#include "base/waitable_event.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"

namespace oxa {

OXAEventHandlerBase::~OXAEventHandlerBase() = default;

void OXAEventHandlerBase::HandleOXAEvent(const OXAEventPtr& event) {
  Post(event, base::TimeDelta());
}

void OXAEventHandlerBase::HandleOXAEvent(const OXAEventPtr& event, base::TimeDelta delay) {
  Post(event, delay);
}

void OXAEventHandlerBase::Post(const OXAEventPtr& event, base::TimeDelta delay) {
  if (!task_runner_) {
    LOG(ERROR) << GetName() << ": no event loop, "
               << (event ? event->GetEventTypeName() : "null") << " dropped";
    return;
  }
  static constexpr base::Location kFrom("oxa::OXAEventHandlerBase::HandleOXAEvent");
  // The receiver goes in as a raw pointer but the flag as a shared copy, so the check works even
  // after the receiver is gone. Reading the flag through self would touch a destroyed object.
  auto task = base::BindOnce(
      [](OXAEventHandlerBase* self, const std::shared_ptr<bool>& alive, const OXAEventPtr& e) {
        if (*alive) self->processOXAEvent(e);
      },
      this, alive_, event);
  // A zero or negative delay takes the plain post, so such an event keeps its place in posting
  // order.
  bool posted = delay > base::TimeDelta() ? task_runner_->PostDelayedTask(kFrom, std::move(task), delay)
                                          : task_runner_->PostTask(kFrom, std::move(task));
  if (!posted) LOG(ERROR) << GetName() << ": event loop has quit, event dropped";
}

// Tasks queued earlier may still run while the caller waits, so holding a lock that
// processOXAEvent needs can deadlock.
void OXAEventHandlerBase::DetachFromLoop() {
  if (!task_runner_ || task_runner_->RunsTasksOnCurrentThread()) {
    *alive_ = false;
    return;
  }
  // The loop runs or drops the task; either way the signal comes when it is
  // destroyed, and by then no task of this receiver runs there.
  struct SignalOnDestroy {
    explicit SignalOnDestroy(base::WaitableEvent* e) : event(e) {}
    ~SignalOnDestroy() { event->Signal(); }
    base::WaitableEvent* event;
  };
  base::WaitableEvent done;
  auto signal = std::make_shared<SignalOnDestroy>(&done);
  std::shared_ptr<bool> alive = alive_;
  task_runner_->PostTask(FROM_HERE, base::BindOnce([signal, alive] { *alive = false; }));
  // Leaves the task with the last reference. If this one were kept, the signal would never come
  // and the wait below would not end.
  signal.reset();
  done.Wait();
  *alive_ = false;
}

void OXAEventHandlerBase::SendOXAEvent(OXAEventHandlerBase* to, const OXAEventPtr& event) {
  // Traced before posting, because the receiver may already be working on the event once it is
  // handed over.
  TraceOXAEvent(this, to, event.get());
  to->HandleOXAEvent(event);
}

void OXAEventHandlerBase::SendOXAEventDelayed(OXAEventHandlerBase* to, const OXAEventPtr& event,
                                              base::TimeDelta delay) {
  TraceDelayedOXAEvent(this, to, event.get(), delay);
  to->HandleOXAEvent(event, delay);
}

namespace {
void TraceText(const OXAEvent* event) {
  LogItem& debug = GetDebugLogItem();
  // Tested first, so the payload text isn't built while the channel is off.
  if (debug.IsEnabled())
    debug.Printf(__FILE__, __LINE__, "[%s: %s]", event->GetEventTypeName(),
                 event->ToString().c_str());
}
}  // namespace

void TraceOXAEvent(const OXAEventHandlerBase* from, const OXAEventHandlerBase* to,
                   const OXAEvent* newEvent) {
  CHECK(from && to && newEvent);
  const OXAEvent* event = newEvent;
  LogItem& item = channel::global_interface();
  if (item.IsEnabled())
    item.PrintfFromTo(__FILE__, __LINE__, from->GetName().c_str(), to->GetName().c_str(), "[%s]",
                      event->GetEventTypeName());
  TraceText(event);
}

void TraceDelayedOXAEvent(const OXAEventHandlerBase* from, const OXAEventHandlerBase* to,
                          const OXAEvent* newEvent, base::TimeDelta delay) {
  // A null here stops the process before anything is dereferenced. A delay of 1.5 seconds is
  // traced as "[DeviceResumeTimeout] (1.500000)".
  CHECK(from && to && newEvent);
  const OXAEvent* event = newEvent;
  LogItem& item = channel::global_interface();
  if (item.IsEnabled())
    item.PrintfFromTo(__FILE__, __LINE__, from->GetName().c_str(), to->GetName().c_str(),
                      "[%s] (%f)", event->GetEventTypeName(), delay.InSecondsF());
  TraceText(event);
}

}  // namespace oxa
