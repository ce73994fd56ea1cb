// The engine's side of the local route and DNS service protocol: the
// connection to 127.0.0.1:4100, the authorisation and one request with its
// 8-byte reply. All of it runs on "win_tun_control", one exchange at a time.
#ifndef VPN_LOCAL_SERVICE_CLIENT_H_
#define VPN_LOCAL_SERVICE_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace net {

// The connected socket; closed when the last holder lets go.
class ServiceSocket {
 public:
  explicit ServiceSocket(int fd) : fd_(fd) {}
  ~ServiceSocket();
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Connects, blocking, then switches to non-blocking mode; null (logged) on
// failure.
std::shared_ptr<ServiceSocket> CreateServiceSocket();
// Sends the 13-byte authorisation in one call and wipes |word|'s bytes; no
// reply is read. True when all 13 bytes went out.
bool AuthorizeServiceSocket(const ServiceSocket& socket, std::string* word);
// Sends the request in one call and waits, on the monotonic clock, up to
// |timeout_ms| for a reply of |reply_size| bytes (read in pieces). True when
// it arrived whole, answers |type| and reports success.
bool SendRequestAndWaitResponse(const ServiceSocket& socket, const uint8_t* request, size_t length,
                                uint8_t type, int timeout_ms, size_t reply_size);

// Tests point the client at a port of their own and shorten the waits
// (0 keeps the protocol's).
void SetLocalServiceForTest(uint16_t port, int short_timeout_ms, int long_timeout_ms);
// The protocol's time-out for |type|, or the shortened one in tests.
int ServiceReplyTimeoutMs(uint8_t type);

}  // namespace net

#endif  // VPN_LOCAL_SERVICE_CLIENT_H_
