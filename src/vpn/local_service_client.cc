/*
 * Each exchange runs over one loopback TCP connection. A caller gets a holder from
 * CreateServiceSocket, passes it to AuthorizeServiceSocket, then to SendRequestAndWaitResponse
 * with a limit that ServiceReplyTimeoutMs can supply. The descriptor is non-blocking by the time
 * either sender sees it, so both count a short send as a failure instead of waiting for room.
 * Failures are logged and come back as null or false, and no step starts an exchange over. The
 * port and the two time-out overrides are atomics shared by all connections.
 */
#include "vpn/local_service_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "base/time.h"
#include "platform/local_service_protocol.h"

namespace net {

namespace {

std::atomic<uint16_t> g_port{platform::kLocalServicePort};
// Zero means no override, here and for the long time-out.
std::atomic<int> g_short_timeout_ms{0};
std::atomic<int> g_long_timeout_ms{0};

#define TUN_SERVICE_LOG(operation) LOG(INFO) << "WinTunService INFO LOG: " << operation << ", "

const char* ErrnoName(int error) {
  switch (error) {
    case EAGAIN: return "EAGAIN";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ECONNRESET: return "ECONNRESET";
    case EPIPE: return "EPIPE";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ENETUNREACH: return "ENETUNREACH";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EMFILE: return "EMFILE";
    default: return "errno";
  }
}

// The number keeps errors that ErrnoName does not list apart: on Linux EACCES reads "errno(13)".
std::string ErrorText(int error) { return std::string(ErrnoName(error)) + "(" + std::to_string(error) + ")"; }

}  // namespace

// The holder is the descriptor's sole owner, so nothing else may close the number that fd()
// returns.
ServiceSocket::~ServiceSocket() { close(fd_); }

void SetLocalServiceForTest(uint16_t port, int short_timeout_ms, int long_timeout_ms) {
  g_port.store(port);
  g_short_timeout_ms.store(short_timeout_ms);
  g_long_timeout_ms.store(long_timeout_ms);
}

int ServiceReplyTimeoutMs(uint8_t type) {
  const int standard = platform::ReplyTimeoutMs(type);
  // The override is chosen by comparing the protocol's limit, not by looking at the type. With
  // overrides of 50 and 200, a type whose limit is kLongReplyTimeoutMs waits 200 ms and the others
  // wait 50 ms.
  const int shortened = standard == platform::kLongReplyTimeoutMs ? g_long_timeout_ms.load() : g_short_timeout_ms.load();
  return shortened > 0 ? shortened : standard;
}

std::shared_ptr<ServiceSocket> CreateServiceSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TUN_SERVICE_LOG("WinTunService::CreateServiceSocket") << "error: Create Tcp Socket error: " << ErrorText(errno);
    return nullptr;
  }
  // Owned from here on, so each early return below closes the descriptor.
  auto holder = std::make_shared<ServiceSocket>(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_port.load());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    TUN_SERVICE_LOG("WinTunService::CreateServiceSocket") << "error: connect korvane service error: "
                                                          << ErrorText(errno);
    return nullptr;
  }
  // Done only after connect, which would otherwise return before the connection is made. The reply
  // loop needs it: a blocking recv could outlast its deadline.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    TUN_SERVICE_LOG("WinTunService::CreateServiceSocket")
        << "error: set korvane service socket to non-block error: " << ErrorText(errno);
    return nullptr;
  }
  return holder;
}

bool AuthorizeServiceSocket(const ServiceSocket& socket, std::string* word) {
  std::vector<uint8_t> payload(word->begin(), word->end());
  std::vector<uint8_t> request = platform::BuildRequest(platform::TYPE_AUTHORIZE, payload);
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
  const ssize_t sent = request.empty() ? -1 : send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  // Saved at once, because the calls that follow may change errno.
  const int error = errno;
  // All three copies of the word are wiped, whether or not the send worked. explicit_bzero is used
  // because a plain memset of dying buffers may be optimised away. The caller's string keeps its
  // length but holds zeros, so another attempt needs a fresh word.
  explicit_bzero(payload.data(), payload.size());
  explicit_bzero(request.data(), request.size());
  explicit_bzero(word->data(), word->size());
  if (sent != static_cast<ssize_t>(platform::kRequestHeaderSize + platform::kAuthWordLength)) {
    TUN_SERVICE_LOG("WinTunService::AuthorizeServiceSocket")
        << "error: authorize_service_socket cmd failed, send error=" << ErrorText(error);
    return false;
  }
  return true;
}

bool SendRequestAndWaitResponse(const ServiceSocket& socket, const uint8_t* request, size_t length,
                                uint8_t type, int timeout_ms, size_t reply_size) {
  const char* name = platform::RequestTypeName(type);
  const ssize_t sent = send(socket.fd(), request, length, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(length)) {
    TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse")
        << "error: type=" << name << " send error=" << ErrorText(errno);
    return false;
  }
  std::vector<uint8_t> reply(reply_size, 0);
  size_t received = 0;
  const base::TimeTicks start = base::TimeTicks::Now();
  // One deadline covers the whole reply, so pieces do not extend it: with a 1,000 ms limit, a
  // first piece at 400 ms leaves 600 ms for the rest.
  const base::TimeTicks deadline = start + base::TimeDelta::FromMilliseconds(timeout_ms);
  while (received < reply_size) {
    const int64_t left_ms = (deadline - base::TimeTicks::Now()).InMilliseconds();
    if (left_ms <= 0) break;
    pollfd p{socket.fd(), POLLIN, 0};
    // The result is not needed: after a time-out or a signal the non-blocking recv reports EAGAIN
    // and the loop looks at the clock again.
    poll(&p, 1, static_cast<int>(left_ms));
    const ssize_t n = recv(socket.fd(), reply.data() + received, reply_size - received, 0);
    if (n == 0) {
      TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse")
          << "error: type=" << name << " recv_bytes == 0, connect reset by peer!";
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse")
          << "error: type=" << name << " recv_bytes < 0, error=" << ErrorText(errno);
      break;
    }
    received += static_cast<size_t>(n);
  }
  // A closed connection or a receive error also ends here, after its own log line.
  if (received < reply_size) {
    TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse")
        << "error: type=" << name << " wait response time out, remain_read_bytes=" << reply_size - received;
    return false;
  }
  TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse")
      << "type=" << name << " ,cost_time_ms=" << (base::TimeTicks::Now() - start).InMilliseconds();
  // The size test comes first so that ReplySucceeded is not given fewer than kReplySize bytes; a
  // smaller |reply_size| therefore yields false.
  if (reply_size >= platform::kReplySize && platform::ReplySucceeded(reply.data(), type)) return true;
  TUN_SERVICE_LOG("WinTunService::SendRequestAndWaitResponse") << "error: type=" << name << " cmd failed!";
  return false;
}

}  // namespace net
