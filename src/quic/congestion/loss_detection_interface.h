// Decides which in-flight packets below the largest acked one are lost, and
// when to ask again for a packet that is not lost yet but soon will be.
#ifndef QUIC_CONGESTION_LOSS_DETECTION_INTERFACE_H_
#define QUIC_CONGESTION_LOSS_DETECTION_INTERFACE_H_

#include <memory>
#include <set>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicUnackedPacketMap;
class RttStats;

enum LossDetectionType : int32_t {
  kNack = 0,  // TcpLossAlgorithm
  kTime = 1,  // TimeLossAlgorithm
};

using PacketNumberSet = std::set<QuicPacketNumber>;

class LossDetectionInterface {
 public:
  // Null, with an error line, for an unknown type.
  static std::unique_ptr<LossDetectionInterface> Create(LossDetectionType loss_type);

  virtual ~LossDetectionInterface() = default;

  virtual LossDetectionType GetLossDetectionType() const = 0;

  // Clears the loss timeout first; may set it again.
  virtual PacketNumberSet DetectLostPackets(const QuicUnackedPacketMap& unacked_packets,
                                            QuicTime now,
                                            QuicPacketNumber largest_observed,
                                            const RttStats& rtt_stats) = 0;

  // Zero when no timer is wanted; otherwise the sent packet manager's alarm
  // runs in loss mode until then.
  virtual QuicTime GetLossTimeout() const = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_LOSS_DETECTION_INTERFACE_H_
