/* The VPN rig: a device in a namespace of its own that reaches the targets'
 * namespace only through its TUN, the tunnels, layer two, the gateways and
 * the application-server peer's proxy and DNS services.
 *
 *   oxa-dev-<pid>                service side (the wrapper's)           oxa-tgt-<pid>
 *   device (liboxa.so)           relay-test-peer    127.0.0.1
 *   OTAP test server 127.0.0.1   front oxa-gateway  10.77.0.1
 *   oxa-route-service, oxatun0   back oxa-gateway   127.0.0.1
 *   vdev0 10.77.0.2/24 ========= vsvc0 10.77.0.1/24
 *     default via 10.77.0.1      app-server-peer (S=2, proxy, DNS)
 *                                vsvc1 10.99.0.1/24 ================== vtgt0 10.99.0.2/24
 *                                                                        10.99.0.3/24
 *                                                                     http.server :8000, iperf3 -s,
 *                                                                     socat echo :7007, dnsmasq :53,
 *                                                                     tcp_rr echo :7008 (when given)
 *
 * Forwarding stays off on the service side and IPv6 off everywhere, so
 * 10.99.0.0/24 is reachable from oxa-dev only through the tunnel. The
 * program enters oxa-dev (setns) before it loads the library; every
 * command it runs afterwards runs there, the targets' side through
 * "ip netns exec". Header-only, like the other end-to-end helpers, since
 * their check counter and status record are per program. */
#ifndef TESTS_E2E_VPN_RIG_H_
#define TESTS_E2E_VPN_RIG_H_

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_child.h"
#include "e2e_device.h"

#define RIG_PIN "pin-SECRET-4711"
#define RIG_PASSWORD "Correct-Horse-9"
#define RIG_DNS "198.51.100.53"
#define RIG_WEB_PORT 8000
#define RIG_ECHO_PORT 7007
#define RIG_RR_PORT 7008

/* VPN reports "<kind>:<code>", in order. */
static pthread_mutex_t rig_vpn_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t rig_vpn_changed;
static char rig_vpn[32][16];
static int rig_vpn_count = 0;

static inline void RigOnVpn(const VpnNotifyRecord* r) {
  pthread_mutex_lock(&rig_vpn_lock);
  if (rig_vpn_count < 32) snprintf(rig_vpn[rig_vpn_count++], 16, "%d:%d", r->kind, r->code);
  pthread_cond_broadcast(&rig_vpn_changed);
  pthread_mutex_unlock(&rig_vpn_lock);
}

/* Waits (30 s at most) for report |index| and whether it is |want|. */
static inline int RigWaitVpn(int index, const char* want) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&rig_vpn_lock);
  while (rig_vpn_count <= index &&
         pthread_cond_timedwait(&rig_vpn_changed, &rig_vpn_lock, &deadline) != ETIMEDOUT) {
  }
  const int ok = rig_vpn_count > index && strcmp(rig_vpn[index], want) == 0;
  if (!ok) {
    fprintf(stderr, "vpn reports:");
    for (int i = 0; i < rig_vpn_count; ++i) fprintf(stderr, " %s", rig_vpn[i]);
    fputc('\n', stderr);
  }
  pthread_mutex_unlock(&rig_vpn_lock);
  return ok;
}

/* Runs |argv| (PATH searched) with standard input from |in| and standard
 * output to |out| (NULL: /dev/null for both), standard error to |err|
 * (NULL: /dev/null); its exit status, -1 when it did not run or died. The
 * CPU time it used goes to |usage| when given. */
static inline int RigRunUsage(char* const argv[], const char* in, const char* out, const char* err,
                              struct rusage* usage) {
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in ? in : "/dev/null", O_RDONLY);
    int o = open(out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    /* One file for both gets one descriptor, so neither overwrites the other. */
    int e = err && out && strcmp(err, out) == 0 ? o
                                                : open(err ? err : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage unused;
  if (pid < 0 || wait4(pid, &status, 0, usage ? usage : &unused) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static inline int RigRunFiles(char* const argv[], const char* in, const char* out, const char* err) {
  return RigRunUsage(argv, in, out, err, NULL);
}
#define RIG_RUN(...) RigRunFiles((char* const[]){__VA_ARGS__, NULL}, NULL, NULL, NULL)

/* The same, its standard output (and error) read into a new string. */
static inline char* RigOutput(char* const argv[], int* status) {
  *status = RigRunFiles(argv, NULL, "rig.out", "rig.out");
  char* text = ReadAll("rig.out");
  return text ? text : strdup("");
}

/* Starts |argv| in the background with standard output and error in |log|;
 * its pid. */
static inline pid_t RigSpawn(char* const argv[], const char* log) {
  pid_t pid = fork();
  if (pid == 0) {
    int i = open("/dev/null", O_RDONLY);
    int o = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(o, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

/* Waits (|ms| at most) until |path| holds |part|, woken by its writes. */
static inline int RigWaitFile(const char* path, const char* part, int ms) {
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, ".", IN_MODIFY | IN_CREATE);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  int found = 0;
  for (;;) {
    char* text = ReadAll(path);
    found = text != NULL && strstr(text, part) != NULL;
    free(text);
    const int left = MsLeft(&deadline);
    if (found || left <= 0) break;
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, left) > 0) {
      char events[4096];
      if (read(watch, events, sizeof(events)) < 0) break;
    }
  }
  close(watch);
  return found;
}

/* A file of |size| bytes from a seeded xorshift generator. */
static inline int RigWriteSeeded(const char* path, size_t size, uint32_t seed) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  uint32_t x = seed ? seed : 1;
  for (size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    fwrite(&x, 1, size - i < 4 ? size - i : 4, f);
  }
  return fclose(f) == 0;
}

/* The SHA-256 of |path| as sha256sum prints it (64 hex digits), or "". */
static inline void RigSha256(const char* path, char out[65]) {
  int status;
  char* text = RigOutput((char* const[]){"sha256sum", (char*)path, NULL}, &status);
  out[0] = '\0';
  if (status == 0 && strlen(text) >= 64) {
    memcpy(out, text, 64);
    out[64] = '\0';
  }
  free(text);
}

struct VpnRig {
  char dev_ns[32];
  char tgt_ns[32];
  char root[4096];
  int otap_port;
  int front_port;
  pid_t otap;
  int to_otap;
  struct Child* relay;
  struct Child* front;
  struct Child* back;
  struct Child* peer;
  struct Child* route;
  pid_t targets[8];
  int target_count;
  EngineExports device;
  int running;
  /* The relay peer prints a line per message it relays: a thread copies
   * its output to relay.out, or the full pipe would stop the relay. */
  pthread_t relay_drain;
  int relay_draining;
};

static inline void* RigDrain(void* child) {
  struct Child* c = child;
  int file = open("relay.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char buffer[65536];
  ssize_t n;
  while ((n = read(c->out, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (file >= 0 && write(file, buffer, (size_t)n) != n) {
      close(file);
      file = -1;
    }
  }
  if (file >= 0) close(file);
  return NULL;
}

static inline const char* RigOtapAnswer(void) {
  return "{\"result\":0,\"host_id\":5001,"
         "\"host_keys\":{\"km\":\"kmSECRETq1w2e3r4\",\"kt\":\"ktSECRETa9s8d7f6\","
         "\"ka\":\"kaSECRETz1x2c3v4\"},"
         "\"fgw_url\":\"10.77.0.1\",\"eap_pin_id\":\"eapSECRET-abcd-efgh-ijk\","
         "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";
}

/* The relay's host table, which is also S's key file. */
static inline const char* RigHosts(void) {
  return "{\"hosts\":[{\"host\":5001,\"result\":0,\"master_key\":\"kmSECRETq1w2e3r4\","
         "\"transport_key\":\"ktSECRETa9s8d7f6\",\"old_transport_key\":\"ktSECRETa9s8d7f6\","
         "\"auth_key\":\"kaSECRETz1x2c3v4\",\"old_auth_key\":\"kaSECRETz1x2c3v4\"},"
         "{\"host\":2,\"result\":0,\"master_key\":\"smSECRETq1w2e3r4\","
         "\"transport_key\":\"stSECRETa9s8d7f6\",\"old_transport_key\":\"stSECRETa9s8d7f6\","
         "\"auth_key\":\"saSECRETz1x2c3v4\",\"old_auth_key\":\"saSECRETz1x2c3v4\"}]}";
}

static inline int RigWrite(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return 0;
  const size_t length = strlen(text);
  const int ok = write(fd, text, length) == (ssize_t)length;
  fchmod(fd, mode);
  close(fd);
  return ok;
}

/* The namespaces and the links between them. */
static inline int RigNetwork(struct VpnRig* r) {
  const char* d = r->dev_ns;
  const char* t = r->tgt_ns;
  int ok = RIG_RUN("ip", "netns", "add", (char*)d) == 0 && RIG_RUN("ip", "netns", "add", (char*)t) == 0;
  ok = ok && RIG_RUN("ip", "link", "add", "vdev0", "type", "veth", "peer", "name", "vsvc0") == 0;
  ok = ok && RIG_RUN("ip", "link", "add", "vtgt0", "type", "veth", "peer", "name", "vsvc1") == 0;
  ok = ok && RIG_RUN("ip", "link", "set", "vdev0", "netns", (char*)d) == 0;
  ok = ok && RIG_RUN("ip", "link", "set", "vtgt0", "netns", (char*)t) == 0;
  for (int i = 0; ok && i < 3; ++i) {
    char* ns = i == 0 ? NULL : (char*)(i == 1 ? d : t);
    ok = ns ? RIG_RUN("ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                      "net.ipv6.conf.all.disable_ipv6=1") == 0
            : RIG_RUN("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1") == 0;
  }
  ok = ok && RIG_RUN("sysctl", "-q", "-w", "net.ipv4.ip_forward=0") == 0;
  ok = ok && RIG_RUN("ip", "addr", "add", "10.77.0.1/24", "dev", "vsvc0") == 0;
  ok = ok && RIG_RUN("ip", "addr", "add", "10.99.0.1/24", "dev", "vsvc1") == 0;
  ok = ok && RIG_RUN("ip", "link", "set", "vsvc0", "up") == 0;
  ok = ok && RIG_RUN("ip", "link", "set", "vsvc1", "up") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)d, "addr", "add", "10.77.0.2/24", "dev", "vdev0") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)d, "link", "set", "lo", "up") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)d, "link", "set", "vdev0", "up") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)d, "route", "add", "default", "via", "10.77.0.1") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)t, "addr", "add", "10.99.0.2/24", "dev", "vtgt0") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)t, "addr", "add", "10.99.0.3/24", "dev", "vtgt0") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)t, "link", "set", "lo", "up") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)t, "link", "set", "vtgt0", "up") == 0;
  ok = ok && RIG_RUN("ip", "-n", (char*)t, "route", "add", "default", "via", "10.99.0.1") == 0;
  CHECK(ok, "the namespaces and links");
  return ok;
}

static inline void RigTarget(struct VpnRig* r, char* const argv[], const char* log) {
  char* full[16] = {"ip", "netns", "exec", r->tgt_ns};
  int n = 4;
  for (int i = 0; argv[i] && n < 15; ++i) full[n++] = argv[i];
  full[n] = NULL;
  r->targets[r->target_count++] = RigSpawn(full, log);
}

/* The targets: the web server over an 8 MiB file, iperf3, a TCP echo,
 * dnsmasq answering files.vpn.test, and |rr| (tcp_rr) in its echo mode when
 * given; each awaited by its ready line. */
static inline int RigTargets(struct VpnRig* r, const char* rr) {
  mkdir("www", 0755);
  int ok = RigWriteSeeded("www/f", 8u << 20, 0x5eed);
  RigTarget(r, (char* const[]){"python3", "-u", "-m", "http.server", "8000", "--bind", "10.99.0.2",
                               "--directory", "www", NULL},
            "http.log");
  RigTarget(r, (char* const[]){"iperf3", "-s", "-B", "10.99.0.2", "--forceflush", NULL}, "iperf3.log");
  /* -t: after the client's end, the echo of what is still on its way may
   * take longer than socat's half-second default under load; each side
   * still ends as soon as the other's end arrives. */
  RigTarget(r, (char* const[]){"socat", "-d", "-d", "-t", "60",
                               "TCP-LISTEN:7007,bind=10.99.0.2,reuseaddr,fork", "PIPE", NULL},
            "echo.log");
  RigTarget(r, (char* const[]){"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                               "--conf-file=/dev/null", "--pid-file", "--log-facility=-",
                               "--listen-address=10.99.0.3", "--bind-interfaces",
                               "--address=/files.vpn.test/10.99.0.2", NULL},
            "dnsmasq.log");
  if (rr) {
    RigTarget(r, (char* const[]){(char*)rr, "--echo", "10.99.0.2:7008", NULL}, "rr.log");
    ok = ok && RigWaitFile("rr.log", "tcp_rr echo listening", 15000);
  }
  ok = ok && RigWaitFile("http.log", "Serving HTTP on", 15000) &&
       RigWaitFile("iperf3.log", "Server listening on", 15000) &&
       RigWaitFile("echo.log", "listening on", 15000) && RigWaitFile("dnsmasq.log", "started", 15000);
  CHECK(ok, "the targets did not come up");
  return ok;
}

/* The service side: the relay peer, both gateways (the front one on
 * 10.77.0.1), and S with its proxy, DNS and policy. tools: oxa-gateway,
 * relay-test-peer, app-server-peer, eap_peer.py, the policy file. */
static inline int RigServices(struct VpnRig* r, char** tools) {
  CHECK(RigWrite("hosts.json", RigHosts(), 0600), "hosts.json");
  CHECK(RigWrite("pin", RIG_PIN "\n", 0600), "pin");
  r->relay = calloc(1, sizeof(struct Child));
  r->front = calloc(1, sizeof(struct Child));
  r->back = calloc(1, sizeof(struct Child));
  r->peer = calloc(1, sizeof(struct Child));
  char* relay_argv[] = {tools[1], "--listen", "127.0.0.1:0", "--hosts", "hosts.json", NULL};
  if (!StartChild(r->relay, relay_argv, "relay.err")) return 0;
  const int relay_port = PortAfter(r->relay, "relay-test-peer listening 127.0.0.1:");
  CHECK(relay_port > 20000, "relay test peer port %d", relay_port);
  if (relay_port <= 20000) return 0;
  char base[16];
  snprintf(base, sizeof(base), "%d", relay_port - 20000);
  char* front_argv[] = {tools[0],    "--mode", "fgw", "--listen", "10.77.0.1:0", "--relay",
                        "127.0.0.1", "--relay-port-mode", "1", "--relay-port-base", base, NULL};
  char* back_argv[] = {tools[0],    "--mode", "bgw", "--listen", "127.0.0.1:0", "--relay",
                       "127.0.0.1", "--relay-port-mode", "1", "--relay-port-base", base, NULL};
  if (!StartChild(r->front, front_argv, "front.err") || !StartChild(r->back, back_argv, "back.err"))
    return 0;
  r->front_port = PortAfter(r->front, "oxa-gateway listening 10.77.0.1:");
  const int back_port = PortAfter(r->back, "oxa-gateway listening 127.0.0.1:");
  CHECK(r->front_port > 0 && back_port > 0, "the gateways did not come up");
  if (r->front_port <= 0 || back_port <= 0) return 0;
  r->relay_draining = pthread_create(&r->relay_drain, NULL, RigDrain, r->relay) == 0;
  char bgw[32];
  snprintf(bgw, sizeof(bgw), "127.0.0.1:%d", back_port);
  char* peer_argv[] = {tools[2],          "--host",        "2",
                       "--bgw",           bgw,             "--keys",
                       "hosts.json",      "--listen-port", "443",
                       "--eap-peer",      tools[3],        "--pin-file",
                       "pin",             "--log-file",    "peer.log",
                       "--policy-file",   tools[4],        "--policy-id",
                       "3",               "--policy-version", "10",
                       "--proxy",         "--proxy-allow", "10.99.0.0/24",
                       "--proxy-udp-idle-seconds", "5",    "--dns-upstream",
                       "10.99.0.3:53",    NULL};
  if (!StartChild(r->peer, peer_argv, "peer.err")) return 0;
  const int up = ReadUntil(r->peer, "app-server-peer layer-one up host=2\n", 15000) != NULL;
  CHECK(up, "app-server-peer's layer one");
  return up;
}

/* Enters oxa-dev for good: this thread is the only one yet, and every
 * thread and child made from here on is born there. */
static inline int RigEnterDevice(struct VpnRig* r) {
  char path[64];
  snprintf(path, sizeof(path), "/run/netns/%s", r->dev_ns);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  const int ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  CHECK(ok, "setns into %s: %s", r->dev_ns, strerror(errno));
  /* The resolver file the route service edits: a private copy. */
  CHECK(RigWrite("resolv", "nameserver 10.77.0.1\n", 0644), "resolv");
  CHECK(RIG_RUN("mount", "--bind", "resolv", "/etc/resolv.conf") == 0, "resolver bind mount");
  return ok;
}

/* In oxa-dev: the OTAP server, the route service, the library; the device
 * activated through to Running. |log_config| is the "logConfig.cfg" text
 * after the route-service lines (NULL for none). |route| is oxa-route-service. */
static inline int RigDevice(struct VpnRig* r, const char* lib, const char* route,
                            const char* log_config) {
  r->otap_port = StartServer(RigOtapAnswer(), RIG_PIN, &r->otap, &r->to_otap);
  CHECK(r->otap_port != 0, "the OTAP test server did not start");
  if (r->otap_port == 0) return 0;
  char auth[4200], config[16384];
  snprintf(auth, sizeof(auth), "%s/auth", r->root);
  CHECK(RigWrite(auth, "qwertyuio\n", 0600), "auth");
  snprintf(config, sizeof(config),
           "param.vpn:ServiceAuthFile=%s\nparam.vpn:TunNamePrefix=oxatun\n"
           "param.vpn:TunnelDnsServer=" RIG_DNS "\n%s",
           auth, log_config ? log_config : "");
  CHECK(RigWrite("logConfig.cfg", config, 0644), "logConfig.cfg");
  r->route = calloc(1, sizeof(struct Child));
  char* route_argv[] = {(char*)route, "--auth-file", auth, "--allow-uid", "0", "--tun-devices", "1",
                        "--resolv-conf", "/etc/resolv.conf", NULL};
  if (!StartChild(r->route, route_argv, "route.err")) return 0;
  CHECK(ReadUntil(r->route, "oxa-route-service ready 127.0.0.1:4100", 15000) != NULL,
        "the route service is not ready");

  if (OpenEngine(lib, &r->device) == NULL) return 0;
  InitMonotonicCond(&rig_vpn_changed);
  ConfigureDevice(&r->device, ".", "vpn", r->otap_port, r->front_port);
  const int32_t started = r->device.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  r->device.EnterProvisionInfo("erin@example.org", 16, RIG_PIN, (int32_t)strlen(RIG_PIN));
  CHECK(WaitFor(from, E(5)) >= 0, "no SetUserCredentialReq");
  from = Seen();
  r->device.SetPassword(RIG_PASSWORD, (int32_t)strlen(RIG_PASSWORD));
  r->running = WaitFor(from, S(2, 7, 0)) >= 0;
  CHECK(r->running, "the device did not reach Running");
  if (!r->running) PrintSeen();
  r->device.AddVpnCallback(RigOnVpn);
  return r->running;
}

/* The whole rig up to a Running device in oxa-dev: 0, or the exit status to
 * end with (77 skipped). tools: oxa-gateway, relay-test-peer,
 * app-server-peer, eap_peer.py, policy file, oxa-route-service, and tcp_rr
 * (or NULL). */
static inline int RigStart(struct VpnRig* r, const char* prefix, const char* lib, char** tools,
                           const char* log_config) {
  memset(r, 0, sizeof(*r));
  const int entered = EnterRunDirectory(prefix, r->root, sizeof(r->root));
  if (entered != 0) return entered;
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    printf("SKIPPED: this machine refuses /dev/net/tun: %s\n", strerror(errno));
    return 77;
  }
  close(tun);
  snprintf(r->dev_ns, sizeof(r->dev_ns), "oxa-dev-%d", (int)getpid());
  snprintf(r->tgt_ns, sizeof(r->tgt_ns), "oxa-tgt-%d", (int)getpid());
  if (!RigNetwork(r) || !RigTargets(r, tools[6]) || !RigServices(r, tools) || !RigEnterDevice(r) ||
      !RigDevice(r, lib, tools[5], log_config)) {
    return 1;
  }
  return 0;
}

/* Ends |c| with SIGTERM, reading what it still writes until it exits: a
 * child blocked on a full output pipe could not act on the signal. */
static inline int RigEndChild(struct Child* c) {
  kill(c->pid, SIGTERM);
  char sink[4096];
  for (;;) {
    char* to = c->used + 1 < sizeof(c->text) ? c->text + c->used : sink;
    size_t room = to == sink ? sizeof(sink) : sizeof(c->text) - 1 - c->used;
    ssize_t n = read(c->out, to, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (to != sink) c->used += (size_t)n;
  }
  int status = 0;
  waitpid(c->pid, &status, 0);
  close(c->out);
  close(c->in);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Every child ended with SIGTERM (ours with status 0), the namespaces gone. */
static inline void RigStop(struct VpnRig* r) {
  if (r->running) {
    const int from = Seen();
    CHECK(r->device.StopEngine() == true, "StopEngine");
    CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");
  }
  struct Child* ours[] = {r->route, r->peer, r->back, r->front, r->relay};
  const char* names[] = {"oxa-route-service", "app-server-peer", "the back gateway",
                         "the front gateway", "relay-test-peer"};
  for (int i = 0; i < 5; ++i) {
    if (!ours[i] || ours[i]->pid <= 0) continue;
    if (ours[i] == r->relay && r->relay_draining) {
      kill(r->relay->pid, SIGTERM);
      pthread_join(r->relay_drain, NULL);
      int status = 0;
      waitpid(r->relay->pid, &status, 0);
      close(r->relay->out);
      close(r->relay->in);
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s's exit status", names[i]);
      continue;
    }
    CHECK(RigEndChild(ours[i]) == 0, "%s's exit status", names[i]);
  }
  /* The peer's lines, kept for a run that fails. */
  if (r->peer) {
    r->peer->text[r->peer->used] = '\0';
    RigWrite("peer.out", r->peer->text, 0600);
  }
  for (int i = 0; i < r->target_count; ++i) {
    kill(r->targets[i], SIGTERM);
    waitpid(r->targets[i], NULL, 0);
  }
  if (r->to_otap >= 0) close(r->to_otap);
  if (r->otap > 0) waitpid(r->otap, NULL, 0);
  RIG_RUN("ip", "netns", "del", r->dev_ns);
  RIG_RUN("ip", "netns", "del", r->tgt_ns);
}

#endif /* TESTS_E2E_VPN_RIG_H_ */
