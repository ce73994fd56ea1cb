/*
 * Forwards socket operations to the platform layer through a process-wide table of function
 * pointers. The small wrappers give each platform call a plain function whose address matches the
 * table's pointer type. One fill routine serves both the first use and a later reset, so the two
 * cannot drift apart. A new table entry needs a wrapper and a line in that routine.
 */
#include "epoll/socket_calls.h"

#include "platform/tls_key.h"

namespace net {

namespace {

int DefaultSocket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int DefaultSetsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}
int DefaultBind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}
int DefaultGetsockname(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length);
}
ssize_t DefaultSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t to_length) {
  return ::sendto(fd, data, length, flags, to, to_length);
}
ssize_t DefaultRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                        socklen_t* from_length) {
  return ::recvfrom(fd, buffer, length, flags, from, from_length);
}
int DefaultPoll(pollfd* fds, unsigned long count, int timeout_ms) {
  return WSAPoll(fds, count, timeout_ms);
}
int DefaultClose(int fd) { return CloseRealSocket(fd); }

void Fill(EpollSocketCalls* c) {
  c->socket = &DefaultSocket;
  c->setsockopt = &DefaultSetsockopt;
  c->bind = &DefaultBind;
  c->getsockname = &DefaultGetsockname;
  c->sendto = &DefaultSendto;
  c->recvfrom = &DefaultRecvfrom;
  c->poll = &DefaultPoll;
  c->close = &DefaultClose;
}

}  // namespace

// Stores the entries one after another, so a thread calling meanwhile may meet a mix of swapped
// and default functions.
void ResetEpollSocketCalls() { Fill(&GetEpollSocketCalls()); }

EpollSocketCalls& GetEpollSocketCalls() {
  // Never destroyed: the receive thread polls through it until exit.
  static EpollSocketCalls* const calls = [] {
    // The initialiser of a function-local static runs once even when threads race here, so no
    // caller sees a half-filled table.
    auto* c = new EpollSocketCalls;
    Fill(c);
    return c;
  }();
  return *calls;
}

}  // namespace net
