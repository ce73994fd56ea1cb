// Connection options read by loss recovery and congestion control.
#ifndef QUIC_CONGESTION_CONGESTION_OPTIONS_H_
#define QUIC_CONGESTION_CONGESTION_OPTIONS_H_

#include "quic/core/quic_tag.h"

namespace net {

// Send algorithm choice.
constexpr QuicTag kTBBR = MakeQuicTag('T', 'B', 'B', 'R');  // BBR: ignored here
constexpr QuicTag kRENO = MakeQuicTag('R', 'E', 'N', 'O');  // Reno avoidance
constexpr QuicTag kBYTE = MakeQuicTag('B', 'Y', 'T', 'E');  // window in bytes
// Initial windows and minimum windows (server side only).
constexpr QuicTag kIW03 = MakeQuicTag('I', 'W', '0', '3');
constexpr QuicTag kIW10 = MakeQuicTag('I', 'W', '1', '0');
constexpr QuicTag kIW20 = MakeQuicTag('I', 'W', '2', '0');
constexpr QuicTag kIW50 = MakeQuicTag('I', 'W', '5', '0');
constexpr QuicTag kMIN1 = MakeQuicTag('M', 'I', 'N', '1');
constexpr QuicTag kMIN4 = MakeQuicTag('M', 'I', 'N', '4');
// Emulated connections.
constexpr QuicTag k1CON = MakeQuicTag('1', 'C', 'O', 'N');  // emulate one
constexpr QuicTag kNCON = MakeQuicTag('N', 'C', 'O', 'N');  // follow open streams
// Retransmission alarm.
constexpr QuicTag kNTLP = MakeQuicTag('N', 'T', 'L', 'P');  // no tail-loss probes
constexpr QuicTag kTLPR = MakeQuicTag('T', 'L', 'P', 'R');  // half-RTT first probe
constexpr QuicTag kNRTO = MakeQuicTag('N', 'R', 'T', 'O');  // losses count during RTO
// Loss detection by time.
constexpr QuicTag kTIME = MakeQuicTag('T', 'I', 'M', 'E');

}  // namespace net

#endif  // QUIC_CONGESTION_CONGESTION_OPTIONS_H_
