/* A device reaches layer two through the gateways: the shipped library,
 * driven through its C exports, activates against the OTAP test server;
 * layer one goes to a front oxa-gateway, the EAP exchange and then layer two
 * travel through the relay test peer and a back oxa-gateway to
 * app-server-peer, the application server S. Rows: the road through
 * DownLoading_Policy to Running with S's policy set (the password it
 * enforces, the rules stored, a resume), and a wrong PIN at the EAP server.
 * Runs under tests/netns_wrapper.sh; outside it, it reports itself skipped
 * (77).
 *
 * argv: liboxa.so, oxa-gateway, relay-test-peer, app-server-peer,
 * eap_peer.py, then "running" POLICY-FILE (the road to Running with S serving
 * the policy set in POLICY-FILE as set 3, version 10) or "wrong-pin" (S holds
 * another PIN than the device's user). Exit status 0 when every check holds;
 * each failed check prints one line. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_check.h"
#include "e2e_child.h"
#include "e2e_device.h"
#include "oxa/engine.h"

static const char kPin[] = "pin-SECRET-4711";
static const char kAnswer[] =
    "{\"result\":0,\"host_id\":5001,"
    "\"host_keys\":{\"km\":\"kmSECRETq1w2e3r4\",\"kt\":\"ktSECRETa9s8d7f6\","
    "\"ka\":\"kaSECRETz1x2c3v4\"},"
    "\"fgw_url\":\"127.0.0.1\",\"eap_pin_id\":\"eapSECRET-abcd-efgh-ijk\","
    "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";
/* The relay's host table, which is also S's key file. */
static const char kHosts[] =
    "{\"hosts\":[{\"host\":5001,\"result\":0,\"master_key\":\"kmSECRETq1w2e3r4\","
    "\"transport_key\":\"ktSECRETa9s8d7f6\",\"old_transport_key\":\"ktSECRETa9s8d7f6\","
    "\"auth_key\":\"kaSECRETz1x2c3v4\",\"old_auth_key\":\"kaSECRETz1x2c3v4\"},"
    "{\"host\":2,\"result\":0,\"master_key\":\"smSECRETq1w2e3r4\","
    "\"transport_key\":\"stSECRETa9s8d7f6\",\"old_transport_key\":\"stSECRETa9s8d7f6\","
    "\"auth_key\":\"saSECRETz1x2c3v4\",\"old_auth_key\":\"saSECRETz1x2c3v4\"}]}";
/* A password the installed strength rule refuses (too short), and one it
 * takes. */
static const char kWeakPassword[] = "abc12";
static const char kPassword[] = "Correct-Horse-9";
static const char* kSecrets[] = {kPin,       "kmSECRET", "ktSECRET", "kaSECRET",
                                 "smSECRET", "stSECRET", "saSECRET", "eapSECRET",
                                 kPassword,  "Horse-9",
                                 /* hexadecimal and Base64 of the password and the PIN */
                                 "436f72726563742d486f7273652d39", "Q29ycmVjdC1Ib3JzZS05",
                                 "70696e2d5345435245542d34373131", "cGluLVNFQ1JFVC00NzEx"};

/* The device's UUID, once read from its bootstrap file: a secret too. */
static char device_uuid[128];

static void CheckNoSecret(const char* what, const char* text) {
  CheckNoSecretIn(what, text, kSecrets, sizeof(kSecrets) / sizeof(kSecrets[0]));
  const char* uuid[] = {device_uuid};
  if (device_uuid[0] != '\0') CheckNoSecretIn(what, text, uuid, 1);
}

static void CheckFileHasNoSecret(const char* path) {
  char* text = ReadAll(path);
  CheckNoSecret(path, text);
  free(text);
}

/* Whether a line of |c|'s output, within the deadline, starts with |head|
 * and holds |part|: the relay peer numbers its links in the order the
 * gateways reach it. */
static int Saw(struct Child* c, const char* head, const char* part) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 15;
  size_t from = 0;
  for (;;) {
    c->text[c->used] = '\0';
    for (char* line = c->text + from; (line = strstr(line, head)) != NULL; ++line) {
      char* end = strchr(line, '\n');
      if (end == NULL) break;
      *end = '\0';
      const int found = strstr(line, part) != NULL;
      *end = '\n';
      if (found) return 1;
    }
    struct pollfd p = {c->out, POLLIN, 0};
    int ready = poll(&p, 1, MsLeft(&deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || c->used + 1 >= sizeof(c->text)) return 0;
    ssize_t n = read(c->out, c->text + c->used, sizeof(c->text) - 1 - c->used);
    if (n <= 0) return 0;
    c->used += (size_t)n;
  }
}

static int WriteFile(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return 0;
  size_t length = strlen(text);
  int ok = write(fd, text, length) == (ssize_t)length;
  close(fd);
  return ok;
}

/* Whether no status at or after |from| is |value|. */
static int NotSeenSince(int from, int value) {
  int absent = 1;
  pthread_mutex_lock(&lock);
  for (int i = from; i < seen_count; ++i) absent = absent && seen[i] != value;
  pthread_mutex_unlock(&lock);
  return absent;
}

/* The last status seen, or -1. */
static int LastStatus(void) {
  int last = -1;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < seen_count; ++i)
    if (seen[i] >= 0) last = seen[i];
  pthread_mutex_unlock(&lock);
  return last;
}

/* What |command| printed (standard error included), NULL-free; |*status|
 * its exit status. */
static char* Output(const char* command, int* status) {
  FILE* pipe = popen(command, "r");
  size_t used = 0, cap = 4096;
  char* text = calloc(1, cap);
  if (pipe == NULL) {
    *status = -1;
    return text;
  }
  size_t n;
  while ((n = fread(text + used, 1, cap - used - 1, pipe)) > 0) {
    used += n;
    if (cap - used < 2) text = realloc(text, cap *= 2);
  }
  text[used] = '\0';
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

/* The rows of |sql| in the device's encrypted database, as the sqlcipher
 * tool prints them under |key|. The key goes through a script file that
 * only this user reads, never a command line. */
static char* StoredRows(const char* key, const char* sql) {
  char script[512];
  snprintf(script, sizeof(script), "PRAGMA key='%s';\n%s\n", key, sql);
  int status = -1;
  char* rows = NULL;
  if (WriteFile("query.sql", script, 0600))
    rows = Output("sqlcipher -batch ./oxal2-test.db < query.sql 2>&1", &status);
  memset(script, 0, sizeof(script));
  remove("query.sql");
  CHECK(status == 0, "sqlcipher %s: status %d", sql, status);
  return rows;
}

/* The stored rows the policy set left: its two rules and its id and
 * version, read with the key the database is opened with (the password,
 * then the device's UUID from the bootstrap file). The UUID joins the
 * secrets the files are checked for. */
static void CheckStoredPolicy(char* uuid, size_t uuid_size) {
  int status = -1;
  char* text = Output("sqlite3 -batch ./oxal2-test.bootstrap.db \"SELECT attr_value FROM "
                      "host_bootstrap WHERE attr_name='korvane.oxad.device_uuid';\"",
                      &status);
  text[strcspn(text, "\n")] = '\0';
  CHECK(status == 0 && strlen(text) >= 16 && strlen(text) < uuid_size,
        "no device UUID in the bootstrap file (status %d)", status);
  snprintf(uuid, uuid_size, "%s", text);
  char key[256];
  snprintf(key, sizeof(key), "%s%s", kPassword, uuid);
  memset(text, 0, strlen(text));
  free(text);
  static const char* const rows[][2] = {
      {"SELECT name FROM policy_rule ORDER BY name;",
       "com.vadrok.sdk.password_strength\ncom.vadrok.user.user-conn-priority\n"},
      {"SELECT id, version FROM policy_set;", "3|10\n"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    char* got = StoredRows(key, rows[i][0]);
    CHECK(got != NULL && strcmp(got, rows[i][1]) == 0, "%s gave \"%s\"", rows[i][0],
          got ? got : "");
    free(got);
  }
  memset(key, 0, sizeof(key));
}

/* From DownLoading_Policy on: S sends its set; the host is asked for the
 * credential; the installed strength rule refuses a weak password and the
 * activation goes on with a good one to Running, which S sees confirmed. */
static void RunningRows(const EngineExports* device, struct Child* peer) {
  CHECK(ReadUntil(peer, "app-server-peer policy sent device=5001 set=3 version=10 bytes=", 30000) !=
            NULL,
        "S sent no policy set");
  const size_t sent_at = peer->used;
  int at = WaitFor(0, E(14));
  CHECK(at >= 0, "no DeviceProvisionResp");
  at = WaitFor(at < 0 ? 0 : at, E(5));
  CHECK(at >= 0, "no SetUserCredentialReq after DeviceProvisionResp");
  CHECK(WaitFor(0, S(1, 3, 7)) >= 0, "no (1,3,7) before the credential");

  int from = Seen();
  device->SetPassword(kWeakPassword, (int32_t)strlen(kWeakPassword));
  CHECK(WaitFor(from, E(15)) >= 0, "no UserCredentialValidation for the weak password");
  CHECK(NotSeenSince(from, S(2, 7, 0)) && LastStatus() == S(1, 3, 7),
        "the weak password left (1,3,7)");

  from = Seen();
  device->SetPassword(kPassword, (int32_t)strlen(kPassword));
  CHECK(WaitFor(from, E(15)) >= 0, "no UserCredentialValidation for the good password");
  CHECK(WaitFor(from, S(2, 7, 0)) >= 0, "no Running after the good password");
  const char* confirmed = ReadUntilAfter(
      peer, sent_at, "app-server-peer policy confirmed device=5001 set=3 version=10\n", 30000);
  CHECK(confirmed != NULL, "S saw no confirmation of its set");
}

/* One row: the gateways, the relay peer and S with |server_pin|, then the
 * device's activation with kPin. */
static void Row(const char* lib, char** tools, int wrong_pin, char* policy_file) {
  pid_t server = -1;
  int to_server = -1;
  int otap_port = StartServer(kAnswer, kPin, &server, &to_server);
  CHECK(otap_port != 0, "the OTAP test server did not start");
  if (otap_port == 0) return;
  CHECK(WriteFile("hosts.json", kHosts, 0600), "hosts.json");
  char pin_line[64];
  snprintf(pin_line, sizeof(pin_line), "%s\n", wrong_pin ? "another-pin-0000" : kPin);
  CHECK(WriteFile("pin", pin_line, 0600), "pin");

  struct Child* relay = calloc(1, sizeof(struct Child));
  struct Child* front = calloc(1, sizeof(struct Child));
  struct Child* back = calloc(1, sizeof(struct Child));
  struct Child* peer = calloc(1, sizeof(struct Child));
  char* relay_argv[] = {tools[1], "--listen", "127.0.0.1:0", "--hosts", "hosts.json", NULL};
  if (!StartChild(relay, relay_argv, "relay.err")) return;
  const int relay_port = PortAfter(relay, "relay-test-peer listening 127.0.0.1:");
  CHECK(relay_port > 20000, "relay test peer port %d", relay_port);
  if (relay_port <= 20000) return;
  char base[16];
  snprintf(base, sizeof(base), "%d", relay_port - 20000);
  char* front_argv[] = {tools[0],    "--mode", "fgw", "--listen", "127.0.0.1:0", "--relay",
                        "127.0.0.1", "--relay-port-mode", "1", "--relay-port-base", base, NULL};
  char* back_argv[] = {tools[0],    "--mode", "bgw", "--listen", "127.0.0.1:0", "--relay",
                       "127.0.0.1", "--relay-port-mode", "1", "--relay-port-base", base, NULL};
  if (!StartChild(front, front_argv, "front.err") || !StartChild(back, back_argv, "back.err"))
    return;
  const int front_port = PortAfter(front, "oxa-gateway listening 127.0.0.1:");
  const int back_port = PortAfter(back, "oxa-gateway listening 127.0.0.1:");
  CHECK(front_port > 0 && back_port > 0, "the gateways did not come up");
  if (front_port <= 0 || back_port <= 0) return;
  char bgw[32];
  snprintf(bgw, sizeof(bgw), "127.0.0.1:%d", back_port);
  char* peer_argv[] = {tools[2],  "--host",        "2",       "--bgw",      bgw,
                       "--keys",  "hosts.json",    "--listen-port", "443", "--eap-peer",
                       tools[3],  "--pin-file",    "pin",     "--log-file", "peer.log",
                       NULL,      NULL,            NULL,      NULL,         NULL,
                       NULL,      NULL};
  if (policy_file != NULL) {
    char* policy[] = {"--policy-file", policy_file, "--policy-id", "3", "--policy-version", "10"};
    memcpy(&peer_argv[15], policy, sizeof(policy));
  }
  if (!StartChild(peer, peer_argv, "peer.err")) return;
  CHECK(ReadUntil(peer, "app-server-peer layer-one up host=2\n", 15000) != NULL,
        "app-server-peer's layer one");

  EngineExports device;
  if (OpenEngine(lib, &device) == NULL) return;
  ConfigureDevice(&device, ".", wrong_pin ? "l2wrongpin" : "l2", otap_port, front_port);
  int32_t started = device.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  device.EnterProvisionInfo("erin@example.org", 16, kPin, (int32_t)strlen(kPin));
  if (!wrong_pin) {
    static const int road[] = {S(1, 3, 2), S(1, 3, 3), S(1, 3, 4), S(1, 3, 5), S(1, 3, 6)};
    int at = from;
    for (size_t i = 0; i < sizeof(road) / sizeof(road[0]) && at >= 0; ++i) {
      at = WaitFor(at, road[i]);
      CHECK(at >= 0, "status %d missing or out of order", road[i]);
    }
    pthread_mutex_lock(&lock);
    for (int i = from; i < seen_count; ++i)
      CHECK(seen[i] < 0 || seen[i] / 100 != 104, "a failure status %d on the road", seen[i]);
    pthread_mutex_unlock(&lock);
    /* The relay peer's event lines: both hosts queried and registered,
     * the EAP exchange both ways, then layer-two data both ways. */
    static const char* const relay_saw[][2] = {
        {"recv RYL_RELAY_MSG_QUERY_HOST_REQ", " host=2 "},
        {"recv RYL_RELAY_MSG_REGI_REQ", " host=2 "},
        {"recv RYL_RELAY_MSG_QUERY_HOST_REQ", " host=5001 "},
        {"recv RYL_RELAY_MSG_REGI_REQ", " host=5001 "},
        {"recv RYL_RELAY_MSG_CONTROL_INDICATIION", " target=2 origin=5001 ind=64 "},
        {"recv RYL_RELAY_MSG_CONTROL_INDICATIION", " target=5001 origin=2 ind=64 "},
        {"recv RYL_RELAY_MSG_CONTROL_INDICATIION", " target=2 origin=5001 ind=68 "},
        {"recv RYL_RELAY_MSG_CONTROL_INDICATIION", " target=5001 origin=2 ind=69 "},
        {"recv RYL_RELAY_MSG_DATA_STREAM_IND", " target=2 source=5001 "},
        /* The back gateway names S's records' source from the raw high word
         * of S's connection id (network order), so only the target is
         * checked here. */
        {"recv RYL_RELAY_MSG_DATA_STREAM_IND", " target=5001 source="},
    };
    for (size_t i = 0; i < sizeof(relay_saw) / sizeof(relay_saw[0]); ++i)
      CHECK(Saw(relay, relay_saw[i][0], relay_saw[i][1]), "no \"%s ...%s\"", relay_saw[i][0],
            relay_saw[i][1]);
    CHECK(ReadUntil(peer, "app-server-peer eap done device=5001\n", 15000) != NULL, "eap done");
    CHECK(ReadUntil(peer, "app-server-peer layer-two up device=5001 connection=21479131447298\n",
                    15000) != NULL,
          "layer-two up at the peer");
    char* log = ReadAll("debug.log");
    CHECK(log != NULL && strstr(log, "SHLO") != NULL, "no layer-two SHLO in debug.log");
    free(log);
    RunningRows(&device, peer);
  } else {
    CHECK(ReadUntil(peer, "app-server-peer eap refused device=5001\n", 30000) != NULL,
          "the wrong PIN was not refused");
    const int failed = WaitFor(from, S(1, 4, 8));
    CHECK(failed >= 0, "no EAP_Authorization_Failed status");
    pthread_mutex_lock(&lock);
    for (int i = from; i < seen_count; ++i)
      CHECK(seen[i] != S(1, 3, 5), "(1,3,5) after a wrong PIN");
    pthread_mutex_unlock(&lock);
  }
  if (failures) PrintSeen();
  from = Seen();
  CHECK(device.StopEngine() == true, "StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");
  if (!wrong_pin) {
    /* The policy socket opened on the device's port. */
    char* log = ReadAll("debug.log");
    CHECK(log != NULL && strstr(log, "socket_fd:") != NULL && strstr(log, ":1091]") != NULL,
          "no policy socket on port 1091 in debug.log");
    free(log);
    CheckStoredPolicy(device_uuid, sizeof(device_uuid));
  }

  CHECK(Stop(peer) == 0, "app-server-peer's exit status");
  CHECK(Stop(back) == 0, "the back gateway's exit status");
  CHECK(Stop(front) == 0, "the front gateway's exit status");
  CHECK(Stop(relay) == 0, "relay-test-peer's exit status");
  close(to_server);
  int status;
  waitpid(server, &status, 0);
  CheckNoSecret("the relay peer's output", relay->text);
  CheckNoSecret("app-server-peer's output", peer->text);
  const char* files[] = {"front.err", "back.err", "relay.err", "peer.err", "peer.log", "debug.log"};
  for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); ++i) CheckFileHasNoSecret(files[i]);
}

int main(int argc, char** argv) {
  const int wrong_pin = argc == 7 && strcmp(argv[6], "wrong-pin") == 0;
  const int running = argc == 8 && strcmp(argv[6], "running") == 0;
  if (!wrong_pin && !running) {
    fprintf(stderr,
            "usage: %s <liboxa.so> <oxa-gateway> <relay-test-peer> <app-server-peer> "
            "<eap_peer.py> running <policy-file> | wrong-pin\n",
            argv[0]);
    return 2;
  }
  char policy_file[4096] = {0};
  if (running && realpath(argv[7], policy_file) == NULL) {
    fprintf(stderr, "cannot find the policy file %s\n", argv[7]);
    return 2;
  }
  char root[4096];
  const int entered = EnterRunDirectory("oxa_layer_two", root, sizeof(root));
  if (entered != 0) return entered;
  Row(argv[1], argv + 2, wrong_pin, running ? policy_file : NULL);
  if (failures == 0) {
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf(wrong_pin ? "a wrong PIN at the EAP server stopped the road\n"
                     : "device reached Running through the gateways\n");
  } else {
    fprintf(stderr, "files kept in %s\n", root);
  }
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
