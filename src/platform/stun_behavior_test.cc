/*
 * Classifies how a NAT maps one UDP socket by asking a STUN server which address it sees.
 * StunRunTest checks the prepared record, resolves the server, binds the socket and runs up to
 * three transactions in turn, comparing the mapped addresses they return. RunTransaction keeps the
 * send clock and hands arriving datagrams to ReadAnswers, which ignores whatever is not the
 * awaited answer. The transactions must share one socket, because mappings can only be compared
 * for the same local endpoint. The time divisor is the only state kept between runs.
 */
#include "platform/stun_behavior_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "platform/stun_message.h"

namespace platform {
namespace {

// Marks a record that went through StunPrepareRequest.
constexpr uint64_t kPreparedMark = 0x4F58415354554E31ull;  // "OXASTUN1"
constexpr char kBehaviorMode[] = "behavior";
// Read buffer: larger than kStunMaxDatagram so MSG_TRUNC tells oversized
// answers apart.
constexpr size_t kReceiveBufferSize = 2048;

// Atomic because a test may set it from a thread other than the one running transactions.
std::atomic<int> g_time_divisor{1};

using Clock = std::chrono::steady_clock;

std::string Text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// An address with family 0 equals nothing, not even another empty one, so absent addresses never
// count as a match.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET &&
         a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// IPv4 unicast: not 0.0.0.0/8, not multicast, not reserved or broadcast.
bool IsUnicast(const sockaddr_in& address) {
  // The top four bits are 0xE for multicast and 0xF for reserved and broadcast, so both fail the
  // comparison. Port 0 is refused as well, as is the family 0 of an absent address.
  const uint32_t ip = ntohl(address.sin_addr.s_addr);
  return address.sin_family == AF_INET && (ip >> 24) != 0 && (ip >> 28) < 0xE &&
         address.sin_port != 0;
}

// Owns the descriptor and closes it on every return path; copying is deleted so that it is closed
// once. Non-blocking mode is what lets ReadAnswers loop until nothing waits.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class TransactionOutcome { kAnswered, kFailed, kTimedOut };

// Starts as timed out, so RunTransaction can return it untouched when the clock runs out.
struct Transaction {
  TransactionOutcome outcome = TransactionOutcome::kTimedOut;
  StunBindingAnswer answer;
  // Where the answer came in (IP_PKTINFO); family 0 when not known.
  sockaddr_in arrived_at{};
};

bool NewTransactionId(StunTransactionId* id) {
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from the
  // bytes already filled.
  while (filled < id->size()) {
    const ssize_t n = ::getrandom(id->data() + filled, id->size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  return true;
}

// Reads every waiting datagram; returns true once one settled the
// transaction.
bool ReadAnswers(int fd, const sockaddr_in& server, const StunTransactionId& id,
                 Transaction* transaction) {
  for (;;) {
    uint8_t buffer[kReceiveBufferSize];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec iov{buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &message, MSG_TRUNC);
    if (n < 0) return false;  // drained (or an ICMP error queued: wait on)
    // The socket is not connected, so any host can reach it; only the exact address and port asked
    // may answer.
    if (!SameEndpoint(from, server)) {
      VLOG(1) << "stun: dropped datagram from " << Text(from) << ": stranger";
      continue;
    }
    // With MSG_TRUNC, n is the datagram's real length and can exceed the buffer. This check must
    // therefore come before the parser, which trusts n as its bound.
    if (static_cast<size_t>(n) > kStunMaxDatagram || (message.msg_flags & MSG_TRUNC)) {
      VLOG(1) << "stun: dropped datagram from " << Text(from) << ": oversized";
      continue;
    }
    StunBindingAnswer answer;
    // A late answer to an earlier transaction carries another id and is dropped here, leaving this
    // one waiting.
    const StunParseResult parsed =
        ParseStunBindingResponse(buffer, static_cast<size_t>(n), id, &answer);
    if (parsed.verdict == StunVerdict::kDropped) {
      VLOG(1) << "stun: dropped datagram from " << Text(from) << ": " << parsed.reason;
      continue;
    }
    if (parsed.verdict == StunVerdict::kFailed) {
      LOG(WARNING) << "stun: transaction to " << Text(server) << " failed: " << parsed.reason;
      transaction->outcome = TransactionOutcome::kFailed;
      return true;
    }
    transaction->outcome = TransactionOutcome::kAnswered;
    transaction->answer = answer;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because control data need not be aligned for in_pktinfo. Only the address is
        // known from it; the port stays 0.
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        transaction->arrived_at.sin_family = AF_INET;
        transaction->arrived_at.sin_addr = info.ipi_addr;
      }
    }
    return true;
  }
}

// One binding transaction to |server| with its retransmissions.
Transaction RunTransaction(int fd, const sockaddr_in& server) {
  Transaction transaction;
  StunTransactionId id;
  if (!NewTransactionId(&id)) {
    LOG(ERROR) << "stun: no random transaction id, errno=" << errno;
    transaction.outcome = TransactionOutcome::kFailed;
    return transaction;
  }
  const StunBindingRequestBytes request = WriteStunBindingRequest(id);
  // Read once, so that a change during the transaction cannot shift its send times.
  const int divisor = g_time_divisor.load();
  const Clock::time_point start = Clock::now();
  // Times count from the start, not from the last send, so delays do not add up. With divisor 10,
  // the 250 ms send falls due at 25 ms.
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms / divisor); };
  int sent = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (sent < kStunRetransmitCount && now >= at(kStunSendTimesMs[sent])) {
      // A failed send (no route yet, ICMP error) counts as sent: the next
      // retransmission tries again.
      ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&server), sizeof(server));
      ++sent;
      continue;
    }
    const Clock::time_point deadline = at(kStunGiveUpMs);
    if (now >= deadline) return transaction;
    // Sleeps until the next send or, after the last one, until the give-up time.
    const Clock::time_point wake =
        sent < kStunRetransmitCount ? std::min(at(kStunSendTimesMs[sent]), deadline) : deadline;
    // Rounding down would turn 0.3 ms into a zero wait and spin until the send is due.
    const auto wait_ms =
        std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait_ms));
    // After dropped datagrams, an interrupted poll or a time-out, the loop recomputes the wait
    // from the same start, so stray traffic cannot prolong the transaction.
    if (ready > 0 && ReadAnswers(fd, server, id, &transaction)) return transaction;
  }
}

bool Resolve(const char* host, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // A literal address needs no lookup. Either way the caller sets the port afterwards.
  if (::inet_pton(AF_INET, host, &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  // The hints limit results to AF_INET, so the address has sockaddr_in's size; the first one found
  // is used.
  std::memcpy(out, found->ai_addr, sizeof(*out));
  ::freeaddrinfo(found);
  return true;
}

void Store(const sockaddr_in& address, sockaddr_storage* slot, uint32_t* length) {
  // Clears the rest of the larger slot, which the copy does not reach.
  std::memset(slot, 0, sizeof(*slot));
  std::memcpy(slot, &address, sizeof(address));
  *length = sizeof(address);
}

// Sets errno and passes the code through, so a failing check can do both in one return.
int Fail(int code, int error) {
  errno = error;
  return code;
}

}  // namespace

void StunPrepareRequest(StunRequestRecord* request) {
  if (!request) return;
  *request = StunRequestRecord{};
  request->prepared = kPreparedMark;
  request->mode = kBehaviorMode;
}

// Zero or a negative divisor becomes 1, which keeps the division in RunTransaction valid.
void SetStunTimeDivisorForTesting(int divisor) { g_time_divisor = divisor > 0 ? divisor : 1; }

int StunRunTest(const StunRequestRecord* request, StunResultRecord* result) {
  // The null checks come first, as the later conditions read through these pointers. The mode is
  // compared by content, so the caller may pass its own string.
  if (!request || !result || request->prepared != kPreparedMark || !request->server_host ||
      !request->mode || std::strcmp(request->mode, kBehaviorMode) != 0)
    return Fail(kStunBadRequest, EINVAL);
  // Steps that are never reached leave their fields at 0, which for the NAT type means unknown.
  std::memset(result, 0, sizeof(*result));

  // Zeroed, so a null local address binds to any address, and local port 0 lets the kernel choose.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(request->local_port);
  if (request->local_address &&
      ::inet_pton(AF_INET, request->local_address, &local.sin_addr) != 1)
    return Fail(kStunSocketFailed, EINVAL);
  sockaddr_in primary;
  if (!Resolve(request->server_host, &primary)) return Fail(kStunUnresolvedServer, EHOSTUNREACH);
  primary.sin_port = htons(request->server_port);

  UdpSocket socket;
  if (socket.fd() < 0) return kStunSocketFailed;
  const int on = 1;
  // IP_PKTINFO must be on before answers arrive, or they would not carry the address they came to.
  if (::setsockopt(socket.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
    return kStunSocketFailed;
  socklen_t bound_length = sizeof(local);
  // Replaces the requested port with the bound one; with a requested port of 0, the comparison
  // against the mapped address would otherwise never match.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &bound_length) != 0)
    return kStunSocketFailed;

  // Test I: the binding test proper.
  const Transaction first = RunTransaction(socket.fd(), primary);
  if (first.outcome != TransactionOutcome::kAnswered) return kStunTestRan;
  // Bound to any address: report the one the answer came to, so that no
  // result carries 0.0.0.0.
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    if (first.arrived_at.sin_family != AF_INET) {
      LOG(WARNING) << "stun: no destination address on the answer";
      return kStunTestRan;
    }
    local.sin_addr = first.arrived_at.sin_addr;
  }
  // Stored before the mapping tests, so a later time-out still leaves the binding result with the
  // caller.
  result->binding_success = 1;
  Store(local, &result->local, &result->local_length);
  Store(first.answer.mapped, &result->mapped, &result->mapped_length);

  // The server saw the socket's own address and port, so nothing translates it and no further test
  // is needed.
  if (SameEndpoint(first.answer.mapped, local)) {
    result->behavior_success = 1;
    result->nat_type = 1;
    return kStunTestRan;
  }
  const sockaddr_in other = first.answer.other;
  // Both parts must differ from the primary: test II relies on a new IP, test III on a new port.
  if (!IsUnicast(other) || other.sin_addr.s_addr == primary.sin_addr.s_addr ||
      other.sin_port == primary.sin_port) {
    VLOG(1) << "stun: no usable other address from " << Text(primary);
    return kStunTestRan;
  }
  // Test II: the other IP, the primary port.
  sockaddr_in second_server = other;
  // With primary A:3478 and other B:3479, test II asks B:3478 and test III asks B:3479, changing
  // one part at a time.
  second_server.sin_port = primary.sin_port;
  const Transaction second = RunTransaction(socket.fd(), second_server);
  if (second.outcome != TransactionOutcome::kAnswered) return kStunTestRan;
  // A new destination IP kept the same mapping, so it does not depend on the endpoint.
  if (SameEndpoint(second.answer.mapped, first.answer.mapped)) {
    result->behavior_success = 1;
    result->nat_type = 2;
    return kStunTestRan;
  }
  // Test III: the other IP and port.
  const Transaction third = RunTransaction(socket.fd(), other);
  if (third.outcome != TransactionOutcome::kAnswered) return kStunTestRan;
  result->behavior_success = 1;
  // Only the port changed since test II: an equal mapping depends on the address alone (3), a
  // different one on the port too (4).
  result->nat_type = SameEndpoint(third.answer.mapped, second.answer.mapped) ? 3 : 4;
  return kStunTestRan;
}

}  // namespace platform
