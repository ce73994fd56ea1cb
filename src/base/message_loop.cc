/*
 * Runs tasks, delayed tasks and descriptor callbacks on one thread. Any thread may post through
 * the task runner, whose mutex guards the incoming queue and the flags for accepting and sleeping.
 * The loop swaps that queue into its own batch, runs immediate tasks in order, moves delayed ones
 * to a heap and sleeps only after a pass that did nothing. Default loops sleep on a condition
 * variable, I/O loops in epoll with an eventfd as the wake-up. After a quit, tasks that have not
 * run are destroyed, not run.
 */
#include "base/message_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/bind.h"
#include "base/logging.h"

namespace base {
namespace {

// Set by the MessageLoop constructor and cleared by its destructor; the thread checks below
// compare against it.
thread_local MessageLoop* g_current = nullptr;
std::atomic<uint64_t> g_cross_thread_posts{0};

// Heap order for std::push_heap (a max-heap): "a runs later than b".
bool RunsLater(const PendingTask& a, const PendingTask& b) {
  // Equal due times fall back to posting order: of numbers 5 and 9, 9 runs later, so 5 reaches the
  // heap's front first.
  if (a.delayed_run_time != b.delayed_run_time) return a.delayed_run_time > b.delayed_run_time;
  return a.sequence_num > b.sequence_num;
}

// libstdc++'s steady_clock reads CLOCK_MONOTONIC, the clock of TimeTicks.
std::chrono::steady_clock::time_point ToSteady(TimeTicks t) {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(t.ToInternalValue()));
}

}  // namespace

// ---------------------------------------------------------------------------
// SingleThreadTaskRunner

SingleThreadTaskRunner::SingleThreadTaskRunner(PassKey, bool use_eventfd) {
  // A loop blocked in epoll can only be woken through a descriptor; other loops use cv_ and leave
  // wake_fd_ negative.
  if (use_eventfd) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    CHECK(wake_fd_ >= 0) << "eventfd: " << std::strerror(errno);
  }
}

SingleThreadTaskRunner::~SingleThreadTaskRunner() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool SingleThreadTaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

bool SingleThreadTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                             TimeDelta delay) {
  // A null run time marks an immediate task, so a zero or negative delay takes the same path as
  // PostTask.
  TimeTicks run_time;
  if (delay > TimeDelta()) run_time = TimeTicks::Now() + delay;
  return PostTaskAt(from_here, std::move(task), run_time);
}

uint64_t CrossThreadPostCount() { return g_cross_thread_posts.load(std::memory_order_relaxed); }

bool SingleThreadTaskRunner::PostTaskAt(const Location& from_here, OnceClosure task,
                                        TimeTicks run_time) {
  bool accepted = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (accepting_) {
      // The number is assigned under the same lock as the insertion, so it matches queue order.
      incoming_.emplace_back(from_here, std::move(task), run_time, next_sequence_++);
      accepted = true;
      // Only the first post after the loop went to sleep pays for a wake-up.
      wake = sleeping_;
      // Clearing the flag is also what ends the wait in WaitOnConditionUntil, whose predicate
      // ignores a bare notification.
      sleeping_ = false;
    }
  }
  if (!accepted) {
    // Destroyed here, outside the lock: its destructor may post again.
    task.Reset();
    return false;
  }
  if (!RunsTasksOnCurrentThread()) g_cross_thread_posts.fetch_add(1, std::memory_order_relaxed);
  if (wake) Wake();
  return true;
}

bool SingleThreadTaskRunner::RunsTasksOnCurrentThread() const {
  // The null test matters: once its loop is gone loop_ is null too, and a thread without a loop
  // would otherwise match.
  return g_current != nullptr && loop_.load(std::memory_order_acquire) == g_current;
}

void SingleThreadTaskRunner::Wake() {
  if (wake_fd_ >= 0) {
    // The eventfd stays readable until it is read, so a wake-up written just before the loop
    // enters epoll is not lost.
    uint64_t one = 1;
    // EAGAIN would mean the counter is saturated: the loop is awake anyway.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  } else {
    cv_.notify_one();
  }
}

// The vector passed in must be empty, because its contents become the new incoming queue.
void SingleThreadTaskRunner::TakeIncoming(std::vector<PendingTask>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Swapping hands the drained vector's capacity back to the posters, so a
  // loop in steady state allocates nothing for its queue.
  out->swap(incoming_);
}

void SingleThreadTaskRunner::WaitOnConditionUntil(TimeTicks deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Posting and quitting change this state under the same mutex, so neither can slip in between
  // this test and the wait.
  if (!incoming_.empty() || quit_requested()) return;
  sleeping_ = true;
  auto woken = [this] { return !sleeping_; };
  if (deadline.is_null() || deadline.is_max())
    cv_.wait(lock, woken);
  else
    cv_.wait_until(lock, ToSteady(deadline), woken);
  // After a time-out nobody has cleared the flag, and the next post would pay for a needless
  // wake-up.
  sleeping_ = false;
}

// The I/O counterpart of WaitOnConditionUntil. After true the caller polls and then calls WokeUp;
// a post arriving in between writes to the eventfd, so the poll returns at once.
bool SingleThreadTaskRunner::PrepareToSleep() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!incoming_.empty() || quit_requested()) return false;
  sleeping_ = true;
  return true;
}

void SingleThreadTaskRunner::WokeUp() {
  std::lock_guard<std::mutex> lock(mu_);
  sleeping_ = false;
}

bool SingleThreadTaskRunner::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(accepting_, false);
}

void SingleThreadTaskRunner::RequestQuit() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    // Stored under the lock so that a loop about to sleep either sees the quit or is seen as
    // sleeping and gets woken.
    quit_.store(true, std::memory_order_release);
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) Wake();
}

// ---------------------------------------------------------------------------
// MessageLoop

MessageLoop::MessageLoop(Type type)
    : type_(type),
      task_runner_(std::make_shared<SingleThreadTaskRunner>(SingleThreadTaskRunner::PassKey{},
                                                            type == TYPE_IO)) {
  CHECK(g_current == nullptr) << "a thread has at most one message loop";
  g_current = this;
  task_runner_->loop_.store(this, std::memory_order_release);
  if (type_ == TYPE_IO) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    CHECK(epoll_fd_ >= 0) << "epoll_create1: " << std::strerror(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 marks the wake-up descriptor in PollFds, so watches must not use it.
    ev.data.u64 = 0;
    CHECK(epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, task_runner_->wake_fd_, &ev) == 0)
        << "epoll_ctl: " << std::strerror(errno);
  }
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0) thread_name_ = name;
}

MessageLoop::~MessageLoop() {
  CHECK(g_current == this) << "a message loop is destroyed on its own thread";
  // Done while the loop is still current, so destructors of dropped tasks can still stop their
  // watches.
  DropAllTasks();
  // Controllers may outlive the loop; with a null loop_ their StopWatching returns false and does
  // not touch it.
  for (auto& [id, watch] : watches_) watch.controller->loop_ = nullptr;
  watches_.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  task_runner_->loop_.store(nullptr, std::memory_order_release);
  g_current = nullptr;
}

MessageLoop* MessageLoop::current() { return g_current; }

void MessageLoop::Quit() { task_runner_->RequestQuit(); }

// The closure holds a plain pointer, so it must not be run after the loop is destroyed.
OnceClosure MessageLoop::QuitClosure() { return BindOnce(&MessageLoop::Quit, Unretained(this)); }

void MessageLoop::Run() {
  CHECK(g_current == this) << "a message loop runs on its own thread";
  CHECK(!running_) << "message loops do not nest";
  running_ = true;
  while (!task_runner_->quit_requested()) {
    bool did_work = DoWork();
    if (task_runner_->quit_requested()) break;
    TimeTicks next_due;
    did_work |= DoDelayedWork(&next_due);
    if (task_runner_->quit_requested()) break;
    if (type_ == TYPE_IO && did_work) {
      // Keep descriptors served while tasks keep coming.
      PollFds(0);
    } else if (!did_work) {
      WaitForWork(next_due);
    }
  }
  running_ = false;
  DropAllTasks();
}

// Stops after the first pass that finds no immediate or due task. Tasks due later stay in the heap
// and the queue keeps accepting, unless a quit was requested.
void MessageLoop::RunUntilIdle() {
  CHECK(g_current == this) << "a message loop runs on its own thread";
  CHECK(!running_) << "message loops do not nest";
  running_ = true;
  while (!task_runner_->quit_requested()) {
    bool did_work = DoWork();
    if (task_runner_->quit_requested()) break;
    TimeTicks next_due;
    did_work |= DoDelayedWork(&next_due);
    if (type_ == TYPE_IO) PollFds(0);
    if (!did_work) break;
  }
  running_ = false;
  if (task_runner_->quit_requested()) DropAllTasks();
}

// Runs one batch. work_index_ survives between calls, and true is also returned when tasks were
// merely moved to the heap, so the loop does not go to sleep on that pass.
bool MessageLoop::DoWork() {
  if (work_index_ >= work_.size()) {
    work_.clear();
    work_index_ = 0;
    task_runner_->TakeIncoming(&work_);
    if (work_.empty()) return false;
  }
  while (work_index_ < work_.size()) {
    PendingTask& pending = work_[work_index_++];
    if (!pending.delayed_run_time.is_null()) {
      delayed_.push_back(std::move(pending));
      std::push_heap(delayed_.begin(), delayed_.end(), RunsLater);
      continue;
    }
    // Tasks posted by this one land in the incoming queue, never in work_,
    // so the reference stays valid.
    RunTask(&pending);
    if (task_runner_->quit_requested()) break;
  }
  return true;
}

bool MessageLoop::DoDelayedWork(TimeTicks* next_due) {
  *next_due = TimeTicks();
  if (delayed_.empty()) return false;
  // Read once, so tasks falling due during this call wait for the next pass. At 1000, tasks due at
  // 900 and 1000 run, and one due at 1200 sets next_due.
  TimeTicks now = TimeTicks::Now();
  bool ran = false;
  while (!delayed_.empty()) {
    if (delayed_.front().delayed_run_time > now) {
      *next_due = delayed_.front().delayed_run_time;
      break;
    }
    // Taken off the heap before it runs, so the heap is in order while the task executes.
    std::pop_heap(delayed_.begin(), delayed_.end(), RunsLater);
    PendingTask pending = std::move(delayed_.back());
    delayed_.pop_back();
    RunTask(&pending);
    ran = true;
    if (task_runner_->quit_requested()) break;
  }
  return ran;
}

void MessageLoop::RunTask(PendingTask* pending) {
  current_location_ = pending->posted_from;
  // Moved to a local so that the closure and what it holds die when this call ends, not when the
  // whole batch is cleared.
  OnceClosure task = std::move(pending->task);
  std::move(task).Run();
  current_location_ = Location();
}

void MessageLoop::WaitForWork(TimeTicks next_due) {
  if (type_ == TYPE_DEFAULT) {
    task_runner_->WaitOnConditionUntil(next_due);
    return;
  }
  if (!task_runner_->PrepareToSleep()) return;
  // Negative means wait without limit; a due time already past gives 0, which polls without
  // blocking.
  int64_t timeout_us = -1;
  if (!next_due.is_null()) {
    TimeDelta left = next_due - TimeTicks::Now();
    timeout_us = left > TimeDelta() ? left.InMicroseconds() : 0;
  }
  PollFds(timeout_us);
  task_runner_->WokeUp();
}

void MessageLoop::PollFds(int64_t timeout_us) {
  // Registrations are level-triggered, so descriptors beyond 64 are reported again by a later
  // poll.
  epoll_event events[64];
  int n;
  if (timeout_us < 0) {
    n = epoll_wait(epoll_fd_, events, 64, -1);
  } else {
    // Kernels before 5.11 lack epoll_pwait2 (ENOSYS), and older container
    // seccomp profiles refuse it (EPERM). Once seen, every later wait goes
    // straight to epoll_wait.
    static std::atomic<bool> no_pwait2{false};
    bool use_pwait2 = !no_pwait2.load(std::memory_order_relaxed);
    if (use_pwait2) {
      timespec ts = TimeDelta::FromMicroseconds(timeout_us).ToTimeSpec();
      n = epoll_pwait2(epoll_fd_, events, 64, &ts, nullptr);
      if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        no_pwait2.store(true, std::memory_order_relaxed);
        use_pwait2 = false;
      }
    }
    if (!use_pwait2) {
      // Millisecond resolution, rounded up so that a delayed task is never
      // woken for early.
      n = epoll_wait(epoll_fd_, events, 64,
                     static_cast<int>(std::min<int64_t>(
                         TimeDelta::FromMicroseconds(timeout_us).InMillisecondsRoundedUp(),
                         INT32_MAX)));
    }
  }
  if (n < 0) {
    // An interrupted wait just ends early; the loop works out the remaining time on its next pass.
    if (errno != EINTR) LOG(ERROR) << "epoll_wait: " << std::strerror(errno);
    return;
  }
  for (int i = 0; i < n; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == 0) {
      uint64_t count;
      // Reading resets the counter; otherwise epoll would keep reporting the descriptor and the
      // loop could not sleep.
      ssize_t ignored = ::read(task_runner_->wake_fd_, &count, sizeof(count));
      (void)ignored;
      continue;
    }
    // A callback earlier in this batch may have removed this watch.
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    uint32_t ev = events[i].events;
    unsigned ready = 0;
    if (ev & EPOLLIN) ready |= WATCH_READ;
    if (ev & EPOLLOUT) ready |= WATCH_WRITE;
    // Errors and hang-ups are reported by epoll even when not asked for. Both bits are set, so a
    // write-only watch can also see WATCH_READ.
    if (ev & (EPOLLERR | EPOLLHUP)) ready |= WATCH_READ_WRITE;
    int fd = it->second.fd;
    // A copy, so that the callback may stop its own watch.
    FdCallback callback = it->second.callback;
    callback.Run(fd, ready);
  }
}

void MessageLoop::DropAllTasks() {
  // Closed first, so nothing can enter the queue after it is drained. The containers are emptied
  // into locals so that destructors find the loop's own members already empty.
  task_runner_->Close();
  std::vector<PendingTask> doomed;
  task_runner_->TakeIncoming(&doomed);
  std::vector<PendingTask> work = std::move(work_);
  std::vector<PendingTask> delayed = std::move(delayed_);
  work_.clear();
  work_index_ = 0;
  delayed_.clear();
  // Destructors run here, on the loop's thread; what they post is refused.
  work.clear();
  delayed.clear();
  doomed.clear();
}

bool MessageLoop::WatchFileDescriptor(int fd, WatchMode mode, FdWatchController* controller,
                                      FdCallback callback) {
  CHECK(type_ == TYPE_IO) << "descriptors are watched on I/O loops";
  CHECK(g_current == this) << "descriptors are watched from the loop's own thread";
  controller->StopWatching();
  // A fresh id for every watch keeps an event left over in the current batch from reaching a new
  // watch on the same descriptor number.
  uint64_t id = next_watch_id_++;
  epoll_event ev{};
  ev.events = ((mode & WATCH_READ) ? EPOLLIN : 0u) | ((mode & WATCH_WRITE) ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  // Fails if the descriptor is already registered on this loop. The controller then watches
  // nothing, as its former watch was stopped above.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watches_.emplace(id, Watch{fd, std::move(callback), controller});
  controller->loop_ = this;
  controller->id_ = id;
  return true;
}

void MessageLoop::RemoveWatch(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // Fails harmlessly when the descriptor was closed first (the kernel then
  // dropped the registration itself).
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

bool MessageLoop::FdWatchController::StopWatching() {
  // False means nothing was being watched, so a repeated call does nothing.
  if (!loop_) return false;
  CHECK(MessageLoop::current() == loop_) << "a watch is stopped on its loop's thread";
  loop_->RemoveWatch(id_);
  loop_ = nullptr;
  return true;
}

}  // namespace base
