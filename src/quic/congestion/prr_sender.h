// Proportional rate reduction (RFC 6937) during recovery: how much may be
// sent while the window shrinks to the new threshold.
#ifndef QUIC_CONGESTION_PRR_SENDER_H_
#define QUIC_CONGESTION_PRR_SENDER_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class PrrSender {
 public:
  PrrSender() = default;

  void OnPacketLost(QuicByteCount bytes_in_flight);
  void OnPacketSent(QuicByteCount sent_bytes) { bytes_sent_since_loss_ += sent_bytes; }
  void OnPacketAcked(QuicByteCount acked_bytes);
  // Zero to send now, infinite to wait for the next ACK.
  QuicTime::Delta TimeUntilSend(QuicByteCount congestion_window,
                                QuicByteCount bytes_in_flight,
                                QuicByteCount slowstart_threshold) const;

  QuicByteCount bytes_sent_since_loss() const { return bytes_sent_since_loss_; }
  QuicByteCount bytes_delivered_since_loss() const { return bytes_delivered_since_loss_; }
  QuicPacketCount ack_count_since_loss() const { return ack_count_since_loss_; }
  QuicByteCount bytes_in_flight_before_loss() const { return bytes_in_flight_before_loss_; }

 private:
  QuicByteCount bytes_sent_since_loss_ = 0;       // prr_out
  QuicByteCount bytes_delivered_since_loss_ = 0;  // prr_delivered
  QuicPacketCount ack_count_since_loss_ = 0;
  QuicByteCount bytes_in_flight_before_loss_ = 0;  // RecoverFS
};

}  // namespace net

#endif  // QUIC_CONGESTION_PRR_SENDER_H_
