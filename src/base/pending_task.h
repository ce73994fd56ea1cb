// A task waiting in a message loop's queue.
#ifndef BASE_PENDING_TASK_H_
#define BASE_PENDING_TASK_H_

#include <cstdint>

#include "base/callback.h"
#include "base/location.h"
#include "base/time.h"

namespace base {

struct PendingTask {
  PendingTask() = default;
  PendingTask(const Location& from, OnceClosure t, TimeTicks run_time, uint64_t sequence)
      : task(std::move(t)), posted_from(from), delayed_run_time(run_time),
        sequence_num(sequence) {}
  PendingTask(PendingTask&&) noexcept = default;
  PendingTask& operator=(PendingTask&&) noexcept = default;

  OnceClosure task;
  Location posted_from;
  // Null for a task that runs as soon as it is reached.
  TimeTicks delayed_run_time;
  // Posting order on its loop: breaks ties between equal due times.
  uint64_t sequence_num = 0;
};

}  // namespace base

#endif  // BASE_PENDING_TASK_H_
