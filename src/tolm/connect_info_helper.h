// ConnectInfoHelper: what a layer-two connect request says about an
// application socket's data stream, and its record on stream 5.
//
// Record, 44 bytes; the head little-endian, the body in network order:
//
//   0     4     6     8         12        16        20     24     28     32     34     36     40     42
//   +-----+-----+-----+---------+---------+---------+------+------+------+------+------+------+------+
//   |type |len  |resv | protocol| conn hi | conn lo | strm | src  | dst  | src  | dst  |proxy |proxy | pad |
//   |  0  | 36  |  0  |         |         |         |  id  | addr | addr | port | port | addr | port |     |
//   +-----+-----+-----+---------+---------+---------+------+------+------+------+------+------+------+
//
// An empty proxy target is sent as zeros and read back as 0.0.0.0 port 0.
#ifndef TOLM_CONNECT_INFO_HELPER_H_
#define TOLM_CONNECT_INFO_HELPER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/ip_endpoint.h"

namespace net {

class ConnectInfoHelper {
 public:
  static constexpr uint32_t kConnectRequest = 0;
  static constexpr size_t kHeadSize = 8;
  static constexpr size_t kBodySize = 36;
  static constexpr size_t kRecordSize = kHeadSize + kBodySize;
  static constexpr uint32_t kProtocolTcp = 6;
  static constexpr uint32_t kProtocolUdp = 17;

  // Zeroed IPv4 endpoints.
  ConnectInfoHelper();

  // The whole record; false (nothing written) when the source or the
  // destination is not IPv4, or the proxy target is neither empty nor IPv4.
  bool EncodeRecord(uint8_t out[kRecordSize]) const;
  // The body of a record (its 36 bytes after the head).
  void DecodeBody(const uint8_t body[kBodySize]);
  // The head's type and length.
  static uint32_t RecordType(const uint8_t record[kRecordSize]);
  static uint16_t RecordLength(const uint8_t record[kRecordSize]);

  // Every field, for log lines.
  std::string ToString() const;

  uint32_t protocol = 0;
  uint64_t connection_id = 0;
  uint32_t stream_id = 0;
  IPEndPoint source;
  IPEndPoint destination;
  IPEndPoint proxy_target;
};

}  // namespace net

#endif  // TOLM_CONNECT_INFO_HELPER_H_
