// Per-thread timer queues behind every QUIC alarm: one min-heap of one-shot
// events per alarm name and thread, served by a 5 ms polling task that runs
// while any queue of the thread holds an event.
#ifndef EPOLL_RYL_QUIC_TIMER_QUEUE_H_
#define EPOLL_RYL_QUIC_TIMER_QUEUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace base {
class MessageLoop;
}

namespace net {
class QuicAlarmImplement;
}

namespace tez {

// Polling period while events are pending, and the shortest delay.
inline constexpr int kTimerLoopPeriodMs = 5;
inline constexpr int kMinTimerDelayMs = 1;

// Seconds and microseconds (whole milliseconds) of the queue's clock.
struct TimerTimeval {
  int32_t sec;
  int32_t usec;
};
// The queue's time source: the monotonic clock unless a test swaps it.
using TimerQueueClock = TimerTimeval (*)();
void SetTimerQueueClock(TimerQueueClock clock);  // null restores the default
TimerTimeval TimerQueueNow();

class RylQuicTimerQueue;
struct HeapTimerEvent;

// The queue's view of one alarm; the alarm owns it (shared with the
// arguments of its pending events).
struct TimerObj {
  net::QuicAlarmImplement* alarm = nullptr;  // cleared by the alarm's destructor
  std::string name;
  int32_t timer_id = 0;
  int32_t interval = 0;  // ms; 0 cancels
  int32_t magic = 0;
  RylQuicTimerQueue* queue = nullptr;
  base::MessageLoop* owner_loop = nullptr;
  HeapTimerEvent* heap_event = nullptr;
};

struct ExpiryArgument {
  int32_t magic;
  RylQuicTimerQueue* queue;
  std::shared_ptr<TimerObj> timer;
};

struct HeapTimerEvent {
  int32_t heap_index = -1;
  int32_t timer_id = 0;
  TimerTimeval interval{0, 0};
  TimerTimeval expiry{0, 0};
  int32_t remaining = 1;
  void (*callback)(ExpiryArgument*) = nullptr;
  ExpiryArgument* arg = nullptr;
  int32_t repeat_mode = 1;  // 1: while runs remain; 2: endless
  int32_t magic = 0;
};

class RylQuicTimerQueue {
 public:
  RylQuicTimerQueue(const std::string& name, base::MessageLoop* loop);
  ~RylQuicTimerQueue();
  RylQuicTimerQueue(const RylQuicTimerQueue&) = delete;
  RylQuicTimerQueue& operator=(const RylQuicTimerQueue&) = delete;

  // The calling thread's queue for |name|, created on first use.
  static RylQuicTimerQueue* GetThreadLocalTimerQueue(const std::string& name);
  static void RunTimer(base::MessageLoop* loop, const std::shared_ptr<TimerObj>& timer);
  static void StartTimerLoop(void* info);
  static void DoTimerLoop();
  static void HeapTimerExpriedCallBack(ExpiryArgument* arg);

  void AddTimer(const std::shared_ptr<TimerObj>& timer);
  void CancelTimer(TimerObj* timer);
  HeapTimerEvent* AddInHeap(const std::shared_ptr<TimerObj>& timer);
  void RemoveInHeap(HeapTimerEvent* event);
  int RefreshTimerQueueLoop();
  void TimerExpiredProcess(TimerObj* timer, int32_t magic);
  bool CheckTimerObjThread(TimerObj* timer);

  const std::string& name() const { return name_; }
  base::MessageLoop* loop() const { return loop_; }
  uint32_t heap_size() const { return count_; }
  uint32_t heap_capacity() const { return capacity_; }
  // Whether the calling thread's polling task is running.
  static bool PollingForTest();

 private:
  bool Push(HeapTimerEvent* event);
  void SiftUp(uint32_t index, HeapTimerEvent* event);
  void SiftDown(uint32_t index, HeapTimerEvent* event);
  static void FreeEvent(HeapTimerEvent* event);

  std::string name_;
  base::MessageLoop* loop_;
  HeapTimerEvent** heap_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace tez

#endif  // EPOLL_RYL_QUIC_TIMER_QUEUE_H_
