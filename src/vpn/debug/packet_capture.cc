#include "vpn/debug/packet_capture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "engine/registered_parameters.h"

namespace oxa {
namespace param {
OXA_DECLARE_PARAMETER_INT32(vpn_TunnelStackLog);
}  // namespace param
}  // namespace oxa

namespace net {

namespace {

// Process-wide and never freed: any thread may log while the process exits.
struct Ring {
  std::mutex lock;
  std::condition_variable cv;
  LogSlot slots[kLogRingSlots];
  uint64_t written = 0;  // messages put so far
  uint64_t read = 0;     // messages taken so far
  uint32_t sequence = 0;
  std::atomic<bool> client{false};
};

Ring& TheRing() {
  static auto* ring = new Ring;
  return *ring;
}

void Put32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}

}  // namespace

void SetLogClientPresent(bool present) {
  Ring& ring = TheRing();
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.client.store(present);
  ring.read = ring.written;  // a new client starts with what comes next
  ring.cv.notify_all();
}

bool LogClientPresent() { return TheRing().client.load(); }

void PutLogMessage(uint32_t kind, const void* payload, size_t length) {
  Ring& ring = TheRing();
  length = std::min(length, kLogPayloadMax);
  std::lock_guard<std::mutex> hold(ring.lock);
  LogSlot& slot = ring.slots[ring.written % kLogRingSlots];
  Put32(slot.bytes, static_cast<uint32_t>(length));
  Put32(slot.bytes + 4, ++ring.sequence);
  Put32(slot.bytes + 8, kind);
  memcpy(slot.bytes + kLogHeaderSize, payload, length);
  slot.size = kLogHeaderSize + length;
  ++ring.written;
  ring.cv.notify_all();
}

bool TakeLogSlot(LogSlot* slot, uint64_t* dropped, int timeout_ms) {
  Ring& ring = TheRing();
  std::unique_lock<std::mutex> hold(ring.lock);
  if (!ring.cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                        [&] { return ring.read < ring.written; })) {
    return false;
  }
  *dropped = 0;
  if (ring.written - ring.read > kLogRingSlots) {
    // Lapped: go on from the oldest slot still intact.
    *dropped = ring.written - ring.read - kLogRingSlots;
    ring.read = ring.written - kLogRingSlots;
  }
  *slot = ring.slots[ring.read % kLogRingSlots];
  ++ring.read;
  return true;
}

void CapturePacket(const void* packet, int length) {
#if defined(OXA_VPN_LOG_SERVER_CAPTURE)
  if (length <= 0 || !LogClientPresent() || oxa::param::vpn_TunnelStackLog().value() == 0) {
    return;
  }
  PutLogMessage(kLogKindPacket, packet, static_cast<size_t>(length));
#else
  (void)packet;
  (void)length;
#endif
}

bool TcpLogMessageHandler(int severity, const char*, int, size_t, const std::string& text) {
  if (!LogClientPresent()) return false;
  PutLogMessage(kLogKindLine, text.data(), text.size());
  // Fatal lines still reach the log as usual.
  return severity < base::LOG_FATAL;
}

}  // namespace net
