#include "base/at_exit.h"

#include <atomic>

#include "base/bind.h"
#include "base/logging.h"

namespace base {
namespace {

// The newest manager. Changed only by managers being made and destroyed,
// which happens on one thread at start-up and exit (or in a test).
std::atomic<AtExitManager*> g_top_manager{nullptr};

}  // namespace

AtExitManager::AtExitManager() : next_(g_top_manager.load(std::memory_order_acquire)) {
  g_top_manager.store(this, std::memory_order_release);
}

AtExitManager::~AtExitManager() {
  CHECK(g_top_manager.load(std::memory_order_acquire) == this)
      << "at-exit managers are destroyed newest first";
  RunCallbacks();
  g_top_manager.store(next_, std::memory_order_release);
}

bool AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  return RegisterTask(BindOnce(func, param));
}

bool AtExitManager::RegisterTask(OnceClosure task) {
  AtExitManager* manager = g_top_manager.load(std::memory_order_acquire);
  if (!manager) return false;
  std::lock_guard<std::mutex> lock(manager->mu_);
  manager->tasks_.push_back(std::move(task));
  return true;
}

void AtExitManager::ProcessCallbacksNow() {
  AtExitManager* manager = g_top_manager.load(std::memory_order_acquire);
  if (manager) manager->RunCallbacks();
}

bool AtExitManager::HasManager() {
  return g_top_manager.load(std::memory_order_acquire) != nullptr;
}

void AtExitManager::RunCallbacks() {
  // A callback may register more (a singleton built while another is
  // destroyed): keep going until none is left.
  for (;;) {
    std::vector<OnceClosure> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) std::move(*it).Run();
  }
}

}  // namespace base
