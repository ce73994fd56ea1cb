// Helpers beside the address types: host-name and localhost tests,
// socket-address text forms and the non-blocking switch of a socket.
#ifndef NET_BASE_NET_UTIL_H_
#define NET_BASE_NET_UTIL_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/ip_endpoint.h"

namespace net {

// A socket address with room for any family, and its valid length.
struct SocketAddressStorage {
  SocketAddressStorage();
  SocketAddressStorage(const SocketAddressStorage& other);
  SocketAddressStorage& operator=(const SocketAddressStorage& other);

  sockaddr_storage addr_storage;
  socklen_t addr_len;
  // Always points at this record's own addr_storage.
  sockaddr* const addr;
};

// ADDRESS_FAMILY_IPV4 -> AF_INET, ADDRESS_FAMILY_IPV6 -> AF_INET6,
// unspecified -> 0; anything else logs an error and gives 0.
int AddressFamilyToSockAddrFamily(int family);

// The host name, or empty (with a verbose log line) when the system gives
// none.
std::string GetLocalHostName();

// The port field of an AF_INET or AF_INET6 socket address, or null (with an
// error log) for any other family.
const uint16_t* GetSockAddrPortField(const sockaddr* address, socklen_t address_len);
// That port in host order, or -1 when there is none.
int GetSockAddrPort(const sockaddr* address, socklen_t address_len);

// Exactly "localhost6" or "localhost6.localdomain6".
bool IsIPv6LocalhostName(std::string_view host);
// "localhost", "localhost.localdomain", or any name ending in ".localhost".
bool IsLocalhostName(std::string_view host);
// ASCII lower case with one trailing dot removed.
std::string NormalizeHostName(std::string_view host);
// A localhost name, or an IPv4 literal in 127.0.0.0/8.
bool IsLocalhostHost(std::string_view host);
// For a localhost name: [::1]:port and, unless it names IPv6 only,
// 127.0.0.1:port. False (with an empty list) for any other name.
bool ResolveLocalhostName(std::string_view host, uint16_t port, std::vector<IPEndPoint>* endpoints);

// The address text of an AF_INET or AF_INET6 socket address; empty with an
// error log for anything else.
std::string SockAddrToAddressText(const sockaddr* address, socklen_t address_len);
std::string SockAddrToAddressTextWithPort(const sockaddr* address, socklen_t address_len);

// Sets FIONBIO; the system's result (0 on success).
int MakeSocketNonBlocking(int fd);

}  // namespace net

#endif  // NET_BASE_NET_UTIL_H_
