// A named thread with a message loop that lives until process exit.
#ifndef ENGINE_UTIL_NAMED_THREAD_LOOP_H_
#define ENGINE_UTIL_NAMED_THREAD_LOOP_H_

#include <string>

#include "base/message_loop.h"

// Starts a thread named |name| with a default message loop and returns the
// loop. The thread is never stopped or joined. A thread that does not come
// up is an invariant failure.
base::MessageLoop* CreateNamedThreadLoop(const std::string& name);

#endif  // ENGINE_UTIL_NAMED_THREAD_LOOP_H_
