// The Cubic window curve counted in bytes; the curve is that of Cubic with
// each packet worth one 1460-byte segment.
#ifndef QUIC_CONGESTION_CUBIC_BYTES_H_
#define QUIC_CONGESTION_CUBIC_BYTES_H_

#include <cstdint>

#include "quic/core/quic_clock.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

// Holds the curve's state but does not apply the window: the caller passes the current one in and
// receives the new one. The clock is not owned and must outlive the object.
class CubicBytes {
 public:
  explicit CubicBytes(const QuicClock* clock);
  CubicBytes(const CubicBytes&) = delete;
  CubicBytes& operator=(const CubicBytes&) = delete;

  // Must not be zero, since Alpha and Beta divide by it. A running epoch continues with the new
  // factors.
  void SetNumConnections(int num_connections) { num_connections_ = num_connections; }
  void Reset();
  QuicByteCount CongestionWindowAfterPacketLoss(QuicByteCount current);
  QuicByteCount CongestionWindowAfterAck(QuicByteCount acked_bytes,
                                         QuicByteCount current,
                                         QuicTime::Delta delay_min);
  // Ending the epoch keeps idle time from counting as growth time; the remembered maximum stays.
  void OnApplicationLimited() { epoch_ = QuicTime::Zero(); }

  float Alpha() const;
  float Beta() const;

  QuicByteCount last_max_congestion_window() const { return last_max_congestion_window_; }
  QuicTime epoch() const { return epoch_; }

 private:
  const QuicClock* clock_;
  int32_t num_connections_;
  // Zero means no epoch is running.
  QuicTime epoch_ = QuicTime::Zero();
  QuicTime last_update_time_ = QuicTime::Zero();
  QuicByteCount last_congestion_window_ = 0;
  QuicByteCount last_max_congestion_window_ = 0;
  // Acked bytes not yet credited to the Reno-style estimate.
  QuicByteCount acked_bytes_count_ = 0;
  QuicByteCount estimated_tcp_congestion_window_ = 0;
  QuicByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;  // in 1/1024 s
  QuicByteCount last_target_congestion_window_ = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_CUBIC_BYTES_H_
