/*
 * Starts a joinable thread whose main function builds a message loop on its own stack, runs it and
 * tears it down. Start blocks until that thread signals, so the task runner and the effects of
 * Init are in place when it returns. Stop posts a quit task behind the queued ones, then joins.
 */
#include "base/thread.h"

#include <cstring>

#include "base/bind.h"
#include "base/logging.h"

namespace base {

Thread::Thread(const std::string& name) : name_(name) {}

Thread::~Thread() { Stop(); }

bool Thread::StartWithOptions(const Options& options) {
  CHECK(!joinable_) << "thread " << name_ << " started twice";
  options_ = options;
  started_.Reset();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = options.stack_size ? pthread_attr_setstacksize(&attr, options.stack_size) : 0;
  if (err == 0) err = pthread_create(&thread_, &attr, &Thread::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    LOG(ERROR) << "cannot start thread " << name_ << ": " << std::strerror(err);
    return false;
  }
  // Set only on success, so after a failed start Stop does nothing and a new start is allowed.
  joinable_ = true;
  started_.Wait();
  return true;
}

void Thread::Stop() {
  if (!joinable_) return;
  CHECK(!pthread_equal(thread_, pthread_self())) << "thread " << name_ << " stops itself";
  // Behind the tasks already queued; refused if the loop has quit already.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("base::Thread::Stop"),
                         BindOnce([] { MessageLoop::current()->Quit(); }));
  pthread_join(thread_, nullptr);
  joinable_ = false;
  thread_id_.store(0, std::memory_order_release);
}

void* Thread::ThreadMain(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  PlatformThread::SetName(self->name_);
  self->thread_id_.store(PlatformThread::CurrentId(), std::memory_order_release);
  {
    MessageLoop loop(self->options_.message_loop_type);
    loop.set_thread_name(self->name_);
    self->task_runner_ = loop.task_runner();
    self->Init();
    self->message_loop_.store(&loop, std::memory_order_release);
    self->started_.Signal();
    loop.Run();
    // The loop object still exists but has quit, so a task that CleanUp posts to it is destroyed
    // unrun.
    self->CleanUp();
    // Cleared before the closing brace destroys the loop that the pointer refers to.
    self->message_loop_.store(nullptr, std::memory_order_release);
  }
  return nullptr;
}

}  // namespace base
