// The Winsock-shaped socket calls the transport is written against, over
// POSIX sockets, poll(2) and errno. Code outside src/platform/ includes this
// header for sockets instead of the system's own headers.
//
// Constants keep Linux's names and values: a would-block is
// EAGAIN/EWOULDBLOCK; poll events are the <poll.h> ones, POLLIN and POLLOUT
// standing where Winsock code watches POLLRDNORM and POLLWRNORM.
#ifndef PLATFORM_SOCKETS_H_
#define PLATFORM_SOCKETS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

using WSAPOLLFD = pollfd;

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
};

// Version 2.2, the one the engine asks for.
inline constexpr uint16_t kWinsockVersion22 = 0x0202;

// Linux sockets need no start-up: fills in the version asked for and
// returns 0. Cleanup likewise returns 0.
int WSAStartup(uint16_t version, WSADATA* data);
int WSACleanup();

// 0, or SOCKET_ERROR with the error in WSAGetLastError().
int closesocket(SOCKET s);

// Supports FIONBIO only (*argp non-zero: non-blocking, zero: blocking).
// 0, or SOCKET_ERROR (EINVAL for another command, EFAULT for a null argp).
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

// poll(2) over the array; a negative time-out waits without limit. Signals
// that interrupt the wait do not end it early. The number of ready entries,
// 0 on time-out, or SOCKET_ERROR.
int WSAPoll(WSAPOLLFD* fds, unsigned long count, int timeout_ms);

// The calling thread's last socket error (errno).
int WSAGetLastError();

namespace platform {

// Whether a socket error means "try again later" rather than a failure.
inline bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace platform

#endif  // PLATFORM_SOCKETS_H_
