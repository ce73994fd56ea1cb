// The address number: the bytes of an IP address in network order. Its
// length tells the kind: 4 bytes IPv4, 16 bytes IPv6, empty for none.
#ifndef NET_BASE_IP_ADDRESS_NUMBER_H_
#define NET_BASE_IP_ADDRESS_NUMBER_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

using IPAddressNumber = std::vector<unsigned char>;

constexpr size_t kIPv4AddressSize = 4;
constexpr size_t kIPv6AddressSize = 16;

// Parses a dotted-quad IPv4 literal exactly as inet_pton(AF_INET) does:
// four decimal parts 0..255, no leading zeros, no signs, no white space,
// nothing before or after. Anything with a colon (IPv6, or an address with
// a port) is refused: the system runs over IPv4. On failure |number| is
// left empty and an error is logged.
bool ParseIPLiteralToNumber(std::string_view literal, IPAddressNumber* number);

// Dotted quad for 4 bytes, RFC 5952 text for 16 bytes, empty otherwise.
std::string IPAddressToString(const uint8_t* address, size_t address_len);
std::string IPAddressToString(const IPAddressNumber& address);

// "a.b.c.d:port", "[v6]:port" for 16-byte addresses.
std::string IPAddressToStringWithPort(const uint8_t* address, size_t address_len,
                                      uint16_t port);
std::string IPAddressToStringWithPort(const IPAddressNumber& address, uint16_t port);

// The raw address bytes as a byte string of the same length.
std::string IPAddressToByteString(const IPAddressNumber& address);

// Reads an AF_INET or AF_INET6 socket address in place: |address| points
// into |sock_addr|. |port| (host order) is written only when given.
bool GetIPAddressFromSockAddr(const struct sockaddr* sock_addr,
                              socklen_t sock_addr_len,
                              const uint8_t** address, size_t* address_len,
                              uint16_t* port);

// The 16-byte IPv4-mapped form ::ffff:a.b.c.d and back.
IPAddressNumber IPv4NumberToMappedIPv6(const IPAddressNumber& ipv4_number);
IPAddressNumber MappedIPv6ToIPv4Number(const IPAddressNumber& ipv6_number);
bool IsIPv4Mapped(const IPAddressNumber& address);

// Whether the first |prefix_length_in_bits| bits of |address| equal those of
// |prefix|. An IPv4 number compared with an IPv6 one is mapped first.
// Numbers that are neither 4 nor 16 bytes long never match.
bool MatchesIPPrefix(const IPAddressNumber& address, const IPAddressNumber& prefix,
                     size_t prefix_length_in_bits);
bool CheckIPPrefixBits(const IPAddressNumber& address, const uint8_t* prefix,
                       size_t prefix_length_in_bits);

// Leading bits in which two numbers of the same length agree.
size_t CountCommonPrefixBits(const IPAddressNumber& a, const IPAddressNumber& b);
// Leading one bits of a netmask.
size_t CountMaskPrefixBits(const IPAddressNumber& mask);

// "a.b.c.d/bits" (white space around either part allowed).
bool ParseIPPrefixText(std::string_view text, IPAddressNumber* number,
                       size_t* prefix_length_in_bits);

// Whether the address lies in a private, reserved or special-use range.
bool IsReservedIPAddress(const IPAddressNumber& address);

}  // namespace net

#endif  // NET_BASE_IP_ADDRESS_NUMBER_H_
