// oxa-route-service: the privileged local route and DNS service. One poll
// loop, one authorised connection at a time; everything a connection changed
// is taken back when it closes, and everything left when the service ends.
//
// usage: oxa-route-service --auth-file PATH --allow-uid UID
//          [--tun-prefix oxatun] [--tun-devices N] [--resolv-conf /etc/resolv.conf]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netlink_route_system.h"
#include "platform/auth_word_file.h"
#include "platform/local_service_protocol.h"
#include "platform/route_service_core.h"
#include "platform/tun_device.h"

extern "C" unsigned int if_nametoindex(const char* ifname);

namespace {

constexpr int kAuthorisationWindowMs = 5000;
constexpr int kRefusalAfterFailureMs = 1000;

void Log(const std::string& line) { std::fprintf(stderr, "oxa-route-service: %s\n", line.c_str()); }

[[noreturn]] void Refuse(const std::string& why) {
  Log(why);
  std::exit(2);
}

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

std::string ReadWord(const std::string& path) {
  std::string word, why;
  if (!platform::ReadAuthWordFile(path, {0}, &word, &why)) Refuse("auth file " + path + " unusable: " + why);
  return word;
}

// Creates or removes one persistent TUN device owned by |uid|.
bool SetPersistent(const std::string& name, bool persist, uid_t uid) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  bool ok = ioctl(fd, TUNSETIFF, &request) == 0;
  if (ok && persist) ok = ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(uid)) == 0;
  if (ok) ok = ioctl(fd, TUNSETPERSIST, persist ? 1 : 0) == 0;
  close(fd);
  return ok;
}

// The uid owning the client end of the loopback connection |peer| -> |local|,
// from NETLINK_SOCK_DIAG; false when the kernel gives no answer or the
// socket is no longer established.
bool PeerUid(const sockaddr_in& peer, const sockaddr_in& local, uid_t* uid) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The client's own socket: its source is the peer, its destination us.
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  bool found = false;
  if (send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request))) {
    char answer[8192];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      ssize_t n = recv(fd, answer, sizeof(answer), 0);
      int left = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        const auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(m));
        // A client that closed before the check leaves a time-wait record,
        // which names uid 0 for every owner: only a live socket answers.
        if (diag->idiag_state != TCP_ESTABLISHED) break;
        *uid = diag->idiag_uid;
        found = true;
        break;
      }
    }
  }
  close(fd);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string auth_file, prefix = "oxatun", resolv = "/etc/resolv.conf";
  long allow_uid = -1, devices = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Refuse("option " + a + " needs a value");
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--auth-file") {
      auth_file = v;
    } else if (a == "--allow-uid") {
      allow_uid = std::strtol(v.c_str(), &end, 10);
      // (uid_t)-1 is no uid, and a larger value would wrap round to root.
      if (*end != '\0' || v.empty() || allow_uid < 0 || allow_uid >= static_cast<long>(static_cast<uid_t>(-1)))
        Refuse("--allow-uid needs a uid");
    } else if (a == "--tun-prefix") {
      prefix = v;
    } else if (a == "--tun-devices") {
      devices = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || v.empty()) devices = -1;
    } else if (a == "--resolv-conf") {
      resolv = v;
    } else {
      Refuse("unknown option " + a);
    }
  }
  if (geteuid() != 0) Refuse("must run as root");
  if (auth_file.empty() || allow_uid < 0) Refuse("--auth-file and --allow-uid are required");
  if (!platform::IsValidTunPrefix(prefix)) Refuse("--tun-prefix must be 1 to 10 characters of [a-z0-9]");
  if (devices < 0 || devices > 8) Refuse("--tun-devices must be 0 to 8");
  platform::RouteServiceConfig config{ReadWord(auth_file), {}};
  for (long i = 0; i < devices; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (if_nametoindex(name.c_str()) != 0) Refuse("device " + name + " exists already");
    config.devices.push_back(name);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(platform::kLocalServicePort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(listener, 4) != 0)
    Refuse(std::string("127.0.0.1:4100 cannot be bound: ") + std::strerror(errno));

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  for (const std::string& name : config.devices) {
    if (!SetPersistent(name, true, static_cast<uid_t>(allow_uid))) {
      for (const std::string& made : config.devices) SetPersistent(made, false, 0);
      Refuse("device " + name + " cannot be created: " + std::strerror(errno));
    }
  }
  oxa_route_service::NetlinkRouteSystem system(resolv, config.devices);
  std::printf("oxa-route-service ready 127.0.0.1:4100\n");
  std::fflush(stdout);

  int client = -1;
  int64_t auth_deadline = 0, refuse_until = 0;
  std::unique_ptr<platform::RouteServiceSession> session;
  auto end_client = [&](const std::string& why) {
    Log("connection closed: " + why);
    if (session && session->failed_authorisation()) refuse_until = NowMs() + kRefusalAfterFailureMs;
    session.reset();  // takes back what is left
    close(client);
    client = -1;
    Log("journal empty");
  };

  // Reads the client's requests and answers them; ends the connection when
  // it closes, is refused or stays unauthorised too long.
  auto serve_client = [&](short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[4096];
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        end_client(n == 0 ? "by the peer" : std::strerror(errno));
        return;
      }
      std::vector<uint8_t> replies;
      session->Feed(buffer, static_cast<size_t>(n), &replies);
      std::memset(buffer, 0, sizeof(buffer));
      if (!replies.empty()) {
        // The engine reads each reply before its next request, so replies
        // that do not fit the socket's buffer at once are never read.
        const ssize_t sent = send(client, replies.data(), replies.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(replies.size())) {
          end_client(sent < 0 && errno != EAGAIN ? std::strerror(errno) : "replies are not read");
          return;
        }
      }
      if (session->closed()) {
        end_client("refused");
        return;
      }
    }
    if (!session->authorised() && NowMs() >= auth_deadline) end_client("no authorisation within 5 s");
  };

  bool running = true;
  while (running) {
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
    int timeout = -1;
    if (client >= 0 && !session->authorised()) timeout = static_cast<int>(std::max<int64_t>(0, auth_deadline - NowMs()));
    const int ready = poll(fds, client >= 0 ? 3 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) {
      running = false;
      break;
    }
    // The client first: a closing connection is ended (and taken back)
    // before a connection that came right after it is accepted.
    if (client >= 0) serve_client(fds[2].revents);
    if (fds[1].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      // Non-blocking: a client that reads no replies must not hold the loop
      // (and with it SIGTERM's restore) in a send.
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        uid_t uid = 0;
        sockaddr_in local{};
        socklen_t local_len = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
        if (client >= 0) {
          Log("connection refused: another connection is being served");
          close(fd);
        } else if (NowMs() < refuse_until) {
          Log("connection refused: an authorisation failed just now");
          close(fd);
        } else if (!PeerUid(peer, local, &uid) || uid != static_cast<uid_t>(allow_uid)) {
          Log("connection refused: peer is not the allowed uid");
          close(fd);
        } else {
          client = fd;
          auth_deadline = NowMs() + kAuthorisationWindowMs;
          session = std::make_unique<platform::RouteServiceSession>(&system, &config, Log);
          Log("connection accepted from uid " + std::to_string(uid));
        }
      }
    }
  }
  if (client >= 0) end_client("service stopping");
  for (const std::string& name : config.devices) SetPersistent(name, false, 0);
  Log("stopped");
  return 0;
}
