// The debug log server's two capture hooks and the ring they fill. Built
// only with OXA_VPN_LOG_SERVER; both do nothing while no client is
// connected. Packet copies are recorded only when the build also sets
// OXA_VPN_LOG_SERVER_CAPTURE (and "vpn:TunnelStackLog" is on).
#ifndef VPN_DEBUG_PACKET_CAPTURE_H_
#define VPN_DEBUG_PACKET_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

constexpr uint32_t kLogKindPacket = 1;
constexpr uint32_t kLogKindLine = 2;
constexpr uint32_t kLogKindCommand = 3;
constexpr size_t kLogHeaderSize = 12;
constexpr size_t kLogPayloadMax = 1500;
constexpr size_t kLogRingSlots = 1024;

void CapturePacket(const void* packet, int length);
bool TcpLogMessageHandler(int severity, const char* file, int line, size_t message_start,
                          const std::string& text);

// The ring between the hooks and the sender.
struct LogSlot {
  uint8_t bytes[kLogHeaderSize + kLogPayloadMax];
  size_t size = 0;  // header included
};
// Marks a client present (or gone); the hooks record only while one is.
void SetLogClientPresent(bool present);
bool LogClientPresent();
// The next slot for the sender, copied under the ring's lock; false when
// none came within |timeout_ms|. When writers lapped the reader, |dropped|
// says how many messages were lost before this one.
bool TakeLogSlot(LogSlot* slot, uint64_t* dropped, int timeout_ms);
// Records one message of |kind| (the payload cut to 1500 bytes).
void PutLogMessage(uint32_t kind, const void* payload, size_t length);

}  // namespace net

#endif  // VPN_DEBUG_PACKET_CAPTURE_H_
