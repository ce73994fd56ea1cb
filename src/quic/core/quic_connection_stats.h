// The counters of one QUIC connection. The connection owns the record; the
// packet managers and the send algorithm write their fields through a pointer
// they do not own, all on the connection's loop thread.
#ifndef QUIC_CORE_QUIC_CONNECTION_STATS_H_
#define QUIC_CORE_QUIC_CONNECTION_STATS_H_

#include <cstdint>

#include "quic/congestion/quic_bandwidth.h"
#include "quic/core/quic_time.h"

namespace net {

struct QuicConnectionStats {
  QuicConnectionStats() = default;

  uint64_t bytes_sent = 0;  // every written packet, retransmissions and FEC included
  uint64_t packets_sent = 0;
  uint64_t stream_bytes_sent = 0;  // kept for the record layout; nothing updates it
  uint64_t packets_discarded = 0;  // serialized but dropped before writing

  uint64_t bytes_received = 0;  // every datagram handed in, unprocessable ones too
  uint64_t packets_received = 0;
  uint64_t packets_processed = 0;  // accepted by the framer
  uint64_t stream_bytes_received = 0;

  uint64_t bytes_retransmitted = 0;
  uint64_t packets_retransmitted = 0;

  // Retransmissions whose original was acknowledged after all.
  uint64_t bytes_spuriously_retransmitted = 0;
  uint64_t packets_spuriously_retransmitted = 0;
  uint64_t packets_lost = 0;  // declared lost by loss detection

  uint64_t slowstart_packets_sent = 0;
  uint64_t slowstart_packets_lost = 0;

  uint64_t packets_revived = 0;  // rebuilt from FEC
  uint64_t packets_dropped = 0;  // header checks or a foreign connection id
  uint64_t undecryptable_packets_received = 0;

  // Retransmission alarms by mode.
  uint64_t crypto_retransmit_count = 0;
  uint64_t loss_timeout_count = 0;
  uint64_t tlp_count = 0;
  uint64_t rto_count = 0;

  // Refreshed by the connection when the record is read.
  int64_t min_rtt_us = 0;
  int64_t srtt_us = 0;
  uint64_t max_packet_size = 0;
  uint64_t max_received_packet_size = 0;
  QuicBandwidth estimated_bandwidth = QuicBandwidth::Zero();

  // Reordering seen by the received packet manager.
  uint64_t packets_reordered = 0;
  uint64_t max_sequence_reordering = 0;  // in packet numbers
  int64_t max_time_reordering_us = 0;

  uint32_t tcp_loss_events = 0;  // loss events of the TCP-style senders

  // The connection sets this to its clock's approximate now.
  QuicTime connection_creation_time = QuicTime::Zero();
};

}  // namespace net

#endif  // QUIC_CORE_QUIC_CONNECTION_STATS_H_
