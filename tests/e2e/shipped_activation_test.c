/* The shipped library as a host sees it, with the network engine that this
 * build has: dlopen liboxa.so, activate against the OTAP test server over
 * HTTPS, and fail honestly at layer one. Runs under tests/netns_wrapper.sh
 * (private namespaces, the test CA trusted); outside it, it reports itself
 * skipped (77).
 *
 * argv[1]: the library's path. Exit status 0 when every check holds; each
 * failed check prints one line. */
#define _GNU_SOURCE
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "e2e_check.h"
#include "oxa/engine.h"

const char* OxaTestOtapSuffix(void);

static const char kPin[] = "pin-SECRET-9911";
static const char kAnswer[] =
    "{\"result\":0,\"host_id\":5001,"
    "\"host_keys\":{\"km\":\"kmSECRETq1w2e3r4\",\"kt\":\"ktSECRETa9s8d7f6\","
    "\"ka\":\"kaSECRETz1x2c3v4\"},"
    "\"fgw_url\":\"127.0.0.1\",\"eap_pin_id\":\"eapSECRET-abcd-efgh-ijk\","
    "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";

/* Statuses and events in the one order the callbacks saw them: a status
 * as p*10000 + l*100 + s, an event as -code. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static int seen[256];
static int seen_count = 0;

static void Note(int value) {
  pthread_mutex_lock(&lock);
  if (seen_count < 256) seen[seen_count++] = value;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}
static void OnStatus(EngineStatusRecord r) {
  Note((int)(r.provision_status * 10000 + r.launch_status * 100 + r.launch_sub_status));
}
static void OnEvent(EngineEventRecord r) { Note(-r.code); }

#define S(p, l, s) ((p) * 10000 + (l) * 100 + (s))
#define E(code) (-(code))

/* Waits up to 60 s until |value| was seen at or after |from|; its index or
 * -1. */
static int WaitFor(int from, int value) {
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

static int Seen(void) {
  pthread_mutex_lock(&lock);
  int n = seen_count;
  pthread_mutex_unlock(&lock);
  return n;
}

static void PrintSeen(void) {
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


/* Starts the OTAP test server; its port, or 0. |to_server| keeps its
 * standard input open (it exits when that closes). */
static int StartServer(pid_t* pid, int* to_server) {
  FILE* answer = fopen("answer.json", "w");
  if (!answer) return 0;
  fputs(kAnswer, answer);
  fclose(answer);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
  const char* python = getenv("OXA_PYTHON");
  *pid = fork();
  if (*pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp(python, python, getenv("OXA_OTAP_SERVER"), "--cert", getenv("OXA_TEST_SERVER_CERT"),
           "--key", getenv("OXA_TEST_SERVER_KEY"), "--suffix", OxaTestOtapSuffix(), "--pin", kPin,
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

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <liboxa.so>\n", argv[0]);
    return 2;
  }
  if (!getenv("OXA_NETNS") || !getenv("OXA_OTAP_SERVER") || !getenv("OXA_PYTHON")) {
    printf("SKIPPED: run through tests/netns_wrapper.sh (no test CA, no private network)\n");
    return 77;
  }
  InitMonotonicCond(&changed);

  /* A fresh directory for the log, the databases and the server's files;
   * kept when a check failed. */
  const char* tmp = getenv("TMPDIR");
  char root[4096];
  snprintf(root, sizeof(root), "%s/oxa_shipped_XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(root) || chdir(root) != 0) return 2;

  pid_t server = -1;
  int to_server = -1;
  int port = StartServer(&server, &to_server);
  if (port == 0) {
    fprintf(stderr, "the OTAP test server did not start\n");
    return 1;
  }

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  void (*init)(void);
  void (*set_config)(const EngineConfig*);
  void (*add_event)(EngineEventCallback);
  void (*add_status)(EngineStatusCallback);
  int32_t (*start)(void);
  bool (*stop)(void);
  void (*enter)(const char*, int32_t, const char*, int32_t);
  *(void**)&init = Symbol(lib, "InitEngine");
  *(void**)&set_config = Symbol(lib, "SetConfig");
  *(void**)&add_event = Symbol(lib, "AddEventCallback");
  *(void**)&add_status = Symbol(lib, "AddStatusCallback");
  *(void**)&start = Symbol(lib, "StartEngine");
  *(void**)&stop = Symbol(lib, "StopEngine");
  *(void**)&enter = Symbol(lib, "EnterProvisionInfo");
  if (failures) return 1;

  init();
  EngineConfig config;
  memset(&config, 0, sizeof(config));
  strcpy(config.tolm_endpoint_hostname, "shipped-test");
  memcpy(config.tolm_endpoint_database_root, root,
         strnlen(root, sizeof(config.tolm_endpoint_database_root) - 1));
  snprintf(config.dev_prov_provision_url, sizeof(config.dev_prov_provision_url),
           "https://localhost:%d/otap", port);
  config.used_provision = 1;
  config.fgw_port = 443;
  strcpy(config.dev_prov_application_id, "app.shipped");
  strcpy(config.dev_prov_dev_serial, "SN-SHIPPED");
  set_config(&config);
  add_status(OnStatus);
  add_event(OnEvent);

  int32_t started = start();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  enter("alice@example.org", 17, kPin, (int32_t)strlen(kPin));
  int failed = WaitFor(from, S(1, 4, 0));
  CHECK(failed >= 0, "no S(1,4,0)");
  CHECK(WaitFor(failed < 0 ? 0 : failed, E(14)) >= 0, "no DeviceProvisionResp after S(1,4,0)");

  /* The OTAP exchange went through: the server saw a body that passed its
   * checks (PIN hash included), and the activation went on to layer one. */
  char* verdict = ReadAll("otap.body.verdict");
  CHECK(verdict != NULL && strcmp(verdict, "ok") == 0, "server verdict '%s'",
        verdict ? verdict : "(no request)");
  free(verdict);
  char* body = ReadAll("otap.body");
  CHECK(body != NULL && strstr(body, "\"serial\":\"SN-SHIPPED\"") &&
            strstr(body, "\"email\":\"alice@example.org\"") &&
            strstr(body, "\"application_id\":\"app.shipped\""),
        "body as sent");
  free(body);

  from = Seen();
  CHECK(stop() == true, "StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");

  /* The exact order: activation up to the OTAP answer, layer one refused,
   * the failure, then the stop. Never S(2,7,0). */
  const int expected[] = {S(0, 2, 0),  S(1, 3, 1),  E(1),        S(1, 3, 2), S(1, 3, 3),
                          S(1, 4, 0),  E(14),       S(0, 10, 0), S(0, 10, 2), S(0, 2, 0),
                          E(17)};
  const int count = (int)(sizeof(expected) / sizeof(expected[0]));
  pthread_mutex_lock(&lock);
  int same = seen_count == count;
  for (int i = 0; same && i < count; ++i) same = seen[i] == expected[i];
  int running = 0;
  for (int i = 0; i < seen_count; ++i) running |= seen[i] == S(2, 7, 0);
  pthread_mutex_unlock(&lock);
  CHECK(same, "sequence differs");
  CHECK(!running, "reached S(2,7,0)");
  if (!same) PrintSeen();

  /* The network engine ran the request and names the missing client
   * endpoint; no secret reached the log. */
  char* log = ReadAll("debug.log");
  CHECK(log != NULL, "no debug.log");
  if (log) {
    CHECK(strstr(log, "QuicEngine::createClientEndPoint: client endpoint not built") &&
              strstr(log, "ActiveL1Connect error"),
          "no refusal line");
    const char* secrets[] = {kPin, "kmSECRET", "ktSECRET", "kaSECRET", "eapSECRET",
                             OxaTestOtapSuffix()};
    for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
      CHECK(strstr(log, secrets[i]) == NULL, "secret %zu in debug.log", i);
    free(log);
  }

  close(to_server);
  int status;
  waitpid(server, &status, 0);
  if (failures == 0) {
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf("shipped library activation test passed\n");
  } else {
    fprintf(stderr, "files kept in %s\n", root);
  }
  fflush(stdout);
  /* The engine's threads run until the process ends. */
  _exit(failures == 0 ? 0 : 1);
}
