/*
 * Forwards the free tolm_ functions to a table of function pointers that is installed at run time.
 * Each wrapper loads the one global table pointer, checks that the table and its own entry are
 * set, and passes its arguments on; otherwise it sets errno to ENOSYS and, where it has a result,
 * returns -1. Registering copies the caller's table into a list that only grows, then publishes a
 * pointer to the copy, so calls need no lock.
 */
#include "engine/util/tolm_socket_calls.h"

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace oxa {

namespace {

// Read on every call from any thread. Each registration installs a fresh
// copy; earlier copies are kept (a caller on another thread may still be
// reading one) and never freed. Registrations happen once or twice per
// process.
std::atomic<const TolmSocketCalls*> g_calls{nullptr};

// Allocated on first use and never deleted, so that no destructor at process exit frees a table
// another thread still reads. The unique_ptr elements keep each table at a fixed address when the
// vector grows, which the pointer in g_calls depends on.
std::vector<std::unique_ptr<TolmSocketCalls>>& Registered() {
  static auto* registered = new std::vector<std::unique_ptr<TolmSocketCalls>>;
  return *registered;
}

// Returns -1 so that the macro can return this call's result directly.
int Unavailable() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

// The table is copied, so the caller may destroy or change its own afterwards without effect here.
void RegisterTolmSocketCalls(const TolmSocketCalls* calls) {
  if (!calls) {
    // Frees nothing: a thread that loaded the pointer before this store finishes its call through
    // the old copy.
    g_calls.store(nullptr);
    return;
  }
  Registered().push_back(std::make_unique<TolmSocketCalls>(*calls));
  // Stored after the copy is complete, so a thread that loads this pointer sees every entry filled
  // in.
  g_calls.store(Registered().back().get());
}

bool RegisterTolmSocketCallsIfUnset(const TolmSocketCalls& calls) {
  // A copy that loses the race stays in the list unused, like every
  // replaced table.
  Registered().push_back(std::make_unique<TolmSocketCalls>(calls));
  const TolmSocketCalls* expected = nullptr;
  // Installs only while g_calls is null. With a table already there, the exchange leaves it alone
  // and gives false; after RegisterTolmSocketCalls(nullptr) it can succeed again.
  return g_calls.compare_exchange_strong(expected, Registered().back().get());
}

}  // namespace oxa

// Expands to a whole function body, returns included. The pointer is loaded once into a local, so
// the check and the call use the same table even if another is registered in between.
#define OXA_TOLM_CALL_(member, ...)                              \
  const oxa::TolmSocketCalls* calls = oxa::g_calls.load();      \
  if (!calls || !calls->member) return oxa::Unavailable();      \
  return calls->member(__VA_ARGS__)

int tolm_socket(int domain, int type, int protocol) {
  OXA_TOLM_CALL_(socket, domain, type, protocol);
}
int tolm_setsockopt(int fd, int level, int option, const void* value, int length) {
  OXA_TOLM_CALL_(setsockopt, fd, level, option, value, length);
}
int tolm_bind(int fd, const struct sockaddr* addr, int length) {
  OXA_TOLM_CALL_(bind, fd, addr, length);
}
int tolm_connect(int fd, const struct sockaddr* addr, int length) {
  OXA_TOLM_CALL_(connect, fd, addr, length);
}
int tolm_send(int fd, const void* data, int length, int flags) {
  OXA_TOLM_CALL_(send, fd, data, length, flags);
}
int tolm_recv(int fd, void* buffer, int length, int flags) {
  OXA_TOLM_CALL_(recv, fd, buffer, length, flags);
}
int tolm_read(int fd, void* buffer, int length) { OXA_TOLM_CALL_(read, fd, buffer, length); }
int tolm_write(int fd, const void* data, int length) { OXA_TOLM_CALL_(write, fd, data, length); }
int tolm_recvfrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                  int* from_length) {
  OXA_TOLM_CALL_(recvfrom, fd, buffer, length, flags, from, from_length);
}
int tolm_sendto(int fd, const void* data, int length, int flags, const struct sockaddr* to,
                int to_length) {
  OXA_TOLM_CALL_(sendto, fd, data, length, flags, to, to_length);
}
int tolm_close(int fd) { OXA_TOLM_CALL_(close, fd); }
int tolm_epoll_create(int size) { OXA_TOLM_CALL_(epoll_create, size); }
int tolm_epoll_ctl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event) {
  OXA_TOLM_CALL_(epoll_ctl, epfd, operation, fd, event);
}
int tolm_epoll_prepare_wait(int epfd) { OXA_TOLM_CALL_(epoll_prepare_wait, epfd); }
int tolm_epoll_wait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms) {
  OXA_TOLM_CALL_(epoll_wait, epfd, events, max_events, timeout_ms);
}
int tolm_get_socket_proxy_server(int fd, struct sockaddr* addr, int* length) {
  OXA_TOLM_CALL_(get_socket_proxy_server, fd, addr, length);
}
int tolm_fcntl(int fd, int command, int argument) {
  OXA_TOLM_CALL_(fcntl, fd, command, argument);
}
int tolm_epoll_close(int epfd) { OXA_TOLM_CALL_(epoll_close, epfd); }
int tolm_epoll_cancel_wait(int epfd) { OXA_TOLM_CALL_(epoll_cancel_wait, epfd); }
// Written out because the macro returns a value, which a void function cannot. On failure the
// callback is dropped unused when the parameter goes out of scope.
void tolm_register_socket_evt_callback(int fd, oxa::TolmSocketEvtCallback callback) {
  const oxa::TolmSocketCalls* calls = oxa::g_calls.load();
  if (!calls || !calls->register_socket_evt_callback) {
    oxa::Unavailable();
    return;
  }
  calls->register_socket_evt_callback(fd, std::move(callback));
}
void tolm_cancel_socket_evt_callback(int fd) {
  const oxa::TolmSocketCalls* calls = oxa::g_calls.load();
  if (!calls || !calls->cancel_socket_evt_callback) {
    oxa::Unavailable();
    return;
  }
  calls->cancel_socket_evt_callback(fd);
}
int tolm_set_socket_proxy_server(int fd, const struct sockaddr* addr, int length) {
  OXA_TOLM_CALL_(set_socket_proxy_server, fd, addr, length);
}
// The int -1 of Unavailable widens to a 64-bit -1 here.
int64_t tolm_get_socket_stream_id(int fd) { OXA_TOLM_CALL_(get_socket_stream_id, fd); }
int tolm_socket_init() { OXA_TOLM_CALL_(socket_init); }
int tolm_socket_with_fd(int fd, int domain, int type, int protocol) {
  OXA_TOLM_CALL_(socket_with_fd, fd, domain, type, protocol);
}
int tolm_listen(int fd, int backlog) { OXA_TOLM_CALL_(listen, fd, backlog); }
int tolm_accept(int fd, struct sockaddr* addr, int* length) {
  OXA_TOLM_CALL_(accept, fd, addr, length);
}
int tolm_getsockopt(int fd, int level, int option, void* value, int* length) {
  OXA_TOLM_CALL_(getsockopt, fd, level, option, value, length);
}
int tolm_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  // Read as a pointer whatever the request, so callers must pass one pointer argument each time.
  // It is taken out before the macro, whose returns would otherwise skip va_end.
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  OXA_TOLM_CALL_(ioctl, fd, request, argument);
}
int tolm_select(int nfds, oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
                const struct timeval* timeout) {
  OXA_TOLM_CALL_(select, nfds, read, write, except, timeout);
}
int tolm_recvfrom_with_proxy(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                             int* from_length, struct sockaddr* target, int* target_length) {
  OXA_TOLM_CALL_(recvfrom_with_proxy, fd, buffer, length, flags, from, from_length, target,
                 target_length);
}
int tolm_get_udp_socket_proxy_target(int fd, const struct sockaddr* peer, struct sockaddr* target,
                                     int* length) {
  OXA_TOLM_CALL_(get_udp_socket_proxy_target, fd, peer, target, length);
}
