/*
 * Converts an IP endpoint to and from bytes: the constructor or a successful Decode sets the one
 * stored endpoint, and Encode serializes it.
 */
#include "quic/core/quic_socket_address_coder.h"

#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace net {

namespace {
constexpr uint16_t kIPv4WireFamily = 2;
constexpr uint16_t kIPv6WireFamily = 10;
}  // namespace

QuicSocketAddressCoder::QuicSocketAddressCoder() = default;
QuicSocketAddressCoder::QuicSocketAddressCoder(const IPEndPoint& address) : address_(address) {}
QuicSocketAddressCoder::~QuicSocketAddressCoder() = default;

std::string QuicSocketAddressCoder::Encode() const {
  uint16_t family;
  switch (address_.GetFamily()) {
    case ADDRESS_FAMILY_IPV4:
      family = kIPv4WireFamily;
      break;
    case ADDRESS_FAMILY_IPV6:
      family = kIPv6WireFamily;
      break;
    default:
      return std::string();
  }
  // Sized for the larger family, 2 + 16 + 2 = 20 bytes; an IPv4 endpoint fills only 8, so the
  // returned string is cut at the writer's length.
  char buffer[2 + kIPv6AddressSize + 2];
  QuicDataWriter writer(sizeof(buffer), buffer);
  writer.WriteUInt16(family);
  writer.WriteBytes(address_.address().data(), address_.address().size());
  writer.WriteUInt16(address_.port());
  return std::string(buffer, writer.length());
}

bool QuicSocketAddressCoder::Decode(const char* data, size_t length) {
  QuicDataReader reader(data, length);
  uint16_t family;
  if (!reader.ReadUInt16(&family)) return false;
  size_t address_len;
  if (family == kIPv4WireFamily) {
    address_len = kIPv4AddressSize;
  } else if (family == kIPv6WireFamily) {
    address_len = kIPv6AddressSize;
  } else {
    return false;
  }
  // The exact match rejects trailing bytes as well as short input: after the family, IPv4 needs 4
  // + 2 = 6 bytes left and IPv6 needs 18.
  if (reader.BytesRemaining() != address_len + 2) return false;
  IPAddressNumber ip(address_len);
  uint16_t port;
  if (!reader.ReadBytes(ip.data(), address_len) || !reader.ReadUInt16(&port)) return false;
  address_ = IPEndPoint(ip, port);
  return true;
}

}  // namespace net
