/*
 * Answers localhost questions without asking a resolver, and reads ports and address text out of
 * raw socket addresses. The host-name functions that take user input normalise it first and then
 * use the exact-match tests, which are case-sensitive themselves. The socket-address functions
 * check family and length before use and report a mismatch through the log and an empty, null or
 * -1 result.
 */
#include "quic/core/net_util.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "quic/core/winsock_init.h"

namespace net {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter s the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

SocketAddressStorage::SocketAddressStorage()
    : addr_len(sizeof(addr_storage)), addr(reinterpret_cast<sockaddr*>(&addr_storage)) {
  std::memset(&addr_storage, 0, sizeof(addr_storage));
}

// A memberwise copy would leave addr pointing into the other object, so it is aimed at this
// object's storage and only the addr_len valid bytes are copied.
SocketAddressStorage::SocketAddressStorage(const SocketAddressStorage& other)
    : addr_len(other.addr_len), addr(reinterpret_cast<sockaddr*>(&addr_storage)) {
  std::memset(&addr_storage, 0, sizeof(addr_storage));
  std::memcpy(&addr_storage, &other.addr_storage, addr_len);
}

// addr is const and already points at this object's storage, so it is left alone; bytes past
// addr_len keep their old content.
SocketAddressStorage& SocketAddressStorage::operator=(const SocketAddressStorage& other) {
  addr_len = other.addr_len;
  std::memcpy(&addr_storage, &other.addr_storage, addr_len);
  return *this;
}

int AddressFamilyToSockAddrFamily(int family) {
  switch (family) {
    case ADDRESS_FAMILY_UNSPECIFIED:
      return 0;
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
    default:
      LOG(ERROR) << "Unknown address family: " << family;
      return 0;
  }
}

std::string GetLocalHostName() {
  EnsureWinsockInit();
  char buffer[256] = {0};
  // The last byte is held back and stays 0, so the text is terminated even if a long name is cut
  // without a terminator.
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    VLOG(1) << "gethostname() failed with " << errno;
    return std::string();
  }
  return std::string(buffer);
}

// The result points into the caller's structure, is in network byte order and lives only as long
// as that structure. A length too short for the family also gives null.
const uint16_t* GetSockAddrPortField(const sockaddr* address, socklen_t address_len) {
  if (address != nullptr && address->sa_family == AF_INET &&
      address_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return &reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  }
  if (address != nullptr && address->sa_family == AF_INET6 &&
      address_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return &reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
  }
  LOG(ERROR) << "GetSockAddrPortField: not an IPv4 or IPv6 socket address";
  return nullptr;
}

int GetSockAddrPort(const sockaddr* address, socklen_t address_len) {
  const uint16_t* port_field = GetSockAddrPortField(address, address_len);
  // The int return type keeps -1 apart from every real port, 0 to 65535.
  return port_field ? ntohs(*port_field) : -1;
}

bool IsIPv6LocalhostName(std::string_view host) {
  return host == "localhost6" || host == "localhost6.localdomain6";
}

bool IsLocalhostName(std::string_view host) {
  return host == "localhost" || host == "localhost.localdomain" || EndsWith(host, ".localhost");
}

std::string NormalizeHostName(std::string_view host) {
  std::string normalized(host);
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only one dot goes: "LocalHost." becomes "localhost", while "localhost.." keeps a dot and
  // matches no localhost name.
  if (!normalized.empty() && normalized.back() == '.') normalized.pop_back();
  return normalized;
}

bool IsLocalhostHost(std::string_view host) {
  const std::string normalized = NormalizeHostName(host);
  if (IsLocalhostName(normalized) || IsIPv6LocalhostName(normalized)) return true;
  // Names that are not literals are expected here; keep the parser quiet.
  if (normalized.find_first_not_of("0123456789.") != std::string::npos) return false;
  IPAddressNumber address;
  if (!ParseIPLiteralToNumber(normalized, &address)) return false;
  return address.size() == kIPv4AddressSize && address[0] == 127;
}

bool ResolveLocalhostName(std::string_view host, uint16_t port,
                          std::vector<IPEndPoint>* endpoints) {
  const std::string normalized = NormalizeHostName(host);
  endpoints->clear();
  const bool ipv6_only = IsIPv6LocalhostName(normalized);
  if (!ipv6_only && !IsLocalhostName(normalized)) return false;
  IPAddressNumber ipv6_loopback(kIPv6AddressSize, 0);
  ipv6_loopback.back() = 1;
  endpoints->push_back(IPEndPoint(ipv6_loopback, port));
  if (!ipv6_only) endpoints->push_back(IPEndPoint({127, 0, 0, 1}, port));
  return true;
}

std::string SockAddrToAddressText(const sockaddr* address, socklen_t address_len) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!GetIPAddressFromSockAddr(address, address_len, &bytes, &length, nullptr)) {
    LOG(ERROR) << "SockAddrToAddressText: not an IPv4 or IPv6 socket address";
    return std::string();
  }
  return IPAddressToString(bytes, length);
}

std::string SockAddrToAddressTextWithPort(const sockaddr* address, socklen_t address_len) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  uint16_t port = 0;
  if (!GetIPAddressFromSockAddr(address, address_len, &bytes, &length, &port)) {
    LOG(ERROR) << "SockAddrToAddressTextWithPort: not an IPv4 or IPv6 socket address";
    return std::string();
  }
  return IPAddressToStringWithPort(bytes, length, port);
}

int MakeSocketNonBlocking(int fd) {
  int on = 1;
  // FIONBIO takes a pointer to the switch value; nonzero turns non-blocking mode on and leaves
  // other descriptor flags alone.
  return ioctl(fd, FIONBIO, &on);
}

}  // namespace net
