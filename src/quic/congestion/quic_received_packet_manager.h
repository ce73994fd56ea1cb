// The receive side of acknowledgement: records each received packet, keeps
// the ACK frame the connection will send, applies the peer's STOP_WAITING
// and answers the entropy hash of the packets received up to a number (for
// the framer's truncated ACKs).
#ifndef QUIC_CONGESTION_QUIC_RECEIVED_PACKET_MANAGER_H_
#define QUIC_CONGESTION_QUIC_RECEIVED_PACKET_MANAGER_H_

#include <deque>
#include <utility>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

struct QuicConnectionStats;

class QuicReceivedPacketManager : public QuicReceivedEntropyHashCalculatorInterface {
 public:
  // The entropy of received packets and their cumulative hash. The record
  // covers the first gap up to the largest observed; in-order packets leave
  // it empty.
  class EntropyTracker {
   public:
    EntropyTracker() = default;

    // The hash of every packet received up to |packet_number|, which must
    // not be above the largest observed. Below the record (first gap - 1)
    // the answer is bounded to the value for first gap - 1.
    QuicPacketEntropyHash EntropyHash(QuicPacketNumber packet_number) const;
    void RecordPacketEntropyHash(QuicPacketNumber packet_number,
                                 QuicPacketEntropyHash entropy_hash);
    // The peer gave up on everything below |packet_number|; |entropy_hash|
    // is its cumulative hash up to packet_number - 1.
    void SetCumulativeEntropyUpTo(QuicPacketNumber packet_number,
                                  QuicPacketEntropyHash entropy_hash);
    // Restarts at |value| with the cumulative hash at 0, as the sender's.
    void ResetPacketNumber(QuicPacketNumber value);

    QuicPacketNumber first_gap() const { return first_gap_; }
    QuicPacketNumber largest_observed() const { return largest_observed_; }
    size_t size() const { return packets_entropy_.size(); }

   private:
    void AdvanceFirstGapAndGarbageCollectEntropyMap();

    // (entropy, seen) per packet number from first_gap_ to largest_observed_.
    std::deque<std::pair<QuicPacketEntropyHash, bool>> packets_entropy_;
    QuicPacketEntropyHash packets_entropy_hash_ = 0;
    // Smallest number not yet received and not given up.
    QuicPacketNumber first_gap_ = 1;
    QuicPacketNumber largest_observed_ = 0;
  };

  explicit QuicReceivedPacketManager(QuicConnectionStats* stats);
  ~QuicReceivedPacketManager() override;
  QuicReceivedPacketManager(const QuicReceivedPacketManager&) = delete;
  QuicReceivedPacketManager& operator=(const QuicReceivedPacketManager&) = delete;

  // The packet must be awaited; the connection drops those that are not.
  void RecordReceivedPacket(QuicByteCount bytes, const QuicPacketHeader& header,
                            QuicTime receipt_time);
  // A packet rebuilt from FEC.
  void RecordRevivedPacket(QuicPacketNumber packet_number);
  bool IsAwaitingPacket(QuicPacketNumber packet_number) const;
  bool IsMissing(QuicPacketNumber packet_number) const;
  // A missing packet within 4 of the largest observed.
  bool HasRecentMissingPackets() const;
  void UpdatePeerLeastUnacked(const QuicStopWaitingFrame& stop_waiting);
  // The ACK frame to send; takes the receive times gathered since the last.
  void FillAckFrame(QuicAckFrame* ack_frame, QuicTime approximate_now);
  QuicPacketEntropyHash EntropyHash(QuicPacketNumber packet_number) const override;

  // Restarts the receive numbering at |packet_number| when the peer's packet
  // numbers hop: the peer's least awaited packet and the largest observed
  // become it, the entropy tracker restarts there, and every missing,
  // revived or timed entry at or below it is dropped, since those numbers
  // can never arrive or be acknowledged under the new numbering.
  void ResetPacketNumber(QuicPacketNumber packet_number);

  QuicPacketNumber peer_least_packet_awaiting_ack() const {
    return peer_least_packet_awaiting_ack_;
  }
  const QuicAckFrame& ack_frame() const { return ack_frame_; }
  const EntropyTracker& entropy_tracker() const { return entropy_tracker_; }
  // Packet numbers the manager keeps state for: the missing ones and the
  // entropy record (the connection bounds this).
  size_t NumTrackedPackets() const { return entropy_tracker_.size(); }

 private:
  EntropyTracker entropy_tracker_;
  // The least unacked number of the peer's last STOP_WAITING.
  QuicPacketNumber peer_least_packet_awaiting_ack_ = 0;
  QuicAckFrame ack_frame_;
  // Zero until the first packet.
  QuicTime time_largest_observed_ = QuicTime::Zero();
  QuicConnectionStats* stats_;
  // Moved into each outgoing ACK frame.
  PacketTimeList received_packet_times_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_RECEIVED_PACKET_MANAGER_H_
