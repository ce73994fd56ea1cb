// Message loops: one per long-lived thread, running posted tasks in order.
//
// Any thread posts; only the loop's own thread runs. Tasks from one poster
// run in posting order; delayed tasks run by due time (monotonic clock), equal
// due times in posting order. Posting takes the queue's mutex only for the
// push, so it never waits for the loop's work. Once a loop has quit, a posted
// task is destroyed at once on the posting thread and never runs, and what
// was still queued is destroyed on the loop's thread.
//
// A TYPE_IO loop also waits on file descriptors (epoll, woken by an eventfd);
// a TYPE_DEFAULT loop sleeps on a condition variable.
#ifndef BASE_MESSAGE_LOOP_H_
#define BASE_MESSAGE_LOOP_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/pending_task.h"
#include "base/time.h"

namespace base {

class MessageLoop;

// Posts accepted from a thread other than the target loop's own, since the
// process started (one relaxed increment per post): benchmarks read it as
// thread hand-offs.
uint64_t CrossThreadPostCount();

// The posting end of a loop. It may outlive its loop (hold it by shared_ptr):
// posts to a destroyed loop are dropped like posts after quit.
class SingleThreadTaskRunner {
 public:
  ~SingleThreadTaskRunner();
  SingleThreadTaskRunner(const SingleThreadTaskRunner&) = delete;
  SingleThreadTaskRunner& operator=(const SingleThreadTaskRunner&) = delete;

  // False when the loop has quit: the task was destroyed without running.
  bool PostTask(const Location& from_here, OnceClosure task);
  // A negative delay counts as zero.
  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay);
  // Runs at a point of the monotonic clock (null or past: as soon as
  // reached). Tasks with equal run times run in posting order.
  bool PostTaskAt(const Location& from_here, OnceClosure task, TimeTicks run_time);
  // Whether the calling thread is the loop's thread.
  bool RunsTasksOnCurrentThread() const;
  bool BelongsToCurrentThread() const { return RunsTasksOnCurrentThread(); }

 private:
  friend class MessageLoop;
  struct PassKey {};

 public:
  SingleThreadTaskRunner(PassKey, bool use_eventfd);

 private:
  // Loop side.
  void TakeIncoming(std::vector<PendingTask>* out);
  // Default loops: sleeps until a post, a quit or |deadline| (null: none).
  void WaitOnConditionUntil(TimeTicks deadline);
  // I/O loops: marks the loop asleep unless work is queued; returns whether
  // the caller may block in epoll.
  bool PrepareToSleep();
  void WokeUp();
  // Stops accepting; true the first time.
  bool Close();
  bool quit_requested() const { return quit_.load(std::memory_order_acquire); }
  void RequestQuit();
  void Wake();

  std::atomic<const MessageLoop*> loop_{nullptr};  // set while the loop exists
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PendingTask> incoming_;  // guarded by mu_
  uint64_t next_sequence_ = 0;         // guarded by mu_
  bool accepting_ = true;              // guarded by mu_
  bool sleeping_ = false;              // guarded by mu_
  std::atomic<bool> quit_{false};
  int wake_fd_ = -1;  // eventfd of an I/O loop; lives as long as this object
};

class MessageLoop {
 public:
  enum Type { TYPE_DEFAULT, TYPE_IO };

  // Binds the loop to the calling thread; a thread has at most one loop.
  explicit MessageLoop(Type type = TYPE_DEFAULT);
  // Destroys the tasks still queued, on this thread. Must run on the loop's
  // thread.
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop of the calling thread; null on threads without one.
  static MessageLoop* current();

  bool PostTask(const Location& from_here, OnceClosure task) {
    return task_runner_->PostTask(from_here, std::move(task));
  }
  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) {
    return task_runner_->PostDelayedTask(from_here, std::move(task), delay);
  }
  const std::shared_ptr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }

  // Runs tasks until Quit(). Loop thread only.
  void Run();
  // Runs every task that is ready, including those they post, then returns.
  // Loop thread only.
  void RunUntilIdle();
  // Callable from any thread: Run() returns after the task in progress; the
  // loop accepts no more tasks, and those still queued are destroyed unrun.
  void Quit();
  // A closure that quits this loop (post it to quit after what is queued).
  OnceClosure QuitClosure();

  Type type() const { return type_; }
  // The thread's full name (base::Thread sets it; otherwise the OS name).
  const std::string& thread_name() const { return thread_name_; }
  void set_thread_name(const std::string& name) { thread_name_ = name; }
  // The location of the task running now (empty between tasks).
  const Location& current_task_location() const { return current_location_; }

  // File descriptor watching, I/O loops and the loop's thread only.
  enum WatchMode : unsigned { WATCH_READ = 1, WATCH_WRITE = 2, WATCH_READ_WRITE = 3 };
  // Called with the descriptor and the ready directions (WatchMode bits; an
  // error or hang-up reports every watched direction).
  using FdCallback = RepeatingCallback<void(int fd, unsigned ready)>;

  // Owns one watch: destroying it, or StopWatching(), removes the watch.
  class FdWatchController {
   public:
    FdWatchController() = default;
    ~FdWatchController() { StopWatching(); }
    FdWatchController(const FdWatchController&) = delete;
    FdWatchController& operator=(const FdWatchController&) = delete;
    bool StopWatching();
    bool is_watching() const { return loop_ != nullptr; }

   private:
    friend class MessageLoop;
    MessageLoop* loop_ = nullptr;
    uint64_t id_ = 0;
  };

  // Level-triggered and persistent: |callback| runs on this loop each time the
  // descriptor is ready, until the controller stops the watch. A controller
  // that already watches is moved to the new descriptor. False (with errno
  // from epoll_ctl) when the descriptor cannot be watched.
  bool WatchFileDescriptor(int fd, WatchMode mode, FdWatchController* controller,
                           FdCallback callback);

 private:
  struct Watch {
    int fd;
    FdCallback callback;
    FdWatchController* controller;
  };

  bool DoWork();
  bool DoDelayedWork(TimeTicks* next_due);
  void RunTask(PendingTask* pending);
  void WaitForWork(TimeTicks next_due);
  // Waits up to |timeout_us| (negative: no limit) and runs ready watches.
  void PollFds(int64_t timeout_us);
  void DropAllTasks();
  void RemoveWatch(uint64_t id);

  const Type type_;
  std::shared_ptr<SingleThreadTaskRunner> task_runner_;
  std::string thread_name_;
  bool running_ = false;
  Location current_location_;

  // Loop thread only.
  std::vector<PendingTask> work_;
  size_t work_index_ = 0;
  std::vector<PendingTask> delayed_;  // min-heap on (due time, sequence)

  int epoll_fd_ = -1;
  uint64_t next_watch_id_ = 1;  // 0 is the wake-up eventfd
  std::unordered_map<uint64_t, Watch> watches_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_H_
