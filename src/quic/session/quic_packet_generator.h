// Decides when the frames a connection wants to send become packets: keeps
// control frames until there is room, adds the ACK and STOP_WAITING frames
// just in time, cuts stream data into STREAM frames, keeps the crypto
// handshake out of packets with other retransmittable data, batches writes
// into full packets, switches FEC protection around protected writes, and
// hands every finished packet to its delegate (the connection).
#ifndef QUIC_SESSION_QUIC_PACKET_GENERATOR_H_
#define QUIC_SESSION_QUIC_PACKET_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <list>

#include "quic/congestion/quic_ack_notifier.h"
#include "quic/congestion/send_algorithm_interface.h"
#include "quic/core/quic_packet_creator.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicFramer;
class QuicRandom;

// Asked for by the writer of stream data.
enum FecProtection : int32_t {
  MUST_FEC_PROTECT = 0,
  MAY_FEC_PROTECT = 1,
};

enum FecSendPolicy : int32_t {
  FEC_ANY_TRIGGER = 0,    // an FEC packet when the group is full or forced
  FEC_ALARM_TRIGGER = 1,  // only on the FEC alarm; otherwise the group is dropped
};

// The result of a data write.
struct QuicConsumedData {
  QuicConsumedData(size_t bytes_consumed, bool fin_consumed)
      : bytes_consumed(bytes_consumed), fin_consumed(fin_consumed) {}
  size_t bytes_consumed;
  bool fin_consumed;
};

class QuicPacketGenerator {
 public:
  class DelegateInterface {
   public:
    virtual ~DelegateInterface() = default;
    // May a packet of this kind be generated now.
    virtual bool ShouldGeneratePacket(HasRetransmittableData retransmittable,
                                      IsHandshake handshake) = 0;
    virtual void PopulateAckFrame(QuicAckFrame* ack) = 0;
    // False when no STOP_WAITING frame can be given now.
    virtual bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) = 0;
    // The delegate takes the packet and everything it owns. Its ack
    // notifiers, with the references they carry, are the delegate's to take
    // (the sent packet manager's OnPacketSerialized); whatever it leaves in
    // the list is released when the call returns.
    virtual void OnSerializedPacket(SerializedPacket* packet) = 0;
    virtual void CloseConnection(QuicErrorCode error, bool from_peer) = 0;
    // An FEC group was closed without an FEC packet.
    virtual void OnResetFecGroup() = 0;
  };

  static constexpr QuicByteCount kDefaultMaxPacketLength = 1350;
  static constexpr int64_t kMinFecTimeoutMs = 5;

  // |framer| and |random_generator| are not owned and must outlive this.
  QuicPacketGenerator(QuicConnectionId connection_id, QuicFramer* framer,
                      QuicRandom* random_generator, DelegateInterface* delegate);
  virtual ~QuicPacketGenerator();
  QuicPacketGenerator(const QuicPacketGenerator&) = delete;
  QuicPacketGenerator& operator=(const QuicPacketGenerator&) = delete;

  // Takes the frame's record.
  void AddControlFrame(const QuicFrame& frame);
  // |data_flag| is copied into every STREAM frame made from this data; any
  // non-zero flag is handled like crypto data.
  QuicConsumedData ConsumeData(QuicStreamId id, const QuicIOVector& iov,
                               QuicStreamOffset offset, bool fin,
                               FecProtection fec_protection,
                               QuicAckNotifier::DelegateInterface* delegate,
                               uint8_t data_flag = 0);
  // A probe padded to exactly |target_mtu| bytes.
  void GenerateMtuDiscoveryPacket(QuicByteCount target_mtu,
                                  QuicAckNotifier::DelegateInterface* delegate);

  void StartBatchOperations();
  void FinishBatchOperations();
  void FlushAllQueuedFrames();
  bool InBatchMode() const { return batch_mode_; }

  void SetShouldSendAck(bool also_send_stop_waiting);
  bool HasPendingFrames() const;
  bool HasQueuedFrames() const;

  void OnFecTimeout();
  QuicTime::Delta GetFecTimeout(QuicPacketNumber packet_number);
  void OnCongestionWindowChange(QuicPacketCount max_packets_in_flight);
  void OnRttChange(QuicTime::Delta rtt);

  void SetMaxPacketLength(QuicByteCount length, bool force);
  QuicByteCount GetMaxPacketLength() const { return max_packet_length_; }
  // 0 -> 0 bytes, 1 -> 1, 2..4 -> 4, larger -> 8.
  void SetConnectionIdLength(uint32_t length);

  void set_encryption_level(EncryptionLevel level) { packet_creator_.set_encryption_level(level); }
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void StopSendingVersion() { packet_creator_.StopSendingVersion(); }
  void UpdatePacketNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                QuicPacketCount max_packets_in_flight) {
    packet_creator_.UpdatePacketNumberLength(least_packet_awaited_by_peer, max_packets_in_flight);
  }
  SerializedPacket ReserializeAllFrames(const RetransmittableFrames& frames,
                                        QuicPacketNumberLength original_length, char* buffer,
                                        size_t buffer_length) {
    return packet_creator_.ReserializeAllFrames(frames, original_length, buffer, buffer_length);
  }
  QuicEncryptedPacket* SerializeVersionNegotiation(const QuicVersionVector& supported_versions) {
    return packet_creator_.SerializeVersionNegotiation(supported_versions);
  }

  // Restarts the send numbering when packet numbers hop: the next packet
  // carries |packet_number| + 1, a client sends the version again, and the
  // number length follows the new number at once. Called between packets.
  void ResetSendPacketNumber(QuicPacketNumber packet_number);

  void set_fec_send_policy(FecSendPolicy policy) { fec_send_policy_ = policy; }
  FecSendPolicy fec_send_policy() const { return fec_send_policy_; }
  // The FEC time-out is this fraction of the RTT (0.5 unless changed).
  void set_rtt_multiplier_for_fec_timeout(float multiplier) {
    rtt_multiplier_for_fec_timeout_ = multiplier;
  }
  float rtt_multiplier_for_fec_timeout() const { return rtt_multiplier_for_fec_timeout_; }
  QuicPacketNumber packet_number() const { return packet_creator_.packet_number(); }
  const QuicPacketCreator& packet_creator() const { return packet_creator_; }
  QuicPacketCreator* mutable_packet_creator() { return &packet_creator_; }
  size_t queued_control_frame_count() const { return queued_control_frames_.size(); }

 private:
  void SendQueuedFrames(bool flush, bool is_fec_timeout);
  bool CanSendWithNextPendingFrameAddition() const;
  bool AddNextPendingFrame();
  void SerializeAndSendPacket();
  void MaybeSendFecPacketAndCloseGroup(bool force, bool is_fec_timeout);
  bool ShouldSendFecPacket(bool force);
  void ResetFecGroup();
  void MaybeStartFecProtection();
  // Gives the packet to the delegate and releases what it left behind.
  void DeliverPacket(SerializedPacket* packet);
  void ReleaseNotifiers(std::list<QuicAckNotifier*>* notifiers);

  DelegateInterface* delegate_;
  QuicFramer* framer_;
  QuicPacketCreator packet_creator_;
  // Not yet in a packet; newest last.
  QuicFrames queued_control_frames_;
  bool batch_mode_ = false;
  QuicTime::Delta fec_timeout_ = QuicTime::Delta::Zero();
  float rtt_multiplier_for_fec_timeout_ = 0.5f;
  // The generator wants the next packets FEC protected.
  bool should_fec_protect_ = false;
  FecSendPolicy fec_send_policy_ = FEC_ANY_TRIGGER;
  bool should_send_ack_ = false;
  bool should_send_stop_waiting_ = false;
  // What a queued ACK or STOP_WAITING frame points to until its packet is
  // serialized.
  QuicAckFrame pending_ack_frame_;
  QuicStopWaitingFrame pending_stop_waiting_frame_;
  QuicMtuDiscoveryFrame mtu_discovery_frame_;
  bool ack_queued_ = false;
  bool stop_waiting_queued_ = false;
  // A packet failed to serialize; the connection has been told to close.
  bool serialization_failed_ = false;
  // For the next serialized packet; each entry holds a reference.
  std::list<QuicAckNotifier*> ack_notifiers_;
  QuicByteCount max_packet_length_ = kDefaultMaxPacketLength;
  const QuicConnectionId connection_id_;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_PACKET_GENERATOR_H_
