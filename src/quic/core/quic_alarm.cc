/*
 * Holds an alarm's deadline and leaves the scheduling to the hooks, with the zero time meaning not
 * set. Set and Cancel change the deadline before calling their hook, so SetImpl can read the new
 * one through deadline().
 */
#include "quic/core/quic_alarm.h"

#include "base/logging.h"

namespace net {

QuicAlarm::QuicAlarm(Delegate* delegate) : delegate_(delegate), deadline_(QuicTime::Zero()) {}

QuicAlarm::~QuicAlarm() {
  if (destroyed_flag_ != nullptr) *destroyed_flag_ = true;
  delete delegate_;
}

void QuicAlarm::Set(QuicTime deadline) {
  CHECK(!IsSet());
  CHECK(deadline.IsInitialized());
  deadline_ = deadline;
  SetImpl();
}

void QuicAlarm::Cancel() {
  deadline_ = QuicTime::Zero();
  CancelImpl();
}

void QuicAlarm::Update(QuicTime deadline, QuicTime::Delta granularity) {
  if (!deadline.IsInitialized()) {
    deadline_ = QuicTime::Zero();
    CancelImpl();
    return;
  }
  int64_t diff = deadline.Subtract(deadline_).ToMicroseconds();
  if (diff < 0) diff = -diff;
  if (diff < granularity.ToMicroseconds()) return;
  Cancel();
  Set(deadline);
}

void QuicAlarm::Fire() {
  if (!IsSet()) return;
  // Cleared before the delegate runs, because OnAlarm may call Set, which aborts if a deadline is
  // still pending.
  deadline_ = QuicTime::Zero();
  bool destroyed = false;
  destroyed_flag_ = &destroyed;
  QuicTime next = delegate_->OnAlarm();
  if (destroyed) return;
  destroyed_flag_ = nullptr;
  // The delegate's own Set wins over its answer.
  if (!IsSet() && next.IsInitialized()) Set(next);
}

}  // namespace net
