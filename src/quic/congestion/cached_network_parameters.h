// Network figures saved from an earlier connection to the same peer, used to
// start a new connection with a matching window and initial RTT.
#ifndef QUIC_CONGESTION_CACHED_NETWORK_PARAMETERS_H_
#define QUIC_CONGESTION_CACHED_NETWORK_PARAMETERS_H_

#include <cstdint>

namespace net {

struct CachedNetworkParameters {
  int32_t bandwidth_estimate_bytes_per_second = 0;
  int32_t max_bandwidth_estimate_bytes_per_second = 0;
  int32_t min_rtt_ms = 0;
  bool has_min_rtt_ms = false;
};

}  // namespace net

#endif  // QUIC_CONGESTION_CACHED_NETWORK_PARAMETERS_H_
