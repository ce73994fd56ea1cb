// Every sent packet from the least unacked one up to the largest sent, with
// its in-flight state, its retransmittable frames and the links between the
// transmissions of the same data. Records are dropped from the front as soon
// as they can no longer matter.
#ifndef QUIC_CONGESTION_QUIC_UNACKED_PACKET_MAP_H_
#define QUIC_CONGESTION_QUIC_UNACKED_PACKET_MAP_H_

#include <deque>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicAckNotifierManager;

class QuicUnackedPacketMap {
 public:
  using Records = std::deque<TransmissionInfo>;
  using const_iterator = Records::const_iterator;
  using const_reverse_iterator = Records::const_reverse_iterator;

  // The manager hears of every record dropped without an ack.
  explicit QuicUnackedPacketMap(QuicAckNotifierManager* ack_notifier_manager);
  // Deletes every record's frames and each transmissions list once.
  ~QuicUnackedPacketMap();
  QuicUnackedPacketMap(const QuicUnackedPacketMap&) = delete;
  QuicUnackedPacketMap& operator=(const QuicUnackedPacketMap&) = delete;

  // Takes the packet's retransmittable frames (its pointer is cleared). A
  // non-zero |old_packet_number| makes this a retransmission of that packet.
  void AddSentPacket(SerializedPacket* serialized_packet,
                     QuicPacketNumber old_packet_number,
                     TransmissionType transmission_type, QuicTime sent_time,
                     QuicByteCount bytes_sent, bool set_in_flight);

  // In the window and still useful.
  bool IsUnacked(QuicPacketNumber packet_number) const;
  // In [least unacked, least unacked + record count).
  bool IsInWindow(QuicPacketNumber packet_number) const;

  // The nack count becomes at least |min_nacks|.
  void NackPacket(QuicPacketNumber packet_number, QuicPacketCount min_nacks);
  void RemoveFromInFlight(QuicPacketNumber packet_number);
  // Drops the frames of this packet and of every transmission linked to it.
  void RemoveRetransmittability(QuicPacketNumber packet_number);
  void CancelRetransmissionsForStream(QuicStreamId stream_id);
  void RemoveObsoletePackets();

  // Restarts the numbering at |value| when packet numbers hop. Every record
  // is discarded: its in-flight bytes and crypto count go with it and its
  // notifiers are abandoned, so nothing can wait for a number that will
  // never be acked. The largest sent number is kept, so a reset can only
  // move the numbering forward.
  void ResetPacketNumber(QuicPacketNumber value);

  // The caller guarantees IsInWindow.
  const TransmissionInfo& GetTransmissionInfo(QuicPacketNumber packet_number) const;
  TransmissionInfo* GetMutableTransmissionInfo(QuicPacketNumber packet_number);
  // False outside the window.
  bool HasRetransmittableFrames(QuicPacketNumber packet_number) const;

  QuicPacketNumber GetLeastUnacked() const { return least_unacked_; }
  QuicPacketNumber largest_sent_packet() const { return largest_sent_packet_; }
  QuicPacketNumber largest_observed() const { return largest_observed_; }
  void set_largest_observed(QuicPacketNumber largest_observed) {
    largest_observed_ = largest_observed;
  }
  QuicByteCount bytes_in_flight() const { return bytes_in_flight_; }
  QuicPacketCount pending_crypto_packet_count() const { return pending_crypto_packet_count_; }

  bool empty() const { return unacked_packets_.empty(); }
  size_t size() const { return unacked_packets_.size(); }
  const_iterator begin() const { return unacked_packets_.begin(); }
  const_iterator end() const { return unacked_packets_.end(); }
  const_reverse_iterator rbegin() const { return unacked_packets_.rbegin(); }
  const_reverse_iterator rend() const { return unacked_packets_.rend(); }

  bool HasInFlightPackets() const { return bytes_in_flight_ > 0; }
  bool HasMultipleInFlightPackets() const;
  bool HasPendingCryptoPackets() const { return pending_crypto_packet_count_ > 0; }
  bool HasUnackedRetransmittableFrames() const;
  // The sent time of the newest in-flight record; zero (with an error line)
  // when nothing is in flight.
  QuicTime GetLastPacketSentTime() const;

 private:
  void TransferRetransmissionInfo(QuicPacketNumber old_packet_number,
                                  QuicPacketNumber new_packet_number,
                                  TransmissionType transmission_type,
                                  TransmissionInfo* info);
  void RemoveAckability(TransmissionInfo* info);
  // Frees the frames of one record, keeping the crypto count right.
  void DeleteFrames(TransmissionInfo* info);
  void RemoveFromInFlight(TransmissionInfo* info);
  bool IsPacketUseful(QuicPacketNumber packet_number, const TransmissionInfo& info) const;
  // Frames and lists of a record that is being discarded wholesale.
  void DiscardRecord(QuicPacketNumber packet_number, TransmissionInfo* info);

  QuicPacketNumber largest_sent_packet_ = 0;
  QuicPacketNumber largest_observed_ = 0;
  // Record i belongs to packet number least_unacked_ + i.
  Records unacked_packets_;
  QuicPacketNumber least_unacked_ = 1;
  QuicByteCount bytes_in_flight_ = 0;
  // Records whose frames carry a crypto handshake.
  QuicPacketCount pending_crypto_packet_count_ = 0;
  QuicAckNotifierManager* ack_notifier_manager_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_UNACKED_PACKET_MAP_H_
