// Entropy of every sent packet: gives the cumulative hash for STOP_WAITING
// frames and checks the hash the peer puts in its ACK frames.
#ifndef QUIC_CONGESTION_QUIC_SENT_ENTROPY_MANAGER_H_
#define QUIC_CONGESTION_QUIC_SENT_ENTROPY_MANAGER_H_

#include <deque>

#include "quic/core/quic_protocol.h"

namespace net {

class QuicSentEntropyManager {
 public:
  QuicSentEntropyManager() = default;
  virtual ~QuicSentEntropyManager() = default;
  QuicSentEntropyManager(const QuicSentEntropyManager&) = delete;
  QuicSentEntropyManager& operator=(const QuicSentEntropyManager&) = delete;

  // Printed at the start of every log line.
  void set_connection_id(QuicConnectionId connection_id) { connection_id_ = connection_id; }

  // Every sent number, in order.
  void RecordPacketEntropyHash(QuicPacketNumber packet_number,
                               QuicPacketEntropyHash entropy_hash);
  // False for a number below the last one given to a STOP_WAITING frame;
  // the connection then sends no STOP_WAITING.
  bool CanUpdateCumulativeEntropy(QuicPacketNumber packet_number) const;
  // The hash of every sent packet up to |packet_number|.
  QuicPacketEntropyHash GetCumulativeEntropy(QuicPacketNumber packet_number);
  // Whether the peer's hash matches what it says it received.
  bool IsValidEntropy(QuicPacketNumber largest_observed,
                      const PacketNumberQueue& missing_packets,
                      QuicPacketEntropyHash entropy_hash);
  // Forgets the entropy of packets below |packet_number| once both
  // cumulative records have moved past them.
  void ClearEntropyBefore(QuicPacketNumber packet_number);
  // Restarts at |value| when packet numbers hop, with both hashes at 0.
  void ResetPacketNumber(QuicPacketNumber value);

  QuicPacketNumber map_offset() const { return map_offset_; }
  size_t size() const { return packets_entropy_.size(); }

 private:
  struct CumulativeEntropy {
    QuicPacketNumber packet_number = 0;
    QuicPacketEntropyHash entropy = 0;
  };

  QuicPacketEntropyHash GetPacketEntropy(QuicPacketNumber packet_number) const;
  void UpdateCumulativeEntropy(QuicPacketNumber packet_number,
                               CumulativeEntropy* cumulative) const;

  std::deque<QuicPacketEntropyHash> packets_entropy_;
  // Number of packets_entropy_.front().
  QuicPacketNumber map_offset_ = 1;
  // Up to the largest observed of the last ACK checked.
  CumulativeEntropy last_valid_entropy_;
  // Up to the last number given to a STOP_WAITING frame.
  CumulativeEntropy last_cumulative_entropy_;
  QuicConnectionId connection_id_ = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_SENT_ENTROPY_MANAGER_H_
