/*
 * Formats a bandwidth as text, with bytes rounded down: 12 bits/s prints as "12 bits/s (1
 * bytes/s)".
 */
#include "quic/congestion/quic_bandwidth.h"

#include <cstdio>

namespace net {

std::string QuicBandwidth::ToDebugValue() const {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%lld bits/s (%lld bytes/s)",
                static_cast<long long>(bits_per_second_),
                static_cast<long long>(bits_per_second_ / 8));
  return buffer;
}

}  // namespace net
