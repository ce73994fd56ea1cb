/* A device reaches layer one through a gateway: the shipped library,
 * driven through its C exports, activates against the OTAP test server,
 * whose answer names 127.0.0.1 as the gateway; oxa-gateway (front gateway)
 * listens there and asks the relay test peer, which holds the answer's host
 * keys, about the host; the status callbacks show layer one coming up
 * (EAP_Authenticating follows the gateway's SHLO), and a stop completes;
 * then a second activation with keys the relay does not hold fails while
 * the gateway runs on, and its stop leaves what the first stop left. Runs under
 * tests/netns_wrapper.sh; outside it, it reports itself skipped (77).
 *
 * argv: liboxa.so, oxa-gateway, relay-test-peer. Exit status 0 when every
 * check holds; each failed check prints one line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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
/* The relay's copy of the host's keys (old keys as the current ones). */
static const char kHosts[] =
    "{\"hosts\":[{\"host\":5001,\"result\":0,\"master_key\":\"kmSECRETq1w2e3r4\","
    "\"transport_key\":\"ktSECRETa9s8d7f6\",\"old_transport_key\":\"ktSECRETa9s8d7f6\","
    "\"auth_key\":\"kaSECRETz1x2c3v4\",\"old_auth_key\":\"kaSECRETz1x2c3v4\"}]}";
/* A second answer for the same host with keys the relay does not hold. */
static const char kWrongKeysAnswer[] =
    "{\"result\":0,\"host_id\":5001,"
    "\"host_keys\":{\"km\":\"kmWRONGq1w2e3r4t\",\"kt\":\"ktWRONGa9s8d7f6g\","
    "\"ka\":\"kaWRONGz1x2c3v4b\"},"
    "\"fgw_url\":\"127.0.0.1\",\"eap_pin_id\":\"eapSECRET-abcd-efgh-ijk\","
    "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";
static const char* kSecrets[] = {kPin, "kmSECRET", "ktSECRET", "kaSECRET", "eapSECRET",
                                 "kmWRONG", "ktWRONG", "kaWRONG"};

static int CountFds(void) { return CountDirEntries("/proc/self/fd"); }

static void CheckNoSecret(const char* what, const char* text) {
  CheckNoSecretIn(what, text, kSecrets, sizeof(kSecrets) / sizeof(kSecrets[0]));
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <liboxa.so> <oxa-gateway> <relay-test-peer>\n", argv[0]);
    return 2;
  }
  char root[4096];
  const int entered = EnterRunDirectory("oxa_gateway_l1", root, sizeof(root));
  if (entered != 0) return entered;

  pid_t server = -1;
  int to_server = -1;
  int otap_port = StartOtapWithHosts(kAnswer, kPin, kHosts, &server, &to_server);
  if (otap_port == 0) return 1;

  struct Child peer, gateway;
  const int relay_port = StartRelayPeer(&peer, argv[3], "127.0.0.1:0");
  const int gateway_port = StartFrontGateway(&gateway, argv[2], relay_port, NULL, NULL);
  if (gateway_port == 0) return 1;

  EngineExports device;
  if (OpenEngine(argv[1], &device) == NULL || failures) return 1;
  ConfigureDevice(&device, root, "gateway", otap_port, gateway_port);

  int32_t started = device.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  device.EnterProvisionInfo("erin@example.org", 16, kPin, (int32_t)strlen(kPin));
  const int activating = WaitFor(from, S(1, 3, 3));
  CHECK(activating >= 0, "no S(1,3,3) (L1_Activating)");
  /* Layer one is up: the gateway answered with its SHLO under the keys the
   * relay gave it, and the device goes on to EAP. */
  const int up = WaitFor(activating < 0 ? from : activating, S(1, 3, 4));
  CHECK(up >= 0, "no S(1,3,4) (EAP_Authenticating) after L1_Activating");
  pthread_mutex_lock(&lock);
  for (int i = from; up >= 0 && i < up; ++i)
    CHECK(seen[i] < 0 || seen[i] / 100 % 100 != 4, "a failure status before layer one came up");
  pthread_mutex_unlock(&lock);
  if (up < 0) PrintSeen();

  /* The relay saw the gateway register, the host query and the host's
   * registration after the SHLO. */
  CHECK(ReadUntil(&peer, "recv RYL_RELAY_MSG_GW_REGI_REQ link=1", 15000) != NULL, "GW_REGI_REQ");
  CHECK(ReadUntil(&peer, "recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=5001", 15000) != NULL,
        "QUERY_HOST_REQ for 5001");
  CHECK(ReadUntil(&peer, "recv RYL_RELAY_MSG_REGI_REQ link=1 host=5001", 15000) != NULL,
        "REGI_REQ for 5001");

  from = Seen();
  CHECK(device.StopEngine() == true, "StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");

  /* A second activation of the same host whose provisioning answer carries
   * keys the relay does not hold: the gateway refuses the device's proof
   * (its reject asks for a key renewal, which these keys cannot complete),
   * layer one never comes up, the activation ends in its failure status (the
   * provisioning time-out), and the gateway runs on. */
  pid_t wrong_server = -1;
  int to_wrong_server = -1;
  const int wrong_port = StartServer(kWrongKeysAnswer, kPin, &wrong_server, &to_wrong_server);
  CHECK(wrong_port != 0, "the second OTAP test server did not start");
  /* The first engine is stopped: what it leaves is measured here and again
   * after the second stop, at the same point of the engine's life. */
  const int fds_stopped = CountFds();
  const int threads_stopped = CountThreads(NULL);
  EngineConfig config;
  DeviceConfig(&config, root, "gateway", wrong_port, gateway_port);
  device.SetConfig(&config);
  from = Seen();
  started = device.StartEngine();
  CHECK(started == 2 || started == 0, "second StartEngine %d", started);
  CHECK(WaitFor(from, E(1)) >= 0, "second NotProvisionedIndication");
  from = Seen();
  device.EnterProvisionInfo("erin@example.org", 16, kPin, (int32_t)strlen(kPin));
  const int second_activating = WaitFor(from, S(1, 3, 3));
  CHECK(second_activating >= 0, "no second S(1,3,3) (L1_Activating)");
  const int refused = WaitForStatus(second_activating < 0 ? from : second_activating, 1, 4);
  CHECK(refused >= 0, "no layer-one failure status with keys the relay does not hold");
  pthread_mutex_lock(&lock);
  for (int i = from; i < seen_count; ++i)
    CHECK(seen[i] != S(1, 3, 4), "layer one came up with keys the relay does not hold");
  pthread_mutex_unlock(&lock);
  if (refused < 0) PrintSeen();
  CHECK(waitpid(gateway.pid, NULL, WNOHANG) == 0, "oxa-gateway ended after the refused device");
  from = Seen();
  CHECK(device.StopEngine() == true, "second StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "second DeviceStopedIndication");
  /* Nothing of the first engine is left: the same descriptors and threads
   * as after the first stop. */
  CHECK(CountFds() == fds_stopped, "descriptors %d after the first stop, %d after the second",
        fds_stopped, CountFds());
  CHECK(CountThreads(NULL) == threads_stopped, "threads %d after the first stop, %d after the second",
        threads_stopped, CountThreads(NULL));
  close(to_wrong_server);
  waitpid(wrong_server, NULL, 0);

  CHECK(Stop(&gateway) == 0, "oxa-gateway's exit status");
  CHECK(Stop(&peer) == 0, "relay-test-peer's exit status");
  close(to_server);
  int status;
  waitpid(server, &status, 0);

  /* No key, PIN or EAP id in any output or log. */
  CheckNoSecret("the peer's output", peer.text);
  char* text = ReadAll("gateway.err");
  CHECK(text != NULL, "no gateway.err");
  CheckNoSecret("gateway.err", text);
  free(text);
  text = ReadAll("peer.err");
  CheckNoSecret("peer.err", text);
  free(text);
  text = ReadAll("debug.log");
  CheckNoSecret("debug.log", text);
  free(text);

  if (failures == 0) {
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf("device reached layer one through the gateway\n");
  } else {
    fprintf(stderr, "files kept in %s\n", root);
  }
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
