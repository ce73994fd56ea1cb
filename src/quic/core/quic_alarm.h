// QuicAlarm: a one-shot deadline with a delegate. How the deadline is
// scheduled belongs to the implementation (SetImpl/CancelImpl).
#ifndef NET_QUIC_QUIC_ALARM_H_
#define NET_QUIC_QUIC_ALARM_H_

#include "quic/core/quic_time.h"

namespace net {

class QuicAlarm {
 public:
  class Delegate {
   public:
    virtual ~Delegate() {}
    // The action; returns a new deadline, or the zero time for none.
    virtual QuicTime OnAlarm() = 0;
  };

  // Takes ownership of |delegate|.
  explicit QuicAlarm(Delegate* delegate);
  virtual ~QuicAlarm();
  QuicAlarm(const QuicAlarm&) = delete;
  QuicAlarm& operator=(const QuicAlarm&) = delete;

  // The alarm must not be set and |deadline| must be initialised.
  void Set(QuicTime deadline);
  // Allowed on an alarm that is not set; CancelImpl runs all the same.
  void Cancel();
  // Moves the deadline unless the new one is within |granularity| of the old;
  // a zero deadline cancels.
  void Update(QuicTime deadline, QuicTime::Delta granularity);
  bool IsSet() const { return deadline_.IsInitialized(); }
  QuicTime deadline() const { return deadline_; }

 protected:
  virtual void SetImpl() = 0;
  virtual void CancelImpl() = 0;
  // Called by the implementation when the deadline is reached. The delegate
  // may delete this alarm; nothing here touches it after OnAlarm returns
  // unless the alarm is still set by then or must be set again.
  void Fire();

 private:
  Delegate* delegate_;
  QuicTime deadline_;
  // Points at Fire's stack flag while the delegate runs, so that Fire learns
  // when the delegate deleted the alarm.
  bool* destroyed_flag_ = nullptr;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_ALARM_H_
