/*
 * Keeps an address as raw bytes plus a host-order port and lets the byte count alone decide the
 * family: 4 is IPv4, 16 is IPv6, and anything else, such as the empty default, has no family.
 * ToSockAddr and FromSockAddr carry the pair to and from the system's socket structures, where the
 * port is in network order. The text forms come from the address helpers.
 */
#include "quic/core/ip_endpoint.h"

#include <netinet/in.h>

#include <cstring>

#include "base/logging.h"

namespace net {

IPEndPoint::IPEndPoint() : port_(0) {}

IPEndPoint::IPEndPoint(const IPAddressNumber& address, uint16_t port)
    : address_(address), port_(port) {}

IPEndPoint::IPEndPoint(const IPEndPoint&) = default;
IPEndPoint& IPEndPoint::operator=(const IPEndPoint&) = default;
IPEndPoint::~IPEndPoint() = default;

AddressFamily IPEndPoint::GetFamily() const {
  switch (address_.size()) {
    case kIPv4AddressSize:
      return ADDRESS_FAMILY_IPV4;
    case kIPv6AddressSize:
      return ADDRESS_FAMILY_IPV6;
    default:
      return ADDRESS_FAMILY_UNSPECIFIED;
  }
}

int IPEndPoint::GetSockAddrFamily() const {
  switch (address_.size()) {
    case kIPv4AddressSize:
      return AF_INET;
    case kIPv6AddressSize:
      return AF_INET6;
    default:
      LOG(ERROR) << "Bad IP address";
      return 0;
  }
}

bool IPEndPoint::ToSockAddr(struct sockaddr* address, socklen_t* address_length) const {
  if (address == nullptr || address_length == nullptr) return false;
  switch (address_.size()) {
    case kIPv4AddressSize: {
      // The length is an input first, the room in the caller's buffer, and an output only once
      // that room is enough; on failure it keeps its old value.
      if (*address_length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
      *address_length = sizeof(sockaddr_in);
      // Built in a zeroed local and copied out bytewise, so the caller's buffer needs no
      // sockaddr_in alignment and sin_zero holds no stack bytes.
      sockaddr_in addr;
      std::memset(&addr, 0, sizeof(addr));
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      std::memcpy(&addr.sin_addr, address_.data(), kIPv4AddressSize);
      std::memcpy(address, &addr, sizeof(addr));
      return true;
    }
    case kIPv6AddressSize: {
      if (*address_length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
      *address_length = sizeof(sockaddr_in6);
      sockaddr_in6 addr6;
      // Zeroing also sets the flow information and scope id to 0; the endpoint stores neither.
      std::memset(&addr6, 0, sizeof(addr6));
      addr6.sin6_family = AF_INET6;
      addr6.sin6_port = htons(port_);
      std::memcpy(&addr6.sin6_addr, address_.data(), kIPv6AddressSize);
      std::memcpy(address, &addr6, sizeof(addr6));
      return true;
    }
    default:
      return false;
  }
}

bool IPEndPoint::FromSockAddr(const struct sockaddr* address, socklen_t address_length) {
  if (address == nullptr) return false;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  uint16_t port = 0;
  if (!GetIPAddressFromSockAddr(address, address_length, &bytes, &length, &port)) {
    return false;
  }
  address_.assign(bytes, bytes + length);
  port_ = port;
  return true;
}

std::string IPEndPoint::ToString() const { return IPAddressToStringWithPort(address_, port_); }

std::string IPEndPoint::ToStringWithoutPort() const { return IPAddressToString(address_); }

bool IPEndPoint::operator==(const IPEndPoint& that) const {
  return address_ == that.address_ && port_ == that.port_;
}

bool IPEndPoint::operator<(const IPEndPoint& that) const {
  // Length goes first because byte order alone would mix the families: ::1 starts with 0 and would
  // sort before 10.0.0.1.
  if (address_.size() != that.address_.size()) return address_.size() < that.address_.size();
  if (address_ == that.address_) return port_ < that.port_;
  return address_ < that.address_;
}

}  // namespace net
