/*
 * Backs the Tolm socket calls with local socket pairs, so device code can run against a scripted
 * peer. Socket creates the pair and keeps both ends; SetSockOpt and Bind fill in a record; Connect
 * publishes that record and hands the far end to a new peer thread. Read and Write then act on the
 * real descriptor, and Close drops the entry. The static calls find the live instance through one
 * global pointer, and its mutex guards the lists and the open count.
 */
#include "device/provision/fake_tolm_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/util/tolm_socket_calls.h"

namespace oxa_test {
namespace {
// The call table holds plain functions with no context argument, so only one fake may exist at a
// time; a second would replace this pointer.
FakeTolmStream* g_fake = nullptr;
}  // namespace

FakeTolmStream::FakeTolmStream(Peer peer) : peer_(std::move(peer)) {
  // Set before the table is registered, because the registered calls dereference it without a
  // check.
  g_fake = this;
  static const oxa::TolmSocketCalls calls = [] {
    oxa::TolmSocketCalls c{};
    c.socket = &FakeTolmStream::Socket;
    c.setsockopt = &FakeTolmStream::SetSockOpt;
    c.bind = &FakeTolmStream::Bind;
    c.connect = &FakeTolmStream::Connect;
    c.read = &FakeTolmStream::Read;
    c.write = &FakeTolmStream::Write;
    c.close = &FakeTolmStream::Close;
    return c;
  }();
  oxa::RegisterTolmSocketCalls(&calls);
}

FakeTolmStream::~FakeTolmStream() {
  // Peers are joined while the calls are still installed and g_fake is valid. This blocks until
  // each peer function returns, so a peer waiting for end of stream needs the device to close
  // first.
  JoinPeers();
  oxa::RegisterTolmSocketCalls(nullptr);
  g_fake = nullptr;
}

void FakeTolmStream::JoinPeers() {
  std::vector<std::thread> peers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are moved out under the lock and joined without it, so the device side can still
    // call Close, which a peer may be waiting for.
    peers.swap(peers_);
  }
  for (auto& t : peers) t.join();
}

std::vector<TolmConnectRecord> FakeTolmStream::connects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

int FakeTolmStream::open_sockets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int FakeTolmStream::Socket(int domain, int type, int protocol) {
  if (domain != AF_INET || type != 1 || protocol != 0) {
    errno = EINVAL;
    return -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  Socket_ s;
  s.fd = pair[0];
  s.peer_fd = pair[1];
  g_fake->sockets_.push_back(s);
  ++g_fake->open_;
  return pair[0];
}

int FakeTolmStream::SetSockOpt(int fd, int level, int option, const void* value, int length) {
  // The option value must be exactly 8 bytes: two 32-bit integers, seconds then microseconds. They
  // are widened into the platform's timeval below.
  if (level != oxa::kTolmSolSocket || length != 8 ||
      (option != oxa::kTolmSoSndTimeo && option != oxa::kTolmSoRcvTimeo)) {
    errno = EINVAL;
    return -1;
  }
  int32_t parts[2];
  std::memcpy(parts, value, 8);
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  for (auto& s : g_fake->sockets_) {
    if (s.fd != fd) continue;
    (option == oxa::kTolmSoSndTimeo ? s.record.snd_timeout_sec : s.record.rcv_timeout_sec) =
        parts[0];
    timeval tv{parts[0], parts[1]};
    return ::setsockopt(fd, SOL_SOCKET,
                        option == oxa::kTolmSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO, &tv,
                        sizeof(tv));
  }
  errno = EBADF;
  return -1;
}

int FakeTolmStream::Bind(int fd, const struct sockaddr* addr, int length) {
  // 16 is the size of sockaddr_in; the host id travels in its IPv4 address field in network byte
  // order.
  if (length != 16) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  for (auto& s : g_fake->sockets_) {
    if (s.fd == fd) {
      s.record.local_host_id = ntohl(in->sin_addr.s_addr);
      return 0;
    }
  }
  errno = EBADF;
  return -1;
}

int FakeTolmStream::Connect(int fd, const struct sockaddr* addr, int length) {
  if (length != 16) return -1;
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  for (auto& s : g_fake->sockets_) {
    // A negative peer_fd means the far end was already handed over, so a second connect on the
    // same socket fails with EBADF.
    if (s.fd != fd || s.peer_fd < 0) continue;
    s.record.peer_host_id = ntohl(in->sin_addr.s_addr);
    s.record.peer_port = ntohs(in->sin_port);
    // The record is copied at this moment; options set after connect do not show up in connects().
    g_fake->connects_.push_back(s.record);
    const int peer_fd = s.peer_fd;
    // The peer thread owns the far end from here on, and clearing the field keeps Close from
    // closing it a second time.
    s.peer_fd = -1;
    g_fake->peers_.emplace_back(g_fake->peer_, peer_fd);
    return 0;
  }
  errno = EBADF;
  return -1;
}

int FakeTolmStream::Read(int fd, void* buffer, int length) {
  // No lock is taken: a read may block until its time-out, and holding the mutex would stall the
  // other calls.
  return static_cast<int>(::read(fd, buffer, length));
}

int FakeTolmStream::Write(int fd, const void* data, int length) {
  return static_cast<int>(::send(fd, data, length, MSG_NOSIGNAL));
}

int FakeTolmStream::Close(int fd) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto it = std::find_if(g_fake->sockets_.begin(), g_fake->sockets_.end(),
                         [fd](const Socket_& s) { return s.fd == fd; });
  if (it == g_fake->sockets_.end()) {
    errno = EBADF;
    return -1;
  }
  if (it->peer_fd >= 0) ::close(it->peer_fd);  // never connected
  // The entry is removed before the descriptor is closed, so a later socket that gets the same
  // number cannot match a stale record.
  g_fake->sockets_.erase(it);
  --g_fake->open_;
  return ::close(fd);
}

}  // namespace oxa_test
