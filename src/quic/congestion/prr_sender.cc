#include "quic/congestion/prr_sender.h"

namespace net {

namespace {
constexpr QuicByteCount kMaxSegmentSize = 1460;
}  // namespace

void PrrSender::OnPacketLost(QuicByteCount bytes_in_flight) {
  bytes_in_flight_before_loss_ = bytes_in_flight;
  bytes_sent_since_loss_ = 0;
  bytes_delivered_since_loss_ = 0;
  ack_count_since_loss_ = 0;
}

void PrrSender::OnPacketAcked(QuicByteCount acked_bytes) {
  bytes_delivered_since_loss_ += acked_bytes;
  ++ack_count_since_loss_;
}

QuicTime::Delta PrrSender::TimeUntilSend(QuicByteCount congestion_window,
                                         QuicByteCount bytes_in_flight,
                                         QuicByteCount slowstart_threshold) const {
  // The retransmission of the lost packet goes at once, and so does anything
  // while less than one segment is in flight (no ACK would clock it out).
  if (bytes_sent_since_loss_ == 0 || bytes_in_flight < kMaxSegmentSize) {
    return QuicTime::Delta::Zero();
  }
  if (congestion_window > bytes_in_flight) {
    // Below the threshold: slow-start-like reduction bound, at most one extra
    // segment per ACK beyond what was delivered.
    if (bytes_delivered_since_loss_ + ack_count_since_loss_ * kMaxSegmentSize <=
        bytes_sent_since_loss_) {
      return QuicTime::Delta::Infinite();
    }
    return QuicTime::Delta::Zero();
  }
  // Proportional part: send while prr_delivered * ssthresh / RecoverFS
  // exceeds prr_out, compared without division.
  if (bytes_delivered_since_loss_ * slowstart_threshold >
      bytes_sent_since_loss_ * bytes_in_flight_before_loss_) {
    return QuicTime::Delta::Zero();
  }
  return QuicTime::Delta::Infinite();
}

}  // namespace net
