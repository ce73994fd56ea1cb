/* Checks for the end-to-end programs that drive liboxa.so as a host: each
 * failed check prints one line and is counted in |failures|. */
#ifndef TESTS_E2E_E2E_CHECK_H_
#define TESTS_E2E_E2E_CHECK_H_

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "oxa/engine.h"

static int failures = 0;
#define CHECK(cond, ...)                                                \
  do {                                                                  \
    if (!(cond)) {                                                      \
      ++failures;                                                       \
      fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                     \
      fputc('\n', stderr);                                              \
    }                                                                   \
  } while (0)

/* The export |name| of |lib|; a missing one is a failed check. */
static inline void* Symbol(void* lib, const char* name) {
  void* symbol = dlsym(lib, name);
  CHECK(symbol != NULL, "missing export %s", name);
  return symbol;
}

/* The twenty exports, in the public header's order. */
#define OXA_E2E_EXPORTS(X)                                                       \
  X(InitEngine) X(SetConfig) X(AddEventCallback) X(RemoveEventCallback)          \
  X(AddStatusCallback) X(RemoveStatusCallback) X(AddVpnCallback)                 \
  X(RemoveVpnCallback) X(StartEngine) X(StopEngine) X(GetHostId)                 \
  X(EnterProvisionInfo) X(SetPassword) X(VerifyPassword) X(StartVpn) X(StopVpn)  \
  X(StartTest) X(ToggleByPassQuicL1) X(ToggleProxyLocalSubnet) X(ToggleRemoteDNS)

/* The library's exports as a host resolves them after dlopen. */
typedef struct {
#define OXA_E2E_MEMBER(name) __typeof__(name)* name;
  OXA_E2E_EXPORTS(OXA_E2E_MEMBER)
#undef OXA_E2E_MEMBER
} EngineExports;

/* Loads the library at |path| and resolves every export into |exports|; NULL
 * (with a line) when it does not load, a failed check per missing export. */
static inline void* OpenEngine(const char* path, EngineExports* exports) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return NULL;
  }
#define OXA_E2E_RESOLVE(name) *(void**)&exports->name = Symbol(lib, #name);
  OXA_E2E_EXPORTS(OXA_E2E_RESOLVE)
#undef OXA_E2E_RESOLVE
  return lib;
}

/* Makes |cond|'s timed waits run on the monotonic clock. */
static inline void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

/* The whole file as a NUL-ended text to free, or NULL when it cannot be
 * read. */
static inline char* ReadAll(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t size = 0, cap = 4096;
  char* text = malloc(cap);
  size_t n;
  while ((n = fread(text + size, 1, cap - size - 1, f)) > 0) {
    size += n;
    if (cap - size < 2) text = realloc(text, cap *= 2);
  }
  fclose(f);
  text[size] = '\0';
  return text;
}

#endif /* TESTS_E2E_E2E_CHECK_H_ */
