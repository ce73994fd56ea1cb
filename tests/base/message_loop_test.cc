/*
 * Runs message loops on the test's own thread and on helper threads to check task order, delays,
 * quitting, cross-thread posting and descriptor watching. Tasks report through pointers to the
 * test's locals, so a test waits on an event or stops the thread before it reads them. Ownership
 * is checked with a probe bound into a task, which shows when a dropped task is destroyed. The
 * last test runs an I/O loop in a child process because it installs a system call filter that
 * can't be removed.
 */
#include "base/message_loop.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/bind.h"
#include "base/thread.h"
#include "base/waitable_event.h"

namespace base {
namespace {

// Bounds the waits on other threads, so a lost wake-up fails the test rather than hanging it. It
// is generous because passing tests don't use it up.
constexpr TimeDelta kDeadline = TimeDelta::FromSeconds(10);

// Records its destruction, and whether it ran, for tasks that must not run.
struct Probe {
  // Tasks own the probe through a unique_ptr, so the flag turns true when the bound arguments are
  // destroyed, whether or not the task ran. The flag has to outlive the task.
  explicit Probe(bool* destroyed) : destroyed(destroyed) {}
  ~Probe() { *destroyed = true; }
  bool* destroyed;
};

TEST(MessageLoopTest, RunsInPostingOrderAndNestedPostsQueueBehind) {
  MessageLoop loop;
  std::vector<int> order;
  loop.PostTask(FROM_HERE, BindOnce(
                               [](MessageLoop* l, std::vector<int>* o) {
                                 o->push_back(1);
                                 // Posted while task 1 runs, when 2 and 3 are already queued, so
                                 // it lands behind them and the order is 1, 2, 3, 4. RunUntilIdle
                                 // also picks up work posted during the run.
                                 l->PostTask(FROM_HERE, BindOnce([](std::vector<int>* o2) {
                                               o2->push_back(4);
                                             }, o));
                               },
                               &loop, &order));
  for (int i = 2; i <= 3; ++i)
    loop.PostTask(FROM_HERE, BindOnce([](std::vector<int>* o, int v) { o->push_back(v); },
                                      &order, i));
  loop.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MessageLoopTest, DelayedTasksRunByDueTimeWithTiesInPostingOrder) {
  MessageLoop loop;
  std::vector<std::pair<char, TimeTicks>> ran;
  auto record = [&ran](char c) { ran.emplace_back(c, TimeTicks::Now()); };
  using Record = decltype(record);
  // Binds a pointer to the recorder, not a copy, so the tasks share one list.
  auto task = [&](char c) { return BindOnce([](Record* r, char ch) { (*r)(ch); }, &record, c); };

  // Absolute due times make the ties exact: a, b and c share t3, which separate relative delays
  // would not guarantee.
  TimeTicks start = TimeTicks::Now();
  TimeTicks t1 = start + TimeDelta::FromMilliseconds(3);
  TimeTicks t2 = start + TimeDelta::FromMilliseconds(6);
  TimeTicks t3 = start + TimeDelta::FromMilliseconds(9);
  auto& runner = *loop.task_runner();
  // The posting order a, b, y, c, x differs from the due order, so a loop that ignored due times
  // would fail. Among the three tasks at t3, posting order decides, which gives x, y, a, b, c
  // after the immediate i.
  runner.PostTaskAt(FROM_HERE, task('a'), t3);
  runner.PostTaskAt(FROM_HERE, task('b'), t3);
  runner.PostTaskAt(FROM_HERE, task('y'), t2);
  runner.PostTaskAt(FROM_HERE, task('c'), t3);
  runner.PostTaskAt(FROM_HERE, task('x'), t1);
  loop.PostTask(FROM_HERE, task('i'));
  // Due after t3, so the quit can't overtake the last recorded tasks.
  loop.PostDelayedTask(FROM_HERE, loop.QuitClosure(), TimeDelta::FromMilliseconds(12));
  loop.Run();

  std::string names;
  for (auto& [c, at] : ran) names += c;
  EXPECT_EQ(names, "ixyabc");
  // Checks a lower bound only: a task may run late on a busy machine, but not before its time.
  const TimeTicks due[] = {start, t1, t2, t3, t3, t3};
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_GE(ran[i].second, due[i]) << names[i];
}

TEST(MessageLoopTest, EightPostersLoseNothingAndKeepTheirOrder) {
  constexpr int kPosters = 8;
  constexpr int kTasksEach = 20000;
  Thread thread("poster_target");
  ASSERT_TRUE(thread.Start());
  struct Tally {
    // Holds the next sequence number expected from each poster. Posters may interleave freely;
    // only the order within one poster is checked.
    int next[kPosters] = {};
    int out_of_order = 0;
    int total = 0;
  } tally;  // touched only on the loop's thread
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                      [](Tally* t, int poster, int seq) {
                                                        if (t->next[poster] != seq)
                                                          ++t->out_of_order;
                                                        // Continues from the number just seen, so a single
                                                        // gap is counted once and not again for each later
                                                        // task.
                                                        t->next[poster] = seq + 1;
                                                        ++t->total;
                                                      },
                                                      &tally, p, i));
      }
    });
  }
  // Joining first means that all 160000 posts are queued before the final signal task, which
  // therefore runs behind them.
  for (auto& t : posters) t.join();
  WaitableEvent done;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Signal, Unretained(&done)));
  ASSERT_TRUE(done.TimedWait(kDeadline));
  // Joins the loop's thread, after which the tally can be read here without a lock.
  thread.Stop();
  EXPECT_EQ(tally.total, kPosters * kTasksEach);
  EXPECT_EQ(tally.out_of_order, 0);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(tally.next[p], kTasksEach);
}

TEST(MessageLoopTest, TasksAfterQuitAreDestroyedWithoutRunning) {
  bool queued_ran = false, queued_destroyed = false;
  bool late_ran = false, late_destroyed = false;
  {
    MessageLoop loop;
    // The quit is queued ahead of the probe task, so the loop ends with that task still waiting.
    loop.PostTask(FROM_HERE, loop.QuitClosure());
    loop.PostTask(FROM_HERE, BindOnce([](std::unique_ptr<Probe>, bool* ran) { *ran = true; },
                                      std::make_unique<Probe>(&queued_destroyed), &queued_ran));
    loop.Run();
    // Still queued when the loop quit: destroyed as Run returns.
    EXPECT_TRUE(queued_destroyed);
    EXPECT_FALSE(queued_ran);

    // After a quit the loop refuses new tasks: the call returns false and the task is destroyed
    // before it returns.
    EXPECT_FALSE(loop.PostTask(
        FROM_HERE, BindOnce([](std::unique_ptr<Probe>, bool* ran) { *ran = true; },
                            std::make_unique<Probe>(&late_destroyed), &late_ran)));
    // Destroyed at once, on the posting thread.
    EXPECT_TRUE(late_destroyed);
    // Gives a wrongly kept task a chance to run, so the check on late_ran below means something.
    loop.RunUntilIdle();
  }
  EXPECT_FALSE(late_ran);
}

TEST(MessageLoopTest, PostsToAStoppedThreadAreDropped) {
  Thread thread("short_lived");
  ASSERT_TRUE(thread.Start());
  // Taken before Stop and held by the test, so the runner can still be called once its thread is
  // gone.
  auto runner = thread.task_runner();
  thread.Stop();
  bool destroyed = false;
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([](std::unique_ptr<Probe>) {},
                                                    std::make_unique<Probe>(&destroyed))));
  EXPECT_TRUE(destroyed);
}

TEST(MessageLoopTest, OnlyAcceptedPostsFromAnotherThreadCountAsHandOffs) {
  Thread thread("hand_off_thread");
  ASSERT_TRUE(thread.Start());
  auto runner = thread.task_runner();
  WaitableEvent done;
  // The test compares differences because earlier tests may have raised the counter.
  const uint64_t before = CrossThreadPostCount();
  // One post from here; the loop's own post to itself is not a hand-off.
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](SingleThreadTaskRunner* self, WaitableEvent* event) {
                                    self->PostTask(FROM_HERE, BindOnce(
                                                                  [](WaitableEvent* e) {
                                                                    // The inner task signals, so both posts have been
                                                                    // made before the count is read; a rise of one shows
                                                                    // that the loop's own post was left out.
                                                                    e->Signal();
                                                                  },
                                                                  event));
                                  },
                                  runner.get(), &done));
  ASSERT_TRUE(done.TimedWait(TimeDelta::FromMilliseconds(10000)));
  EXPECT_EQ(CrossThreadPostCount(), before + 1);
  thread.Stop();
  // Read again after Stop so that the refused post below is measured by itself.
  const uint64_t stopped = CrossThreadPostCount();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_EQ(CrossThreadPostCount(), stopped);
}

TEST(MessageLoopTest, CurrentIsTheRunningLoopAndNullElsewhere) {
  EXPECT_EQ(MessageLoop::current(), nullptr);
  // A new thread has no loop of its own, whatever other threads are running.
  std::thread([] { EXPECT_EQ(MessageLoop::current(), nullptr); }).join();

  Thread thread("identity_thread");
  ASSERT_TRUE(thread.Start());
  MessageLoop* seen = nullptr;
  bool runs_here = false;
  WaitableEvent done;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                [](MessageLoop** s, bool* here,
                                                   SingleThreadTaskRunner* r, WaitableEvent* e) {
                                                  *s = MessageLoop::current();
                                                  *here = r->RunsTasksOnCurrentThread();
                                                  // Signalled last, so both results are written before
                                                  // the waiting test reads them.
                                                  e->Signal();
                                                },
                                                &seen, &runs_here, thread.task_runner().get(),
                                                &done));
  ASSERT_TRUE(done.TimedWait(kDeadline));
  EXPECT_EQ(seen, thread.message_loop());
  EXPECT_TRUE(runs_here);
  EXPECT_FALSE(thread.task_runner()->RunsTasksOnCurrentThread());

  // Constructing a loop is enough to make it current on this thread; it need not be running. The
  // other thread's loop is unaffected.
  MessageLoop local;
  EXPECT_EQ(MessageLoop::current(), &local);
  EXPECT_NE(MessageLoop::current(), thread.message_loop());
}

TEST(MessageLoopTest, QuitFromAnotherThreadWakesASleepingLoop) {
  Thread thread("sleeper");
  ASSERT_TRUE(thread.Start());
  MessageLoop* loop = thread.message_loop();
  // A far-off delayed task keeps the loop asleep with a deadline.
  bool far_ran = false;
  // Ten minutes is far beyond the time the test should take, so the loop can't end by reaching
  // this task, and the quit has to discard it.
  loop->PostDelayedTask(FROM_HERE, BindOnce([](bool* r) { *r = true; }, &far_ran),
                        TimeDelta::FromMinutes(10));
  loop->Quit();
  thread.Stop();  // joins: returns only because the quit woke the loop
  EXPECT_FALSE(far_ran);
}

TEST(MessageLoopTest, IoLoopCallsBackWhenADescriptorIsReadable) {
  Thread thread("io_watch");
  // Descriptor watching is tested on a loop of the I/O type.
  ASSERT_TRUE(thread.StartWithOptions(Thread::Options(MessageLoop::TYPE_IO, 0)));
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);

  struct State {
    MessageLoop::FdWatchController controller;
    // Automatic reset clears the event with each successful wait, so the second round needs a
    // second callback and can't pass on the first signal.
    WaitableEvent readable{WaitableEvent::ResetPolicy::AUTOMATIC};
    std::atomic<int> calls{0};
  };
  // Shared with the tasks, so the controller and event stay alive while either side uses them. The
  // callback itself holds a raw pointer and relies on this reference.
  auto state = std::make_shared<State>();
  WaitableEvent watching;
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::shared_ptr<State> s, int fd, WaitableEvent* w) {
                       // The watch is started from a task, on the loop's own thread, and the test
                       // writes nothing until that task has signalled success.
                       bool ok = MessageLoop::current()->WatchFileDescriptor(
                           fd, MessageLoop::WATCH_READ, &s->controller,
                           BindRepeating(
                               [](State* st, int f, unsigned ready) {
                                 uint64_t v;
                                 // Reading an eventfd returns 8 bytes and resets its counter to
                                 // zero. Left unread, it would stay readable and could trigger
                                 // more callbacks than writes.
                                 EXPECT_EQ(::read(f, &v, sizeof(v)), 8);
                                 EXPECT_TRUE(ready & MessageLoop::WATCH_READ);
                                 // Raised before the signal, so a test that has been woken already
                                 // sees the new count.
                                 ++st->calls;
                                 st->readable.Signal();
                               },
                               s.get()));
                       EXPECT_TRUE(ok);
                       w->Signal();
                     },
                     state, efd, &watching));
  ASSERT_TRUE(watching.TimedWait(kDeadline));
  // Two rounds with one registration show that the watch persists after its first callback.
  for (int round = 0; round < 2; ++round) {
    uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof(one)), 8);
    ASSERT_TRUE(state->readable.TimedWait(kDeadline)) << "round " << round;
  }
  WaitableEvent stopped;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                [](std::shared_ptr<State> s, WaitableEvent* e) {
                                                  // Stopped on the loop's thread, before that thread
                                                  // ends and the descriptor is closed.
                                                  EXPECT_TRUE(s->controller.StopWatching());
                                                  e->Signal();
                                                },
                                                state, &stopped));
  ASSERT_TRUE(stopped.TimedWait(kDeadline));
  thread.Stop();
  // Two writes give exactly two callbacks, with none missing and none extra.
  EXPECT_EQ(state->calls.load(), 2);
  ::close(efd);
}

// In a child process: epoll_pwait2 fails with |error| (as on kernels before
// 5.11, or under an older container seccomp profile); an I/O loop must still
// sleep until its delayed tasks are due, with no failed wait logged.
std::atomic<int> g_failed_waits{0};

// Returning true swallows every line, so the count is the only trace a failed wait leaves.
bool CountFailedWaits(int, const char*, int, size_t, const std::string& line) {
  if (line.find("epoll_wait: ") != std::string::npos) ++g_failed_waits;
  return true;
}

[[noreturn]] void RunIoLoopWithoutPwait2(int error) {
  // Loads the system call number and compares it with epoll_pwait2. A match goes on to the next
  // instruction, which fails the call with the chosen errno; anything else skips one instruction
  // and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_pwait2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel lets an unprivileged process install a filter only after it gives up gaining
  // privileges, so the order of the two calls matters. Exit code 3 tells a failed setup from a
  // failed loop.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(3);
  }
  SetLogMessageHandler(&CountFailedWaits);
  // Created after the filter is in place, so the loop meets the failing call from its first wait.
  MessageLoop loop(MessageLoop::TYPE_IO);
  int ran = 0;
  const TimeTicks start = TimeTicks::Now();
  for (int i = 1; i <= 3; ++i) {
    // The tasks fall due after 5, 10 and 15 ms and the quit after 20, so a correct run has
    // executed three tasks when Run returns.
    loop.PostDelayedTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran),
                         TimeDelta::FromMilliseconds(5 * i));
  }
  loop.PostDelayedTask(FROM_HERE, loop.QuitClosure(), TimeDelta::FromMilliseconds(20));
  loop.Run();
  // Exit code 1 means that a task was missed or the loop returned before 20 ms had passed.
  if (ran != 3 || TimeTicks::Now() - start < TimeDelta::FromMilliseconds(20)) _exit(1);
  // Code 2 means that the timing was right but a failed wait was logged. _exit ends the child
  // without running destructors or exit handlers.
  _exit(g_failed_waits.load() == 0 ? 0 : 2);
}

TEST(MessageLoopDeathTest, IoLoopWaitsWithoutEpollPwait2) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // fork, so threads of this process don't affect it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int error : {ENOSYS, EPERM}) {
    // Only exit code 0 passes; the empty pattern accepts any stderr output.
    EXPECT_EXIT(RunIoLoopWithoutPwait2(error), ::testing::ExitedWithCode(0), "") << error;
  }
}

}  // namespace
}  // namespace base
