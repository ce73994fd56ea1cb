/*
 * Relays datagrams over a connected socket without queueing: one that cannot be sent at once is
 * dropped. Initialize must succeed before Write is used, and the object must already be owned by a
 * shared_ptr because the poller is handed shared_from_this(). No lock is held; writable_ and
 * ended_ are atomics that carry state between the writing side and the poller's callbacks.
 */
#include "vpn/connection/nw_udp_connection_plus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/connection/nw_tcp_log.h"

namespace net {

NWUDPConnectionPlus::NWUDPConnectionPlus(NWTCPConnectionManager* manager,
                                         NWConnectionPoller* poller)
    : NWConnection(manager, poller) {
  NW_DEBUG_LOG << "NWUDPConnectionPlus::NWUDPConnectionPlus";
}

NWUDPConnectionPlus::~NWUDPConnectionPlus() {
  const int fd = fd_.load();
  NW_DEBUG_LOG << "NWUDPConnectionPlus::~NWUDPConnectionPlus, fd=" << fd;
  if (fd > 0) tolm_close(fd);
}

bool NWUDPConnectionPlus::Initialize(const sockaddr* destination, int length) {
  int fd = -1;
  if (!OpenProxySocket(false, "NWUDPConnectionPlus::Initialize", &fd)) return false;
  // Stored before the connect, so that when it fails the destructor still closes the socket.
  fd_.store(fd);
  NW_DEBUG_LOG << "NWUDPConnectionPlus::NWUDPConnectionPlus, fd=" << fd;
  if (fd < 0) return false;
  if (tolm_connect(fd, destination, length) == -1) {
    const int error = errno;
    NW_LOG << "NWUDPConnectionPlus::NWUDPConnectionPlus, connect failed fd=" << fd
           << ", errno=" << error << ", error=" << strerror(error);
    return false;
  }
  poller_->DoObserveRead(fd, shared_from_this());
  poller_->DoObserveWrite(fd, shared_from_this());
  return true;
}

void NWUDPConnectionPlus::Write(char* block, int length) {
  std::unique_ptr<char, decltype(&free)> owned(block, &free);
  const int fd = this->fd();
  NW_DEBUG_LOG << "NWUDPConnectionPlus::Write, korvane_fd = " << fd;
  // Stays false from a would-block send until OnCanWrite runs; datagrams offered in between are
  // dropped, not kept for later.
  if (!writable_.load()) {
    NW_LOG << "NWUDPConnectionPlus::Write failed, Ryl Stack Not writable, drop packet, "
              "korvane_fd = "
           << fd;
    return;
  }
  if (tolm_send(fd, owned.get(), length, 0) != -1) return;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    NW_DEBUG_LOG << "NWUDPConnectionPlus::Write EAGAIN, korvane_fd = " << fd;
    // Cleared before observing: in the other order a quick report could set the flag to true and
    // this store would then undo it, leaving every later datagram dropped. The datagram that met
    // the would-block is lost as well.
    writable_.store(false);
    if (!ended_.load()) poller_->DoObserveWrite(fd, shared_from_this());
  } else if (error == ENETUNREACH) {
    NW_LOG << "NWUDPConnectionPlus::Write failed, korvane_fd = " << fd
           << ", errno == ENETUNREACH(" << ENETUNREACH << ")";
  } else {
    NW_LOG << "NWUDPConnectionPlus::Write failed, korvane_fd = " << fd << ", errno=" << error
           << ", error=" << strerror(error);
  }
}

void NWUDPConnectionPlus::OnCanRead() {
  const int fd = this->fd();
  NW_DEBUG_LOG << "NWUDPConnectionPlus::OnCanRead, fd=" << fd;
  std::unique_ptr<char[]> buffer(new char[kUdpReadBufferSize]);
  // The cap keeps one busy flow from holding the poller's thread; with 40 datagrams waiting, 32
  // are read now and 8 stay in the socket. ended_ is read again each turn so that a disconnect
  // stops further deliveries.
  for (int i = 0; i < kUdpReadsPerReport && !ended_.load(); ++i) {
    const int n = tolm_recv(fd, buffer.get(), kUdpReadBufferSize, 0);
    NW_DEBUG_LOG << "NWUDPConnectionPlus::OnCanRead, fd=" << fd << ", nread=" << n;
    if (n > 0) {
      manager_->DidUdpReceive(std::string(buffer.get(), n), fd);
    } else if (n == 0) {
      NW_LOG << "Udp Read Shouldn't return 0";
    } else if (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK) {
      break;
    }
  }
}

void NWUDPConnectionPlus::OnCanWrite() {
  const int fd = this->fd();
  NW_DEBUG_LOG << "NWUDPConnectionPlus::OnCanWrite, fd=" << fd;
  writable_.store(true);
  // Writable reports are wanted only after a would-block send, and Write asks for them again then.
  poller_->DoIgnoreWriteWithoutRePoll(fd);
}

void NWUDPConnectionPlus::OnDisConnected() {
  const int fd = this->fd();
  NW_DEBUG_LOG << "NWUDPConnectionPlus::OnDisConnected, korvane_fd = " << fd;
  // The first caller wins, so DisConnect and a poller callback can both arrive here and the
  // manager is still told once.
  if (ended_.exchange(true)) return;
  // Holds a reference until the manager call returns, as the calls below may release the others.
  std::shared_ptr<NWConnection> keep = shared_from_this();
  poller_->DoIgnoreAllEvent(fd);
  manager_->DidUdpDisConnectWith(fd);
}

void NWUDPConnectionPlus::DisConnect() {
  NW_DEBUG_LOG << "NWUDPConnectionPlus::DisConnect, korvane_fd = " << fd();
  OnDisConnected();
}

}  // namespace net
