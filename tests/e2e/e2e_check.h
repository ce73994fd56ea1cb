/* Checks for the end-to-end programs that drive liboxa.so as a host: each
 * failed check prints one line and is counted in |failures|. */
#ifndef TESTS_E2E_E2E_CHECK_H_
#define TESTS_E2E_E2E_CHECK_H_

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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
