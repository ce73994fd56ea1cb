/* The shipped library as a host sees it: dlopen liboxa.so, activate against
 * the OTAP test server over HTTPS, whose answer names 127.0.0.1 as the
 * gateway, read the device's first layer-one datagram on the test's own UDP
 * socket, then stop the engine while layer one is still activating. Runs
 * under tests/netns_wrapper.sh (private namespaces with loopback only, the
 * test CA trusted); outside it, it reports itself skipped (77).
 *
 * argv[1]: the library's path. Exit status 0 when every check holds; each
 * failed check prints one line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "e2e_check.h"
#include "e2e_device.h"
#include "oxa/engine.h"


static const char kPin[] = "pin-SECRET-9911";
static const char kAnswer[] =
    "{\"result\":0,\"host_id\":5001,"
    "\"host_keys\":{\"km\":\"kmSECRETq1w2e3r4\",\"kt\":\"ktSECRETa9s8d7f6\","
    "\"ka\":\"kaSECRETz1x2c3v4\"},"
    "\"fgw_url\":\"127.0.0.1\",\"eap_pin_id\":\"eapSECRET-abcd-efgh-ijk\","
    "\"endpoints\":[{\"server_host_id\":2,\"server_app_id\":\"app\"}]}";

/* A UDP socket on 127.0.0.1 at a port the kernel picks: the gateway the
 * device talks to. Its descriptor, or -1; |port| in host order. */
static int OpenGatewaySocket(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

/* The first datagram on |fd| within 30 s: its length (0 when none came),
 * the bytes in |out|, the sender in |from|. */
static size_t ReceiveFirst(int fd, unsigned char* out, size_t capacity, struct sockaddr_in* from) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 30;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, MsLeft(&deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    socklen_t length = sizeof(*from);
    ssize_t n = recvfrom(fd, out, capacity, MSG_TRUNC, (struct sockaddr*)from, &length);
    if (n > 0) return (size_t)n;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return 0;
  }
}

/* The public header of a datagram, read as the wire lays it out: one flags
 * byte (0x01 version present, 0x02 public reset, bits 2-3 the connection
 * id's length 0/1/4/8, bits 4-5 the packet number's length 1/2/4/6), the
 * connection id and the packet number little-endian, the version's four
 * bytes between them. */
struct PublicHeader {
  int ok;
  unsigned flags;
  int id_length;
  uint64_t connection_id;
  char version[5];
  int number_length;
  uint64_t packet_number;
};

static struct PublicHeader DecodePublicHeader(const unsigned char* p, size_t size) {
  static const int kIdLengths[] = {0, 1, 4, 8};
  static const int kNumberLengths[] = {1, 2, 4, 6};
  struct PublicHeader h;
  memset(&h, 0, sizeof(h));
  if (size == 0) return h;
  h.flags = p[0];
  size_t at = 1;
  h.id_length = kIdLengths[(h.flags >> 2) & 0x3];
  if (size < at + (size_t)h.id_length) return h;
  for (int i = h.id_length - 1; i >= 0; --i) h.connection_id = (h.connection_id << 8) | p[at + i];
  at += (size_t)h.id_length;
  if (h.flags & 0x02) return h; /* a public reset: no number, not a hello */
  if (h.flags & 0x01) {
    if (size < at + 4) return h;
    memcpy(h.version, p + at, 4);
    at += 4;
  }
  h.number_length = kNumberLengths[(h.flags >> 4) & 0x3];
  if (size < at + (size_t)h.number_length) return h;
  for (int i = h.number_length - 1; i >= 0; --i)
    h.packet_number = (h.packet_number << 8) | p[at + i];
  h.ok = 1;
  return h;
}

/* Whether |needle| occurs in the |size| bytes at |p|. */
static int Contains(const unsigned char* p, size_t size, const char* needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; n <= size && i <= size - n; ++i)
    if (memcmp(p + i, needle, n) == 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <liboxa.so>\n", argv[0]);
    return 2;
  }
  char root[4096];
  const int entered = EnterRunDirectory("oxa_shipped", root, sizeof(root));
  if (entered != 0) return entered;

  pid_t server = -1;
  int to_server = -1;
  int port = StartServer(kAnswer, kPin, &server, &to_server);
  if (port == 0) {
    fprintf(stderr, "the OTAP test server did not start\n");
    return 1;
  }
  int gateway_port = 0;
  int gateway = OpenGatewaySocket(&gateway_port);
  if (gateway < 0) {
    fprintf(stderr, "no UDP socket on 127.0.0.1: %s\n", strerror(errno));
    return 1;
  }

  EngineExports device;
  if (OpenEngine(argv[1], &device) == NULL || failures) return 1;
  ConfigureDevice(&device, root, "shipped", port, gateway_port);

  int32_t started = device.StartEngine();
  CHECK(started == 2 || started == 0, "StartEngine %d", started);
  CHECK(WaitFor(0, E(1)) >= 0, "NotProvisionedIndication");
  int from = Seen();
  device.EnterProvisionInfo("alice@example.org", 17, kPin, (int32_t)strlen(kPin));
  CHECK(WaitFor(from, S(1, 3, 3)) >= 0, "no S(1,3,3) (L1_Activating)");

  /* The OTAP exchange went through: the server saw a body that passed its
   * checks (PIN hash included), and the activation went on to layer one. */
  char* verdict = ReadAll("otap.body.verdict");
  CHECK(verdict != NULL && strcmp(verdict, "ok") == 0, "server verdict '%s'",
        verdict ? verdict : "(no request)");
  free(verdict);
  char* body = ReadAll("otap.body");
  CHECK(body != NULL && strstr(body, "\"serial\":\"SN-SHIPPED\"") &&
            strstr(body, "\"email\":\"alice@example.org\"") &&
            strstr(body, "\"application_id\":\"app.shipped\""),
        "body as sent");
  free(body);

  /* The device's first datagram reaches the gateway named in the answer:
   * a version-carrying hello of the answer's host, numbered from the
   * client's own range (at or above 2^40) at the start of a hop, within
   * the largest packet, its hello sealed. */
  unsigned char datagram[65536];
  struct sockaddr_in sender;
  memset(&sender, 0, sizeof(sender));
  const size_t size = ReceiveFirst(gateway, datagram, sizeof(datagram), &sender);
  CHECK(size > 0, "no datagram on 127.0.0.1:%d within 30 s", gateway_port);
  if (size > 0) {
    const struct PublicHeader h = DecodePublicHeader(datagram, size < sizeof(datagram) ? size : 0);
    CHECK(sender.sin_addr.s_addr == htonl(INADDR_LOOPBACK), "sender not 127.0.0.1");
    CHECK(size <= 1252, "datagram of %zu bytes", size);
    CHECK(h.ok, "undecodable public header (flags 0x%02x, %zu bytes)", h.flags, size);
    CHECK((h.flags & 0x01) != 0 && strcmp(h.version, "Q025") == 0, "version flag/'%s'",
          h.version);
    CHECK(h.id_length == 8 && h.connection_id == (uint64_t)5001 << 32,
          "connection id 0x%016llx (%d bytes)", (unsigned long long)h.connection_id, h.id_length);
    CHECK(h.number_length == 6 && h.packet_number >= (uint64_t)1 << 40,
          "packet number %llu (%d bytes)", (unsigned long long)h.packet_number, h.number_length);
    const uint64_t in_hop = h.packet_number % 200000;
    CHECK(in_hop >= 1 && in_hop <= 30, "packet number %llu starts no hop",
          (unsigned long long)h.packet_number);
    CHECK(!Contains(datagram, size, "CHLO"), "the hello left in the clear");
    const char* secrets[] = {kPin, "kmSECRET", "ktSECRET", "kaSECRET", "eapSECRET"};
    for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
      CHECK(!Contains(datagram, size, secrets[i]), "secret %zu in the datagram", i);
  }

  from = Seen();
  CHECK(device.StopEngine() == true, "StopEngine");
  CHECK(WaitFor(from, E(17)) >= 0, "DeviceStopedIndication");

  /* The exact order: activation up to layer one, then the stop, with no
   * failure status between them. Never S(1,4,x), never S(2,7,0). */
  const int expected[] = {S(0, 2, 0),  S(1, 3, 1),  E(1),       S(1, 3, 2), S(1, 3, 3),
                          S(0, 10, 0), S(0, 10, 2), S(0, 2, 0), E(17)};
  const int count = (int)(sizeof(expected) / sizeof(expected[0]));
  pthread_mutex_lock(&lock);
  int same = seen_count == count;
  for (int i = 0; same && i < count; ++i) same = seen[i] == expected[i];
  int failed = 0, running = 0;
  for (int i = 0; i < seen_count; ++i) {
    failed |= seen[i] >= 0 && seen[i] / 100 % 100 == 4;
    running |= seen[i] == S(2, 7, 0);
  }
  pthread_mutex_unlock(&lock);
  CHECK(same, "sequence differs");
  CHECK(!failed, "reached S(1,4,x)");
  CHECK(!running, "reached S(2,7,0)");
  if (!same) PrintSeen();

  /* No secret reached the log. */
  char* log = ReadAll("debug.log");
  CHECK(log != NULL, "no debug.log");
  if (log) {
    const char* secrets[] = {kPin, "kmSECRET", "ktSECRET", "kaSECRET", "eapSECRET",
                             OxaTestOtapSuffix()};
    for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
      CHECK(strstr(log, secrets[i]) == NULL, "secret %zu in debug.log", i);
    free(log);
  }

  close(gateway);
  close(to_server);
  int status;
  waitpid(server, &status, 0);
  if (failures == 0) {
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    printf("shipped library activation test passed\n");
  } else {
    fprintf(stderr, "files kept in %s\n", root);
  }
  fflush(stdout);
  /* The engine's threads run until the process ends. */
  _exit(failures == 0 ? 0 : 1);
}
