// Deeply nested JSON texts, and a thread with the module threads' stack size
// to read them on, so that a reader's stack use shows at the depth the engine
// meets it.
#ifndef TESTS_ENGINE_DEEP_JSON_H_
#define TESTS_ENGINE_DEEP_JSON_H_

#include <pthread.h>

#include <functional>
#include <string>

#include "engine/module_thread_manager.h"

namespace oxa_test {

// |depth| arrays, each the only element of the one around it.
inline std::string NestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// |depth| objects, each the member "a" of the one around it.
inline std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(depth - 1, '}');
}

// The member "a" of an object holds |inner|.
inline std::string MemberA(const std::string& inner) { return "{\"a\":" + inner + "}"; }

// Returns false when the thread could not be started.
inline bool RunOnModuleThreadStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, oxa::kModuleThreadStackSize);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started =
      pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace oxa_test

#endif  // TESTS_ENGINE_DEEP_JSON_H_
