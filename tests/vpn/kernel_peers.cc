/*
 * Runs small TCP and UDP servers on loopback, each on threads of its own. The TCP server's
 * acceptor thread hands each connection to a new Serve thread, or just keeps it open in the
 * never-read mode. Blocking calls are preceded by WaitReadable, which also watches the stop flag;
 * the destructors set that flag, join the threads and then close the listening or datagram socket.
 */
#include "vpn/kernel_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace net {
namespace testing_fake {

namespace {

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back in network
// order.
int BoundSocket(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits for |fd| to be readable or for |stopping|; true when readable.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a quiet socket can delay noticing the stop flag.
    const int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
  }
  return false;
}

}  // namespace

KernelTcpServer::KernelTcpServer(Mode mode, size_t send_bytes)
    : mode_(mode), send_bytes_(send_bytes) {
  listen_fd_ = BoundSocket(SOCK_STREAM, &port_);
  ::listen(listen_fd_, 512);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

KernelTcpServer::~KernelTcpServer() {
  stopping_.store(true);
  // The acceptor is joined first, so nothing is added to servers_ or fds_ after this point.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  for (int fd : fds_) ::close(fd);
}

void KernelTcpServer::AcceptLoop() {
  while (WaitReadable(listen_fd_, stopping_)) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> hold(lock_);
    if (mode_ == kNeverRead) {
      // Held open and unread, so the peer's data piles up in the kernel until the destructor
      // closes it.
      fds_.push_back(fd);
      continue;
    }
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void KernelTcpServer::Serve(int fd) {
  if (mode_ == kSendThenClose) {
    std::vector<char> data(send_bytes_);
    for (size_t i = 0; i < data.size(); ++i) data[i] = PatternByte(i);
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      // send may take only part of the data, so the next pass goes on from this offset.
      sent += n;
    }
    // End the stream, then read what the peer sent until it closes: a close
    // with unread bytes would reset the connection and lose the tail.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (WaitReadable(fd, stopping_) && ::recv(fd, sink, sizeof(sink), 0) > 0) {
    }
    ::close(fd);
    return;
  }
  char buffer[65536];
  while (WaitReadable(fd, stopping_)) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    if (mode_ == kDiscard) {
      received_.fetch_add(n);
      continue;
    }
    // Echoes the whole piece before reading more, repeating send after a partial one.
    size_t sent = 0;
    while (sent < static_cast<size_t>(n)) {
      const ssize_t s = ::send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
      if (s <= 0) break;
      sent += s;
    }
  }
  ::close(fd);
}

KernelUdpEcho::KernelUdpEcho() {
  fd_ = BoundSocket(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] {
    std::vector<char> buffer(65536);
    while (WaitReadable(fd_, stopping_)) {
      sockaddr_in from{};
      socklen_t l = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
      // Only failures are skipped: a length of 0 is a valid empty datagram and is echoed, unlike
      // the end of stream it means in TCP.
      if (n < 0) continue;
      datagrams_.fetch_add(1);
      ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  });
}

KernelUdpEcho::~KernelUdpEcho() {
  stopping_.store(true);
  thread_.join();
  ::close(fd_);
}

}  // namespace testing_fake
}  // namespace net
