// The stack's configuration: protocol values and the caps that keep a local
// program from exhausting memory.
#ifndef VPN_TCPIP_CORE_STACK_CONFIG_H_
#define VPN_TCPIP_CORE_STACK_CONFIG_H_

#include <cstddef>
#include <cstdint>

namespace net {
namespace tcpip {

// Headroom in front of a buffer's payload, by layer.
constexpr uint16_t kLinkHeaderLength = 14;
constexpr uint16_t kIpHeaderLength = 20;
constexpr uint16_t kTcpHeaderLength = 20;
constexpr uint16_t kUdpHeaderLength = 8;
// Data bytes of one POOL buffer.
constexpr uint16_t kPoolBufferSize = 1514;

// TCP.
// MSS we announce in the SYN-ACK.
constexpr uint16_t kTcpMss = 1460;
// Send MSS until the peer's MSS option says otherwise (RFC 9293 3.7.1).
constexpr uint16_t kTcpDefaultSendMss = 536;
constexpr uint32_t kTcpWindow = 65535;
constexpr uint32_t kTcpSendBuffer = 65535;
// The 16-bit overflow guard of the send queue's buffer count.
constexpr uint16_t kTcpSendQueueLimit = 0xFFFC;
// Room the last segment of a write may be allocated with, so that the next
// small write fills it before it leaves.
constexpr uint16_t kTcpOversize = 1460;
constexpr uint8_t kTcpTtl = 255;
// The receive window is announced again once it has grown by this much.
constexpr uint32_t kTcpWindowUpdateThreshold = 16383;
constexpr uint8_t kTcpSynMaxRetransmissions = 6;
constexpr uint8_t kTcpMaxRetransmissions = 12;
// Retransmission time-out, in 500 ms slow ticks (RFC 6298 2.1, 2.4, 2.5).
constexpr int16_t kTcpInitialRto = 6;
constexpr int16_t kTcpMinRto = 2;
constexpr int16_t kTcpMaxRto = 120;
// Slow ticks.
constexpr uint32_t kTcpFinWait2Timeout = 40;
constexpr uint32_t kTcpSynRcvdTimeout = 40;
constexpr uint32_t kTcpLastAckTimeout = 240;
constexpr uint32_t kTcpTimeWaitTimeout = 240;
// The TCP timer period; every second pass is a slow tick.
constexpr uint32_t kTcpTimerIntervalMs = 250;
constexpr uint32_t kTcpSlowTickMs = 500;
constexpr uint8_t kTcpPriorityNormal = 64;
constexpr uint16_t kTcpLocalPortFirst = 0xC000;
constexpr uint16_t kTcpLocalPortLast = 0xFFFF;
constexpr uint32_t kTcpInitialIss = 6510;
// Challenge ACKs one connection may send per slow tick (RFC 5961 7).
constexpr uint32_t kTcpChallengeAcksPerTick = 10;

// Caps.
constexpr size_t kMaxTcpPcbs = 16384;
constexpr size_t kMaxTcpSynRcvd = 1024;
constexpr size_t kMaxOoseqSegments = 64;
constexpr size_t kMaxOoseqBufferBytes = 131070;
constexpr size_t kMaxOoseqTotalBytes = 8u << 20;
constexpr size_t kMaxUdpPcbs = 4096;

// UDP.
constexpr uint8_t kUdpTtl = 255;
constexpr uint16_t kUdpLocalPortFirst = 0xC000;
constexpr uint16_t kUdpLocalPortLast = 0xFFFF;

// IPv4.
constexpr uint8_t kIpDefaultTtl = 255;

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_STACK_CONFIG_H_
