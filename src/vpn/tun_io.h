// The TUN device's read loop and write drain: what "win_tun_read" and
// "win_tun_write" run. The device is shared: the loop and each drain hold a
// reference, so its descriptor stays open (never reused by another file)
// until the last of them lets go.
#ifndef VPN_TUN_IO_H_
#define VPN_TUN_IO_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {
class AddressChangeNotifier;
class TunDevice;
}  // namespace platform

namespace net {

class TunWriteQueue;

// Relaxed counters, readable from any thread.
struct TunIoCounters {
  std::atomic<uint64_t> packets_read{0};
  std::atomic<uint64_t> packets_written{0};
  std::atomic<uint64_t> write_errors{0};
};

// How long a write that met EAGAIN waits for the device before the packet
// is dropped.
constexpr int kTunWritableWaitMs = 100;

// Writes the queued packets, oldest first, while |state| is 1. A short or
// failed write drops its packet (counted, not logged per packet); EAGAIN
// waits for writability up to kTunWritableWaitMs, then drops.
void DrainWriteQueue(TunWriteQueue* queue, platform::TunDevice* device, const std::atomic<int32_t>& state,
                     TunIoCounters* counters);

enum class TunReadLoopEnd {
  // |cancel_fd| was signalled.
  kCancelled,
  // |state| was no longer 1.
  kStopped,
  // Three read errors in a row: the device is gone.
  kDeviceLost,
};

struct TunReadLoop {
  platform::TunDevice* device = nullptr;
  // Bytes of the one read buffer; 0 takes 1,500.
  uint32_t mtu = 0;
  // Readable ends the loop (the cancel eventfd).
  int cancel_fd = -1;
  // May be null: no address changes are watched.
  platform::AddressChangeNotifier* notifier = nullptr;
  const std::atomic<int32_t>* state = nullptr;
  // Each packet of at least 20 bytes whose version nibble is not 6.
  std::function<void(const uint8_t* data, uint32_t length)> on_packet;
  std::function<void()> on_address_change;
  TunIoCounters* counters = nullptr;
};

// Polls the device, the cancel descriptor and the notifier; a readable
// device is read until EAGAIN, so a burst drains at once.
TunReadLoopEnd RunTunReadLoop(const TunReadLoop& loop);

}  // namespace net

#endif  // VPN_TUN_IO_H_
