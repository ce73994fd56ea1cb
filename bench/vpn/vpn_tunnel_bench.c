/* VPN tunnel benchmark: iperf3 goodput both ways and 1-byte round trips
 * (tcp_rr) through the whole VPN path of the end-to-end rig (TUN, stack,
 * tunnels, layer two, the gateways and the application-server peer), beside
 * the same runs between two fresh namespaces joined by one veth pair, with
 * the CPU time each costs and the thread hand-offs per packet the VPN
 * counts. Run through tests/netns_wrapper.sh; nothing is asserted.
 *
 *   vpn_tunnel_bench [--seconds N]     (default 10)
 *
 * Exit status 0 with the summary line, 77 when the rig is missing (outside
 * the wrapper, no TUN, no iperf3), 1 when a run fails. */
#define _GNU_SOURCE
#include <sys/resource.h>

#include "../../tests/e2e/vpn_rig.h"

static double TicksPerSecond(void) { return (double)sysconf(_SC_CLK_TCK); }

/* User plus system time of |pid| (all its threads), in clock ticks. */
static unsigned long long CpuTicks(pid_t pid) {
  char path[64], line[2048];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  line[n] = '\0';
  const char* rest = strrchr(line, ')');
  unsigned long long user = 0, system = 0;
  if (!rest || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                      &system) != 2) {
    return 0;
  }
  return user + system;
}

/* Runs |argv| with its output in |out|, adding the CPU time it used
 * (rusage) to |*seconds|. */
static int RunTimed(char* const argv[], const char* out, double* seconds) {
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  const int status = RigRunUsage(argv, NULL, out, out, &usage);
  *seconds += (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
              (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return status;
}

/* The last value after |key| in |path|'s text, or -1. */
static double LastNumber(const char* path, const char* key) {
  char* text = ReadAll(path);
  const char* at = NULL;
  for (const char* p = text; p && (p = strstr(p, key)) != NULL; p += strlen(key)) at = p;
  const double v = at ? strtod(at + strlen(key), NULL) : -1;
  free(text);
  return v;
}

struct Goodput {
  double mbit;
  double cores_per_gbit;
};

/* One iperf3 run (|reverse|: the server sends) from |prefix| (NULL: this
 * namespace), its goodput and the CPU of |pids| plus the client's. */
static struct Goodput Iperf(char* const* prefix, const char* server, int seconds, int reverse,
                            const pid_t* pids, int pid_count) {
  char duration[16];
  snprintf(duration, sizeof(duration), "%d", seconds);
  /* A stalled path must end the run, not hang it. */
  char limit[16];
  snprintf(limit, sizeof(limit), "%d", seconds + 30);
  char* argv[24] = {"timeout", limit};
  int n = 2;
  for (int i = 0; prefix && prefix[i]; ++i) argv[n++] = prefix[i];
  char* tail[] = {"iperf3", "-c", (char*)server, "-t", duration, "-J", reverse ? "-R" : NULL, NULL};
  for (int i = 0; tail[i]; ++i) argv[n++] = tail[i];
  argv[n] = NULL;
  unsigned long long before = 0, after = 0;
  for (int i = 0; i < pid_count; ++i) before += CpuTicks(pids[i]);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  double client = 0;
  const int status = RunTimed(argv, "iperf.json", &client);
  clock_gettime(CLOCK_MONOTONIC, &b);
  for (int i = 0; i < pid_count; ++i) after += CpuTicks(pids[i]);
  struct Goodput g = {0, 0};
  const double wall = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  const double bits = LastNumber("iperf.json", "\"bits_per_second\":");
  if (status != 0 || bits <= 0) {
    fprintf(stderr, "vpn_tunnel_bench: iperf3 -c %s%s failed (status %d)\n", server,
            reverse ? " -R" : "", status);
    return g;
  }
  g.mbit = bits / 1e6;
  const double cores = ((double)(after - before) / TicksPerSecond() + client) / wall;
  g.cores_per_gbit = cores / (g.mbit / 1000);
  return g;
}

/* tcp_rr's p50 and p99 (µs) from |prefix| (NULL: here) to |server|. */
static int Rr(char* const* prefix, const char* rr, const char* server, long* p50, long* p99) {
  char* argv[12];
  int n = 0;
  for (int i = 0; prefix && prefix[i]; ++i) argv[n++] = prefix[i];
  argv[n++] = (char*)rr;
  argv[n++] = (char*)server;
  argv[n] = NULL;
  double unused = 0;
  const int status = RunTimed(argv, "rr.out", &unused);
  char* text = ReadAll("rr.out");
  const int ok = status == 0 && text && sscanf(strstr(text, "p50_us=") ? strstr(text, "p50_us=") : "",
                                                "p50_us=%ld p99_us=%ld", p50, p99) == 2;
  if (!ok) fprintf(stderr, "vpn_tunnel_bench: tcp_rr %s failed: %s\n", server, text ? text : "");
  free(text);
  return ok;
}

/* The raw baseline: two fresh namespaces joined by one veth pair. */
static int RawVeth(int seconds, struct Goodput* up, long* p50, long* p99) {
  char a[32], b[32];
  snprintf(a, sizeof(a), "oxa-ra-%d", (int)getpid());
  snprintf(b, sizeof(b), "oxa-rb-%d", (int)getpid());
  int ok = RIG_RUN("ip", "netns", "add", a) == 0 && RIG_RUN("ip", "netns", "add", b) == 0 &&
           RIG_RUN("ip", "link", "add", "vra0", "netns", a, "type", "veth", "peer", "name", "vrb0",
                   "netns", b) == 0 &&
           RIG_RUN("ip", "-n", a, "addr", "add", "10.88.0.1/24", "dev", "vra0") == 0 &&
           RIG_RUN("ip", "-n", b, "addr", "add", "10.88.0.2/24", "dev", "vrb0") == 0 &&
           RIG_RUN("ip", "-n", a, "link", "set", "vra0", "up") == 0 &&
           RIG_RUN("ip", "-n", b, "link", "set", "vrb0", "up") == 0 &&
           RIG_RUN("ip", "-n", b, "link", "set", "lo", "up") == 0;
  pid_t server = -1, echo = -1;
  if (ok) {
    server = RigSpawn((char* const[]){"ip", "netns", "exec", b, "iperf3", "-s", "-B", "10.88.0.2",
                                      "--forceflush", NULL},
                      "raw_iperf3.log");
    echo = RigSpawn((char* const[]){"ip", "netns", "exec", b, OXA_TCP_RR, "--echo", "10.88.0.2:7008",
                                    NULL},
                    "raw_rr.log");
    ok = RigWaitFile("raw_iperf3.log", "Server listening on", 15000) &&
         RigWaitFile("raw_rr.log", "tcp_rr echo listening", 15000);
  }
  char* prefix[] = {"ip", "netns", "exec", a, NULL};
  if (ok) {
    *up = Iperf(prefix, "10.88.0.2", seconds, 0, &server, 1);
    ok = up->mbit > 0 && Rr(prefix, OXA_TCP_RR, "10.88.0.2:7008", p50, p99);
  }
  const pid_t started[] = {server, echo};
  for (int i = 0; i < 2; ++i) {
    if (started[i] > 0) {
      kill(started[i], SIGTERM);
      waitpid(started[i], NULL, 0);
    }
  }
  RIG_RUN("ip", "netns", "del", a);
  RIG_RUN("ip", "netns", "del", b);
  return ok;
}

int main(int argc, char** argv) {
  int seconds = 10;
  if (argc == 3 && strcmp(argv[1], "--seconds") == 0) seconds = atoi(argv[2]);
  if (argc != 1 && !(argc == 3 && seconds > 0)) {
    fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
    return 2;
  }
  if (RIG_RUN("iperf3", "--version") != 0) {
    printf("SKIPPED: iperf3 is not installed\n");
    return 77;
  }
  struct VpnRig rig;
  char* tools[] = {OXA_GATEWAY, OXA_RELAY_PEER, OXA_APP_SERVER_PEER, OXA_EAP_PEER,
                   OXA_POLICY_FILE, OXA_ROUTE_SERVICE, OXA_TCP_RR};
  const int started = RigStart(&rig, "oxa_vpn_bench", OXA_LIBRARY, tools, "param.vpn:Infor=1\n");
  if (started == 77) return 77;
  struct Goodput vpn_up = {0, 0}, vpn_down = {0, 0}, raw = {0, 0};
  long rr50 = 0, rr99 = 0, raw50 = 0, raw99 = 0;
  int ok = started == 0 && rig.device.StartVpn() == 0 && RigWaitVpn(0, "0:0");
  if (ok) {
    /* Each figure on its own: one that fails leaves the others standing. */
    const pid_t ours[] = {getpid(), rig.relay->pid, rig.front->pid, rig.back->pid, rig.peer->pid};
    vpn_up = Iperf(NULL, "10.99.0.2", seconds, 0, ours, 5);
    vpn_down = Iperf(NULL, "10.99.0.2", seconds, 1, ours, 5);
    const int rr = Rr(NULL, OXA_TCP_RR, "10.99.0.2:7008", &rr50, &rr99);
    ok = vpn_up.mbit > 0 && vpn_down.mbit > 0 && rr;
    rig.device.StopVpn();
    ok = RigWaitVpn(1, "1:0") && ok;
  }
  double handoffs_up = 0, handoffs_down = 0;
  if (started == 0 && RigWaitFile("debug.log", "vpn handoffs:", 10000)) {
    const double reader = LastNumber("debug.log", "reader->stack=");
    const double to_io = LastNumber("debug.log", "stack->io=");
    const double poller = LastNumber("debug.log", "poller->stack=");
    const double from_io = LastNumber("debug.log", "io->stack=");
    const double writer = LastNumber("debug.log", "stack->writer=");
    const double in = LastNumber("debug.log", "packets in=");
    const double out = LastNumber("debug.log", " out=");
    if (in > 0) handoffs_up = (reader + to_io) / in;
    if (out > 0) handoffs_down = (poller + from_io + writer) / out;
  }
  RigStop(&rig);
  /* The rig left oxa-dev for good: the baseline's namespaces are made from
   * there, which is as fresh as any. */
  ok = RawVeth(seconds, &raw, &raw50, &raw99) && ok;
  printf("vpn tcp up Mbit/s: %.1f down: %.1f cpu cores per Gbit/s: %.2f; raw veth tcp Mbit/s: %.1f "
         "cpu cores per Gbit/s: %.2f; ratio up: %.3f; rr 1-byte us p50: %ld p99: %ld; raw veth rr us "
         "p50: %ld p99: %ld; handoffs per packet up: %.2f down: %.2f\n",
         vpn_up.mbit, vpn_down.mbit, (vpn_up.cores_per_gbit + vpn_down.cores_per_gbit) / 2, raw.mbit,
         raw.cores_per_gbit, raw.mbit > 0 ? vpn_up.mbit / raw.mbit : 0, rr50, rr99, raw50, raw99,
         handoffs_up, handoffs_down);
  fflush(stdout);
  if (!ok || failures) fprintf(stderr, "vpn_tunnel_bench: a run failed; files kept in %s\n", rig.root);
  else nftw(rig.root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  _exit(ok && failures == 0 ? 0 : 1);
}
