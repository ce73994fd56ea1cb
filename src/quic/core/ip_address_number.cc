/*
 * Converts IP addresses between text, socket structures and byte vectors, and compares them bit by
 * bit. The vector's length selects the address family throughout, so the functions branch on size
 * instead of carrying a type. Prefix matching brings mixed families to the 16-byte mapped form and
 * ends in CheckIPPrefixBits, which the reserved-range lookup also uses. Text parsing accepts IPv4
 * only, while formatting and matching handle both families.
 */
#include "quic/core/ip_address_number.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace net {

namespace {

// Its 12 bytes are the offset of the IPv4 part in a mapped address, and the source of the 96 bits
// added in MatchesIPPrefix.
constexpr uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// One dotted-quad part: 1 to 3 digits, no leading zero, at most 255.
bool ParseQuadPart(std::string_view part, uint8_t* out) {
  // Three digits bound the value at 999, so the sum below cannot overflow before the range test.
  if (part.empty() || part.size() > 3) return false;
  // "0" passes, "01" does not.
  if (part.size() > 1 && part[0] == '0') return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  *out = static_cast<uint8_t>(value);
  return true;
}

std::string IPv6ToString(const uint8_t* a) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  char buf[64];
  // Handled before the general form so that the last four bytes print as a dotted quad rather than
  // as two hex groups.
  if (std::memcmp(a, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) == 0) {
    std::snprintf(buf, sizeof(buf), "::ffff:%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return buf;
  }
  // RFC 5952: the longest run of two or more zero groups (the first on a
  // tie) becomes "::"; hex digits are lower case without leading zeros.
  int best_start = -1, best_len = 0;
  // The strict comparison keeps the first of equally long runs. For groups 1 0 0 2 0 0 0 3 the run
  // at index 4, length 3, wins and the text is 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as 0, not shortened.
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, because the loop's own increment takes the last step.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string_view TrimWhitespace(std::string_view s) {
  const char* kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  // Blank or empty text returns here, as npos is not a usable start for substr.
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

bool ParseIPLiteralToNumber(std::string_view literal, IPAddressNumber* number) {
  number->clear();
  if (literal.find(':') != std::string_view::npos) {
    LOG(ERROR) << "ParseIPLiteralToNumber: ipv6 not support";
    return false;
  }
  const size_t p1 = literal.find('.');
  // Each search runs only if the previous dot was found; npos + 1 wraps to 0 and would start again
  // from the beginning.
  const size_t p2 = p1 == std::string_view::npos ? p1 : literal.find('.', p1 + 1);
  const size_t p3 = p2 == std::string_view::npos ? p2 : literal.find('.', p2 + 1);
  if (p3 == std::string_view::npos) {
    LOG(ERROR) << "ParseIPLiteralToNumber: failed p1 && p2 && p3";
    return false;
  }
  uint8_t bytes[4];
  // A fourth dot lands in the last part and fails there as a non-digit or by length, so
  // "1.2.3.4.5" is refused. The output is filled only after all four parts parse.
  if (!ParseQuadPart(literal.substr(0, p1), &bytes[0]) ||
      !ParseQuadPart(literal.substr(p1 + 1, p2 - p1 - 1), &bytes[1]) ||
      !ParseQuadPart(literal.substr(p2 + 1, p3 - p2 - 1), &bytes[2]) ||
      !ParseQuadPart(literal.substr(p3 + 1), &bytes[3])) {
    LOG(ERROR) << "ParseIPLiteralToNumber: not a dotted-quad IPv4 literal";
    return false;
  }
  number->assign(bytes, bytes + 4);
  return true;
}

std::string IPAddressToString(const uint8_t* address, size_t address_len) {
  if (address_len == kIPv4AddressSize) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", address[0], address[1], address[2],
                  address[3]);
    return buf;
  }
  if (address_len == kIPv6AddressSize) return IPv6ToString(address);
  return std::string();
}

std::string IPAddressToString(const IPAddressNumber& address) {
  return IPAddressToString(address.data(), address.size());
}

std::string IPAddressToStringWithPort(const uint8_t* address, size_t address_len,
                                      uint16_t port) {
  const std::string text = IPAddressToString(address, address_len);
  // The brackets keep the port's colon apart from those of the address. An address of unsupported
  // length has empty text, leaving just ":port" from the line below.
  if (address_len == kIPv6AddressSize) return "[" + text + "]:" + std::to_string(port);
  return text + ":" + std::to_string(port);
}

std::string IPAddressToStringWithPort(const IPAddressNumber& address, uint16_t port) {
  return IPAddressToStringWithPort(address.data(), address.size(), port);
}

std::string IPAddressToByteString(const IPAddressNumber& address) {
  return std::string(address.begin(), address.end());
}

bool GetIPAddressFromSockAddr(const struct sockaddr* sock_addr, socklen_t sock_addr_len,
                              const uint8_t** address, size_t* address_len,
                              uint16_t* port) {
  // The length must cover the family field before it is read; the full structure size is then
  // checked per family. On failure no output is written.
  if (sock_addr == nullptr || sock_addr_len < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return false;
  }
  if (sock_addr->sa_family == AF_INET) {
    if (sock_addr_len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(sock_addr);
    *address = reinterpret_cast<const uint8_t*>(&addr->sin_addr);
    *address_len = kIPv4AddressSize;
    if (port) *port = ntohs(addr->sin_port);
    return true;
  }
  if (sock_addr->sa_family == AF_INET6) {
    if (sock_addr_len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(sock_addr);
    *address = reinterpret_cast<const uint8_t*>(&addr->sin6_addr);
    *address_len = kIPv6AddressSize;
    if (port) *port = ntohs(addr->sin6_port);
    return true;
  }
  return false;
}

IPAddressNumber IPv4NumberToMappedIPv6(const IPAddressNumber& ipv4_number) {
  // A wrong length is a programming error and aborts, since the copy below reads exactly 4 bytes.
  CHECK(ipv4_number.size() == kIPv4AddressSize);
  IPAddressNumber mapped(kIPv6AddressSize);
  std::memcpy(mapped.data(), kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix));
  std::memcpy(mapped.data() + sizeof(kIPv4MappedPrefix), ipv4_number.data(), kIPv4AddressSize);
  return mapped;
}

bool IsIPv4Mapped(const IPAddressNumber& address) {
  // The size test comes first so that the comparison never reads beyond a shorter vector.
  return address.size() == kIPv6AddressSize &&
         std::memcmp(address.data(), kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) == 0;
}

IPAddressNumber MappedIPv6ToIPv4Number(const IPAddressNumber& ipv6_number) {
  CHECK(IsIPv4Mapped(ipv6_number));
  return IPAddressNumber(ipv6_number.begin() + sizeof(kIPv4MappedPrefix), ipv6_number.end());
}

bool CheckIPPrefixBits(const IPAddressNumber& address, const uint8_t* prefix,
                       size_t prefix_length_in_bits) {
  if (prefix_length_in_bits > address.size() * 8) return false;
  const size_t whole_bytes = prefix_length_in_bits / 8;
  if (std::memcmp(address.data(), prefix, whole_bytes) != 0) return false;
  const size_t rest = prefix_length_in_bits % 8;
  // Needed for correctness at full length: with 32 bits on an IPv4 address the next byte would be
  // index 4, past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (address[whole_bytes] & mask) == (prefix[whole_bytes] & mask);
}

bool MatchesIPPrefix(const IPAddressNumber& address, const IPAddressNumber& prefix,
                     size_t prefix_length_in_bits) {
  auto usable = [](const IPAddressNumber& n) {
    return n.size() == kIPv4AddressSize || n.size() == kIPv6AddressSize;
  };
  if (!usable(address) || !usable(prefix)) return false;
  if (address.size() == prefix.size()) {
    return CheckIPPrefixBits(address, prefix.data(), prefix_length_in_bits);
  }
  if (address.size() == kIPv4AddressSize) {
    // The bit count stays as it is, since an IPv6 prefix already counts from the start of 16
    // bytes. Both numbers then have equal size, so the recursion ends after one step.
    return MatchesIPPrefix(IPv4NumberToMappedIPv6(address), prefix, prefix_length_in_bits);
  }
  return MatchesIPPrefix(address, IPv4NumberToMappedIPv6(prefix), prefix_length_in_bits + 96);
}

size_t CountCommonPrefixBits(const IPAddressNumber& a, const IPAddressNumber& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t diff = a[i] ^ b[i];
    if (diff == 0) continue;
    size_t bits = i * 8;
    // Ends because diff is nonzero here.
    for (uint8_t mask = 0x80; (diff & mask) == 0; mask >>= 1) ++bits;
    return bits;
  }
  return n * 8;
}

size_t CountMaskPrefixBits(const IPAddressNumber& mask) {
  return CountCommonPrefixBits(mask, IPAddressNumber(mask.size(), 0xFF));
}

bool ParseIPPrefixText(std::string_view text, IPAddressNumber* number,
                       size_t* prefix_length_in_bits) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  IPAddressNumber parsed;
  if (!ParseIPLiteralToNumber(TrimWhitespace(text.substr(0, slash)), &parsed)) return false;
  const std::string_view bits_text = TrimWhitespace(text.substr(slash + 1));
  if (bits_text.empty() || bits_text.size() > 3) return false;
  size_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<size_t>(c - '0');
  }
  // The parser yields 4 bytes, so the bound is 32; /0 is accepted.
  if (bits > parsed.size() * 8) return false;
  *number = std::move(parsed);
  *prefix_length_in_bits = bits;
  return true;
}

bool IsReservedIPAddress(const IPAddressNumber& address) {
  struct Range {
    uint8_t prefix[16];
    size_t bits;
  };
  static const Range kReservedIPv4[] = {
      {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},
      {{127, 0, 0, 0}, 8},    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},
      {{192, 0, 2, 0}, 24},   {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16},
      {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{224, 0, 0, 0}, 3},
  };
  // Selected by the leading bits alone; an IPv4-mapped address begins with a zero byte and so
  // falls in the first range, whatever IPv4 address it holds.
  static const Range kReservedIPv6[] = {
      {{0x00}, 8},       {{0x40}, 2},       {{0x80}, 2},       {{0xC0}, 3},
      {{0xE0}, 4},       {{0xF0}, 5},       {{0xF8}, 6},       {{0xFC}, 7},
      {{0xFE, 0x00}, 9}, {{0xFE, 0x80}, 10}, {{0xFE, 0xC0}, 10},
  };
  if (address.size() == kIPv4AddressSize) {
    for (const Range& r : kReservedIPv4) {
      if (CheckIPPrefixBits(address, r.prefix, r.bits)) return true;
    }
    return false;
  }
  if (address.size() == kIPv6AddressSize) {
    for (const Range& r : kReservedIPv6) {
      if (CheckIPPrefixBits(address, r.prefix, r.bits)) return true;
    }
  }
  // Reached by IPv6 addresses outside the table and by numbers of any other length, so an empty
  // address counts as not reserved.
  return false;
}

}  // namespace net
