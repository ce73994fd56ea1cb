/* Loads liboxa.so with dlopen and drives it through the public header, as a
 * host does. argv[1]: the library's path. Exit status 0 when every check
 * holds; each failed check prints one line. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "e2e_check.h"
#include "oxa/engine.h"

/* The exports, looked up by name. */
static void (*pInitEngine)(void);
/* These types are written by hand because a symbol lookup yields an untyped address. If a
   signature changes in the public header, change it here too: the compiler cannot notice a
   mismatch. */
static void (*pSetConfig)(const EngineConfig*);
static void (*pAddEventCallback)(EngineEventCallback);
static void (*pRemoveEventCallback)(EngineEventCallback);
static void (*pAddStatusCallback)(EngineStatusCallback);
static int32_t (*pStartEngine)(void);
static bool (*pStopEngine)(void);
static uint32_t (*pGetHostId)(void);
static void (*pEnterProvisionInfo)(const char*, int32_t, const char*, int32_t);

/* What the callbacks saw, under one lock. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* Has no static initialiser because the waits below use CLOCK_MONOTONIC deadlines; main sets it up
   with InitMonotonicCond before any callback is registered. */
static pthread_cond_t changed;
/* Both arrays are append-only logs, so an index taken earlier stays valid as a starting point for
   a later search. */
static EngineStatusRecord statuses[512];
static int status_count = 0;
static int32_t events[512];
static int event_count = 0;

static void OnStatus(EngineStatusRecord record) {
  pthread_mutex_lock(&lock);
  /* Records past 512 are dropped and the count stays at 512. */
  if (status_count < 512) statuses[status_count++] = record;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static void OnEvent(EngineEventRecord record) {
  pthread_mutex_lock(&lock);
  /* Only the code is kept, so the record's text is not needed once the callback returns. A code
     other than 20 with a text is replaced by -1, which main looks for near the end. */
  if (event_count < 512) events[event_count++] = record.code;
  /* Every event but code 20 carries an empty text. */
  if (record.code != 20 && record.text[0] != '\0') events[event_count - 1] = -1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

/* The caller must hold the lock. A record with the right three numbers but a nonzero reserved
   field does not match. */
static int HasStatusFrom(int from, uint32_t p, uint32_t l, uint32_t s) {
  for (int i = from; i < status_count; ++i)
    if (statuses[i].provision_status == p && statuses[i].launch_status == l &&
        statuses[i].launch_sub_status == s && statuses[i].reserved == 0)
      return 1;
  return 0;
}

/* The caller must hold the lock, as for HasStatusFrom. */
static int HasEventFrom(int from, int32_t code) {
  for (int i = from; i < event_count; ++i)
    if (events[i] == code) return 1;
  return 0;
}

/* Waits up to 10 s for the status (p, l, s) at or after index |from|. */
static int WaitStatus(int from, uint32_t p, uint32_t l, uint32_t s) {
  struct timespec deadline;
  /* The deadline is absolute, so wake-ups for other records do not extend the 10 s. */
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&lock);
  int found;
  /* The log is searched before the first wait, so a record that came in earlier is found at once
     and no broadcast can be missed. */
  while (!(found = HasStatusFrom(from, p, l, s))) {
    if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) {
      /* A record can be added between the timeout and regaining the lock, so the log is searched
         once more. */
      found = HasStatusFrom(from, p, l, s);
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return found;
}

/* The same wait as WaitStatus, for an event code; returns 1 when found and 0 after 10 s. */
static int WaitEvent(int from, int32_t code) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&lock);
  int found;
  while (!(found = HasEventFrom(from, code))) {
    if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) {
      found = HasEventFrom(from, code);
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return found;
}

/* Marks the present end of both logs in one locked step. Callers take the marks before an action,
   so that older records of the same kind cannot satisfy the wait that follows it. */
static int Counts(int* statuses_out, int* events_out) {
  pthread_mutex_lock(&lock);
  *statuses_out = status_count;
  *events_out = event_count;
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Includes exports this test never calls. The size 20 is repeated in the loop in main, so a new
   name means changing both. */
static const char* const kExports[20] = {
    "InitEngine",     "SetConfig",        "AddEventCallback",   "RemoveEventCallback",
    "AddStatusCallback", "RemoveStatusCallback", "AddVpnCallback", "RemoveVpnCallback",
    "StartEngine",    "StopEngine",       "GetHostId",          "EnterProvisionInfo",
    "SetPassword",    "VerifyPassword",   "StartVpn",           "StopVpn",
    "StartTest",      "ToggleByPassQuicL1", "ToggleProxyLocalSubnet", "ToggleRemoteDNS"};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <liboxa.so>\n", argv[0]);
    return 2;
  }
  InitMonotonicCond(&changed);

  /* A writable array, since mkdtemp fills in the X characters in place. The working directory
     changes before dlopen, so a relative library path containing a slash would be resolved from
     the new directory. */
  char dir[] = "oxa_dlopen_XXXXXX"; /* under the test's working directory */
  if (!mkdtemp(dir) || chdir(dir) != 0) return 2;
  char root[4096];
  if (!getcwd(root, sizeof(root))) return 2;

  /* Loading starts no thread and creates no file. */
  int threads_before = CountThreads(NULL);
  /* RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
     the library's symbols out of the global scope. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  CHECK(CountThreads(NULL) == threads_before, "threads %d -> %d", threads_before,
        CountThreads(NULL));
  CHECK(CountDirEntries(".") == 0, "files appeared at load");
  for (int i = 0; i < 20; ++i) Symbol(lib, kExports[i]);

  *(void**)&pInitEngine = Symbol(lib, "InitEngine");
  *(void**)&pSetConfig = Symbol(lib, "SetConfig");
  *(void**)&pAddEventCallback = Symbol(lib, "AddEventCallback");
  *(void**)&pRemoveEventCallback = Symbol(lib, "RemoveEventCallback");
  *(void**)&pAddStatusCallback = Symbol(lib, "AddStatusCallback");
  *(void**)&pStartEngine = Symbol(lib, "StartEngine");
  *(void**)&pStopEngine = Symbol(lib, "StopEngine");
  *(void**)&pGetHostId = Symbol(lib, "GetHostId");
  *(void**)&pEnterProvisionInfo = Symbol(lib, "EnterProvisionInfo");
  /* Leaves before any call through a pointer whose lookup failed. */
  if (failures) return 1;

  pInitEngine();
  /* The ten module threads, by their 15-character OS names. */
  const char* names[] = {"io_thread",       "real_thread",     "oxad_endpoint_t",
                         "oxad_prov_threa", "oxad_policy_han", "oxas_endpoint_t",
                         "oxas_prov_threa", "oxas_status_rep"};
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
    CHECK(CountThreads(names[i]) == 1, "thread %s: %d", names[i], CountThreads(names[i]));
  /* Two threads share this shortened name; with the eight above they make ten. */
  CHECK(CountThreads("oxad_policy_syn") == 2, "policy synchroniser threads");
  CHECK(pStopEngine() == false, "StopEngine before any start");
  /* All ones means that no engine is started; once started without a host id, the value is 0, as
     checked further down. */
  CHECK(pGetHostId() == 0xFFFFFFFFu, "host id before start");

  EngineConfig config;
  memset(&config, 0, sizeof(config));
  strcpy(config.tolm_endpoint_hostname, "dlopen-test");
  /* Copies at most one byte less than the field, so the zero left by memset ends the string. */
  memcpy(config.tolm_endpoint_database_root, root,
         strnlen(root, sizeof(config.tolm_endpoint_database_root) - 1));
  strcpy(config.tolm_endpoint_local_host, "192.0.2.77");
  config.fgw_port = 443;
  pSetConfig(&config);
  /* Callbacks go in before the start, so that its first statuses and events are recorded. */
  pAddStatusCallback(OnStatus);
  pAddEventCallback(OnEvent);

  int32_t first = pStartEngine();
  /* The second call may find the first start still under way, so 2 and 3 are both accepted. After
     the waits below, only 3 is. */
  int32_t second = pStartEngine();
  CHECK(first == 2 || first == 0, "first StartEngine %d", first);
  CHECK(second == 2 || second == 3, "second StartEngine %d", second);
  CHECK(WaitStatus(0, 0, 2, 0), "status (0,2,0)");
  CHECK(WaitStatus(0, 1, 3, 1), "status (1,3,1)");
  CHECK(WaitEvent(0, 1), "NotProvisionedIndication");
  /* Two start calls must still give a single endpoint thread; its name is cut to 15 characters. */
  CHECK(CountThreads("TolmDeviceEndpo") == 1, "one endpoint thread: %d",
        CountThreads("TolmDeviceEndpo"));
  CHECK(pStartEngine() == 3, "StartEngine once started");
  CHECK(pGetHostId() == 0, "no host id yet: %u", pGetHostId());

  /* The provisioning step is not available: it fails through the normal path. */
  int s0, e0;
  Counts(&s0, &e0);
  pEnterProvisionInfo("alice", 5, "1234", 4);
  CHECK(WaitStatus(s0, 1, 3, 2), "status (1,3,2)");
  CHECK(WaitStatus(s0, 1, 4, 9), "status (1,4,9)");
  /* The response event is expected for a failed provisioning too. */
  CHECK(WaitEvent(e0, 14), "DeviceProvisionResp");

  /* Stop and restart cycles keep one endpoint thread and a flat count. */
  int threads_running = 0;
  for (int cycle = 0; cycle < 5; ++cycle) {
    /* Fresh marks in each cycle keep the stop event (17) of an earlier cycle from counting for
       this one. */
    Counts(&s0, &e0);
    CHECK(pStopEngine() == true, "StopEngine");
    CHECK(WaitStatus(s0, 0, 10, 2), "status (0,10,2)");
    CHECK(WaitEvent(e0, 17), "DeviceStopedIndication in cycle %d", cycle);
    CHECK(pGetHostId() == 0xFFFFFFFFu, "host id after stop");
    /* Marks again after the stop, so that (1,3,1) must come from the restart. */
    Counts(&s0, &e0);
    /* 3 is not accepted here: it would mean that the engine still counts as started. */
    int32_t restart = pStartEngine();
    CHECK(restart == 2 || restart == 0, "restart %d", restart);
    CHECK(WaitStatus(s0, 1, 3, 1), "restarted in cycle %d", cycle);
    CHECK(CountThreads("TolmDeviceEndpo") == 1, "endpoint threads %d",
          CountThreads("TolmDeviceEndpo"));
    /* The baseline is taken after the first restart, so later cycles are compared at the same
       stage; one thread leaked per cycle would show from cycle 1 on. */
    if (cycle == 0) threads_running = CountThreads(NULL);
    CHECK(CountThreads(NULL) == threads_running, "threads %d in cycle %d, %d after the first",
          CountThreads(NULL), cycle, threads_running);
  }
  /* The engine is running again and may still call OnEvent, so the log is read under the lock. */
  pthread_mutex_lock(&lock);
  for (int i = 0; i < event_count; ++i) CHECK(events[i] != -1, "event %d had a text", i);
  pthread_mutex_unlock(&lock);

  /* Five stop events are already in the log; the new mark makes the wait require a sixth. */
  Counts(&s0, &e0);
  pStopEngine();
  CHECK(WaitEvent(e0, 17), "final stop");
  if (failures == 0) printf("dlopen test passed\n");
  /* _exit does not flush stdio, so buffered output would be lost without this. */
  fflush(stdout);
  /* The engine's threads run until the process ends. */
  _exit(failures == 0 ? 0 : 1);
}
