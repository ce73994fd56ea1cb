/* Child processes of the end-to-end tests: started with their standard
 * input and output on pipes, read with deadlines, stopped with SIGTERM. */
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

/* Reads |c|'s output until |needle| shows, for at most |ms|; where it
 * starts, or NULL. */
static inline const char* ReadUntil(struct Child* c, const char* needle, int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  for (;;) {
    c->text[c->used] = '\0';
    const char* at = strstr(c->text, needle);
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

#endif /* TESTS_E2E_E2E_CHILD_H_ */
