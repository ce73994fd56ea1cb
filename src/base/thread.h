// A named thread that owns a message loop.
//
// The full name (e.g. "oxad_policy_synchor_send_thread") is kept here and in
// the loop, for logs and name queries; the OS name is its first 15
// characters. Start returns once the loop exists; Stop lets the tasks
// already queued run (delayed tasks not yet due are dropped), quits the loop
// and joins; the destructor stops.
//
// A subclass that overrides Init/CleanUp calls Stop() in its own destructor,
// so that CleanUp never runs on a half-destroyed object.
//
// Never register a Thread (or an object owning one) with the AtExitManager or
// leave one in a static: nothing may join threads while the process exits.
#ifndef BASE_THREAD_H_
#define BASE_THREAD_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <pthread.h>
#include <string>

#include "base/message_loop.h"
#include "base/platform_thread.h"
#include "base/waitable_event.h"

namespace base {

class Thread {
 public:
  struct Options {
    Options() = default;
    Options(MessageLoop::Type type, size_t size) : message_loop_type(type), stack_size(size) {}

    MessageLoop::Type message_loop_type = MessageLoop::TYPE_DEFAULT;
    // Bytes; 0 takes the system default.
    size_t stack_size = 0;
  };

  explicit Thread(const std::string& name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Start() { return StartWithOptions(Options()); }
  // False (logged) when the OS refuses the thread or the stack size.
  bool StartWithOptions(const Options& options);
  // Quits after the ready tasks already posted; joins. Not from the thread
  // itself.
  void Stop();

  bool IsRunning() const { return message_loop_.load(std::memory_order_acquire) != nullptr; }
  // Null before Start and after Stop.
  MessageLoop* message_loop() const { return message_loop_.load(std::memory_order_acquire); }
  // Stays usable after Stop: posts are then dropped.
  std::shared_ptr<SingleThreadTaskRunner> task_runner() const { return task_runner_; }
  const std::string& thread_name() const { return name_; }
  // The kernel id of the running thread; 0 when not started.
  PlatformThreadId GetThreadId() const { return thread_id_.load(std::memory_order_acquire); }

 protected:
  // Run on the new thread, before Start returns and after the loop ends.
  virtual void Init() {}
  virtual void CleanUp() {}

 private:
  static void* ThreadMain(void* arg);

  const std::string name_;
  Options options_;
  pthread_t thread_{};
  bool joinable_ = false;
  std::atomic<MessageLoop*> message_loop_{nullptr};
  std::shared_ptr<SingleThreadTaskRunner> task_runner_;
  std::atomic<PlatformThreadId> thread_id_{0};
  WaitableEvent started_;
};

}  // namespace base

#endif  // BASE_THREAD_H_
