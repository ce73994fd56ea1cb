/*
 * Moves parameter change handlers onto one dedicated thread by installing a function that posts
 * them to its loop.
 */
#include "engine/test_run_thread.h"

#include <atomic>
#include <mutex>

#include "base/bind.h"
#include "base/thread.h"
#include "engine/parameter_item.h"

namespace {

std::atomic<base::Thread*> g_test_run_thread{nullptr};

// Needs g_test_run_thread to be set, since the pointer is used unchecked.
void PostParameterChangeTask(std::function<void()> task) {
  g_test_run_thread.load()->task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](std::function<void()> run) { run(); }, std::move(task)));
}

}  // namespace

void StartTestRunThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never stopped: it lives until process exit.
    auto* thread = new base::Thread("test_run_thread");
    // On failure no poster is installed, and call_once does not try again.
    if (!thread->Start()) return;
    // Stored before the poster is installed, because a change may be posted right after that and
    // would load a null pointer.
    g_test_run_thread.store(thread);
    oxa::SetParameterChangeTaskPoster(&PostParameterChangeTask);
  });
}
