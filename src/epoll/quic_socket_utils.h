// One-datagram reads and writes and the socket set-up calls of the epoll
// subsystem. A socket is an int, -1 for none.
#ifndef EPOLL_QUIC_SOCKET_UTILS_H_
#define EPOLL_QUIC_SOCKET_UTILS_H_

#include <cstddef>
#include <cstdint>

#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_write_result.h"

namespace net {

class QuicSocketUtils {
 public:
  // Bytes read, or -1 (nothing waiting, an error, or a datagram longer than
  // |size|, which is dropped rather than passed on truncated).
  static int ReadPacket(int fd, char* buffer, size_t size, IPEndPoint* peer_address);
  // BLOCKED for EAGAIN/EWOULDBLOCK only, ERROR with errno for the rest.
  static WriteResult SendPacket(int fd, const char* buffer, size_t size,
                                const IPEndPoint& self_address, const IPEndPoint& peer_address);
  static bool SetSocketRecvSize(int fd, int size);
  static bool SetSocketSendSize(int fd, int size);
  // Asks for the destination address of received datagrams (IP_PKTINFO).
  static int SetGetAddressInfo(int fd);
};

// An IPv4 UDP socket, non-blocking and close-on-exec, or -1.
int CreateUdpSocket();
// An IPv4 TCP socket, or -1.
int CreateTcpSocket();
// 0, or -1 with errno set.
int SetSocketNonBlocking(int fd);

}  // namespace net

#endif  // EPOLL_QUIC_SOCKET_UTILS_H_
