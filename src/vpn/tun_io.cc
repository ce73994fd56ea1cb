/*
 * Moves packets between the TUN device and the rest of the tunnel, one function for each
 * direction. DrainWriteQueue empties the write queue into the device and returns when nothing is
 * left; RunTunReadLoop blocks in poll and passes packets to on_packet until it is ended. Both go
 * on only while the shared state is 1, and both report through TunIoCounters.
 */
#include "vpn/tun_io.h"

#include <errno.h>
#include <poll.h>

#include <vector>

#include "base/logging.h"
#include "platform/default_route.h"
#include "platform/tun_device.h"
#include "vpn/tun_write_queue.h"

namespace net {

namespace {

constexpr uint32_t kDefaultReadBuffer = 1500;
constexpr int kReadErrorsBeforeLoss = 3;
constexpr uint32_t kMinPacket = 20;

}  // namespace

void DrainWriteQueue(TunWriteQueue* queue, platform::TunDevice* device, const std::atomic<int32_t>& state,
                     TunIoCounters* counters) {
  // Checked before each packet, so packets left when the state changes stay in the queue.
  while (state.load(std::memory_order_acquire) == 1) {
    const DataBuffer* front = queue->Front();
    if (front == nullptr) return;
    ssize_t n = device->Write(front->data, front->length);
    // One wait and one retry: if the wait times out, n stays -1, and the packet is counted as an
    // error and popped so the next can go.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{device->fd(), POLLOUT, 0};
      if (poll(&p, 1, kTunWritableWaitMs) == 1) n = device->Write(front->data, front->length);
    }
    if (n == static_cast<ssize_t>(front->length)) {
      counters->packets_written.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters->write_errors.fetch_add(1, std::memory_order_relaxed);
    }
    queue->Pop();
  }
}

TunReadLoopEnd RunTunReadLoop(const TunReadLoop& loop) {
  LOG(INFO) << "WinTunService INFO LOG: WinTunService::ProcessTunnelRead, WinTunService::ProcessTunnelRead() begin...";
  std::vector<uint8_t> buffer(loop.mtu ? loop.mtu : kDefaultReadBuffer);
  int errors = 0;
  TunReadLoopEnd end = TunReadLoopEnd::kStopped;
  while (loop.state->load(std::memory_order_acquire) == 1) {
    // poll ignores a negative descriptor and leaves its revents 0, so a null notifier needs no
    // separate case below.
    pollfd fds[3] = {{loop.device->fd(), POLLIN, 0}, {loop.cancel_fd, POLLIN, 0},
                     {loop.notifier ? loop.notifier->fd() : -1, POLLIN, 0}};
    // There is no timeout, so a change of state alone does not wake the loop; signalling cancel_fd
    // does.
    const int ready = poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOG(INFO) << "WinTunService INFO LOG: WinTunService::ProcessTunnelRead, cannot handle poll return value="
                << ready;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      end = TunReadLoopEnd::kCancelled;
      break;
    }
    if (fds[2].revents & POLLIN) {
      if (loop.notifier->Drain() && loop.on_address_change) loop.on_address_change();
    }
    // POLLERR and POLLHUP go on to Read as well, so that a failure there can count towards the
    // loss limit.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    bool lost = false;
    for (;;) {
      const ssize_t n = loop.device->Read(buffer.data(), buffer.size());
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) {
        LOG(INFO) << "WinTunService INFO LOG: WinTunService::ProcessTunnelRead, WIN32 I/O: TAP Read error, err="
                  << errno;
        // Only a successful read resets the count. EAGAIN leaves it alone, so two errors, a dry
        // read and a third error still end the loop.
        if (++errors >= kReadErrorsBeforeLoss) {
          LOG(INFO) << "WinTunService INFO LOG: WinTunService::ProcessTunnelRead, error: TAP Read error too many "
                       "times, will exit read thread!";
          lost = true;
        }
        break;
      }
      errors = 0;
      // Counted before the filter, so packets_read includes the IPv6 packets and runts that
      // on_packet never gets.
      loop.counters->packets_read.fetch_add(1, std::memory_order_relaxed);
      const uint32_t length = static_cast<uint32_t>(n);
      // IPv6 and runts stay out of the tunnel, without a message.
      if (length >= kMinPacket && (buffer[0] >> 4) != 6) loop.on_packet(buffer.data(), length);
    }
    if (lost) {
      end = TunReadLoopEnd::kDeviceLost;
      break;
    }
  }
  LOG(INFO) << "WinTunService INFO LOG: WinTunService::ProcessTunnelRead, WinTunService::ProcessTunnelRead() end...";
  return end;
}

}  // namespace net
