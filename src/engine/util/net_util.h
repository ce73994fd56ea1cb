// Host-name resolution and IPv4 address text.
#ifndef ENGINE_UTIL_NET_UTIL_H_
#define ENGINE_UTIL_NET_UTIL_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oxa {

// Clears |out| and appends the dotted text of every IPv4 address of |host|;
// false on a resolver error (logged) or when there is none.
bool resolve_host(const std::string& host, std::vector<std::string>* out);

}  // namespace oxa

// Dotted text of an IPv4 socket address; empty (logged) for other families.
std::string addr_ntop(const struct sockaddr* addr, socklen_t length);
// Dotted text of an IPv4 address in network order.
std::string IpToString(uint32_t address);
// The address in network order; 0xFFFFFFFF for a text that is no IPv4
// address.
uint32_t IpStringToAddr(const std::string& text);
// "a.b.c.d:port" of an IPv4 socket address.
std::string SockaddrToString(const struct sockaddr* addr);

#endif  // ENGINE_UTIL_NET_UTIL_H_
