#include "engine/util/named_thread_loop.h"

#include "base/logging.h"
#include "base/thread.h"

base::MessageLoop* CreateNamedThreadLoop(const std::string& name) {
  // Leaked on purpose: nothing may join threads while the process exits.
  auto* thread = new base::Thread(name);
  base::MessageLoop* p = thread->Start() ? thread->message_loop() : nullptr;
  CHECK(p && "create new thread failed.");
  return p;
}
