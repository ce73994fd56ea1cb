/* The VPN exports as a host sees them: dlopen liboxa.so, start the engine,
 * start and stop the VPN through oxa-route-service, in the namespaces
 * tests/netns_wrapper.sh makes:
 *
 *   veth0 192.0.2.2/24 (default via 192.0.2.1) == veth1
 *   a private resolver file ("nameserver 192.0.2.53") over /etc/resolv.conf
 *   oxa-route-service with one TUN device, oxatun0
 *
 * argv[1]: the library, argv[2]: oxa-route-service. Exit status 0 when every
 * check holds; each failed check prints one line. Outside the wrapper, or
 * where TUN devices are refused, it reports itself skipped (77). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "e2e_check.h"
#include "oxa/engine.h"

static const char kWord[] = "qwertyuio";

/* The VPN reports, "<callback><kind>:<code>" each, in the order seen. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static char reports[64][16];
static int report_count = 0;
static int events[64];
static int event_count = 0;

static void Report(char who, const VpnNotifyRecord* r) {
  pthread_mutex_lock(&lock);
  if (report_count < 64) snprintf(reports[report_count++], 16, "%c%d:%d", who, r->kind, r->code);
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}
static void OnVpnA(const VpnNotifyRecord* r) { Report('A', r); }
static void OnVpnB(const VpnNotifyRecord* r) { Report('B', r); }
static void OnEvent(EngineEventRecord r) {
  pthread_mutex_lock(&lock);
  if (event_count < 64) events[event_count++] = r.code;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}
static void OnStatus(EngineStatusRecord r) { (void)r; }

static struct timespec Deadline(int seconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

/* Waits (20 s at most) for reports |from| and |from| + 1 to be |a| and |b|. */
static int WaitReports(int from, const char* a, const char* b) {
  struct timespec deadline = Deadline(20);
  pthread_mutex_lock(&lock);
  while (report_count < from + 2 && pthread_cond_timedwait(&changed, &lock, &deadline) != ETIMEDOUT) {
  }
  int ok = report_count >= from + 2 && strcmp(reports[from], a) == 0 && strcmp(reports[from + 1], b) == 0;
  if (!ok) {
    fprintf(stderr, "reports:");
    for (int i = 0; i < report_count; ++i) fprintf(stderr, " %s", reports[i]);
    fputc('\n', stderr);
  }
  pthread_mutex_unlock(&lock);
  return ok;
}

static int WaitEvent(int code) {
  struct timespec deadline = Deadline(20);
  int found = 0;
  pthread_mutex_lock(&lock);
  for (;;) {
    for (int i = 0; i < event_count && !found; ++i) found = events[i] == code;
    if (found || pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&lock);
  return found;
}

/* Runs |argv| (PATH searched); its exit status, its output in |out| (up to
 * |size| bytes, NUL-ended) when given. */
static int Run(char* const argv[], char* out, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  size_t used = 0;
  char sink[4096];
  ssize_t n;
  while ((n = read(fds[0], out ? out + used : sink, out ? size - 1 - used : sizeof(sink))) > 0)
    if (out) used += (size_t)n;
  close(fds[0]);
  if (out) out[used] = '\0';
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#define RUN(...) Run((char* const[]){__VA_ARGS__, NULL}, NULL, 0)

/* A missing file reads as empty. */
static char* ReadText(const char* path) {
  char* text = ReadAll(path);
  return text ? text : strdup("");
}

/* Routes, addresses and the resolver file, as one text. */
static void Snapshot(char* out, size_t size) {
  char routes[8192], addrs[8192];
  Run((char* const[]){"ip", "-4", "route", NULL}, routes, sizeof(routes));
  Run((char* const[]){"ip", "-4", "addr", NULL}, addrs, sizeof(addrs));
  /* The TUN's carrier state, not a route. */
  for (char* at; (at = strstr(routes, " linkdown")) != NULL;) memmove(at, at + 9, strlen(at + 9) + 1);
  char* resolver = ReadText("/etc/resolv.conf");
  snprintf(out, size, "%s--\n%s--\n%s", routes, addrs, resolver);
  free(resolver);
}

/* The service's output lines, collected by a thread of their own. */
static pthread_mutex_t service_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t service_changed;
static char service_text[65536];
static size_t service_used = 0;
static int service_fd = -1;

static void* ReadService(void* unused) {
  (void)unused;
  char buffer[4096];
  ssize_t n;
  while ((n = read(service_fd, buffer, sizeof(buffer))) > 0) {
    pthread_mutex_lock(&service_lock);
    size_t room = sizeof(service_text) - 1 - service_used;
    size_t take = (size_t)n < room ? (size_t)n : room;
    memcpy(service_text + service_used, buffer, take);
    service_used += take;
    service_text[service_used] = '\0';
    pthread_cond_broadcast(&service_changed);
    pthread_mutex_unlock(&service_lock);
  }
  return NULL;
}

static int CountOf(const char* text, const char* part) {
  int count = 0;
  for (const char* at = text; (at = strstr(at, part)) != NULL; at += strlen(part)) ++count;
  return count;
}

/* Waits (10 s at most) until the service printed |part| |count| times. */
static int WaitService(const char* part, int count) {
  struct timespec deadline = Deadline(10);
  pthread_mutex_lock(&service_lock);
  while (CountOf(service_text, part) < count &&
         pthread_cond_timedwait(&service_changed, &service_lock, &deadline) != ETIMEDOUT) {
  }
  int ok = CountOf(service_text, part) >= count;
  pthread_mutex_unlock(&service_lock);
  return ok;
}

/* Waits (10 s at most) until debug.log holds |part|, woken by its writes. */
static int WaitLog(const char* part) {
  int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, "debug.log", IN_MODIFY);
  struct timespec deadline = Deadline(10), now;
  int found = 0;
  for (;;) {
    char* log = ReadText("debug.log");
    found = strstr(log, part) != NULL;
    free(log);
    clock_gettime(CLOCK_MONOTONIC, &now);
    int left = (int)((deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000);
    if (found || left <= 0) break;
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, left) > 0) {
      char events_buffer[4096];
      if (read(watch, events_buffer, sizeof(events_buffer)) < 0) break;
    }
  }
  close(watch);
  return found;
}

static void WriteFile(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) CHECK(0, "cannot write %s", path);
  if (fd >= 0) {
    fchmod(fd, mode);
    close(fd);
  }
}

/* An ICMP echo request from the kernel's raw socket into the tunnel. */
static void Ping(const char* to) {
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  struct icmphdr echo = {.type = ICMP_ECHO, .un.echo = {.id = htons(7), .sequence = htons(1)}};
  uint32_t sum = 0;
  const uint16_t* words = (const uint16_t*)&echo;
  for (size_t i = 0; i < sizeof(echo) / 2; ++i) sum += words[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  echo.checksum = (uint16_t)~sum;
  struct sockaddr_in addr = {.sin_family = AF_INET};
  inet_pton(AF_INET, to, &addr.sin_addr);
  CHECK(sendto(s, &echo, sizeof(echo), 0, (struct sockaddr*)&addr, sizeof(addr)) == sizeof(echo), "ping: %s",
        strerror(errno));
  close(s);
}

/* A TCP connect into the tunnel: how it ended (0 connected, else errno). */
static int TcpConnect(const char* to, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, to, &addr.sin_addr);
  int result = ETIMEDOUT;
  if (connect(s, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
    result = 0;
  } else if (errno == EINPROGRESS) {
    struct pollfd p = {s, POLLOUT, 0};
    if (poll(&p, 1, 10000) == 1) {
      socklen_t len = sizeof(result);
      getsockopt(s, SOL_SOCKET, SO_ERROR, &result, &len);
    }
  } else {
    result = errno;
  }
  close(s);
  return result;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <liboxa.so> <oxa-route-service>\n", argv[0]);
    return 2;
  }
  if (!getenv("OXA_NETNS")) {
    printf("SKIPPED: run through tests/netns_wrapper.sh (no private network)\n");
    return 77;
  }
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    printf("SKIPPED: this machine refuses /dev/net/tun: %s\n", strerror(errno));
    return 77;
  }
  close(tun);
  InitMonotonicCond(&changed);
  InitMonotonicCond(&service_changed);

  const char* tmp = getenv("TMPDIR");
  char root[4096];
  snprintf(root, sizeof(root), "%s/oxa_vpn_XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(root) || chdir(root) != 0) return 2;
  /* The library's standard output, kept to be searched for the word. */
  fflush(stdout);
  int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved_stdout = dup(1);
  dup2(out, 1);
  close(out);

  CHECK(RUN("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1") == 0, "veth");
  CHECK(RUN("ip", "addr", "add", "192.0.2.2/24", "dev", "veth0") == 0, "address");
  CHECK(RUN("ip", "link", "set", "veth0", "up") == 0 && RUN("ip", "link", "set", "veth1", "up") == 0, "up");
  CHECK(RUN("ip", "route", "add", "default", "via", "192.0.2.1", "dev", "veth0") == 0, "default route");
  WriteFile("resolv", "nameserver 192.0.2.53\n", 0644);
  CHECK(RUN("mount", "--bind", "resolv", "/etc/resolv.conf") == 0, "resolver bind mount");
  char auth[4200];
  snprintf(auth, sizeof(auth), "%s/auth", root);
  char word_line[16];
  snprintf(word_line, sizeof(word_line), "%s\n", kWord);
  WriteFile(auth, word_line, 0600);
  char config[8400];
  snprintf(config, sizeof(config),
           "param.vpn:ServiceAuthFile=%s\nparam.vpn:TunNamePrefix=oxatun\n"
           "param.vpn:TunnelDnsServer=198.51.100.53\n",
           auth);
  WriteFile("logConfig.cfg", config, 0644);
  if (failures) return 1;

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 2;
  pid_t service = fork();
  if (service == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    execl(argv[2], argv[2], "--auth-file", auth, "--allow-uid", "0", "--tun-devices", "1", "--resolv-conf",
          "/etc/resolv.conf", (char*)NULL);
    _exit(127);
  }
  close(pipe_fds[1]);
  service_fd = pipe_fds[0];
  pthread_t reader;
  pthread_create(&reader, NULL, ReadService, NULL);
  CHECK(WaitService("oxa-route-service ready 127.0.0.1:4100", 1), "service ready: %s", service_text);
  if (failures) return 1;
  char before[32768];
  Snapshot(before, sizeof(before));

  EngineExports engine_exports;
  void* lib = OpenEngine(argv[1], &engine_exports);
  if (lib == NULL || failures) return 1;

  engine_exports.InitEngine();
  EngineConfig engine;
  memset(&engine, 0, sizeof(engine));
  strcpy(engine.tolm_endpoint_hostname, "vpn-test");
  memcpy(engine.tolm_endpoint_database_root, root, strnlen(root, sizeof(engine.tolm_endpoint_database_root) - 1));
  engine.fgw_port = 443;
  engine_exports.SetConfig(&engine);
  engine_exports.AddStatusCallback(OnStatus);
  engine_exports.AddEventCallback(OnEvent);
  int32_t started = engine_exports.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  /* The endpoint runs (not provisioned: that is as far as it goes here). */
  CHECK(WaitEvent(1), "NotProvisionedIndication");

  engine_exports.AddVpnCallback(OnVpnA);
  engine_exports.AddVpnCallback(OnVpnB);
  CHECK(engine_exports.StartVpn() == 0, "StartVpn");
  CHECK(WaitReports(0, "A0:0", "B0:0"), "start reports");
  char text[32768];
  Run((char* const[]){"ip", "-4", "route", NULL}, text, sizeof(text));
  CHECK(strstr(text, "0.0.0.0/1 via 10.8.1.5 dev oxatun0") && strstr(text, "128.0.0.0/1 via 10.8.1.5 dev oxatun0"),
        "routes into the tunnel: %s", text);
  char* resolver = ReadText("/etc/resolv.conf");
  CHECK(strcmp(resolver, "nameserver 198.51.100.53\nnameserver 192.0.2.53\n") == 0, "resolver: %s", resolver);
  free(resolver);

  /* Through the tunnel: ICMP is sorted to nothing; a TCP connect reaches
   * the user-space stack, which answers and, with no tunnel to carry it,
   * refuses it with a reset. */
  Ping("198.51.100.9");
  CHECK(WaitLog("unknown packet"), "no \"unknown packet\" line");
  int tcp = TcpConnect("198.51.100.80", 80);
  CHECK(tcp == 0 || tcp == ECONNREFUSED || tcp == ECONNRESET, "TCP connect: %s", strerror(tcp));
  char* log = ReadText("debug.log");
  CHECK(strstr(log, "user-space TCP/IP stack not built") == NULL, "the stack stand-in answered");
  free(log);

  engine_exports.StopVpn();
  CHECK(WaitReports(2, "A1:0", "B1:0"), "stop reports");
  CHECK(WaitService("journal empty", 1), "the service's journal: %s", service_text);
  char after[32768];
  Snapshot(after, sizeof(after));
  CHECK(strcmp(before, after) == 0, "machine after stop:\n%s\nbefore:\n%s", after, before);
  engine_exports.StopVpn();
  CHECK(WaitReports(4, "A1:0", "B1:0"), "second stop reports");

  kill(service, SIGTERM);
  int status = 0;
  waitpid(service, &status, 0);
  pthread_join(reader, NULL);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "service exit %d", status);
  fflush(stdout);
  char* all_out = ReadText("stdout.txt");
  char* all_log = ReadText("debug.log");
  CHECK(strstr(all_out, kWord) == NULL, "the word on standard output");
  CHECK(strstr(all_log, kWord) == NULL, "the word in debug.log");
  CHECK(strstr(service_text, kWord) == NULL, "the word in the service's output");
  free(all_out);
  free(all_log);
  dup2(saved_stdout, 1);
  if (failures == 0) {
    printf("vpn exports: all checks passed\n");
  } else {
    fprintf(stderr, "kept for inspection: %s\n", root);
  }
  fflush(stdout);
  /* The engine's threads are never joined: leave without static
   * destructors. */
  _exit(failures ? 1 : 0);
}
