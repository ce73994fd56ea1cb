// WakeupEvent: an eventfd that ends a poll(2)/WSAPoll wait of another thread.
#ifndef PLATFORM_WAKEUP_EVENT_H_
#define PLATFORM_WAKEUP_EVENT_H_

namespace platform {

// Put fd() into the poll array with POLLIN. Signal from any thread makes it
// readable until Reset drains it.
class WakeupEvent {
 public:
  WakeupEvent();
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  // False when the system gave no eventfd (descriptor or memory exhaustion);
  // the caller reports it.
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Makes the descriptor readable; signals that pile up before a Reset count
  // as one. False only when the write failed.
  bool Signal();
  // Consumes the pending signal; true when there was one.
  bool Reset();

 private:
  int fd_;
};

}  // namespace platform

#endif  // PLATFORM_WAKEUP_EVENT_H_
