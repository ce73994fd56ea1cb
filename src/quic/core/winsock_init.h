// Socket library start-up. Linux sockets need none, so this is a no-op kept
// for the callers (the work-mode start-up) that run it once per process.
#ifndef NET_BASE_WINSOCK_INIT_H_
#define NET_BASE_WINSOCK_INIT_H_

namespace net {

void EnsureWinsockInit();

}  // namespace net

#endif  // NET_BASE_WINSOCK_INIT_H_
