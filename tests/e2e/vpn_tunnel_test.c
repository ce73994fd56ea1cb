/* VPN mode carries the device's traffic through the tunnel: in the rig of
 * vpn_rig.h, curl, socat, dig and iperf3 in the device's namespace reach the
 * targets only through the TUN, the user-space stack, the tunnels, layer
 * two, the gateways and the application-server peer's proxy and DNS; tshark
 * on the device's link sees nothing but layer one's UDP to the front
 * gateway.
 *
 * argv: liboxa.so, oxa-gateway, relay-test-peer, app-server-peer,
 * eap_peer.py, the policy file, oxa-route-service. Exit status 0 when every
 * check holds; each failed check prints one line. Outside
 * tests/netns_wrapper.sh, or where TUN devices are refused, it reports
 * itself skipped (77). */
#include "vpn_rig.h"

static const char* kSecrets[] = {RIG_PIN,    "kmSECRET", "ktSECRET",  "kaSECRET", "smSECRET",
                                 "stSECRET", "saSECRET", "eapSECRET", RIG_PASSWORD};

static int Curl(const char* out) {
  return RIG_RUN("curl", "-s", "-f", "--max-time", "120", "-o", (char*)out,
                 "http://10.99.0.2:8000/f");
}

/* The web row: the file's hash, and the peer's open and closed lines with
 * at least the file's size down. */
static void WebRow(struct VpnRig* r) {
  const size_t mark = r->peer->used;
  CHECK(Curl("f.got") == 0, "curl through the tunnel");
  char want[65], got[65];
  RigSha256("www/f", want);
  RigSha256("f.got", got);
  CHECK(want[0] != '\0' && strcmp(want, got) == 0, "the fetched file's hash %s, want %s", got, want);
  const char* closed =
      ReadUntilAfter(r->peer, mark, "app-server-peer proxy tcp closed device=5001 target=10.99.0.2:8000", 10000);
  CHECK(closed != NULL, "no proxy tcp closed line for the web fetch");
  if (closed) {
    const char* down = strstr(closed, " down=");
    CHECK(down && strtoull(down + 6, NULL, 10) >= (8u << 20), "the relay's down count: %.80s", closed);
    r->peer->text[r->peer->used] = '\0';
    const char* open = strstr(r->peer->text + mark, "app-server-peer proxy tcp open device=5001 target=10.99.0.2:8000");
    CHECK(open != NULL && open < closed, "no proxy tcp open line before the closed one");
  }
}

static void EchoRow(void) {
  CHECK(RigWriteSeeded("echo.in", 4u << 20, 0xec40), "echo.in");
  const int status = RigRunFiles(
      (char* const[]){"socat", "-t", "60", "-T", "60", "-", "TCP:10.99.0.2:7007", NULL}, "echo.in", "echo.out",
      "socat.err");
  CHECK(status == 0, "socat to the echo: %d", status);
  char want[65], got[65];
  RigSha256("echo.in", want);
  RigSha256("echo.out", got);
  CHECK(want[0] != '\0' && strcmp(want, got) == 0, "the echo's hash %s, want %s", got, want);
}

/* dig's output for |argv| and whether it holds each of the NULL-ended
 * |parts|. */
static void Dig(char* const argv[], const char* const* parts) {
  int status;
  char* text = RigOutput(argv, &status);
  CHECK(status == 0, "%s %s %s: status %d", argv[1], argv[4], argv[5], status);
  for (int i = 0; parts[i]; ++i)
    CHECK(strstr(text, parts[i]) != NULL, "dig %s %s: no \"%s\" in:\n%s", argv[1], argv[5], parts[i], text);
  free(text);
}

/* Two questions with one id from two ports, each answered with its own
 * name (the responder keys its questions by asker). */
static const char kTwoAskers[] =
    "import socket,struct,sys\n"
    "def q(n):\n"
    "  b=struct.pack('>HHHHHH',0x4242,0x100,1,0,0,0)\n"
    "  for l in n.split('.'): b+=bytes([len(l)])+l.encode()\n"
    "  return b+b'\\0\\0\\1\\0\\1'\n"
    "a=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);b=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "a.settimeout(5);b.settimeout(5)\n"
    "a.sendto(q('files.vpn.test'),(sys.argv[1],53));b.sendto(q('FILES.vpn.test'),(sys.argv[1],53))\n"
    "ra=a.recv(512);rb=b.recv(512)\n"
    "ok=ra[:2]==rb[:2]==b'\\x42\\x42' and b'\\x05files' in ra and b'\\x05FILES' in rb\n"
    "print('two askers ok' if ok else 'two askers wrong')\n";

static void DnsRow(void) {
  const char* a[] = {"status: NOERROR", "files.vpn.test.\t\t30\tIN\tA\t10.99.0.2", NULL};
  Dig((char* const[]){"dig", "@" RIG_DNS, "+tries=1", "+time=3", "files.vpn.test", "A", NULL}, a);
  const char* aaaa[] = {"status: NOERROR", "ANSWER: 0", NULL};
  Dig((char* const[]){"dig", "@" RIG_DNS, "+tries=1", "+time=3", "files.vpn.test", "AAAA", NULL}, aaaa);
  const char* direct[] = {"status: NOERROR", "10.99.0.2", NULL};
  Dig((char* const[]){"dig", "@10.99.0.3", "+tries=1", "+time=3", "files.vpn.test", "A", NULL},
      direct);
  int status;
  char* text = RigOutput((char* const[]){"python3", "-c", (char*)kTwoAskers, RIG_DNS, NULL}, &status);
  CHECK(status == 0 && strstr(text, "two askers ok") != NULL, "two askers: %s", text);
  free(text);
}

/* A number after |key| in iperf3's JSON: its last occurrence, which is the
 * end summary's. */
static double JsonNumber(const char* text, const char* key) {
  const char* at = NULL;
  for (const char* p = text; (p = strstr(p, key)) != NULL; p += strlen(key)) at = p;
  return at ? strtod(at + strlen(key), NULL) : -1;
}

static void IperfRow(void) {
  int status;
  char* tcp = RigOutput(
      (char* const[]){"timeout", "30", "iperf3", "-c", "10.99.0.2", "-t", "3", "-J", NULL}, &status);
  CHECK(status == 0, "iperf3 TCP: status %d", status);
  CHECK(JsonNumber(tcp, "\"bytes\":") > 0, "iperf3 TCP received nothing");
  free(tcp);
  char* udp = RigOutput((char* const[]){"timeout", "30", "iperf3", "-c", "10.99.0.2", "-u", "-b", "1M", "-l", "1200",
                                        "-t", "3", "-J", NULL},
                        &status);
  CHECK(status == 0, "iperf3 UDP: status %d", status);
  const double lost = JsonNumber(udp, "\"lost_percent\":");
  CHECK(lost >= 0 && lost <= 10, "iperf3 UDP lost %.1f %%", lost);
  free(udp);
}

static int CountOf(const char* text, const char* part) {
  int n = 0;
  for (const char* at = text; (at = strstr(at, part)) != NULL; at += strlen(part)) ++n;
  return n;
}

/* Within 10 s every open relay line of the peer has its closed line. */
static int RelaysClosed(struct VpnRig* r, const char* open, const char* closed) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  for (;;) {
    r->peer->text[r->peer->used] = '\0';
    const int opens = CountOf(r->peer->text, open);
    if (CountOf(r->peer->text, closed) >= opens) return 1;
    struct pollfd p = {r->peer->out, POLLIN, 0};
    if (MsLeft(&deadline) <= 0 || poll(&p, 1, MsLeft(&deadline)) <= 0) return 0;
    ssize_t n = read(r->peer->out, r->peer->text + r->peer->used,
                     sizeof(r->peer->text) - 1 - r->peer->used);
    if (n <= 0) return 0;
    r->peer->used += (size_t)n;
  }
}

/* The last tunnel-map size in debug.log, within 10 s of it reaching 0. */
static int TunnelMapEmpties(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  for (;;) {
    char* log = ReadAll("debug.log");
    const char* last = NULL;
    for (const char* p = log; p && (p = strstr(p, "tunnel_map.size()=")) != NULL; ++p) last = p;
    const int empty = last && last[strlen("tunnel_map.size()=")] == '0';
    free(log);
    if (empty) return 1;
    if (MsLeft(&deadline) <= 0) return 0;
    RigWaitFile("debug.log", "\x01never", 500);
  }
}

/* tshark on the device's link into |file|, once it captures. */
static struct Child* StartCapture(const char* file) {
  struct Child* capture = calloc(1, sizeof(struct Child));
  char* argv[] = {"/usr/bin/tshark", "-i", "vdev0", "-w", (char*)file, "-q", NULL};
  char err[64];
  snprintf(err, sizeof(err), "%s.err", file);
  CHECK(StartChild(capture, argv, err) && RigWaitFile(err, "Capturing on", 15000),
        "tshark does not capture");
  return capture;
}

/* Ends |capture| and checks that nothing but layer one's UDP to the front
 * gateway left the device while it ran. */
static void EndCapture(struct Child* capture, const char* file, int front_port) {
  kill(capture->pid, SIGTERM);
  waitpid(capture->pid, NULL, 0);
  char filter[160];
  snprintf(filter, sizeof(filter), "not arp and not (udp and ip.addr==10.77.0.1 and udp.port==%d)",
           front_port);
  /* The packets it lists on standard output; its notes go to the side. */
  const int status = RigRunFiles((char* const[]){"tshark", "-r", (char*)file, "-Y", filter, NULL},
                                 NULL, "leaked.txt", "tshark-read.err");
  char* leaked = ReadAll("leaked.txt");
  CHECK(status == 0 && leaked != NULL && leaked[0] == '\0', "packets around the tunnel in %s:\n%.2000s",
        file, leaked ? leaked : "");
  free(leaked);
}

static void Snapshot(char* out, size_t size) {
  int status;
  char* routes = RigOutput((char* const[]){"ip", "-4", "route", NULL}, &status);
  /* The TUN's carrier state, not a route. */
  for (char* at; (at = strstr(routes, " linkdown")) != NULL;) memmove(at, at + 9, strlen(at + 9) + 1);
  char* resolver = ReadAll("/etc/resolv.conf");
  snprintf(out, size, "%s--\n%s", routes, resolver ? resolver : "");
  free(routes);
  free(resolver);
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr,
            "usage: %s <liboxa.so> <oxa-gateway> <relay-test-peer> <app-server-peer> <eap_peer.py> "
            "<policy-file> <oxa-route-service>\n",
            argv[0]);
    return 2;
  }
  char policy[4096];
  if (realpath(argv[6], policy) == NULL) return 2;
  char* tools[] = {argv[2], argv[3], argv[4], argv[5], policy, argv[7], NULL};
  struct VpnRig rig;
  const int started =
      RigStart(&rig, "oxa_vpn_tunnel", argv[1], tools, "param.vpn:Infor=1\nparam.vpn:Debug=1\n");
  if (started == 77) return 77;
  if (started == 0) {
    char before[16384], after[16384];
    Snapshot(before, sizeof(before));
    /* The captures cover the VPN's runs; the probes with the VPN off
     * leave the device by its own route, as they should. */
    CHECK(RIG_RUN("curl", "-s", "--max-time", "3", "http://10.99.0.2:8000/f") != 0,
          "curl reached the target before StartVpn");
    struct Child* capture = StartCapture("first.pcap");
    CHECK(rig.device.StartVpn() == 0, "StartVpn");
    CHECK(RigWaitVpn(0, "0:0"), "no VPN start report 0:0");
    WebRow(&rig);
    EchoRow();
    DnsRow();
    IperfRow();

    rig.device.StopVpn();
    CHECK(RigWaitVpn(1, "1:0"), "no VPN stop report 1:0");
    Snapshot(after, sizeof(after));
    CHECK(strcmp(before, after) == 0, "routes and resolver after StopVpn:\n%s\nbefore:\n%s", after,
          before);
    CHECK(RelaysClosed(&rig, "app-server-peer proxy tcp open ", "app-server-peer proxy tcp closed "),
          "a TCP relay still open 10 s after StopVpn");
    CHECK(RelaysClosed(&rig, "app-server-peer proxy udp open ", "app-server-peer proxy udp closed "),
          "a UDP pair still open 10 s after StopVpn");
    CHECK(TunnelMapEmpties(), "the tunnel map did not empty");
    EndCapture(capture, "first.pcap", rig.front_port);
    CHECK(RIG_RUN("curl", "-s", "--max-time", "3", "http://10.99.0.2:8000/f") != 0,
          "curl reached the target after StopVpn");
    capture = StartCapture("second.pcap");

    CHECK(rig.device.StartVpn() == 0, "second StartVpn");
    CHECK(RigWaitVpn(2, "0:0"), "no second VPN start report 0:0");
    WebRow(&rig);
    rig.device.StopVpn();
    CHECK(RigWaitVpn(3, "1:0"), "no second VPN stop report 1:0");

    EndCapture(capture, "second.pcap", rig.front_port);
  }
  RigStop(&rig);
  const char* files[] = {"front.err", "back.err", "relay.err", "peer.err", "peer.log", "debug.log"};
  for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); ++i) {
    char* text = ReadAll(files[i]);
    CheckNoSecretIn(files[i], text, kSecrets, sizeof(kSecrets) / sizeof(kSecrets[0]));
    free(text);
  }
  if (rig.peer) CheckNoSecretIn("app-server-peer's output", rig.peer->text, kSecrets, sizeof(kSecrets) / sizeof(kSecrets[0]));
  if (failures == 0) {
    nftw(rig.root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf("the VPN carried TCP, UDP and DNS through the tunnel\n");
  } else {
    fprintf(stderr, "files kept in %s\n", rig.root);
  }
  fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
