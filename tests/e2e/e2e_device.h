/* The device side of the end-to-end programs: the host's status and event
 * callbacks recorded in order, waits on them, and the OTAP test server as a
 * child process. */
#ifndef TESTS_E2E_E2E_DEVICE_H_
#define TESTS_E2E_E2E_DEVICE_H_

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "e2e_check.h"
#include "oxa/engine.h"

const char* OxaTestOtapSuffix(void);

/* Statuses and events in the one order the callbacks saw them: a status
 * as p*10000 + l*100 + s, an event as -code. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static int seen[256];
static int seen_count = 0;

static inline void Note(int value) {
  pthread_mutex_lock(&lock);
  if (seen_count < 256) seen[seen_count++] = value;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}
static inline void OnStatus(EngineStatusRecord r) {
  Note((int)(r.provision_status * 10000 + r.launch_status * 100 + r.launch_sub_status));
}
static inline void OnEvent(EngineEventRecord r) { Note(-r.code); }

#define S(p, l, s) ((p) * 10000 + (l) * 100 + (s))
#define E(code) (-(code))

/* Waits up to 60 s until |value| was seen at or after |from|; its index or
 * -1. */
static inline int WaitFor(int from, int value) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 60;
  int found = -1;
  pthread_mutex_lock(&lock);
  for (;;) {
    for (int i = from; i < seen_count && found < 0; ++i)
      if (seen[i] == value) found = i;
    if (found >= 0 || pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&lock);
  return found;
}

static inline int Seen(void) {
  pthread_mutex_lock(&lock);
  int n = seen_count;
  pthread_mutex_unlock(&lock);
  return n;
}

static inline void PrintSeen(void) {
  pthread_mutex_lock(&lock);
  fprintf(stderr, "seen:");
  for (int i = 0; i < seen_count; ++i)
    if (seen[i] < 0)
      fprintf(stderr, " E%d", -seen[i]);
    else
      fprintf(stderr, " S(%d,%d,%d)", seen[i] / 10000, seen[i] / 100 % 100, seen[i] % 100);
  fputc('\n', stderr);
  pthread_mutex_unlock(&lock);
}


/* Milliseconds left until |deadline| (monotonic), at least 0. */
static inline int MsLeft(const struct timespec* deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
                 (deadline->tv_nsec - now.tv_nsec) / 1000000;
  return ms < 0 ? 0 : (int)ms;
}

/* Starts the OTAP test server answering |answer_text| to |pin|; its port,
 * or 0. |to_server| keeps its
 * standard input open (it exits when that closes). */
static inline int StartServer(const char* answer_text, const char* pin, pid_t* pid, int* to_server) {
  FILE* answer = fopen("answer.json", "w");
  if (!answer) return 0;
  fputs(answer_text, answer);
  fclose(answer);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
  const char* python = getenv("OXA_PYTHON");
  *pid = fork();
  if (*pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp(python, python, getenv("OXA_OTAP_SERVER"), "--cert", getenv("OXA_TEST_SERVER_CERT"),
           "--key", getenv("OXA_TEST_SERVER_KEY"), "--suffix", OxaTestOtapSuffix(), "--pin", pin,
           "--record", "otap.body", "--answer", "answer.json", (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  *to_server = in[1];
  char line[64] = {0};
  size_t used = 0;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!strchr(line, '\n') && used < sizeof(line) - 1) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    int left = 30000 - (int)((now.tv_sec - start.tv_sec) * 1000 +
                             (now.tv_nsec - start.tv_nsec) / 1000000);
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = read(out[0], line + used, sizeof(line) - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(out[0]);
  int port = 0;
  if (sscanf(line, "READY %d", &port) != 1) return 0;
  return port;
}

static inline int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}


/* Checks that the run is under tests/netns_wrapper.sh and enters a fresh
 * directory (kept when a check fails) for the log, the databases and the
 * servers' files: 0, or the exit status to end with (77 skipped). */
static inline int EnterRunDirectory(const char* prefix, char* root, size_t size) {
  if (!getenv("OXA_NETNS") || !getenv("OXA_OTAP_SERVER") || !getenv("OXA_PYTHON")) {
    printf("SKIPPED: run through tests/netns_wrapper.sh (no test CA, no private network)\n");
    return 77;
  }
  InitMonotonicCond(&changed);
  const char* tmp = getenv("TMPDIR");
  snprintf(root, size, "%s/%s_XXXXXX", tmp && *tmp ? tmp : "/tmp", prefix);
  if (!mkdtemp(root) || chdir(root) != 0) return 2;
  return 0;
}

/* The configuration of an activation against the OTAP test server on
 * |otap_port| with the gateway on 127.0.0.1:|gateway_port| and the databases
 * under |root|. */
static inline void DeviceConfig(EngineConfig* config, const char* root, const char* name,
                                int otap_port, int gateway_port) {
  memset(config, 0, sizeof(*config));
  snprintf(config->tolm_endpoint_hostname, sizeof(config->tolm_endpoint_hostname), "%s-test", name);
  memcpy(config->tolm_endpoint_database_root, root,
         strnlen(root, sizeof(config->tolm_endpoint_database_root) - 1));
  snprintf(config->dev_prov_provision_url, sizeof(config->dev_prov_provision_url),
           "https://localhost:%d/otap", otap_port);
  config->used_provision = 1;
  config->fgw_port = (uint16_t)gateway_port;
  snprintf(config->dev_prov_application_id, sizeof(config->dev_prov_application_id), "app.%s", name);
  snprintf(config->dev_prov_dev_serial, sizeof(config->dev_prov_dev_serial), "SN-%s", name);
  for (char* c = config->dev_prov_dev_serial; *c; ++c) *c = (char)toupper((unsigned char)*c);
}

/* Initialises the engine with DeviceConfig's configuration and installs the
 * recording callbacks. */
static inline void ConfigureDevice(const EngineExports* e, const char* root,
                                   const char* name, int otap_port, int gateway_port) {
  e->InitEngine();
  EngineConfig config;
  DeviceConfig(&config, root, name, otap_port, gateway_port);
  e->SetConfig(&config);
  e->AddStatusCallback(OnStatus);
  e->AddEventCallback(OnEvent);
}

/* Waits up to 60 s for a status (|p|, |l|, any sub-status) at or after
 * |from|; its index or -1. */
static inline int WaitForStatus(int from, int p, int l) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 60;
  int found = -1;
  pthread_mutex_lock(&lock);
  for (;;) {
    for (int i = from; i < seen_count && found < 0; ++i)
      if (seen[i] >= 0 && seen[i] / 10000 == p && seen[i] / 100 % 100 == l) found = i;
    if (found >= 0 || pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&lock);
  return found;
}

#endif /* TESTS_E2E_E2E_DEVICE_H_ */
