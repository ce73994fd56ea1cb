// Thin wrappers over the OS thread: ids, OS names, and detached threads.
#ifndef BASE_PLATFORM_THREAD_H_
#define BASE_PLATFORM_THREAD_H_

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "base/callback.h"

namespace base {

// The kernel thread id (what /proc/self/task lists and log lines show).
using PlatformThreadId = pid_t;

class PlatformThread {
 public:
  static PlatformThreadId CurrentId();
  // The OS keeps at most 15 characters of a thread name; longer names are
  // cut to their first 15.
  static constexpr size_t kMaxOsNameLength = 15;
  static void SetName(const std::string& name);
  // The calling thread's OS name.
  static std::string GetName();

  // Starts a thread that runs |body| and ends; nobody joins it. A zero
  // |stack_size| takes the system default. False (logged) when the thread
  // could not be created.
  static bool CreateNonJoinable(size_t stack_size, OnceClosure body,
                                const std::string& name = std::string());

  PlatformThread() = delete;
};

}  // namespace base

#endif  // BASE_PLATFORM_THREAD_H_
