/* Checks for the end-to-end programs that drive liboxa.so as a host: each
 * failed check prints one line and is counted in |failures|. */
#ifndef TESTS_E2E_E2E_CHECK_H_
#define TESTS_E2E_E2E_CHECK_H_

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* True when the task has begun to exit (PF_EXITING in the flags of its stat
 * line). A joined thread is in this state: pthread_join returns when the
 * kernel clears the thread id, which comes before the task leaves
 * /proc/self/task, so under load an ended endpoint thread is still listed
 * for a while after the restart that joined it. */
#define kPfExiting 0x4ul
static inline int Exiting(const char* task) {
  char path[300], line[1024];
  snprintf(path, sizeof(path), "/proc/self/task/%s/stat", task);
  FILE* f = fopen(path, "r");
  if (!f) return 1; /* already gone */
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[n] = '\0';
  /* The name in parentheses may hold spaces: the fields follow the last ')'. */
  const char* rest = strrchr(line, ')');
  unsigned long flags = 0;
  if (rest == NULL || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return 1;
  return (flags & kPfExiting) != 0;
}

/* Live threads of this process whose OS name is |name|; for NULL, all live
 * threads but the short-lived start threads ("DoStart"), which end on their
 * own. */
static inline int CountThreads(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    char path[300], comm[64] = {0};
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    if (fgets(comm, sizeof(comm), f)) comm[strcspn(comm, "\n")] = '\0';
    fclose(f);
    if (Exiting(entry->d_name)) continue;
    if (name == NULL ? strcmp(comm, "DoStart") != 0 : strcmp(comm, name) == 0) ++count;
  }
  closedir(dir);
  return count;
}

static inline int CountDirEntries(const char* path) {
  DIR* dir = opendir(path);
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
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
