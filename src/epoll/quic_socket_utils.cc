/*
 * Makes single socket calls through the function pointers of GetEpollSocketCalls(), loaded anew
 * for each call, and reduces their outcome to a byte count, a WriteResult, a bool or the raw
 * result. Nothing is kept between calls. After a failed read or send, errno is copied at once,
 * before logging can overwrite it. Only SetSocketNonBlocking goes past the table and calls
 * ioctlsocket directly.
 */
#include "epoll/quic_socket_utils.h"

#include <cstring>

#include "base/logging.h"
#include "epoll/socket_calls.h"

namespace net {

int QuicSocketUtils::ReadPacket(int fd, char* buffer, size_t size, IPEndPoint* peer_address) {
  sockaddr_in from;
  socklen_t from_len = sizeof(from);
  memset(&from, 0, sizeof(from));
  // MSG_TRUNC makes Linux answer the datagram's real length, so an
  // over-long one is seen and dropped instead of read cut short.
  ssize_t n = GetEpollSocketCalls().recvfrom.load()(fd, buffer, size, MSG_TRUNC,
                                                     reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    int error = errno;
    if (platform::IsWouldBlock(error)) return -1;
    LOG(INFO) << "QuicSocketUtils::ReadPacket, error=" << error << ", fd=" << fd;
    return -1;
  }
  // With size 1500 and a datagram of 2000 bytes, n is 2000 although only 1500 bytes were stored,
  // so the call gives -1. An empty datagram passes as 0, which is not a failure.
  if (static_cast<size_t>(n) > size) {
    LOG(INFO) << "QuicSocketUtils::ReadPacket, error=" << EMSGSIZE << ", fd=" << fd;
    return -1;
  }
  CHECK(peer_address->FromSockAddr(reinterpret_cast<const sockaddr*>(&from),
                                   sizeof(struct sockaddr_in)));
  return static_cast<int>(n);
}

WriteResult QuicSocketUtils::SendPacket(int fd, const char* buffer, size_t size,
                                        const IPEndPoint& /*self_address*/,
                                        const IPEndPoint& peer_address) {
  sockaddr_storage raw_address;
  socklen_t address_len = sizeof(raw_address);
  CHECK(peer_address.ToSockAddr(reinterpret_cast<struct sockaddr*>(&raw_address), &address_len));
  ssize_t rc = GetEpollSocketCalls().sendto.load()(
      fd, buffer, size, 0, reinterpret_cast<const sockaddr*>(&raw_address), address_len);
  if (rc < 0) {
    int error = errno;
    LOG(INFO) << "SendTo Failed, error = " << error << ", errno=" << error;
    return WriteResult(platform::IsWouldBlock(error) ? WRITE_STATUS_BLOCKED : WRITE_STATUS_ERROR,
                       error);
  }
  return WriteResult(WRITE_STATUS_OK, static_cast<int32_t>(rc));
}

bool QuicSocketUtils::SetSocketRecvSize(int fd, int size) {
  // Success does not promise the full size: Linux caps the request at its system limit and doubles
  // the value it stores.
  if (GetEpollSocketCalls().setsockopt.load()(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    LOG(ERROR) << "Failed to set socket recv size";
    return false;
  }
  return true;
}

bool QuicSocketUtils::SetSocketSendSize(int fd, int size) {
  if (GetEpollSocketCalls().setsockopt.load()(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    LOG(ERROR) << "Failed to set socket send size";
    return false;
  }
  return true;
}

int QuicSocketUtils::SetGetAddressInfo(int fd) {
  int on = 1;
  return GetEpollSocketCalls().setsockopt.load()(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
}

int CreateUdpSocket() {
  // Setting both flags in the type leaves no moment in which a fork and exec could inherit the
  // descriptor.
  return GetEpollSocketCalls().socket.load()(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                             IPPROTO_UDP);
}

int CreateTcpSocket() {
  // This socket blocks until SetSocketNonBlocking is called on it.
  return GetEpollSocketCalls().socket.load()(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int SetSocketNonBlocking(int fd) {
  unsigned long on = 1;
  return ioctlsocket(fd, FIONBIO, &on);
}

}  // namespace net
