/*
 * Keeps timers in binary heaps ordered by expiry, one heap per queue name and thread, and polls
 * them with a delayed task. RunTimer moves to the timer's loop, finds the queue there and adds or
 * cancels the event according to the interval. DoTimerLoop empties each heap of due events and
 * posts itself again while any heap holds something. A due event goes through
 * HeapTimerExpriedCallBack and TimerExpiredProcess to the alarm, provided its magic still equals
 * the timer's. The heaps have no lock, so each must be used only on its own loop's thread.
 */
#include "epoll/ryl_quic_timer_queue.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/quic_alarm_implement.h"
#include "platform/tls_key.h"

namespace tez {

namespace {

// CLOCK_MONOTONIC keeps expiries unaffected when the wall clock is set. A tv_nsec of 123456789
// becomes 123 ms and is stored as usec 123000.
TimerTimeval MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Millisecond granularity in the microsecond field.
  return TimerTimeval{static_cast<int32_t>(ts.tv_sec),
                      static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000};
}

std::atomic<TimerQueueClock> g_clock{&MonotonicNow};

// Equal times are not later, so an event due exactly now runs.
bool Later(const TimerTimeval& a, const TimerTimeval& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec);
}

TimerTimeval AddTime(TimerTimeval t, TimerTimeval d) {
  t.sec += d.sec;
  t.usec += d.usec;
  // One carry is enough, as both usec parts are below 1000000: 10 s 900000 plus 0 s 250000 gives
  // 11 s 150000.
  if (t.usec > 999999) {
    t.sec += 1;
    t.usec -= 1000000;
  }
  return t;
}

bool ChannelOn() { return oxa::channel::system_Alarm().IsEnabled(); }

const char* ThreadName(base::MessageLoop* loop) {
  return loop ? loop->thread_name().c_str() : "(none)";
}

// polling is true while the thread has a DoTimerLoop task waiting or running, which keeps
// StartTimerLoop from posting a second one.
struct TLSTimerInfor {
  std::unordered_map<std::string, RylQuicTimerQueue*>* map = nullptr;
  bool polling = false;
};

// Thread-exit routine: the ending thread's queues with their events.
void FreeTimerInfor(void* value) {
  auto* info = static_cast<TLSTimerInfor*>(value);
  if (info->map != nullptr) {
    for (auto& entry : *info->map) delete entry.second;
    delete info->map;
  }
  delete info;
}

net::TlsKey g_timer_key;
std::once_flag g_timer_key_once;

TLSTimerInfor* CurrentInfo() {
  std::call_once(g_timer_key_once, [] { net::tls_key_create(&g_timer_key, &FreeTimerInfor); });
  return static_cast<TLSTimerInfor*>(net::tls_get_value(&g_timer_key));
}

}  // namespace

void SetTimerQueueClock(TimerQueueClock clock) { g_clock = clock ? clock : &MonotonicNow; }

TimerTimeval TimerQueueNow() { return g_clock.load()(); }

RylQuicTimerQueue::RylQuicTimerQueue(const std::string& name, base::MessageLoop* loop)
    : name_(name), loop_(loop) {}

RylQuicTimerQueue::~RylQuicTimerQueue() {
  for (uint32_t i = 0; i < count_; ++i) FreeEvent(heap_[i]);
  delete[] heap_;
}

void RylQuicTimerQueue::FreeEvent(HeapTimerEvent* event) {
  delete event->arg;
  delete event;
}

RylQuicTimerQueue* RylQuicTimerQueue::GetThreadLocalTimerQueue(const std::string& name) {
  TLSTimerInfor* info = CurrentInfo();
  if (info == nullptr || info->map == nullptr) {
    auto* fresh = new TLSTimerInfor;
    fresh->map = new std::unordered_map<std::string, RylQuicTimerQueue*>;
    net::tls_set_value(&g_timer_key, fresh);
    // Reading the slot back shows whether the store worked. If it did not, the new record is
    // freed, and a null slot fails the CHECK.
    auto* _pTLSTimerInfor = static_cast<TLSTimerInfor*>(net::tls_get_value(&g_timer_key));
    if (_pTLSTimerInfor != fresh) {
      delete fresh->map;
      delete fresh;
    }
    CHECK(_pTLSTimerInfor);
    info = _pTLSTimerInfor;
  }
  auto it = info->map->find(name);
  if (it != info->map->end()) return it->second;
  auto* queue = new RylQuicTimerQueue(name, base::MessageLoop::current());
  (*info->map)[name] = queue;
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue add timer queue name " << name << " on thread "
              << ThreadName(base::MessageLoop::current());
  }
  return queue;
}

// Off the loop, the call posts itself there and the shared pointer keeps the timer alive until it
// runs. The interval is read only on the loop, so a change made before then takes effect.
void RylQuicTimerQueue::RunTimer(base::MessageLoop* loop, const std::shared_ptr<TimerObj>& timer) {
  if (base::MessageLoop::current() != loop) {
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("tez::RylQuicTimerQueue::RunTimer"),
                   base::BindOnce([](base::MessageLoop* l, std::shared_ptr<TimerObj> t) {
                     RunTimer(l, t);
                   }, loop, timer));
    return;
  }
  if (timer->queue == nullptr) timer->queue = GetThreadLocalTimerQueue(timer->name);
  RylQuicTimerQueue* pTimerQueue = timer->queue;
  CHECK(pTimerQueue);
  // A cancel does not stop the polling; DoTimerLoop ends it once it finds the heaps empty.
  if (timer->interval > 0) {
    pTimerQueue->AddTimer(timer);
    StartTimerLoop(nullptr);
  } else {
    pTimerQueue->CancelTimer(timer.get());
  }
}

void RylQuicTimerQueue::AddTimer(const std::shared_ptr<TimerObj>& timer) {
  CheckTimerObjThread(timer.get());
  RemoveInHeap(timer->heap_event);
  // Cleared before the new insert, because RemoveInHeap has freed the event and a failed insert
  // returns without setting the pointer.
  timer->heap_event = nullptr;
  HeapTimerEvent* event = AddInHeap(timer);
  if (event == nullptr) {
    LOG(ERROR) << "RylQuicTimerQueue::AddTimer error ,timer name is " << timer->name;
    return;
  }
  timer->heap_event = event;
}

void RylQuicTimerQueue::CancelTimer(TimerObj* timer) {
  if (timer == nullptr) return;
  CheckTimerObjThread(timer);
  RemoveInHeap(timer->heap_event);
  timer->heap_event = nullptr;
  if (ChannelOn()) LOG(INFO) << "system Alarm RylQuicTimerQueue::CancelTimer id " << timer->timer_id;
}

HeapTimerEvent* RylQuicTimerQueue::AddInHeap(const std::shared_ptr<TimerObj>& timer) {
  int32_t ms = timer->interval;
  if (ms <= 0) {
    LOG(ERROR) << "RylQuicTimerQueue::AddInHeap error,ms =" << ms;
    return nullptr;
  }
  auto* event = new HeapTimerEvent;
  TimerTimeval now = TimerQueueNow();
  // 1500 ms splits into 1 s and 500000 us.
  event->interval = TimerTimeval{ms / 1000, (ms % 1000) * 1000};
  event->expiry = AddTime(now, event->interval);
  event->callback = &RylQuicTimerQueue::HeapTimerExpriedCallBack;
  // The argument keeps the magic of this arming, while the timer's own may move on. Its share in
  // the timer keeps that alive as long as the event is pending.
  event->arg = new ExpiryArgument{timer->magic, this, timer};
  event->timer_id = timer->timer_id;
  event->magic = timer->magic;
  if (!Push(event)) {
    FreeEvent(event);
    return nullptr;
  }
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm tez::RylQuicTimerQueue::AddInHeap timer obj id " << timer->timer_id
              << " expired ms: " << ms << " now timeval(" << now.sec << ":" << now.usec
              << " ) expired:(" << event->expiry.sec << ":" << event->expiry.usec << ")"
              << " heap size " << count_ << " ev->ev_arg=" << event->arg;
  }
  return event;
}

// Capacity goes 8, 16, 32. Only the array of pointers moves, so a timer's heap_event stays valid,
// and a failed allocation leaves the heap as it was.
bool RylQuicTimerQueue::Push(HeapTimerEvent* event) {
  if (count_ == capacity_) {
    uint32_t grown = capacity_ == 0 ? 8 : capacity_ * 2;
    auto** bigger = new (std::nothrow) HeapTimerEvent*[grown];
    if (bigger == nullptr) return false;
    for (uint32_t i = 0; i < count_; ++i) bigger[i] = heap_[i];
    delete[] heap_;
    heap_ = bigger;
    capacity_ = grown;
  }
  SiftUp(count_++, event);
  return true;
}

// The slot at index counts as empty: later parents move down into it and the event is written once
// at the end. Slot 4 has parent (4 - 1) / 2 = 1. Each move updates heap_index, which RemoveInHeap
// needs to find an event without searching.
void RylQuicTimerQueue::SiftUp(uint32_t index, HeapTimerEvent* event) {
  while (index > 0) {
    uint32_t parent = (index - 1) / 2;
    if (!Later(heap_[parent]->expiry, event->expiry)) break;
    heap_[index] = heap_[parent];
    heap_[index]->heap_index = static_cast<int32_t>(index);
    index = parent;
  }
  heap_[index] = event;
  event->heap_index = static_cast<int32_t>(index);
}

// count_ must already leave out the removed event. Slot 1 has children 3 and 4, and the earlier
// one moves up; moving the other would put it above an earlier sibling.
void RylQuicTimerQueue::SiftDown(uint32_t index, HeapTimerEvent* event) {
  while (true) {
    uint32_t left = 2 * index + 1;
    if (left >= count_) break;
    uint32_t right = left + 1;
    uint32_t child =
        (right < count_ && !Later(heap_[right]->expiry, heap_[left]->expiry)) ? right : left;
    if (!Later(event->expiry, heap_[child]->expiry)) break;
    heap_[index] = heap_[child];
    heap_[index]->heap_index = static_cast<int32_t>(index);
    index = child;
  }
  heap_[index] = event;
  event->heap_index = static_cast<int32_t>(index);
}

void RylQuicTimerQueue::RemoveInHeap(HeapTimerEvent* event) {
  if (event == nullptr) return;
  if (event->heap_index >= 0) {
    uint32_t index = static_cast<uint32_t>(event->heap_index);
    HeapTimerEvent* last = heap_[--count_];
    if (last != event) {
      // The last event may come from another branch and so may have to rise. In expiries 1, 10, 2,
      // 11, 12, 3, removing the 11 at slot 3 puts 3 under 10, and SiftUp carries it to slot 1.
      if (index > 0 && Later(heap_[(index - 1) / 2]->expiry, last->expiry))
        SiftUp(index, last);
      else
        SiftDown(index, last);
    }
    event->heap_index = -1;
  }
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::RemoveInHeap id " << event->timer_id
              << " arg=" << event->arg;
  }
  FreeEvent(event);
}

int RylQuicTimerQueue::RefreshTimerQueueLoop() {
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::RefreshTimerQueueLoop (" << this
              << ") begin,heap size is " << count_;
  }
  int ran = 0;
  while (count_ > 0) {
    HeapTimerEvent* top = heap_[0];
    // The clock is read again each round, so events that fall due during a callback run in the
    // same pass.
    TimerTimeval now = TimerQueueNow();
    if (ChannelOn()) {
      LOG(INFO) << "system Alarm RylQuicTimerQueue::RefreshTimerQueueLoop check timer "
                << top->timer_id << " now timeval(" << now.sec << ":" << now.usec
                << " ) expired:(" << top->expiry.sec << ":" << top->expiry.usec << ")";
    }
    if (Later(top->expiry, now)) break;
    // The event leaves the heap before its callback, which may add or cancel timers in this same
    // queue.
    HeapTimerEvent* last = heap_[--count_];
    if (count_ > 0) SiftDown(0, last);
    top->heap_index = -1;
    ExpiryArgument* arg = top->arg;
    top->arg = nullptr;  // the callback frees it
    top->callback(arg);
    ++ran;
    if (top->repeat_mode == 2 || (top->repeat_mode == 1 && --top->remaining > 0)) {
      top->expiry = AddTime(top->expiry, top->interval);
      if (!Push(top)) FreeEvent(top);
    } else {
      FreeEvent(top);
    }
  }
  if (ran > 0 && ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::RefreshTimerQueueLoop end ,heap size is "
              << count_ << " expired process count " << ran;
  }
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::RefreshTimerQueueLoop (" << this
              << ") end,heap size is " << count_;
  }
  return ran;
}

void RylQuicTimerQueue::HeapTimerExpriedCallBack(ExpiryArgument* arg) {
  // The alarm may be destroyed inside this call; arg still holds the timer, so its id can be
  // logged before arg goes.
  arg->queue->TimerExpiredProcess(arg->timer.get(), arg->magic);
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::HeapTimerExpriedCallBack remove callback "
              << arg->timer->timer_id << " magic= " << arg->magic;
  }
  delete arg;
}

void RylQuicTimerQueue::TimerExpiredProcess(TimerObj* timer, int32_t magic) {
  if (ChannelOn()) {
    LOG(INFO) << "system Alarm RylQuicTimerQueue::TimerExpiredProcess id " << timer->timer_id
              << " magic " << magic;
  }
  // An event stamped 1 is dropped when the timer has since been stamped 2.
  if (magic != timer->magic) {
    LOG(INFO) << "RylQuicTimerQueue::TimerExpiredProcess magic check error ,timer name is "
              << timer->name;
    return;
  }
  // It must be null before RunAlarm, whose refresh would otherwise pass the running event to
  // RemoveInHeap, and it would be freed twice.
  timer->heap_event = nullptr;  // the queue frees it after this call
  if (timer->alarm != nullptr) timer->alarm->RunAlarm();
}

bool RylQuicTimerQueue::CheckTimerObjThread(TimerObj* timer) {
  if (timer->owner_loop == loop_) return true;
  LOG(ERROR) << "RylQuicTimerQueue should run on " << ThreadName(loop_) << " timer should run on"
             << ThreadName(timer->owner_loop) << " check error ,timer name" << timer->name;
  CHECK(0) << "RylQuicTimerQueue::CheckTimerObjThread failed";
  return false;
}

void RylQuicTimerQueue::StartTimerLoop(void* given) {
  auto* info = given ? static_cast<TLSTimerInfor*>(given) : CurrentInfo();
  if (info == nullptr || info->polling) return;
  if (ChannelOn()) LOG(INFO) << "system Alarm  start system timer to do loop ";
  info->polling = true;
  base::MessageLoop::current()->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("tez::RylQuicTimerQueue::StartTimerLoop"),
      base::BindOnce(&RylQuicTimerQueue::DoTimerLoop),
      base::TimeDelta::FromMilliseconds(kTimerLoopPeriodMs));
}

void RylQuicTimerQueue::DoTimerLoop() {
  TLSTimerInfor* info = CurrentInfo();
  if (info == nullptr || info->map == nullptr) return;
  // A fired alarm may create a queue of a new name: walk a snapshot.
  std::vector<RylQuicTimerQueue*> queues;
  queues.reserve(info->map->size());
  for (auto& entry : *info->map) queues.push_back(entry.second);
  // The pointers stay good during the walk, since queues are deleted only when the thread ends.
  for (RylQuicTimerQueue* queue : queues) queue->RefreshTimerQueueLoop();
  bool pending = false;
  // The live map is read here, not the snapshot, so queues created by the alarms count too.
  // polling was true while they ran, so their StartTimerLoop posted nothing and this task must
  // post the next round.
  for (auto& entry : *info->map) pending = pending || entry.second->heap_size() > 0;
  if (pending) {
    base::MessageLoop::current()->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("tez::RylQuicTimerQueue::DoTimerLoop"),
        base::BindOnce(&RylQuicTimerQueue::DoTimerLoop),
        base::TimeDelta::FromMilliseconds(kTimerLoopPeriodMs));
    return;
  }
  info->polling = false;
  if (ChannelOn()) LOG(INFO) << "system Alarm  stop system timer to save cpu";
}

bool RylQuicTimerQueue::PollingForTest() {
  TLSTimerInfor* info = CurrentInfo();
  return info != nullptr && info->polling;
}

}  // namespace tez
