/*
 * Checks that a started thread has its loop, name and stack size in place, that stopping it runs
 * the tasks already due, and that a bad stack size fails the start. The tests look at the thread
 * from outside through /proc and from inside through tasks posted to it. Results come back through
 * pointers to locals of the test, so the test waits on an event or stops the thread before it
 * reads them.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pthread.h>
#include <string>

#include "base/bind.h"
#include "base/platform_thread.h"
#include "base/waitable_event.h"

namespace base {
namespace {

constexpr TimeDelta kDeadline = TimeDelta::FromSeconds(10);

// Asks the kernel, not the Thread object, for the name. If the file cannot be opened the result is
// an empty string, which matches none of the expected names.
std::string ReadComm(PlatformThreadId tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Must run on the thread being measured, hence the posted task below. A failed query gives 0,
// which equals none of the sizes asked for.
size_t StackSizeOfCallingThread() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ThreadTest, StartGivesARunningLoopWithNamesAndTheStackAskedFor) {
  struct Case {
    const char* name;
    // Linux keeps at most 15 characters of a thread name, so "LogConfigWatchTread" becomes
    // "LogConfigWatchT", while the nine characters of "io_thread" survive whole.
    const char* os_name;
    MessageLoop::Type type;
    size_t stack;
  } cases[] = {
      {"oxad_policy_synchor_send_thread", "oxad_policy_syn", MessageLoop::TYPE_DEFAULT, 131072},
      {"LogConfigWatchTread", "LogConfigWatchT", MessageLoop::TYPE_IO, 262144},
      {"io_thread", "io_thread", MessageLoop::TYPE_DEFAULT, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thread thread(c.name);
    ASSERT_TRUE(thread.StartWithOptions(Thread::Options(c.type, c.stack)));
    // The loop exists as soon as Start returns.
    ASSERT_TRUE(thread.IsRunning());
    ASSERT_NE(thread.message_loop(), nullptr);
    EXPECT_EQ(thread.message_loop()->type(), c.type);
    EXPECT_EQ(thread.thread_name(), c.name);
    EXPECT_EQ(thread.message_loop()->thread_name(), c.name);
    EXPECT_EQ(ReadComm(thread.GetThreadId()), c.os_name);

    size_t stack = 0;
    std::string loop_name;
    WaitableEvent done;
    thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                  [](size_t* s, std::string* n, WaitableEvent* e) {
                                                    *s = StackSizeOfCallingThread();
                                                    *n = MessageLoop::current()->thread_name();
                                                    // Signal comes last: once the wait returns, both
                                                    // results have been written and the test may read
                                                    // them.
                                                    e->Signal();
                                                  },
                                                  &stack, &loop_name, &done));
    ASSERT_TRUE(done.TimedWait(kDeadline));
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(stack, c.stack);  // ThreadSanitizer enlarges every thread stack
#else
    EXPECT_EQ(stack, c.stack);
#endif
    EXPECT_EQ(loop_name, c.name);
  }
}

TEST(ThreadTest, StopRunsWhatWasQueuedThenJoinsAndTheDestructorStops) {
  int ran = 0;
  std::shared_ptr<SingleThreadTaskRunner> runner;
  {
    Thread thread("stopper");
    ASSERT_TRUE(thread.Start());
    runner = thread.task_runner();
    for (int i = 0; i < 100; ++i) runner->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
    // A delayed task that is not due yet does not hold Stop up; it is dropped.
    runner->PostDelayedTask(FROM_HERE, BindOnce([](int* r) { *r += 1000; }, &ran),
                            TimeDelta::FromMinutes(10));
    thread.Stop();
    // The counter is a plain int, so it is read only after Stop, when the thread no longer adds to
    // it.
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.message_loop(), nullptr);

    // Restart, then let the destructor stop it.
    ASSERT_TRUE(thread.Start());
    runner = thread.task_runner();
    runner->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
  }
  // 100 from the first run and 1 from the second; had the dropped delayed task run, the sum would
  // be 1101.
  EXPECT_EQ(ran, 101);
  // The shared pointer keeps the runner alive past its thread, and a late post reports false
  // instead of queueing.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
}

TEST(ThreadTest, NonJoinableThreadRunsItsBodyUnderItsName) {
  WaitableEvent done;
  std::string os_name;
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(
      0,
      BindOnce(
          [](std::string* n, WaitableEvent* e) {
            *n = PlatformThread::GetName();
            e->Signal();
          },
          &os_name, &done),
      "address_change_watcher"));
  ASSERT_TRUE(done.TimedWait(kDeadline));
  // The first 15 characters of the 22 passed in.
  EXPECT_EQ(os_name, "address_change_");
}

TEST(ThreadTest, RefusedStackSizeFailsStart) {
  Thread thread("tiny_stack");
  // One byte is below the smallest stack pthreads accepts.
  EXPECT_FALSE(thread.StartWithOptions(Thread::Options(MessageLoop::TYPE_DEFAULT, 1)));
  EXPECT_FALSE(thread.IsRunning());
}

}  // namespace
}  // namespace base
