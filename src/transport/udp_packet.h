// udpPacket: one received datagram as it travels from the receive thread to
// its reader, with an optional hop trace; RecvDatagram adds the sender.
#ifndef TRANSPORT_UDP_PACKET_H_
#define TRANSPORT_UDP_PACKET_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/time.h"
#include "engine/registered_parameters.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_protocol.h"

namespace net {

// Datagram buffers hold two maximum packets: the longest datagram the
// receive path accepts.
inline constexpr int32_t kUdpPacketBufferSize = 2 * static_cast<int32_t>(kMaxPacketSize);

struct udpPacket {
  int32_t length = 0;
  // Set only by the layer-two trace of the receive path.
  int32_t seq = 0;
  char data[kUdpPacketBufferSize];
  // (label, monotonic microseconds) marks while system:DumpHop is on.
  std::vector<std::pair<const char*, int64_t>> hop_trace;

  void AddHopTrace(const char* label) {
    if (oxa::param::system_DumpHop().value() == 0) return;
    hop_trace.emplace_back(label, (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds());
  }

  void DumpHopTrace(int layer, uint64_t connection_id) const {
    if (hop_trace.empty()) return;
    int64_t first = hop_trace.front().second;
    for (const auto& mark : hop_trace) {
      LOG(INFO) << "hop L" << layer << " connectionId=" << connection_id << " " << mark.first
                << " +" << (mark.second - first) << "us";
    }
  }
};

struct RecvDatagram {
  udpPacket packet;
  IPEndPoint from;
};

}  // namespace net

#endif  // TRANSPORT_UDP_PACKET_H_
