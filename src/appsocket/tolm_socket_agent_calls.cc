// The 32 tolm_* calls as the agent's entries in the engine's table. Each
// checks its arguments before any lookup, so a refused call reaches no
// socket, then forwards to the agent singleton.
#include "appsocket/tolm_socket_agent_calls.h"

#include <netinet/in.h>

#include <cerrno>
#include <utility>

#include "appsocket/tolm_socket_agent.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

namespace {

TolmSocketAgent* Agent() { return TolmSocketAgent::GetInstance(); }

// Gives a refused call the shape of a failed system call. The check functions return the error
// number instead of setting it, so errno stays untouched while a call is still acceptable.
int Fail(int error) {
  errno = error;
  return -1;
}

// A data or buffer pointer with its length; 0 when acceptable.
int CheckBuffer(const void* data, int length) {
  // Tested first, so a negative length is EINVAL even with a null pointer. Null with length 0
  // passes both tests, because an empty transfer has nothing to read or write.
  if (length < 0) return EINVAL;
  if (!data && length > 0) return EFAULT;
  return 0;
}

// An input socket address: a 16-byte AF_INET record.
int CheckInputAddress(const struct sockaddr* address, int length) {
  // The size is cast to int because a negative length compared with an unsigned size would convert
  // to a huge value and pass. The length test also comes before the read of sa_family, which keeps
  // that read inside the caller's record.
  if (!address || length < static_cast<int>(sizeof(sockaddr_in))) return EINVAL;
  // An AF_INET6 record of 28 bytes is long enough for the test above and is turned away here.
  if (address->sa_family != AF_INET) return EAFNOSUPPORT;
  return 0;
}

// An output address: null is "not wanted"; otherwise its length must be a
// non-negative in/out value.
int CheckOutputAddress(const struct sockaddr* address, const int* length) {
  // The length is required as soon as an address is wanted, because the agent dereferences it
  // without another test. Zero is accepted here; whether that is too short is left to the agent.
  if (address && (!length || *length < 0)) return EINVAL;
  return 0;
}

int SocketInit() {
  Agent();
  return 0;
}

int Socket(int domain, int type, int protocol) { return Agent()->Socket(domain, type, protocol); }

int SocketWithFd(int fd, int domain, int type, int protocol) {
  return Agent()->SocketWithFd(fd, domain, type, protocol);
}

int Bind(int fd, const struct sockaddr* address, int length) {
  if (int error = CheckInputAddress(address, length)) return Fail(error);
  return Agent()->Bind(fd, address, length);
}

int Listen(int fd, int backlog) { return Agent()->Listen(fd, backlog); }

int Accept(int fd, struct sockaddr* address, int* length) {
  // An address that cannot be written is found after the accept, which then
  // closes the new socket (the caller never learns its descriptor).
  return Agent()->Accept(fd, address, length);
}

int Connect(int fd, const struct sockaddr* address, int length) {
  if (int error = CheckInputAddress(address, length)) return Fail(error);
  return Agent()->Connect(fd, address, length);
}

int Close(int fd) { return Agent()->Close(fd); }

int Send(int fd, const void* data, int length, int flags) {
  if (int error = CheckBuffer(data, length)) return Fail(error);
  return Agent()->Send(fd, data, length, flags);
}

// Goes through Send rather than straight to the agent, so the buffer check lives in one place.
// Flags of 0 leave blocking to the socket's own mode.
int Write(int fd, const void* data, int length) { return Send(fd, data, length, 0); }

int Recv(int fd, void* buffer, int length, int flags) {
  if (int error = CheckBuffer(buffer, length)) return Fail(error);
  return Agent()->Receive(fd, buffer, length, flags);
}

int Read(int fd, void* buffer, int length) { return Recv(fd, buffer, length, 0); }

int RecvFromWithProxy(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                      int* from_length, struct sockaddr* target, int* target_length) {
  // All three checks run before anything is received, because a datagram taken from the queue for
  // a call that then fails would be lost. The first failing check decides errno.
  if (int error = CheckBuffer(buffer, length)) return Fail(error);
  if (int error = CheckOutputAddress(from, from_length)) return Fail(error);
  if (int error = CheckOutputAddress(target, target_length)) return Fail(error);
  return Agent()->RecvFrom(fd, buffer, length, flags, from, from_length, target, target_length);
}

int RecvFrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
             int* from_length) {
  return RecvFromWithProxy(fd, buffer, length, flags, from, from_length, nullptr, nullptr);
}

int SendTo(int fd, const void* data, int length, int flags, const struct sockaddr* to,
           int to_length) {
  if (int error = CheckBuffer(data, length)) return Fail(error);
  // A destination is mandatory here: a null address gives EINVAL even on a connected socket, where
  // Send is the call to use.
  if (int error = CheckInputAddress(to, to_length)) return Fail(error);
  return Agent()->SendTo(fd, data, length, flags, to, to_length);
}

int GetSockOpt(int fd, int level, int option, void* value, int* length) {
  // The null test must precede the read of *length on the next line.
  if (!value || !length) return Fail(EFAULT);
  if (*length < 0) return Fail(EINVAL);
  return Agent()->GetSockOpt(fd, level, option, value, length);
}

int SetSockOpt(int fd, int level, int option, const void* value, int length) {
  if (!value) return Fail(EFAULT);
  if (length < 0) return Fail(EINVAL);
  return Agent()->SetSockOpt(fd, level, option, value, length);
}

int Fcntl(int fd, int command, int argument) { return Agent()->TolmFcntl(fd, command, argument); }

int Ioctl(int fd, unsigned long request, void* argument) {
  // What the argument means depends on the request, so null is refused for this one alone and
  // passed on for the others.
  if (request == oxa::kTolmFionbio && !argument) return Fail(EFAULT);
  return Agent()->TolmIoctl(fd, request, argument);
}

// The leading count is unnamed and ignored, because the sets are containers that know their own
// members.
int Select(int, oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
           const struct timeval* timeout) {
  return Agent()->Select(read, write, except, timeout);
}

int EpollCreate(int size) { return Agent()->EpollCreate(size); }

int EpollCtl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event) {
  // Delete is exempt because it does not read the event, so a caller may pass null for it. Add and
  // modify read event->events without another test and rely on this one.
  if (!event && (operation == oxa::kTolmEpollCtlAdd || operation == oxa::kTolmEpollCtlMod)) {
    return Fail(EFAULT);
  }
  return Agent()->EpollCtl(epfd, operation, fd, event);
}

int EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms) {
  if (!events || max_events <= 0) return Fail(EINVAL);
  return Agent()->EpollWait(epfd, events, max_events, timeout_ms);
}

int EpollClose(int epfd) { return Agent()->EpollClose(epfd); }

int EpollPrepareWait(int epfd) { return Agent()->PrepareEpollWait(epfd); }

int EpollCancelWait(int epfd) { return Agent()->CancelEpollWait(epfd); }

void RegisterSocketEvtCallback(int fd, oxa::TolmSocketEvtCallback callback) {
  Agent()->RegisterSocketEvtCallback(fd, std::move(callback));
}

void CancelSocketEvtCallback(int fd) { Agent()->CancelSocketEvtCallback(fd); }

int SetSocketProxyServer(int fd, const struct sockaddr* address, int length) {
  if (int error = CheckInputAddress(address, length)) return Fail(error);
  return Agent()->SetSocketProxyServer(fd, address, length);
}

int GetSocketProxyServer(int fd, struct sockaddr* address, int* length) {
  // CheckOutputAddress takes null for "not wanted", but here the address is the whole answer, so
  // null is refused first. After that, the check below also guarantees a non-null length.
  if (!address) return Fail(EFAULT);
  if (int error = CheckOutputAddress(address, length)) return Fail(error);
  return Agent()->GetSocketProxyServer(fd, address, length);
}

int GetUdpSocketProxyTarget(int fd, const struct sockaddr* peer, struct sockaddr* target,
                            int* length) {
  // The peer comes without a length, so the check is given the exact size it asks for and its
  // length test cannot fail. The caller must supply a full 16-byte record.
  if (int error = CheckInputAddress(peer, static_cast<int>(sizeof(sockaddr_in)))) {
    return Fail(error);
  }
  if (!target) return Fail(EFAULT);
  if (int error = CheckOutputAddress(target, length)) return Fail(error);
  return Agent()->GetUdpSocketProxyTarget(fd, peer, target, length);
}

int64_t GetSocketStreamId(int fd) { return Agent()->GetSocketStreamID(fd); }

}  // namespace

oxa::TolmSocketCalls TolmSocketAgentCalls() {
  // Value-initialised, so an entry added to the table but not assigned below stays empty instead
  // of holding an indeterminate value.
  oxa::TolmSocketCalls calls{};
  calls.socket_init = &SocketInit;
  calls.socket = &Socket;
  calls.socket_with_fd = &SocketWithFd;
  calls.bind = &Bind;
  calls.listen = &Listen;
  calls.accept = &Accept;
  calls.connect = &Connect;
  calls.close = &Close;
  calls.send = &Send;
  calls.write = &Write;
  calls.recv = &Recv;
  calls.read = &Read;
  calls.recvfrom = &RecvFrom;
  calls.recvfrom_with_proxy = &RecvFromWithProxy;
  calls.sendto = &SendTo;
  calls.getsockopt = &GetSockOpt;
  calls.setsockopt = &SetSockOpt;
  calls.fcntl = &Fcntl;
  calls.ioctl = &Ioctl;
  calls.select = &Select;
  calls.epoll_create = &EpollCreate;
  calls.epoll_ctl = &EpollCtl;
  calls.epoll_wait = &EpollWait;
  calls.epoll_close = &EpollClose;
  calls.epoll_prepare_wait = &EpollPrepareWait;
  calls.epoll_cancel_wait = &EpollCancelWait;
  calls.register_socket_evt_callback = &RegisterSocketEvtCallback;
  calls.cancel_socket_evt_callback = &CancelSocketEvtCallback;
  calls.set_socket_proxy_server = &SetSocketProxyServer;
  calls.get_socket_proxy_server = &GetSocketProxyServer;
  calls.get_udp_socket_proxy_target = &GetUdpSocketProxyTarget;
  calls.get_socket_stream_id = &GetSocketStreamId;
  return calls;
}

bool RegisterTolmSocketAgentCalls() {
  return oxa::RegisterTolmSocketCallsIfUnset(TolmSocketAgentCalls());
}

}  // namespace net
