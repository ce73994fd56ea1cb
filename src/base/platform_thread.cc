/*
 * Reads and sets the calling thread's id and name, and starts detached threads. The closure and
 * name travel to a new thread in a heap block, which that thread frees, or the starter if creation
 * fails.
 */
#include "base/platform_thread.h"

#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {
namespace {

struct DetachedStart {
  OnceClosure body;
  std::string name;
};

void* DetachedMain(void* arg) {
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
  if (!start->name.empty()) PlatformThread::SetName(start->name);
  std::move(start->body).Run();
  return nullptr;
}

}  // namespace

PlatformThreadId PlatformThread::CurrentId() {
  // Not cached: a cached id would be stale in a forked child.
  return static_cast<PlatformThreadId>(::syscall(SYS_gettid));
}

void PlatformThread::SetName(const std::string& name) {
  // pthread_setname_np refuses a longer name outright instead of cutting it, so a 20-character
  // name passed whole would leave the old one in place.
  std::string os_name = name.substr(0, kMaxOsNameLength);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string PlatformThread::GetName() {
  char name[kMaxOsNameLength + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return std::string();
  return name;
}

bool PlatformThread::CreateNonJoinable(size_t stack_size, OnceClosure body,
                                       const std::string& name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A refused size, such as one below the system minimum, skips the creation and ends in the same
  // failure branch.
  int err = stack_size ? pthread_attr_setstacksize(&attr, stack_size) : 0;
  auto* start = new DetachedStart{std::move(body), name};
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, &DetachedMain, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    LOG(ERROR) << "cannot create thread " << name << ": " << std::strerror(err);
    // No thread took the block over, so the closure is destroyed here, unrun.
    delete start;
    return false;
  }
  return true;
}

}  // namespace base
