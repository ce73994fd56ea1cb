/*
 * Turns a congestion control type into a sender. Four types map onto two sender classes, with a
 * flag choosing Reno or Cubic within each, and both classes get the same initial and maximum
 * windows in packets.
 */
#include "quic/congestion/send_algorithm_interface.h"

#include "base/logging.h"
#include "quic/congestion/tcp_cubic_bytes_sender.h"
#include "quic/congestion/tcp_cubic_sender.h"

namespace net {

namespace {

// The largest window, 0.6 of a 512 KiB receive buffer in 1460-byte
// segments (215). The fraction is fixed; 0.95 is not used.
constexpr float kMaxWindowFraction = 0.6f;
constexpr float kReceiveBufferBytes = 524288.0f;
QuicPacketCount MaxCongestionWindowPackets() {
  // The cast drops the fraction: 314572.8 / 1460 is about 215.5, giving 215 whole segments.
  return static_cast<QuicPacketCount>(kMaxWindowFraction * kReceiveBufferBytes /
                                      static_cast<float>(kDefaultTCPMSS));
}

}  // namespace

// The caller owns the result and must handle null. The byte sender keeps the raw pointers it is
// given, so their objects must outlive it.
std::unique_ptr<SendAlgorithmInterface> SendAlgorithmInterface::Create(
    const QuicClock* clock, const RttStats* rtt_stats, CongestionControlType type,
    QuicConnectionStats* stats, QuicPacketCount initial_congestion_window) {
  const QuicPacketCount max_congestion_window = MaxCongestionWindowPackets();
  switch (type) {
    case kCubic:
      return std::make_unique<TcpCubicSender>(clock, rtt_stats, /*reno=*/false,
                                              initial_congestion_window,
                                              max_congestion_window, stats);
    case kReno:
      return std::make_unique<TcpCubicSender>(clock, rtt_stats, /*reno=*/true,
                                              initial_congestion_window,
                                              max_congestion_window, stats);
    // The windows stay in packets here too; this sender's constructor multiplies them by
    // kDefaultTCPMSS.
    case kCubicBytes:
      return std::make_unique<TcpCubicBytesSender>(clock, rtt_stats, /*reno=*/false,
                                                   initial_congestion_window,
                                                   max_congestion_window, stats);
    case kRenoBytes:
      return std::make_unique<TcpCubicBytesSender>(clock, rtt_stats, /*reno=*/true,
                                                   initial_congestion_window,
                                                   max_congestion_window, stats);
    case kBBR:
      LOG(ERROR) << "BbrTcpSender is not supported.";
      return nullptr;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return nullptr;
}

}  // namespace net
