// An IP address number with a port: the value type every socket, handshake
// value and log line uses to name a network endpoint.
#ifndef NET_BASE_IP_ENDPOINT_H_
#define NET_BASE_IP_ENDPOINT_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "quic/core/ip_address_number.h"

namespace net {

enum AddressFamily {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

class IPEndPoint {
 public:
  IPEndPoint();
  IPEndPoint(const IPAddressNumber& address, uint16_t port);
  IPEndPoint(const IPEndPoint&);
  IPEndPoint& operator=(const IPEndPoint&);
  ~IPEndPoint();

  const IPAddressNumber& address() const { return address_; }
  // Host byte order.
  uint16_t port() const { return port_; }

  // ADDRESS_FAMILY_IPV4 for 4 bytes, ADDRESS_FAMILY_IPV6 for 16, else
  // unspecified.
  AddressFamily GetFamily() const;
  // AF_INET or AF_INET6; any other address length logs "Bad IP address"
  // and gives 0.
  int GetSockAddrFamily() const;

  // Writes a sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes) and sets
  // |*address_length| to its size. False when the buffer is too small or the
  // endpoint has no IPv4/IPv6 address.
  bool ToSockAddr(struct sockaddr* address, socklen_t* address_length) const;
  // Takes address and port from an AF_INET or AF_INET6 socket address;
  // leaves the endpoint unchanged and gives false for anything else.
  bool FromSockAddr(const struct sockaddr* address, socklen_t address_length);

  // "a.b.c.d:port" or "[v6]:port".
  std::string ToString() const;
  std::string ToStringWithoutPort() const;

  bool operator==(const IPEndPoint& that) const;
  bool operator!=(const IPEndPoint& that) const { return !(*this == that); }
  // Shorter addresses first (IPv4 before IPv6), then the bytes, then the
  // port.
  bool operator<(const IPEndPoint& that) const;

 private:
  IPAddressNumber address_;
  uint16_t port_;
};

}  // namespace net

#endif  // NET_BASE_IP_ENDPOINT_H_
