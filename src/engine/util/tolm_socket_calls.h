// The Tolm socket calls as the engine core sees them. The application
// socket layer that implements them sits above the engine, so it registers
// its functions here at start-up; until then every call fails with -1 and
// errno ENOSYS. Error numbers are Linux's (EINTR, EBADF, EAGAIN...).
#ifndef ENGINE_UTIL_TOLM_SOCKET_CALLS_H_
#define ENGINE_UTIL_TOLM_SOCKET_CALLS_H_

#include <sys/socket.h>

#include <sys/time.h>

#include <cstdint>
#include <set>

#include "base/callback.h"

namespace oxa {

// Domains, types, fcntl commands and flags, epoll bits and operations, and
// the proxy's ports, as the Tolm calls number them (never the system's).
constexpr int kTolmAfInet = 2;
constexpr int kTolmAfProxy = 35;
constexpr int kTolmAfEpoll = 36;
constexpr int kTolmSockStream = 1;
constexpr int kTolmSockDgram = 2;
constexpr int kTolmFGetFl = 3;
constexpr int kTolmFSetFl = 4;
// The flag bits F_SETFL sets.
constexpr int kTolmFSetFlMask = 0x44808;
constexpr int kTolmONonBlock = 0x800;
// ioctl request: a non-zero int argument makes the socket non-blocking.
constexpr unsigned long kTolmFionbio = 0x8004667EUL;
constexpr uint32_t kTolmEpollIn = 0x1;
constexpr uint32_t kTolmEpollOut = 0x4;
constexpr uint32_t kTolmEpollErr = 0x8;
constexpr uint32_t kTolmEpollEt = 0x80000000u;
constexpr int kTolmEpollCtlAdd = 1;
constexpr int kTolmEpollCtlDel = 2;
constexpr int kTolmEpollCtlMod = 3;
constexpr uint16_t kTolmProxyTcpPort = 1080;
constexpr uint16_t kTolmProxyUdpPort = 1081;

// A socket's event callback: (event, flag, peer address). Events: 1
// readable, 2 writable, 8 a datagram peer's stream closed; flag 1 set, 0
// cleared.
constexpr int kTolmSocketEvtReadable = 1;
constexpr int kTolmSocketEvtWritable = 2;
constexpr int kTolmSocketEvtPeerClosed = 8;
using TolmSocketEvtCallback =
    base::RepeatingCallback<void(int event, int flag, const struct sockaddr* peer)>;

// Socket-level options of the Tolm calls (level kTolmSolSocket), each with
// an 8-byte value: 32-bit seconds, then 32-bit microseconds.
constexpr int kTolmSolSocket = 0xFFFF;
constexpr int kTolmSoSndTimeo = 0x1005;
constexpr int kTolmSoRcvTimeo = 0x1006;
// The pending socket error, an int; reading it clears it.
constexpr int kTolmSoError = 0x1007;
// Receive flags.
constexpr int kTolmMsgPeek = 0x02;
constexpr int kTolmMsgDontWait = 0x40;

// One record of tolm_epoll_ctl / tolm_epoll_wait: an event mask (EPOLLIN 1,
// EPOLLOUT 4, EPOLLERR 8, EPOLLHUP 0x10, edge-triggered bit 31) and 8 bytes
// of user data.
struct __attribute__((packed)) TolmEpollEvent {
  uint32_t events;
  uint8_t data[8];
};
static_assert(sizeof(TolmEpollEvent) == 12, "the record is 12 bytes");

// The descriptor sets of tolm_select. Ordered, so that the first descriptor
// of a set, whose manager serves the call, is the lowest.
using TolmFdSet = std::set<int>;

struct TolmSocketCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*setsockopt)(int fd, int level, int option, const void* value, int length);
  int (*bind)(int fd, const struct sockaddr* addr, int length);
  int (*connect)(int fd, const struct sockaddr* addr, int length);
  int (*send)(int fd, const void* data, int length, int flags);
  int (*recv)(int fd, void* buffer, int length, int flags);
  int (*read)(int fd, void* buffer, int length);
  int (*write)(int fd, const void* data, int length);
  int (*recvfrom)(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                  int* from_length);
  int (*sendto)(int fd, const void* data, int length, int flags, const struct sockaddr* to,
                int to_length);
  int (*close)(int fd);
  int (*epoll_create)(int size);
  int (*epoll_ctl)(int epfd, int operation, int fd, TolmEpollEvent* event);
  int (*epoll_prepare_wait)(int epfd);
  int (*epoll_wait)(int epfd, TolmEpollEvent* events, int max_events, int timeout_ms);
  int (*get_socket_proxy_server)(int fd, struct sockaddr* addr, int* length);
  int (*fcntl)(int fd, int command, int argument);
  int (*epoll_close)(int epfd);
  int (*epoll_cancel_wait)(int epfd);
  // Registering replaces an earlier callback. Cancel returns once no call of
  // the callback still runs on another thread.
  void (*register_socket_evt_callback)(int fd, TolmSocketEvtCallback callback);
  void (*cancel_socket_evt_callback)(int fd);
  int (*set_socket_proxy_server)(int fd, const struct sockaddr* addr, int length);
  int64_t (*get_socket_stream_id)(int fd);
  int (*socket_init)();
  int (*socket_with_fd)(int fd, int domain, int type, int protocol);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, struct sockaddr* addr, int* length);
  int (*recvfrom_with_proxy)(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                             int* from_length, struct sockaddr* target, int* target_length);
  int (*getsockopt)(int fd, int level, int option, void* value, int* length);
  // tolm_ioctl's one variable argument.
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*select)(int nfds, TolmFdSet* read, TolmFdSet* write, TolmFdSet* except,
                const struct timeval* timeout);
  int (*get_udp_socket_proxy_target)(int fd, const struct sockaddr* peer,
                                     struct sockaddr* target, int* length);
};

// Installs the implementation (null entries keep failing with ENOSYS);
// null restores the failing table. Call before any thread uses the calls.
void RegisterTolmSocketCalls(const TolmSocketCalls* calls);
// The same, but only while no table is registered, so that a table a test
// installed first is kept; true when it installed this one.
bool RegisterTolmSocketCallsIfUnset(const TolmSocketCalls& calls);

}  // namespace oxa

int tolm_socket_init();
int tolm_socket(int domain, int type, int protocol);
int tolm_socket_with_fd(int fd, int domain, int type, int protocol);
int tolm_listen(int fd, int backlog);
// A null address means not wanted; otherwise at most *length bytes are
// written and *length becomes 16.
int tolm_accept(int fd, struct sockaddr* addr, int* length);
int tolm_getsockopt(int fd, int level, int option, void* value, int* length);
// One variable argument: a pointer (for FIONBIO, to an int).
int tolm_ioctl(int fd, unsigned long request, ...);
// nfds is unused; each given set keeps only its ready descriptors.
int tolm_select(int nfds, oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
                const struct timeval* timeout);
// tolm_recvfrom that also gives the proxy target a datagram carried.
int tolm_recvfrom_with_proxy(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                             int* from_length, struct sockaddr* target, int* target_length);
// The proxy target of the datagrams received from |peer|.
int tolm_get_udp_socket_proxy_target(int fd, const struct sockaddr* peer, struct sockaddr* target,
                                     int* length);
int tolm_setsockopt(int fd, int level, int option, const void* value, int length);
int tolm_bind(int fd, const struct sockaddr* addr, int length);
int tolm_connect(int fd, const struct sockaddr* addr, int length);
int tolm_send(int fd, const void* data, int length, int flags);
int tolm_recv(int fd, void* buffer, int length, int flags);
int tolm_read(int fd, void* buffer, int length);
int tolm_write(int fd, const void* data, int length);
int tolm_recvfrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                  int* from_length);
int tolm_sendto(int fd, const void* data, int length, int flags, const struct sockaddr* to,
                int to_length);
int tolm_close(int fd);
int tolm_epoll_create(int size);
int tolm_epoll_ctl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event);
int tolm_epoll_prepare_wait(int epfd);
int tolm_epoll_wait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms);
int tolm_get_socket_proxy_server(int fd, struct sockaddr* addr, int* length);
int tolm_fcntl(int fd, int command, int argument);
int tolm_epoll_close(int epfd);
int tolm_epoll_cancel_wait(int epfd);
// No result: errno tells (EBADF for an unknown descriptor, ENOSYS without
// the socket layer).
void tolm_register_socket_evt_callback(int fd, oxa::TolmSocketEvtCallback callback);
void tolm_cancel_socket_evt_callback(int fd);
int tolm_set_socket_proxy_server(int fd, const struct sockaddr* addr, int length);
// The QUIC stream id behind the descriptor; -1 on failure.
int64_t tolm_get_socket_stream_id(int fd);

#endif  // ENGINE_UTIL_TOLM_SOCKET_CALLS_H_
