// Tells a caller once every packet that carried its data has been acked.
//
// A notifier sits in several lists at once: the generator's list of
// notifiers for the next packet, a serialized packet's `notifiers`, and the
// ack notifier manager's entry of every packet that carries the data (twice
// in one entry when two frames of a write share a packet). Every entry holds
// one reference, so no list can name a freed notifier; the notifier goes
// with its last reference. A serialized packet's entries hand their
// references on to the ack notifier manager (or back to the generator when
// nobody took them).
#ifndef QUIC_CONGESTION_QUIC_ACK_NOTIFIER_H_
#define QUIC_CONGESTION_QUIC_ACK_NOTIFIER_H_

#include <cstdint>

#include "quic/core/quic_time.h"

namespace net {

class QuicAckNotifier {
 public:
  // Implemented by the writers of data that want to hear of its delivery
  // (streams, MTU probes). Reference-counted: every notifier holds one
  // reference, and the delegate deletes itself when the last one goes.
  class DelegateInterface {
   public:
    DelegateInterface() = default;
    DelegateInterface(const DelegateInterface&) = delete;
    DelegateInterface& operator=(const DelegateInterface&) = delete;

    // Called at most once, when the last tracked packet is acked.
    virtual void OnAckNotification(int num_retransmitted_packets,
                                   int num_retransmitted_bytes,
                                   QuicTime::Delta delta_largest_observed) = 0;

    void AddRef() { ++ref_count_; }
    void Release() {
      if (--ref_count_ == 0) delete this;
    }
    int32_t ref_count() const { return ref_count_; }

   protected:
    virtual ~DelegateInterface() = default;

   private:
    int32_t ref_count_ = 0;
  };

  // Starts with no reference; a null delegate is a caller error.
  explicit QuicAckNotifier(DelegateInterface* delegate);
  QuicAckNotifier(const QuicAckNotifier&) = delete;
  QuicAckNotifier& operator=(const QuicAckNotifier&) = delete;

  void AddRef() { ++ref_count_; }
  // Deletes the notifier with its last reference.
  void Release() {
    if (--ref_count_ == 0) delete this;
  }
  int32_t ref_count() const { return ref_count_; }

  // One more packet carries the tracked data.
  void OnSerializedPacket();
  // One tracked packet was acked; true when nothing is left to wait for.
  bool OnAck(QuicTime::Delta delta_largest_observed);
  // One tracked packet will never be acked (its record was dropped); true
  // when nothing is left to wait for. The delegate is not called.
  bool OnPacketAbandoned();
  // A tracked packet was sent again under a new number.
  void OnPacketRetransmitted(int bytes_retransmitted);

  int unacked_packets() const { return unacked_packets_; }
  int retransmitted_packet_count() const { return retransmitted_packet_count_; }
  int retransmitted_byte_count() const { return retransmitted_byte_count_; }

 protected:
  // Releases the delegate reference.
  virtual ~QuicAckNotifier();

 private:
  DelegateInterface* delegate_;
  int32_t unacked_packets_ = 0;
  int32_t retransmitted_packet_count_ = 0;
  int32_t retransmitted_byte_count_ = 0;
  int32_t ref_count_ = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_ACK_NOTIFIER_H_
