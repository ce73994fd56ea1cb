// The socket agent's send and receive paths: the checks, the choice between
// the caller's thread and the socket's loop, the blocking waits with their
// time-outs, and select.
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "transport/socket_log.h"
#include "appsocket/tolm_base_socket_if.h"
#include "appsocket/tolm_socket_agent.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

// Time-outs travel on as int, so INT32_MAX is the ceiling; a longer wait is shortened to just
// under 25 days.
constexpr int64_t kMaxTimeoutMs = INT32_MAX;

int64_t Saturate(int64_t ms) { return ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms; }

// True makes RunTransfer send on the caller's thread; false sends the work to the socket's loop.
// Streams and other types have separate parameters.
bool BufferMode(const TolmBaseSocketIf& socket) {
  return (socket.type == oxa::kTolmSockStream ? oxa::param::system_buffer_tcp()
                                              : oxa::param::system_buffer_udp())
             .value() != 0;
}

// A closing socket refuses a send with EPIPE; one detached from its freed
// socket system has no connection left, as its own send reports.
int ClosedSendError(TolmBaseSocketIf& socket) {
  return socket.GetSocketManager() ? EPIPE : ENETUNREACH;
}

bool FetchMode(const TolmBaseSocketIf& socket) {
  return (socket.type == oxa::kTolmSockStream ? oxa::param::system_fetch_tcp()
                                              : oxa::param::system_fetch_udp())
             .value() != 0;
}

}  // namespace

// Returns the wait in milliseconds, or -1 for no limit, which covers a failed option read as well
// as both parts being zero or less. out keeps the raw seconds and microseconds for the caller's
// log lines. {2, 500000} gives 2 * 1000 + 500000 / 1000 = 2500.
int64_t TolmSocketAgent::TimeoutMs(TolmBaseSocketIf* socket, int name, int32_t out[2]) {
  out[0] = out[1] = 0;
  int length = 8;
  if (socket->GetSockOpt(oxa::kTolmSolSocket, name, out, &length) != 0) return -1;
  if (out[0] <= 0 && out[1] <= 0) return -1;
  // Widened before the multiplication: 3,000,000 seconds is 3,000,000,000 ms, past a signed 32-bit
  // value, and Saturate then brings it to 2147483647.
  int64_t ms = static_cast<int64_t>(out[0] > 0 ? out[0] : 0) * 1000 + (out[1] > 0 ? out[1] : 0) / 1000;
  return Saturate(ms);
}

int TolmSocketAgent::RunTransfer(const base::Location& from_here, int fd,
                                 const std::shared_ptr<TolmBaseSocketIf>& socket, bool caller_side,
                                 const std::shared_ptr<base::SingleThreadTaskRunner>& loop,
                                 const Transfer& transfer) {
  // Without a loop there is nowhere to post, so the caller's thread does the work whatever the
  // mode says.
  if (caller_side || !loop) {
    // Callers read errno beside a result of 0 to tell an empty datagram or a protocol error from
    // no progress. A value left by an earlier call would be mistaken for this transfer's outcome.
    errno = 0;
    return transfer(socket.get());
  }
  // A task that no longer finds its socket moved nothing.
  return RunOnLoop(from_here, fd, socket, loop, transfer, 0);
}

// Drives one send call to its end: inner makes a single attempt from offset sent, and the loop
// adds up what was accepted and waits for room between attempts. Non-blocking calls leave after
// one attempt. With length 1000 and 600 accepted first, the second attempt covers the last 400.
int TolmSocketAgent::DoSend(int fd, int length, int flags,
                            const SendTail& inner) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  // An empty datagram is sent, as Linux sends one; an empty stream write
  // sends nothing.
  const bool datagram = socket && socket->type == oxa::kTolmSockDgram;
  // An unknown descriptor counts as not a datagram, so a zero length returns 0 before the EBADF
  // test.
  if (length == 0 && !datagram) return 0;
  if (!socket) {
    errno = EBADF;
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
        << "socket is not available, return -1, errno=" << errno;
    return -1;
  }
  if (!socket->IsConnected()) {
    socket->SetSocketError(ENOTCONN);
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
        << "warning, socket is not connected, return -1,  errno=" << errno;
    return -1;
  }
  if (socket->IsClosing()) {
    socket->SetSocketError(ClosedSendError(*socket));
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
        << " wait and found socket is waiting close return -1,  errno=" << errno;
    return -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoSend") << " flags=" << flags;
  const bool blocking = (flags & oxa::kTolmMsgDontWait) == 0 && !socket->IsNonBlocking();
  int sent = 0;
  for (;;) {
    int result = inner(socket, sent);
    // A datagram socket tells an empty datagram sent (errno 0) from one it
    // could not take (EAGAIN).
    if (length == 0 && result == 0 && errno == 0) return 0;
    // Zero with EPROTO counts as a failure; read as mere lack of room, it would go on to wait on a
    // closed stream.
    if (result < 0 || (result == 0 && errno == EPROTO)) {
      socket->SetSocketError(ClosedSendError(*socket));
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
          << "write data to closed stream, return, errno=" << errno;
      // What was accepted already went out: report it, as POSIX does.
      return sent > 0 ? sent : -1;
    }
    sent += result;
    // A partial count is a success here: 400 of 1000 returns 400, and the caller sends the rest.
    // EAGAIN is reported when nothing at all was taken.
    if (!blocking) {
      if (sent != 0) return sent;
      SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoSend") << "EAGAIN return ...";
      socket->SetSocketError(EAGAIN);
      return -1;
    }
    // Length 0 must not leave here. An empty datagram that met EAGAIN has sent == length, both 0,
    // and would be reported as sent without having gone out.
    if (length > 0 && sent == length) break;
    int32_t timeout[2];
    // Read again before each wait, so the limit applies to a single wait and not to the whole
    // call. A send that keeps making progress can last longer than the time-out.
    int64_t timeout_ms = TimeoutMs(socket.get(), oxa::kTolmSoSndTimeo, timeout);
    if (timeout_ms >= 0) {
      SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoSend")
          << "set send timeout, tv_sec=" << timeout[0] << ", tv_usec=" << timeout[1];
    }
    oxa::TolmFdSet write{fd};
    int ready = SelectMs(nullptr, &write, nullptr, static_cast<int>(timeout_ms));
    if (ready == 0 && timeout_ms >= 0) {
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
          << "reach send timeout, tv_sec=" << timeout[0] << ", tv_usec=" << timeout[1];
      if (sent > 0) return sent;
      errno = EAGAIN;
      return -1;
    }
    if (ready < 0) {
      // The descriptor is gone: no busy loop on a failing select.
      if (sent > 0) return sent;
      errno = EBADF;
      return -1;
    }
    // The close may be what ended the wait, so the state is tested again before another attempt.
    if (socket->IsClosing()) {
      socket->SetSocketError(ClosedSendError(*socket));
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoSend")
          << "wait and found socket is waiting close return -1, errno=" << errno;
      return sent > 0 ? sent : -1;
    }
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoSend") << "flags=" << flags << " return count= " << sent;
  return sent;
}

int TolmSocketAgent::Send(int fd, const void* data, int length, int flags) {
  // An empty write sends nothing; on a connected datagram socket it is an
  // empty datagram, as Linux sends one.
  if (length == 0) {
    // The descriptor is looked up for its type and status alone; unknown ones, streams and
    // datagram sockets that are not established all return 0 with no error.
    std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
    if (!socket || socket->type != oxa::kTolmSockDgram ||
        socket->GetSocketStatus() != kSocketEstablished)
      return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The lambdas borrow bytes, length and sent by reference, so a transfer must not outlive this
  // call, on the loop as well as on the caller's thread.
  int result = DoSend(fd, length, flags, [&](const std::shared_ptr<TolmBaseSocketIf>& socket, int sent) {
    return RunTransfer(FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_send_call_back"), fd, socket,
                       BufferMode(*socket), socket->GetMessageLoop(),
                       [&](TolmBaseSocketIf* s) { return s->Send(bytes + sent, length - sent, flags); });
  });
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Send")
      << "flags=" << flags << ", buf len=" << length << ", send len=" << result;
  return result;
}

int TolmSocketAgent::SendTo(int fd, const void* data, int length, int flags,
                            const struct sockaddr* to, int to_length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return DoSend(fd, length, flags, [&](const std::shared_ptr<TolmBaseSocketIf>& socket, int sent) {
    return RunTransfer(FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_send_to_call_back"), fd, socket,
                       BufferMode(*socket), socket->GetMessageLoop(kLoopForSendTo, to, to_length),
                       [&](TolmBaseSocketIf* s) {
                         return s->SendTo(bytes + sent, length - sent, flags, to, to_length);
                       });
  });
}

// Makes one receive attempt. A non-zero count is final; a 0 is final when *again is false and
// means "call again" when it is true, as when a wait ended without data. *again is set on each way
// out.
int TolmSocketAgent::DoReceive(int fd, const std::shared_ptr<TolmBaseSocketIf>& socket, int flags,
                               const Transfer& inner, bool* again) {
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoReceive") << "flags=" << flags;
  if (!socket->IsConnected()) {
    socket->SetSocketError(ENOTCONN);
    *again = false;
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoReceive") << "return -1, errno=" << errno;
    return -1;
  }
  // A lambda because the answer is needed twice: before the wait and after it, when a close may
  // have begun. A closing socket counts as non-blocking, so a reader is not left waiting on it.
  auto blocking = [&] {
    return (flags & oxa::kTolmMsgDontWait) == 0 && !socket->IsNonBlocking() &&
           !socket->IsClosing();
  };
  *again = blocking();
  int ready;
  oxa::TolmFdSet read{fd};
  if (socket->IsClosing() && !socket->GetSocketManager()) {
    // Detached from its freed socket system, the socket has no manager to
    // serve a select and never blocks: what it still holds is read at once,
    // then its end. (A socket that never had a manager still fails below.)
    ready = 1;
  } else if (*again) {
    int32_t timeout[2];
    int64_t timeout_ms = TimeoutMs(socket.get(), oxa::kTolmSoRcvTimeo, timeout);
    if (timeout_ms >= 0) {
      SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoReceive")
          << "set receive timeout, tv_sec=" << timeout[0] << ", tv_usec=" << timeout[1];
    }
    ready = SelectMs(&read, nullptr, nullptr, static_cast<int>(timeout_ms));
    // With no limit set, a 0 from select is not a time-out; it falls through, and the caller's
    // loop tries again.
    if (ready == 0 && timeout_ms >= 0) {
      *again = false;
      errno = EAGAIN;
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoReceive")
          << "reach receive timeout, tv_sec=" << timeout[0] << ", tv_usec=" << timeout[1]
          << ", return -1, errno=" << errno;
      return -1;
    }
  } else {
    // A zero time-out polls, so readiness is learned without waiting.
    ready = SelectMs(&read, nullptr, nullptr, 0);
  }
  int count = 0;
  if (ready < 0) {
    *again = false;
    errno = EBADF;
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::DoReceive") << "return -1, errno=" << errno;
    return -1;
  }
  if (ready > 0) {
    count = inner(socket.get());
    // A datagram socket reads an empty datagram as 0 with errno 0, and
    // nothing as 0 with EAGAIN.
    if (count == 0 && errno == 0 && socket->type == oxa::kTolmSockDgram) {
      *again = false;
      return 0;
    }
  }
  *again = blocking();
  if (count != 0) return count;
  // Two meanings share this 0. With *again true the caller's loop runs once more; otherwise the
  // socket is closing with an empty buffer, and 0 is the end of the stream. In the remaining case
  // the caller gets EAGAIN.
  if (*again || socket->IsClosingOrTimeWaitWithEmptyRecvBuf()) {
    SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoReceive") << "flags=" << flags << " return count= 0";
    return 0;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::DoReceive") << "EAGAIN return ...";
  socket->SetSocketError(EAGAIN);
  return -1;
}

int TolmSocketAgent::Receive(int fd, void* buffer, int length, int flags) {
  if (length == 0) return 0;
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Receive") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  Transfer inner = [&](TolmBaseSocketIf* s) {
    return RunTransfer(FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_recv_call_back"), fd, socket,
                       FetchMode(*s), s->GetMessageLoop(),
                       [&](TolmBaseSocketIf* t) { return t->Recv(buffer, length, flags); });
  };
  bool again = true;
  int count;
  // Repeats while a blocking read came back with nothing; data, an error, an empty datagram or the
  // end of the stream ends it.
  do {
    count = DoReceive(fd, socket, flags, inner, &again);
  } while (count == 0 && again);
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Receive")
      << "recv_count=" << count << ", buf_len=" << length << ", flags=" << flags
      << ", errno=" << errno;
  return count;
}

int TolmSocketAgent::RecvFrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                              int* from_length, struct sockaddr* target, int* target_length) {
  if (length == 0) return 0;
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::RecvFrom") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  // The socket writes into records of ours; the caller gets at most its
  // given lengths, whatever address a peer chose.
  sockaddr_storage from_record{};
  sockaddr_storage target_record{};
  int from_got = 0;
  int target_got = 0;
  Transfer inner = [&](TolmBaseSocketIf* s) {
    return RunTransfer(FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_recv_from_call_back"), fd, socket,
                       FetchMode(*s), s->GetMessageLoop(kLoopForRecvFrom, nullptr, 0),
                       [&](TolmBaseSocketIf* t) {
                         // Set inside the transfer because both lengths are in/out and the loop
                         // may run it more than once; each attempt has to offer the full 16 bytes
                         // again.
                         from_got = sizeof(sockaddr_in);
                         target_got = sizeof(sockaddr_in);
                         return t->RecvFromWithProxy(
                             buffer, length, flags, reinterpret_cast<sockaddr*>(&from_record),
                             &from_got, target ? reinterpret_cast<sockaddr*>(&target_record) : nullptr,
                             target ? &target_got : nullptr);
                       });
  };
  bool again = true;
  int count;
  do {
    count = DoReceive(fd, socket, flags, inner, &again);
  } while (count == 0 && again);
  // An empty datagram has a source too.
  if (count >= 0) {
    IPEndPoint source;
    if (from && source.FromSockAddr(reinterpret_cast<sockaddr*>(&from_record), sizeof(sockaddr_in))) {
      WriteSocketAddress(source, from, from_length);
    } else if (from) {
      *from_length = 0;
    }
    IPEndPoint proxied;
    if (target &&
        proxied.FromSockAddr(reinterpret_cast<sockaddr*>(&target_record), sizeof(sockaddr_in))) {
      WriteSocketAddress(proxied, target, target_length);
    } else if (target) {
      *target_length = 0;
    }
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::RecvFrom") << "recv_count=" << count << ", flags=" << flags;
  return count;
}

int TolmSocketAgent::Select(oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
                            const struct timeval* timeout) {
  int timeout_ms = -1;
  // {2, 500000} becomes 2500. 2,147,484 seconds would be 2147484000 ms and is held at 2147483647.
  // Seconds are capped before the multiplication as well, so even the largest tv_sec stays within
  // 64 bits.
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      errno = EINVAL;
      return -1;
    }
    // 64 bits: the product of a large time-out must not wrap.
    timeout_ms = static_cast<int>(
        Saturate(static_cast<int64_t>(timeout->tv_usec / 1000) +
                 (timeout->tv_sec > kMaxTimeoutMs ? kMaxTimeoutMs : static_cast<int64_t>(timeout->tv_sec)) * 1000));
  }
  return SelectMs(read, write, except, timeout_ms);
}

int TolmSocketAgent::SelectMs(oxa::TolmFdSet* read, oxa::TolmFdSet* write,
                              oxa::TolmFdSet* except, int timeout_ms) {
  int first;
  // One descriptor picks the manager that serves the whole request, so the descriptors in the sets
  // are expected to share it. The except set is not consulted: a call with nothing but except gets
  // EINVAL.
  if (read && !read->empty()) {
    first = *read->begin();
  } else if (write && !write->empty()) {
    first = *write->begin();
  } else {
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<TolmSocketManagerIf> manager = GetSocketManager(first);
  if (!manager) {
    errno = EBADF;
    return -1;
  }
  // The request borrows the caller's sets and lives on this stack frame, so DoSelect must be done
  // with it when it returns.
  TolmSelectRequest request;
  request.loop = base::MessageLoop::current();
  request.read = read;
  request.write = write;
  request.except = except;
  request.timeout_ms = timeout_ms < 0 ? -1 : timeout_ms;
  return manager->DoSelect(&request);
}

}  // namespace net
