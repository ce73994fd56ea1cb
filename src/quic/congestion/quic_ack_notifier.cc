/*
 * Counts the packets that still carry a piece of data and calls the delegate when an ack brings
 * the count to zero. OnAck and OnPacketAbandoned both lower the count, but if the last packet is
 * abandoned the delegate hears nothing, even when all the others were acked.
 */
#include "quic/congestion/quic_ack_notifier.h"

#include "base/logging.h"

namespace net {

QuicAckNotifier::QuicAckNotifier(DelegateInterface* delegate) : delegate_(delegate) {
  CHECK(delegate);
  delegate_->AddRef();
}

QuicAckNotifier::~QuicAckNotifier() { delegate_->Release(); }

void QuicAckNotifier::OnSerializedPacket() { ++unacked_packets_; }

bool QuicAckNotifier::OnAck(QuicTime::Delta delta_largest_observed) {
  // Returning before the decrement keeps the count from going negative and the delegate from a
  // second call.
  if (unacked_packets_ <= 0) {
    LOG(ERROR) << "Acked more packets than were tracked."
               << " unacked_packets:" << unacked_packets_;
    return true;
  }
  --unacked_packets_;
  if (unacked_packets_ != 0) return false;
  delegate_->OnAckNotification(retransmitted_packet_count_,
                               retransmitted_byte_count_, delta_largest_observed);
  return true;
}

bool QuicAckNotifier::OnPacketAbandoned() {
  if (unacked_packets_ <= 0) {
    LOG(ERROR) << "Abandoned more packets than were tracked."
               << " unacked_packets:" << unacked_packets_;
    return true;
  }
  --unacked_packets_;
  return unacked_packets_ == 0;
}

void QuicAckNotifier::OnPacketRetransmitted(int bytes_retransmitted) {
  // The count of unacked packets stays, since the new packet replaces the old one.
  ++retransmitted_packet_count_;
  retransmitted_byte_count_ += bytes_retransmitted;
}

}  // namespace net
