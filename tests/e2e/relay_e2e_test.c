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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  if (strcmp(row, "registration") != 0 && strcmp(row, "shutdown") != 0 &&
      strcmp(row, "restart") != 0 && strcmp(row, "close") != 0) {
    fprintf(stderr, "unknown row %s\n", row);
    return 2;
  }
  char root[4096];
  const int entered = EnterRunDirectory("oxa_relay_e2e", root, sizeof(root));
  if (entered != 0) return entered;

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
    fprintf(stderr, "files kept in %s\n", root);
  }
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
