/* tcp_rr: 1-byte request/response round trips over TCP with TCP_NODELAY.
 *
 *   tcp_rr --echo ADDR:PORT          echo every byte back, one connection at a
 *                                    time; prints "tcp_rr echo listening"
 *   tcp_rr ADDR:PORT [COUNT]         COUNT round trips (2000), then
 *                                    "tcp_rr p50_us=<n> p99_us=<n>"
 *
 * Exit status 0, 1 when a connection or a round trip fails, 2 for bad
 * arguments. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Measures small-message TCP latency from either end of a connection. Both roles parse their
   endpoint here and turn on NoDelay for the connected socket. Echo serves accepted sockets in turn
   and returns only if setup fails, so it must be listening before Client connects. Client keeps
   one byte in flight, stores each elapsed time, then sorts the samples to pick percentiles by
   index. */
static int ParseEndpoint(const char* text, struct sockaddr_in* out) {
  char host[64];
  const char* colon = strrchr(text, ':');
  /* The last colon splits host from port; the host may have at most 63 characters, leaving room
     for the terminator. */
  if (!colon || (size_t)(colon - text) >= sizeof(host)) return 0;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  const int port = atoi(colon + 1);
  out->sin_port = htons((uint16_t)port);
  /* The range test uses the int, not the narrowed value: 65537 would wrap to port 1 but is
     rejected here. */
  return port > 0 && port < 65536 && inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

static void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

static int Echo(const struct sockaddr_in* at) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listener, (const struct sockaddr*)at, sizeof(*at)) != 0 || listen(listener, 16) != 0) {
    perror("tcp_rr: listen");
    return 1;
  }
  printf("tcp_rr echo listening\n");
  /* Redirected stdout is block-buffered, so without the flush a process waiting for this line in a
     log would not see it. */
  fflush(stdout);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    NoDelay(fd);
    char byte;
    /* Ends when the peer closes (recv returns 0) or on an error; the next client is then accepted. */
    while (recv(fd, &byte, 1, 0) == 1 && send(fd, &byte, 1, MSG_NOSIGNAL) == 1) {
    }
    close(fd);
  }
}

static int CompareLongs(const void* a, const void* b) {
  const long x = *(const long*)a, y = *(const long*)b;
  /* Yields -1, 0 or 1; a plain difference could be cut when narrowed to int. */
  return (x > y) - (x < y);
}

static int Client(const struct sockaddr_in* to, int count) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, (const struct sockaddr*)to, sizeof(*to)) != 0) {
    perror("tcp_rr: connect");
    return 1;
  }
  NoDelay(fd);
  /* A stalled path fails the run instead of hanging it. */
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  long* us = calloc((size_t)count, sizeof(long));
  for (int i = 0; i < count; ++i) {
    struct timespec a, b;
    char byte = (char)i;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || recv(fd, &byte, 1, MSG_WAITALL) != 1) {
      fprintf(stderr, "tcp_rr: round trip %d failed\n", i);
      return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* The nanosecond part may be negative: from 1 s 999,900,000 ns to 2 s 100,000 ns gives
       1,000,000 - 999,800 = 200. */
    us[i] = (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000;
  }
  close(fd);
  qsort(us, (size_t)count, sizeof(long), CompareLongs);
  /* With 2000 samples these are indices 1000 and 1980; with one sample both are 0. */
  printf("tcp_rr p50_us=%ld p99_us=%ld\n", us[count / 2], us[(count * 99) / 100]);
  free(us);
  return 0;
}

int main(int argc, char** argv) {
  struct sockaddr_in address;
  if (argc == 3 && strcmp(argv[1], "--echo") == 0 && ParseEndpoint(argv[2], &address))
    return Echo(&address);
  if ((argc == 2 || argc == 3) && ParseEndpoint(argv[1], &address)) {
    const int count = argc == 3 ? atoi(argv[2]) : 2000;
    if (count > 0) return Client(&address, count);
  }
  fprintf(stderr, "usage: %s --echo ADDR:PORT | ADDR:PORT [COUNT]\n", argv[0]);
  return 2;
}
