/*
 * Converts a connect request between its fields and the 44-byte record. EncodeRecord() fills a
 * local copy and hands it over once the endpoints have fitted. The reading side is split:
 * RecordType() and RecordLength() serve the head, and DecodeBody() takes its 36 bytes as given, so
 * the head is to be looked at first.
 */
#include "tolm/connect_info_helper.h"

#include <cstring>

namespace net {
namespace {

// Four bytes rather than none, so PutEndpoint() accepts a helper whose endpoints were never set.
const IPAddressNumber kZeroV4 = {0, 0, 0, 0};

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Port 443 is stored as 01 BB and read back as (0x01 << 8) | 0xBB.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Address bytes at |address| and the port at |port|; false when not IPv4.
bool PutEndpoint(const IPEndPoint& endpoint, uint8_t* address, uint8_t* port) {
  if (endpoint.address().size() != 4) return false;
  memcpy(address, endpoint.address().data(), 4);
  PutBe16(port, endpoint.port());
  return true;
}
IPEndPoint GetEndpoint(const uint8_t* address, const uint8_t* port) {
  return IPEndPoint(IPAddressNumber(address, address + 4), Be16(port));
}

}  // namespace

ConnectInfoHelper::ConnectInfoHelper()
    : source(kZeroV4, 0), destination(kZeroV4, 0), proxy_target(kZeroV4, 0) {}

bool ConnectInfoHelper::EncodeRecord(uint8_t out[kRecordSize]) const {
  // Zero-filled so that the reserved head bytes, the last two body bytes and an empty proxy target
  // go out as zeros.
  uint8_t record[kRecordSize] = {};
  const uint32_t type = kConnectRequest;
  const uint16_t length = kBodySize;
  // memcpy keeps the host's byte order, which matches the head on a little-endian CPU; the body
  // goes through the Be helpers instead.
  memcpy(record, &type, 4);
  memcpy(record + 4, &length, 2);
  uint8_t* body = record + kHeadSize;
  PutBe32(body, protocol);
  PutBe32(body + 4, static_cast<uint32_t>(connection_id >> 32));
  PutBe32(body + 8, static_cast<uint32_t>(connection_id));
  PutBe32(body + 12, stream_id);
  // Both addresses come before both ports, so an endpoint's halves lie apart: source at 16 and 24,
  // destination at 20 and 26.
  if (!PutEndpoint(source, body + 16, body + 24)) return false;
  if (!PutEndpoint(destination, body + 20, body + 26)) return false;
  if (!proxy_target.address().empty() && !PutEndpoint(proxy_target, body + 28, body + 32)) {
    return false;
  }
  memcpy(out, record, kRecordSize);
  return true;
}

void ConnectInfoHelper::DecodeBody(const uint8_t body[kBodySize]) {
  protocol = Be32(body);
  // The high word is widened first, since shifting a 32-bit value by 32 is undefined.
  connection_id = (uint64_t{Be32(body + 4)} << 32) | Be32(body + 8);
  stream_id = Be32(body + 12);
  source = GetEndpoint(body + 16, body + 24);
  destination = GetEndpoint(body + 20, body + 26);
  // A proxy target sent empty comes back with a four-byte address, so address().empty() no longer
  // tells that there was none.
  proxy_target = GetEndpoint(body + 28, body + 32);
}

uint32_t ConnectInfoHelper::RecordType(const uint8_t record[kRecordSize]) {
  uint32_t type;
  memcpy(&type, record, 4);
  return type;
}

uint16_t ConnectInfoHelper::RecordLength(const uint8_t record[kRecordSize]) {
  uint16_t length;
  memcpy(&length, record + 4, 2);
  return length;
}

std::string ConnectInfoHelper::ToString() const {
  return "protocol=" + std::to_string(protocol) + " connection_id=" +
         std::to_string(connection_id) + " stream_id=" + std::to_string(stream_id) +
         " source=" + source.ToString() + " destination=" + destination.ToString() +
         " proxy_target=" + proxy_target.ToString();
}

}  // namespace net
