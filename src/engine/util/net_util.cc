/*
 * Resolves host names and converts IPv4 addresses between socket structures, 32-bit values and
 * dotted text. resolve_host gets its text from addr_ntop and skips entries that it rejects. The
 * 32-bit values stay in network order, so IpToString and IpStringToAddr reverse each other without
 * swapping bytes.
 */
#include "engine/util/net_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"

namespace oxa {

bool resolve_host(const std::string& host, std::vector<std::string>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    LOG(INFO) << "getaddrinfo error for " << host << ": " << ::gai_strerror(rc);
    return false;
  }
  // The texts are copies, so they outlast the list, which is freed after the loop.
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    std::string text = addr_ntop(ai->ai_addr, ai->ai_addrlen);
    if (text.empty()) continue;
    LOG(INFO) << "address: " << text;
    out->push_back(text);
  }
  ::freeaddrinfo(result);
  return !out->empty();
}

}  // namespace oxa

std::string addr_ntop(const struct sockaddr* addr, socklen_t length) {
  // The length is checked before the cast, since sin_addr of a shorter structure would lie past
  // its end.
  if (!addr || addr->sa_family != AF_INET || length < sizeof(sockaddr_in)) {
    LOG(INFO) << "addr_ntop: nonsupport AF_xxx: " << (addr ? addr->sa_family : -1) << ", "
              << "len " << length;
    return std::string();
  }
  char text[INET_ADDRSTRLEN];
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) {
    LOG(INFO) << "inet_ntop fail!";
    return std::string();
  }
  return text;
}

std::string IpToString(uint32_t address) {
  in_addr in;
  in.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &in, text, sizeof(text))) {
    LOG(INFO) << "inet_ntop Failed, error=" << std::strerror(errno);
    return "ERROR";
  }
  return text;
}

uint32_t IpStringToAddr(const std::string& text) {
  in_addr in;
  if (::inet_pton(AF_INET, text.c_str(), &in) != 1) return 0xFFFFFFFFu;
  return in.s_addr;
}

// Checks neither pointer nor family, so the caller must pass an IPv4 address. The port is swapped
// to host order for printing.
std::string SockaddrToString(const struct sockaddr* addr) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  return IpToString(in->sin_addr.s_addr) + ":" + std::to_string(ntohs(in->sin_port));
}
