// The process's at-exit manager: callbacks registered with it run in reverse
// order of registration when the manager is destroyed (InitEngine keeps one
// for the life of the process) or on ProcessCallbacksNow().
//
// Register only objects that no running thread can reach. A thread object,
// anything owning one, or anything a running thread may still use is never
// registered: at exit nothing joins threads or frees what they use while they
// may still run. Such objects are leaked on purpose (LazyInstance::Leaky).
//
// Managers nest: a newer manager (a test's, say) takes the registrations
// until it is destroyed, then the older one takes them again.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <mutex>
#include <vector>

#include "base/callback.h"

namespace base {

class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  AtExitManager();
  ~AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;

  // Without a manager the registration is dropped (the object simply lives
  // until the process ends). Returns whether a manager took it.
  static bool RegisterCallback(AtExitCallbackType func, void* param);
  static bool RegisterTask(OnceClosure task);
  // Runs the registered callbacks now, newest first; later registrations
  // are kept for the next run.
  static void ProcessCallbacksNow();
  static bool HasManager();

 private:
  void RunCallbacks();

  std::mutex mu_;
  std::vector<OnceClosure> tasks_;  // guarded by mu_
  AtExitManager* const next_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
