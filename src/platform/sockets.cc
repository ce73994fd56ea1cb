/*
 * Maps the Winsock-shaped calls onto close, fcntl and poll. The socket calls return SOCKET_ERROR
 * on failure and leave the reason in errno. WSAGetLastError reads that same errno, so ask before
 * another call overwrites it.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

int WSAStartup(uint16_t version, WSADATA* data) {
  if (data == nullptr) return EFAULT;
  data->wVersion = version;
  data->wHighVersion = kWinsockVersion22;
  return 0;
}

int WSACleanup() { return 0; }

int closesocket(SOCKET s) {
  // No retry on EINTR: Linux has released the descriptor either way.
  return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
  if (cmd != static_cast<long>(FIONBIO)) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  if (argp == nullptr) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return SOCKET_ERROR;
  // F_SETFL replaces the whole flag set, so the other flags are carried over; an unchanged mode
  // skips the second call.
  const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(s, F_SETFL, wanted) < 0) return SOCKET_ERROR;
  return 0;
}

int WSAPoll(WSAPOLLFD* fds, unsigned long count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
  int wait_ms = timeout_ms;
  for (;;) {
    const int n = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (n >= 0) return n;
    if (errno != EINTR) return SOCKET_ERROR;
    if (bounded) {
      // Rounded up: 0.4 ms left waits 1 ms instead of ending early. Past the deadline, 0 gives one
      // last immediate poll, where a negative value would wait forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

int WSAGetLastError() { return errno; }
