// QuicAlarmImplement: the alarm every QUIC connection makes. It schedules a
// one-shot event in its thread's timer queue of its name; the alarm is bound
// to the loop it first scheduled on.
#ifndef EPOLL_QUIC_ALARM_IMPLEMENT_H_
#define EPOLL_QUIC_ALARM_IMPLEMENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "epoll/ryl_quic_timer_queue.h"
#include "quic/core/quic_alarm.h"
#include "quic/core/quic_clock.h"

namespace base {
class MessageLoop;
}

namespace net {

class QuicAlarmImplement : public QuicAlarm {
 public:
  QuicAlarmImplement(Delegate* delegate, const QuicClock* clock, const std::string& name,
                     bool is_client, uint64_t connection_id, int32_t layer);
  ~QuicAlarmImplement() override;

  // Brings the queue in line with the alarm's state.
  void RunOnQueueThread(base::MessageLoop* loop);
  // Run by the queue when the event is due.
  void RunAlarm();

  int32_t magic_counter() const { return magic_; }
  int32_t alarm_id() const { return alarm_id_; }
  const std::shared_ptr<tez::TimerObj>& timer_for_test() const { return timer_; }

 protected:
  void SetImpl() override;
  void CancelImpl() override;

 private:
  void CheckRunningThread();

  bool armed_ = false;
  const QuicClock* clock_;
  base::MessageLoop* owner_loop_ = nullptr;
  std::string name_;
  int32_t layer_;
  bool is_client_;
  uint64_t connection_id_;
  std::shared_ptr<tez::TimerObj> timer_;
  int32_t magic_ = 1;
  int32_t alarm_id_;
  int32_t interval_ = 0;
  // Cleared by the destructor: RunAlarm learns that the delegate deleted it.
  std::shared_ptr<bool> alive_;
};

}  // namespace net

#endif  // EPOLL_QUIC_ALARM_IMPLEMENT_H_
