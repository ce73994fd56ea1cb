// The socket agent's setting calls: options, fcntl, ioctl, event callbacks,
// proxy settings and the stream id.
#include <netinet/in.h>

#include <cerrno>

#include "transport/socket_log.h"
#include "appsocket/tolm_socket_agent.h"

namespace net {

int TolmSocketAgent::GetSockOpt(int fd, int level, int name, void* value, int* length) {
  // The shared pointer keeps the socket object alive through the call even if another thread
  // closes the descriptor meanwhile. The other calls here hold theirs for the same reason.
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::GetSockOpt") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  // Unlike TolmFcntl, no closing test comes first, so options can still be read while the socket
  // closes.
  int result = socket->GetSockOpt(level, name, value, length);
  // *length is read again after the call, on failure too, so it must be a valid pointer; the table
  // entry's null check ensures that.
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::GetSockOpt")
      << ", ret=" << result << ", level=" << level << ", optname=" << name
      << ", optlen=" << *length << ", errno=" << errno;
  return result;
}

int TolmSocketAgent::SetSockOpt(int fd, int level, int name, const void* value, int length) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::SetSockOpt")
        << "Warning, socket is not available for fd=" << fd;
    errno = EBADF;
    return -1;
  }
  int result = socket->SetSockOpt(level, name, value, length);
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::SetSockOpt")
      << "ret=" << result << ", level=" << level << ", optname=" << name << ", optlen=" << length
      << ", errno=" << errno;
  return result;
}

int TolmSocketAgent::TolmFcntl(int fd, int command, int argument) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::TolmFcntl") << "no available socket object";
    errno = EBADF;
    return -1;
  }
  // A closing socket can still be found by its descriptor, so it needs its own refusal: ECONNRESET
  // here, against EBADF for an unknown one.
  if (socket->IsClosing()) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::TolmFcntl") << " socket is waiting close return 0 ...";
    errno = ECONNRESET;
    return -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::TolmFcntl") << "cmd=" << command << " flag=" << argument;
  return socket->Fcntl(command, argument);
}

int TolmSocketAgent::TolmIoctl(int fd, unsigned long request, void* argument) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::TolmIoctl") << "no available socket object";
    errno = EBADF;
    return -1;
  }
  // The same refusal as in TolmFcntl, so a switch to non-blocking mode fails the same way by
  // either call.
  if (socket->IsClosing()) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::TolmIoctl") << "socket is waiting close return 0 ...";
    errno = ECONNRESET;
    return -1;
  }
  SOCKET_LOG_ERROR(fd, "TolmSocketAgent::TolmIoctl") << " on fd=" << fd << " request=" << request;
  return socket->Ioctl(request, argument);
}

void TolmSocketAgent::RegisterSocketEvtCallback(int fd, oxa::TolmSocketEvtCallback callback) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::RegisterSocketEvtCallback")
        << "Warning, socket is not available";
    errno = EBADF;
    return;
  }
  socket->RegisterSocketEvtCallback(std::move(callback));
}

void TolmSocketAgent::CancelSocketEvtCallback(int fd) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::CancelSocketEvtCallback")
        << "Warning, socket is not available";
    errno = EBADF;
    return;
  }
  socket->CancelSocketEvtCallback();
}

int64_t TolmSocketAgent::GetSocketStreamID(int fd) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::GetSocketStreamID") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  return socket->GetStreamId();
}

// The common gate of the three proxy calls. It sets errno itself, so they return -1 on null
// without touching it: EBADF for an unknown descriptor, EINVAL for a socket without a manager or
// outside the proxy domain.
std::shared_ptr<TolmBaseSocketIf> TolmSocketAgent::ProxySocket(int fd) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    errno = EBADF;
    return nullptr;
  }
  if (!socket->GetSocketManager() || socket->domain != oxa::kTolmAfProxy) {
    errno = EINVAL;
    return nullptr;
  }
  return socket;
}

int TolmSocketAgent::SetSocketProxyServer(int fd, const struct sockaddr* address, int length) {
  std::shared_ptr<TolmBaseSocketIf> socket = ProxySocket(fd);
  if (!socket) return -1;
  IPEndPoint server;
  // The address is converted before the socket is touched, so a record that cannot be converted
  // leaves the previous proxy setting in place.
  if (!server.FromSockAddr(address, static_cast<socklen_t>(length))) {
    errno = EINVAL;
    return -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::SetSocketProxyServer")
      << "server proxy addr:" << server.ToString();
  socket->SetProxyServerAddr(server);
  return 0;
}

int TolmSocketAgent::GetSocketProxyServer(int fd, struct sockaddr* address, int* length) {
  std::shared_ptr<TolmBaseSocketIf> socket = ProxySocket(fd);
  if (!socket) return -1;
  IPEndPoint server;
  // Asked before the length is examined: with no proxy address to give, the caller sees ENOENT
  // even if its buffer is also too short.
  if (!socket->GetProxyServerAddr(&server)) {
    errno = ENOENT;
    return -1;
  }
  // The table entry admits any non-negative length, so a short buffer is caught here: 8 fails with
  // EINVAL, 16 passes. On failure *length stays as the caller gave it.
  if (*length < static_cast<int>(sizeof(sockaddr_in))) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::GetSocketProxyServer")
        << "error, fd=" << fd << " addr:" << server.ToString();
    errno = EINVAL;
    return -1;
  }
  WriteSocketAddress(server, address, length);
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::GetSocketProxyServer")
      << " server proxy addr:" << server.ToString();
  return 0;
}

int TolmSocketAgent::GetUdpSocketProxyTarget(int fd, const struct sockaddr* peer,
                                             struct sockaddr* target, int* length) {
  std::shared_ptr<TolmBaseSocketIf> socket = ProxySocket(fd);
  if (!socket) return -1;
  // The lookup goes by the peer of a datagram, so a stream socket is refused. Room is tested
  // before the lookup, so a short buffer wins over a missing target, the reverse of
  // GetSocketProxyServer.
  if (socket->type != oxa::kTolmSockDgram || *length < static_cast<int>(sizeof(sockaddr_in))) {
    errno = EINVAL;
    return -1;
  }
  // The socket writes into a record of ours, so a peer's choice can never
  // reach past the caller's buffer.
  sockaddr_in record{};
  // An in/out value: it tells the socket how much room the record has.
  int record_length = sizeof(record);
  if (socket->GetProxyTargetAddrByFromAddr(peer, reinterpret_cast<sockaddr*>(&record),
                                           &record_length) != 0) {
    errno = ENOENT;
    return -1;
  }
  IPEndPoint found;
  // The full record size is passed, not record_length. The record started zeroed, so bytes the
  // socket left unwritten are zero rather than stack contents.
  if (!found.FromSockAddr(reinterpret_cast<sockaddr*>(&record), sizeof(record))) {
    errno = EINVAL;
    return -1;
  }
  WriteSocketAddress(found, target, length);
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::GetUdpSocketProxyTarget")
      << "UDP proxy target addr=" << found.ToString();
  return 0;
}

}  // namespace net
