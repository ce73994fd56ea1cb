/* Child processes of the end-to-end programs (a test peer, oxa-gateway):
 * standard input and output on pipes, output read as it comes. */
#ifndef TESTS_E2E_E2E_CHILD_H_
#define TESTS_E2E_E2E_CHILD_H_

#include <signal.h>
#include <sys/wait.h>

#include "e2e_device.h"

/* A child's standard output, read as it comes. */
struct Child {
  pid_t pid;
  int out;
  int in; /* kept open: the peer reads commands until it closes */
  char text[1 << 16];
  size_t used;
};

/* Starts |argv| with its standard input and output on pipes and its
 * standard error in |err_path|. */
static inline int StartChild(struct Child* c, char* const argv[], const char* err_path) {
  int out[2], in[2];
  memset(c, 0, sizeof(*c));
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return 0;
  c->pid = fork();
  if (c->pid == 0) {
    int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  c->out = out[0];
  c->in = in[1];
  return c->pid > 0;
}

/* Reads |c|'s output until |needle| shows at or after offset |from|, for
 * at most |ms|; where it starts, or NULL. */
static inline const char* ReadUntilAfter(struct Child* c, size_t from, const char* needle, int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  for (;;) {
    c->text[c->used] = '\0';
    const char* at = strstr(c->text + (from < c->used ? from : c->used), needle);
    if (at) return at;
    struct pollfd p = {c->out, POLLIN, 0};
    int ready = poll(&p, 1, MsLeft(&deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || c->used + 1 >= sizeof(c->text)) return NULL;
    ssize_t n = read(c->out, c->text + c->used, sizeof(c->text) - 1 - c->used);
    if (n <= 0) return NULL;
    c->used += (size_t)n;
  }
}

static inline const char* ReadUntil(struct Child* c, const char* needle, int ms) {
  return ReadUntilAfter(c, 0, needle, ms);
}

/* The port after |prefix| in a line that ends, or 0. */
static inline int PortAfter(struct Child* c, const char* prefix) {
  const char* at = ReadUntil(c, prefix, 15000);
  if (!at || !ReadUntil(c, "\n", 15000)) return 0;
  return atoi(at + strlen(prefix));
}

static inline int Stop(struct Child* c) {
  int status = 0;
  kill(c->pid, SIGTERM);
  waitpid(c->pid, &status, 0);
  close(c->out);
  close(c->in);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The OTAP test server with |answer| and |pin|, and |hosts| written to
 * hosts.json for the relay test peer; the server's port, or 0 (with a line). */
static inline int StartOtapWithHosts(const char* answer, const char* pin, const char* hosts,
                                     pid_t* server, int* to_server) {
  int port = StartServer(answer, pin, server, to_server);
  if (port == 0) {
    fprintf(stderr, "the OTAP test server did not start\n");
    return 0;
  }
  FILE* file = fopen("hosts.json", "w");
  if (!file) {
    fprintf(stderr, "cannot write hosts.json\n");
    return 0;
  }
  fputs(hosts, file);
  fclose(file);
  return port;
}

/* The relay test peer on |listen| (IP:PORT) with hosts.json; its port, or
 * 0. */
static inline int StartRelayPeer(struct Child* peer, const char* program, const char* listen) {
  char* argv[] = {(char*)program, "--listen", (char*)listen, "--hosts", "hosts.json", NULL};
  if (!StartChild(peer, argv, "peer.err")) return 0;
  return PortAfter(peer, "relay-test-peer listening 127.0.0.1:");
}

/* oxa-gateway as a front gateway on a free loopback port, with the relay at
 * 127.0.0.1:|relay_port| (port mode 1) and up to two "--param" settings
 * (NULL for none); its port once its endpoint is up, or 0 (with a failed
 * check). */
static inline int StartFrontGateway(struct Child* gateway, const char* program, int relay_port,
                                    const char* param1, const char* param2) {
  CHECK(relay_port > 20000, "relay test peer port %d", relay_port);
  if (relay_port <= 20000) return 0;
  char base[16];
  snprintf(base, sizeof(base), "%d", relay_port - 20000);
  char* argv[16] = {(char*)program, "--mode", "fgw", "--listen", "127.0.0.1:0", "--relay",
                    "127.0.0.1", "--relay-port-mode", "1", "--relay-port-base", base};
  int n = 11;
  const char* params[] = {param1, param2};
  for (int i = 0; i < 2; ++i) {
    if (!params[i]) continue;
    argv[n++] = "--param";
    argv[n++] = (char*)params[i];
  }
  argv[n] = NULL;
  if (!StartChild(gateway, argv, "gateway.err")) return 0;
  const int port = PortAfter(gateway, "oxa-gateway listening 127.0.0.1:");
  CHECK(port > 0, "oxa-gateway did not come up");
  CHECK(ReadUntil(gateway, "endpoint=1\n", 15000) != NULL, "oxa-gateway's endpoint");
  return port > 0 ? port : 0;
}

/* One failed check per secret of |secrets| found in |text|. */
static inline void CheckNoSecretIn(const char* what, const char* text, const char* const* secrets,
                                   size_t count) {
  if (!text) return;
  for (size_t i = 0; i < count; ++i)
    CHECK(strstr(text, secrets[i]) == NULL, "secret %zu in %s", i, what);
}

#endif /* TESTS_E2E_E2E_CHILD_H_ */
