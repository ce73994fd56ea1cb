// udpPacket: one datagram, or one layer-two UDP packet with its reassembly
// state, as it travels from its reader to its consumer, with an optional hop
// trace; RecvDatagram adds the sender. Inline: the epoll area, below the
// transport library, fills and reads it.
#ifndef TRANSPORT_UDP_PACKET_H_
#define TRANSPORT_UDP_PACKET_H_

#include <cinttypes>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/time.h"
#include "engine/registered_parameters.h"
#include "quic/core/framed_record.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_protocol.h"

namespace net {

// Datagram buffers hold two maximum packets: the longest datagram the
// receive path accepts.
inline constexpr int32_t kUdpPacketBufferSize = 2 * static_cast<int32_t>(kMaxPacketSize);

// Test clock of the hop trace (microseconds); null in production.
inline int64_t (*g_hop_trace_clock_for_test)() = nullptr;

struct udpPacket {
  // Where the payload starts inside |data|; null when readers take |data|
  // directly (the real-socket receive path).
  char* payload = nullptr;
  // Payload bytes in |data|.
  int32_t length = 0;
  // Layer-two packet: the total its header announces, header included; raw
  // datagram: the datagram's length.
  uint16_t framed_length = 0;
  // Sequence of a layer-two UDP packet.
  int32_t seq = 0;
  // Payload bytes gathered so far for a packet that arrives in pieces.
  int32_t received = 0;
  char header[UDP_PACKET_HEADSIZE] = {};
  char data[kUdpPacketBufferSize];
  // (label, monotonic microseconds) marks while system:DumpHop is on; the
  // wall-clock time of the first mark is kept for the printed line only.
  std::vector<std::pair<const char*, int64_t>> hop_trace;
  int64_t hop_first_wall_us = 0;

  void AddHopTrace(const char* label) {
    if (oxa::param::system_DumpHop().value() == 0) return;
    int64_t now;
    if (g_hop_trace_clock_for_test != nullptr) {
      now = g_hop_trace_clock_for_test();
      if (hop_trace.empty()) hop_first_wall_us = now;
    } else {
      now = (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
      if (hop_trace.empty()) {
        hop_first_wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      }
    }
    hop_trace.emplace_back(label, now);
  }

  // One information line: the first mark with its absolute time, every later
  // one with its distance from the one before.
  std::string HopTraceLine(int layer, uint64_t connection_id) const {
    std::string line = "Hop L" + std::to_string(layer) + " Id: " + std::to_string(connection_id) +
                       " len:" + std::to_string(length);
    char number[24];
    for (size_t i = 0; i < hop_trace.size(); ++i) {
      uint64_t value = i == 0 ? static_cast<uint64_t>(hop_first_wall_us)
                              : static_cast<uint64_t>(hop_trace[i].second - hop_trace[i - 1].second);
      snprintf(number, sizeof(number), "%" PRIu64, value);
      line += " \t:";
      line += hop_trace[i].first;
      line += " ";
      line += number;
      line += " ";
    }
    return line;
  }

  void DumpHopTrace(int layer, uint64_t connection_id) const {
    if (oxa::param::system_DumpHop().value() == 0 || hop_trace.empty()) return;
    LOG(INFO) << HopTraceLine(layer, connection_id);
  }
};

struct RecvDatagram {
  udpPacket packet;
  IPEndPoint from;
};

}  // namespace net

#endif  // TRANSPORT_UDP_PACKET_H_
