#include "proxy_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"
#include "errno_name.h"

namespace app_server_peer {
namespace {

constexpr int kBacklog = 64;

// Sends all of |data|; false when the stream refuses the rest.
bool SendAll(int fd, const char* data, int length) {
  while (length > 0) {
    const int n = tolm_send(fd, data, length, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// One device stream: echoed until the device ends it or a transfer fails.
void Echo(int fd, uint32_t device, const std::function<void(const std::string&)>& say) {
  char buffer[16384];
  uint64_t total = 0;
  for (;;) {
    const int n = tolm_recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      LOG(INFO) << "app-server-peer proxy echo: the stream of device " << device << " ended, "
                << ErrnoName(errno);
      break;
    }
    if (n == 0) break;
    if (!SendAll(fd, buffer, n)) {
      LOG(INFO) << "app-server-peer proxy echo: device " << device << " took no more, "
                << ErrnoName(errno);
      break;
    }
    total += static_cast<uint64_t>(n);
  }
  tolm_close(fd);
  say("app-server-peer proxy echo device=" + std::to_string(device) +
      " bytes=" + std::to_string(total));
}

void Accept(int listener, std::function<void(const std::string&)> say) {
  for (;;) {
    sockaddr_in from{};
    int length = sizeof(from);
    const int fd = tolm_accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      LOG(ERROR) << "app-server-peer proxy echo: tolm_accept failed, " << ErrnoName(error)
                 << "; no more streams are taken";
      return;
    }
    std::thread(Echo, fd, ntohl(from.sin_addr.s_addr), say).detach();
  }
}

}  // namespace

bool StartProxyEcho(uint32_t host, uint16_t port, std::function<void(const std::string&)> say) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  if (fd <= 0) {
    say("app-server-peer proxy echo not available: " + ErrnoName(fd == 0 ? EBADF : errno));
    return false;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(host);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0 ||
      tolm_listen(fd, kBacklog) != 0) {
    const int error = errno;
    tolm_close(fd);
    say("app-server-peer proxy echo not available: " + ErrnoName(error));
    return false;
  }
  LOG(INFO) << "app-server-peer proxy echo on port " << port;
  std::thread(Accept, fd, std::move(say)).detach();
  return true;
}

}  // namespace app_server_peer
