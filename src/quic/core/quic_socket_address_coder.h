// The fixed byte form of an IP endpoint carried under the tag CADR:
//
//   family (2, LE: 2 = IPv4, 10 = IPv6) | address (4 or 16, network order) |
//   port (2, LE)
//
// 8 bytes for IPv4, 20 for IPv6. The family code is the wire's own, never
// the host's AF_* value.
#ifndef NET_QUIC_QUIC_SOCKET_ADDRESS_CODER_H_
#define NET_QUIC_QUIC_SOCKET_ADDRESS_CODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/ip_endpoint.h"

namespace net {

class QuicSocketAddressCoder {
 public:
  QuicSocketAddressCoder();
  explicit QuicSocketAddressCoder(const IPEndPoint& address);
  ~QuicSocketAddressCoder();

  // Empty for an endpoint that is neither IPv4 nor IPv6.
  std::string Encode() const;
  // Accepts exactly one encoding: any other length or family fails and
  // leaves the decoded endpoint unchanged.
  bool Decode(const char* data, size_t length);

  const IPAddressNumber& ip() const { return address_.address(); }
  uint16_t port() const { return address_.port(); }
  const IPEndPoint& address() const { return address_; }

 private:
  IPEndPoint address_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_SOCKET_ADDRESS_CODER_H_
