/*
 * Turns setting and cancelling a QUIC alarm into one reusable timer record, and brings the
 * record's expiry back to the alarm's delegate. SetImpl and CancelImpl themselves change only
 * armed_ and leave the rest to RunOnQueueThread, which works out an interval, with 0 meaning
 * cancel, and hands the record to RunTimer. The first refresh binds the alarm to its loop, and a
 * later call from another loop ends in a failed CHECK. When the queue calls RunAlarm, it fires the
 * delegate and then refreshes once more, so a deadline set meanwhile stays scheduled.
 */
#include "epoll/quic_alarm_implement.h"

#include <atomic>

#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

std::atomic<int32_t> g_alarm_id{1};

const char* ThreadName(base::MessageLoop* loop) {
  return loop ? loop->thread_name().c_str() : "(none)";
}

}  // namespace

QuicAlarmImplement::QuicAlarmImplement(Delegate* delegate, const QuicClock* clock,
                                       const std::string& name, bool is_client,
                                       uint64_t connection_id, int32_t layer)
    : QuicAlarm(delegate),
      clock_(clock),
      name_(name),
      layer_(layer),
      is_client_(is_client),
      connection_id_(connection_id),
      alarm_id_(g_alarm_id.fetch_add(1)),
      alive_(std::make_shared<bool>(true)) {
  LOGITEM_PRINTF(oxa::channel::system_Alarm(),
                 "QuicAlarm created ,id %d ,name is %s ,conneciontId is %lu , layer=%d ,isClient=%d",
                 alarm_id_, name_.c_str(), static_cast<unsigned long>(connection_id_), layer_,
                 is_client_ ? 1 : 0);
}

QuicAlarmImplement::~QuicAlarmImplement() {
  *alive_ = false;
  if (timer_) {
    armed_ = false;
    // On the owner loop an interval of 0 makes RunTimer remove the pending event before it
    // returns, so the heap keeps no event of a dead alarm.
    if (owner_loop_ != nullptr && base::MessageLoop::current() == owner_loop_) {
      timer_->interval = 0;
      tez::RylQuicTimerQueue::RunTimer(owner_loop_, timer_);
    }
    // Pending arguments may still hold the object; they must not reach us.
    timer_->alarm = nullptr;
  }
}

void QuicAlarmImplement::CheckRunningThread() {
  base::MessageLoop* current = base::MessageLoop::current();
  if (owner_loop_ == nullptr || current == owner_loop_) return;
  LOG(ERROR) << "QuicAlarmImplement check running thread error ,name is " << name_
             << " LayerId=" << layer_ << " is_client_=" << is_client_
             << " connectionId=" << connection_id_ << " current threadName: "
             << ThreadName(current) << " it is created on " << ThreadName(owner_loop_);
  CHECK(0) << "QuicAlarmImplement check running thread error ";
}

void QuicAlarmImplement::SetImpl() {
  LOGITEM_PRINTF(oxa::channel::system_Alarm(), "QuicAlarm SetImpl ,id %d seted ,name is %s ",
                 alarm_id_, name_.c_str());
  CheckRunningThread();
  CHECK(deadline().IsInitialized());
  armed_ = true;
  RunOnQueueThread(base::MessageLoop::current());
}

void QuicAlarmImplement::CancelImpl() {
  LOGITEM_PRINTF(oxa::channel::system_Alarm(), "QuicAlarm CancelImpl ,id %d Canceled ,name is %s ",
                 alarm_id_, name_.c_str());
  CheckRunningThread();
  armed_ = false;
  RunOnQueueThread(base::MessageLoop::current());
}

void QuicAlarmImplement::RunOnQueueThread(base::MessageLoop* loop) {
  LOGITEM_PRINTF(oxa::channel::system_Alarm(), "QuicAlarm ,id %d refresh ", alarm_id_);
  CheckRunningThread();
  CHECK(base::MessageLoop::current()) << "QuicAlarmImplement::RunOnQueueThread thread error";
  if (owner_loop_ == nullptr) owner_loop_ = loop;
  else if (owner_loop_ != loop) return;
  if (!timer_) {
    timer_ = std::make_shared<tez::TimerObj>();
    timer_->alarm = this;
    timer_->timer_id = alarm_id_;
    timer_->name = name_;
    timer_->owner_loop = loop;
  }
  int32_t delay = 0;
  // RunAlarm leaves armed_ true, so after a firing the deadline decides between a new interval and
  // 0. A deadline 5 ms in the past gives ms = -5, which is raised to kMinTimerDelayMs.
  if (armed_ && deadline().IsInitialized()) {
    int64_t ms = deadline().Subtract(clock_->Now()).ToMilliseconds();
    delay = ms < tez::kMinTimerDelayMs ? tez::kMinTimerDelayMs : static_cast<int32_t>(ms);
  }
  timer_->interval = delay;
  LOGITEM_PRINTF(oxa::channel::system_Alarm(), "RylQuicTimerQueue::set timer %s interval %d",
                 name_.c_str(), delay);
  // Each arming gets its own stamp: from magic_ 1 the record takes 1 and magic_ moves to 2, so a
  // cancel or a new arming then stamps 2 and an event still carrying 1 no longer matches.
  timer_->magic = magic_;
  interval_ = delay;
  if (delay != 0) ++magic_;
  tez::RylQuicTimerQueue::RunTimer(loop, timer_);
}

void QuicAlarmImplement::RunAlarm() {
  LOGITEM_PRINTF(oxa::channel::system_Alarm(), "QuicAlarm RunAlarm ,id %d expired ,name is %s ",
                 alarm_id_, name_.c_str());
  if (armed_) {
    if (oxa::channel::system_Alarm().IsEnabled()) {
      LOG(INFO) << "system Alarm " << name_ << " expired: connectionId=" << connection_id_
                << " layer= " << layer_ << " IsClient= " << is_client_
                << " alarm interval=" << interval_;
    }
    // The local copy keeps the flag readable after Fire() has destroyed the members.
    std::shared_ptr<bool> alive = alive_;
    Fire();
    // The delegate may have deleted this alarm (and its connection).
    if (!*alive) return;
  }
  RunOnQueueThread(base::MessageLoop::current());
}

}  // namespace net
