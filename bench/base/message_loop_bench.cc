// Message loop throughput and wake-up latency.
//
//   BM_PostAndRun/<type>: tasks posted by the benchmark thread and run on a
//     loop thread, per second (items_per_second).
//   BM_WakeupLatency/<type>: time from posting to an idle loop until the task
//     starts running there (manual time, one post per iteration).
// <type> 0 is a default loop, 1 an I/O loop.
#include <benchmark/benchmark.h>

#include <atomic>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"

namespace {

base::MessageLoop::Type LoopType(const benchmark::State& state) {
  return state.range(0) == 0 ? base::MessageLoop::TYPE_DEFAULT : base::MessageLoop::TYPE_IO;
}

void Increment(int64_t* counter) { ++*counter; }

void BM_PostAndRun(benchmark::State& state) {
  base::Thread thread("bench_loop");
  thread.StartWithOptions(base::Thread::Options(LoopType(state), 0));
  auto runner = thread.task_runner();
  int64_t ran = 0;  // touched on the loop thread only
  int64_t posted = 0;
  for (auto _ : state) {
    runner->PostTask(FROM_HERE, base::BindOnce(&Increment, &ran));
    ++posted;
  }
  base::WaitableEvent drained;
  runner->PostTask(FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal,
                                             base::Unretained(&drained)));
  drained.Wait();
  thread.Stop();
  if (ran != posted) state.SkipWithError("tasks lost");
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostAndRun)->Arg(0)->Arg(1)->UseRealTime();

struct Wakeup {
  base::TimeTicks posted_at;
  base::TimeTicks ran_at;
  base::WaitableEvent done{base::WaitableEvent::ResetPolicy::AUTOMATIC};
};

void MarkRun(Wakeup* w) {
  w->ran_at = base::TimeTicks::Now();
  w->done.Signal();
}

void BM_WakeupLatency(benchmark::State& state) {
  base::Thread thread("bench_wakeup");
  thread.StartWithOptions(base::Thread::Options(LoopType(state), 0));
  auto runner = thread.task_runner();
  Wakeup w;
  for (auto _ : state) {
    // The loop has nothing left to run: it is asleep or on its way there, so
    // each post pays the wake-up path of a loop that went idle.
    w.posted_at = base::TimeTicks::Now();
    runner->PostTask(FROM_HERE, base::BindOnce(&MarkRun, &w));
    w.done.Wait();
    state.SetIterationTime((w.ran_at - w.posted_at).InSecondsF());
  }
  thread.Stop();
}
BENCHMARK(BM_WakeupLatency)->Arg(0)->Arg(1)->UseManualTime();

}  // namespace
