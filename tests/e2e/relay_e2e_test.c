/* The relay link end to end: the relay test peer and oxa-gateway (front
 * gateway, relay port mode 1, a keep-alive of one second) run as child
 * processes; the shipped library, driven through its C exports, brings host
 * 5001 to layer one through the gateway; then one row of the table below
 * runs against the peer's event lines. Runs under tests/netns_wrapper.sh;
 * outside it, it reports itself skipped (77).
 *
 * argv: liboxa.so, oxa-gateway, relay-test-peer, row. Exit status 0 when
 * every check holds; each failed check prints one line. */
#define _GNU_SOURCE
#include <errno.h>
#include <ftw.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_check.h"
#include "e2e_child.h"
#include "e2e_device.h"
#include "oxa/engine.h"

static const char kPin[] = "pin-SECRET-5150";
static const char kAnswer[] =
    "{\"result\":0,\"host_id\":5001,"
    "\"host_keys\":{\"km\":\"kmSECRETp0o9i8u7\",\"kt\":\"ktSECRETl1k2j3h4\","
    "\"ka\":\"kaSECRETm5n6b7v8\"},"
    "\"fgw_url\":\"127.0.0.1\",\"eap_pin_id\":\"eapSECRET-lmno-pqrs-tuv\","
    "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";
static const char kHosts[] =
    "{\"hosts\":[{\"host\":5001,\"result\":0,\"master_key\":\"kmSECRETp0o9i8u7\","
    "\"transport_key\":\"ktSECRETl1k2j3h4\",\"old_transport_key\":\"ktSECRETl1k2j3h4\","
    "\"auth_key\":\"kaSECRETm5n6b7v8\",\"old_auth_key\":\"kaSECRETm5n6b7v8\"}]}";
static const char* kSecrets[] = {kPin, "kmSECRET", "ktSECRET", "kaSECRET", "eapSECRET"};

static const int kWaitMs = 20000;

struct Run {
  struct Child peer;
  struct Child gateway;
  EngineExports device;
  char listen[32];
};

static void CheckNoSecret(const char* what, const char* text) {
  CheckNoSecretIn(what, text, kSecrets, sizeof(kSecrets) / sizeof(kSecrets[0]));
}

static void PeerCommand(struct Child* peer, const char* line) {
  CHECK(write(peer->in, line, strlen(line)) == (ssize_t)strlen(line), "command %s", line);
}

/* Host 5001 registered, with its receive hop in the devices' range. */
static void RowRegistration(struct Run* r) {
  const char* hop = ReadUntil(&r->peer, "recv RYL_RELAY_MSG_UPDATE_RECV_HOP_REQ link=1 host=5001 hop=",
                              kWaitMs);
  CHECK(hop != NULL, "no receive-hop update for 5001");
  if (hop && ReadUntilAfter(&r->peer, (size_t)(hop - r->peer.text), "\n", kWaitMs)) {
    uint64_t value = strtoull(strstr(hop, "hop=") + 4, NULL, 10);
    CHECK(value > (UINT64_C(1) << 40), "receive hop %" PRIu64 " not above 2^40", value);
  }
}

/* debug.log from |from| on holds |needle|: waits up to |ms|, woken by the
 * log's writes; the offset just past it, or 0. */
static size_t LogHolds(size_t from, const char* needle, int ms) {
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, ".", IN_MODIFY | IN_CREATE);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  size_t found = 0;
  for (;;) {
    char* log = ReadAll("debug.log");
    const char* at = log && strlen(log) > from ? strstr(log + from, needle) : NULL;
    if (at) found = (size_t)(at - log) + strlen(needle);
    free(log);
    if (found) break;
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, MsLeft(&deadline)) <= 0) break;
    char events[4096];
    if (read(watch, events, sizeof(events)) < 0) break;
  }
  close(watch);
  return found;
}

/* One record as the device's data streams carry layer-two packets
 * (length, 0xABCD and sequence, little-endian, then the payload), in hex:
 * a flags byte, a connection id and |length| - 9 bytes that tell the
 * records apart. */
static void RecordHex(uint32_t seq, size_t length, char* out) {
  unsigned char record[1300];
  const size_t total = 8 + length;
  record[0] = (unsigned char)total, record[1] = (unsigned char)(total >> 8);
  record[2] = 0xCD, record[3] = 0xAB;
  for (int i = 0; i < 4; ++i) record[4 + i] = (unsigned char)(seq >> (8 * i));
  record[8] = 0x0C;
  for (int i = 0; i < 8; ++i) record[9 + i] = (unsigned char)(0x70 + seq + i);
  for (size_t i = 17; i < total; ++i) record[i] = (unsigned char)(seq * 31 + i);
  for (size_t i = 0; i < total; ++i) sprintf(out + 2 * i, "%02x", record[i]);
}

/* Stream and datagram indications from host 9 reach 5001's data streams 4
 * and 8 whole and in order (the device's record parser logs each record it
 * cuts out); one for a host the gateway does not hold reaches nobody. */
static void RowDelivery(struct Run* r) {
  static const struct {
    const char* verb; /* "stream" or "gram" */
    uint32_t target;
    uint32_t seq;
    size_t length;
  } kSent[] = {
      {"stream", 5001, 1, 40},  {"stream", 5001, 2, 1200}, {"stream", 5002, 77, 60},
      {"stream", 5001, 3, 300}, {"gram", 5001, 1, 500},    {"stream", 5001, 4, 9},
  };
  const size_t n = sizeof(kSent) / sizeof(kSent[0]);
  char* log = ReadAll("debug.log");
  const size_t start = log ? strlen(log) : 0;
  free(log);
  static char command[4096];
  char hex[2700];
  for (size_t i = 0; i < n; ++i) {
    RecordHex(kSent[i].seq, kSent[i].length, hex);
    if (strcmp(kSent[i].verb, "gram") == 0) {
      snprintf(command, sizeof(command), "gram 9 %u %zu %s\n", kSent[i].target, i, hex);
    } else {
      snprintf(command, sizeof(command), "stream 9 %u %s\n", kSent[i].target, hex);
    }
    PeerCommand(&r->peer, command);
  }
  size_t at_stream = start;
  for (size_t i = 0; i < n; ++i) {
    if (kSent[i].target != 5001) continue;
    const int stream = strcmp(kSent[i].verb, "gram") == 0 ? 8 : 4;
    char line[96];
    snprintf(line, sizeof(line), " seq:%u \tStream:%d\t len:%zu ", kSent[i].seq, stream,
             kSent[i].length);
    /* Stream 4's records in the order sent; the datagram anywhere. */
    const size_t found = LogHolds(stream == 4 ? at_stream : start, line, kWaitMs);
    CHECK(found != 0, "record %u on stream %d (%zu bytes) not cut out whole, in order", kSent[i].seq,
          stream, kSent[i].length);
    if (!found) continue;
    if (stream == 4) at_stream = found;
    /* The low port routes it by the connection id in its payload, read
     * little-endian, which no layer-two connection of the device holds. */
    uint64_t id = 0;
    for (int b = 7; b >= 0; --b) id = id << 8 | (uint8_t)(0x70 + kSent[i].seq + b);
    snprintf(line, sizeof(line), "unknown connection ID(%" PRIu64 ")", id);
    CHECK(LogHolds(found, line, kWaitMs) != 0, "record %u's payload not routed as sent", kSent[i].seq);
  }
  log = ReadAll("gateway.err");
  CHECK(log && strstr(log, "OnRelayDataInd unknown host: 5002, from host=9"),
        "the gateway did not drop the data for 5002");
  free(log);
  log = ReadAll("debug.log");
  CHECK(log && strstr(log + start, "seq:77 ") == NULL, "the record for 5002 reached 5001");
  CHECK(log && strstr(log + start, "L2UDP packet parse error") == NULL, "a record lost its framing");
  free(log);
}

/* The relay's prohibition notice (indication 3) for 5001 reaches the device
 * as indication 65: it reports itself prohibited. */
static void RowProhibition(struct Run* r) {
  const int from = Seen();
  PeerCommand(&r->peer, "ctrl 3 9 5001\n");
  CHECK(WaitFor(from, S(3, 8, 0)) >= 0, "no S(3,8,0) (host prohibited)");
  CHECK(LogHolds(0, "RYL_CONTROL_IND_HOST_PROHIBITED target=5001 sender=9", kWaitMs) != 0,
        "indication 65 from 9 not handled by the device");
}

/* Host 5001, answered with one second of validity, renews its keys: the
 * gateway hands the new keys to the relay and then makes them current. A
 * relay shutdown then makes the device connect again (once its idle
 * time-out, 60 s, notices the server gone); the query is answered with the
 * new keys and the handshake passes with them (registration follows only a
 * SHLO). */
static void RowKeys(struct Run* r) {
  const char* add = ReadUntil(&r->peer, "recv RYL_RELAY_MSG_ADD_NEW_KEY_REQ link=1 host=5001", kWaitMs * 3);
  CHECK(add != NULL, "no ADD_NEW_KEY_REQ for 5001");
  if (!add) return;
  const char* set = ReadUntilAfter(&r->peer, (size_t)(add - r->peer.text),
                                   "recv RYL_RELAY_MSG_SET_CURRENT_KEY_REQ link=1 host=5001", kWaitMs);
  CHECK(set != NULL, "no SET_CURRENT_KEY_REQ after ADD_NEW_KEY_REQ");
  if (!set) return;
  const size_t from = r->peer.used;
  PeerCommand(&r->peer, "shutdown 5001\n");
  const char* answer =
      ReadUntilAfter(&r->peer, from, "note host=5001 answered with key_generation=1", kWaitMs * 5);
  CHECK(answer != NULL, "the next query was not answered with the new keys");
  if (answer) {
    CHECK(ReadUntilAfter(&r->peer, (size_t)(answer - r->peer.text),
                         "recv RYL_RELAY_MSG_REGI_REQ link=1 host=5001", kWaitMs) != NULL,
          "no handshake with the new keys (no REGI_REQ after the answer)");
  }
}

/* A relay shutdown removes 5001's server with 10006 and sends no
 * unregistration; the device's next connection is queried again. */
static void RowShutdown(struct Run* r) {
  const size_t from = r->peer.used;
  PeerCommand(&r->peer, "shutdown 5001\n");
  const char* resp = ReadUntilAfter(&r->peer, from, "recv RYL_RELAY_MSG_SHUTDOWN_RESP link=1", kWaitMs);
  CHECK(resp != NULL, "no SHUTDOWN_RESP");
  const char* again = ReadUntilAfter(&r->peer, from, "recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=5001",
                                     kWaitMs * 3);
  CHECK(again != NULL, "5001 was not queried again after the shutdown");
  r->peer.text[r->peer.used] = '\0';
  CHECK(strstr(r->peer.text + from, "RYL_RELAY_MSG_UNREGI_REQ") == NULL,
        "an UNREGI_REQ followed the relay's shutdown");
  char* log = ReadAll("gateway.err");
  CHECK(log && strstr(log, "SendRemoveClientByHostIDReq host_id=5001 errcause=10006"),
        "no removal of 5001's server with 10006");
  free(log);
}

/* A killed relay and a new one on the same port: the gateway reconnects and
 * registers itself, then host 5001. */
static void RowRelayRestart(struct Run* r, const char* program) {
  kill(r->peer.pid, SIGKILL);
  waitpid(r->peer.pid, NULL, 0);
  close(r->peer.out);
  close(r->peer.in);
  CHECK(StartRelayPeer(&r->peer, program, r->listen) > 0, "the new peer did not listen on %s", r->listen);
  const char* gw = ReadUntil(&r->peer, "recv RYL_RELAY_MSG_GW_REGI_REQ link=1", kWaitMs);
  CHECK(gw != NULL, "the gateway did not reconnect");
  if (gw) {
    CHECK(ReadUntilAfter(&r->peer, (size_t)(gw - r->peer.text),
                         "recv RYL_RELAY_MSG_REGI_REQ link=1 host=5001", kWaitMs) != NULL,
          "no REGI_REQ for 5001 after the gateway's registration");
  }
}

/* The device closes: the front gateway unregisters 5001 at the relay once
 * the connection is gone (a stopping device sends no close, so the
 * gateway's idle time-out, shortened for this row, ends it). */
static void RowClose(struct Run* r) {
  const size_t before = r->peer.used;
  r->peer.text[r->peer.used] = '\0';
  CHECK(strstr(r->peer.text, "RYL_RELAY_MSG_UNREGI_REQ") == NULL, "UNREGI_REQ before the close");
  const int from = Seen();
  CHECK(r->device.StopEngine() == true, "StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");
  CHECK(ReadUntilAfter(&r->peer, before, "recv RYL_RELAY_MSG_UNREGI_REQ link=1 host=5001 marker=2",
                       kWaitMs * 2) != NULL,
        "no UNREGI_REQ for 5001");
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <liboxa.so> <oxa-gateway> <relay-test-peer> <row>\n", argv[0]);
    return 2;
  }
  const char* row = argv[4];
  static const char* const kRows[] = {"registration", "delivery", "prohibition", "shutdown",
                                      "close",        "restart",  "keys"};
  int known = 0;
  for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) known |= strcmp(row, kRows[i]) == 0;
  if (!known) {
    fprintf(stderr, "unknown row %s\n", row);
    return 2;
  }
  char root[4096];
  const int entered = EnterRunDirectory("oxa_relay_e2e", root, sizeof(root));
  if (entered != 0) return entered;
  if (strcmp(row, "delivery") == 0) {
    /* The device logs every record its data streams cut out. */
    FILE* config = fopen("logConfig.cfg", "w");
    CHECK(config != NULL, "cannot write logConfig.cfg");
    if (config) fputs("param.system:DumpAllL2Data=1\n", config), fclose(config);
  }

  pid_t server = -1;
  int to_server = -1;
  int otap_port = StartOtapWithHosts(kAnswer, kPin, kHosts, &server, &to_server);
  if (otap_port == 0) return 1;

  static struct Run r;
  const int relay_port = StartRelayPeer(&r.peer, argv[3], "127.0.0.1:0");
  snprintf(r.listen, sizeof(r.listen), "127.0.0.1:%d", relay_port);
  const int gateway_port =
      StartFrontGateway(&r.gateway, argv[2], relay_port, "system:relay_keepalive_period=1",
                        strcmp(row, "close") == 0 ? "system:quic_connection_timeout=8" : NULL);
  if (gateway_port == 0) return 1;
  if (strcmp(row, "keys") == 0) {
    PeerCommand(&r.peer, "host set 5001 0 0 0 1\n");
    CHECK(ReadUntil(&r.peer, "done host set", kWaitMs) != NULL, "the peer took no host record");
  }

  if (OpenEngine(argv[1], &r.device) == NULL || failures) return 1;
  ConfigureDevice(&r.device, root, "relay", otap_port, gateway_port);
  int32_t started = r.device.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  r.device.EnterProvisionInfo("ivan@example.org", 16, kPin, (int32_t)strlen(kPin));
  CHECK(WaitFor(from, S(1, 3, 4)) >= 0, "no S(1,3,4) (layer one up)");
  CHECK(ReadUntil(&r.peer, "recv RYL_RELAY_MSG_GW_REGI_REQ link=1", kWaitMs) != NULL, "GW_REGI_REQ");
  CHECK(ReadUntil(&r.peer, "recv RYL_RELAY_MSG_REGI_REQ link=1 host=5001", kWaitMs) != NULL,
        "REGI_REQ for 5001");
  if (failures) PrintSeen();

  if (failures == 0) {
    if (strcmp(row, "registration") == 0) RowRegistration(&r);
    if (strcmp(row, "delivery") == 0) RowDelivery(&r);
    if (strcmp(row, "prohibition") == 0) RowProhibition(&r);
    if (strcmp(row, "keys") == 0) RowKeys(&r);
    if (strcmp(row, "shutdown") == 0) RowShutdown(&r);
    if (strcmp(row, "restart") == 0) RowRelayRestart(&r, argv[3]);
    if (strcmp(row, "close") == 0) RowClose(&r);
  }
  if (strcmp(row, "close") != 0) {
    from = Seen();
    CHECK(r.device.StopEngine() == true, "StopEngine");
    CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");
  }

  CHECK(Stop(&r.gateway) == 0, "oxa-gateway's exit status");
  Stop(&r.peer);
  close(to_server);
  int status;
  waitpid(server, &status, 0);

  /* No key, PIN or EAP id in any output or log. */
  CheckNoSecret("the peer's output", r.peer.text);
  char* text = ReadAll("gateway.err");
  CHECK(text != NULL, "no gateway.err");
  CheckNoSecret("gateway.err", text);
  free(text);
  text = ReadAll("debug.log");
  CheckNoSecret("debug.log", text);
  free(text);

  if (failures == 0) {
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf("relay row %s held\n", row);
  } else {
    FILE* out = fopen("peer.out", "w");
    if (out) fwrite(r.peer.text, 1, r.peer.used, out), fclose(out);
    fprintf(stderr, "files kept in %s (the peer's output in peer.out)\n", root);
  }
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
