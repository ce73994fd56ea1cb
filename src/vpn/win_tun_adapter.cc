// The TUN service's device: exclusive attach to the first free persistent
// device of the prefix, its MTU and address, the read loop and the write
// queue.
#include "base/bind.h"
#include "platform/default_route.h"
#include "platform/tun_device.h"
#include "vpn/korvane_vpn_service.h"
#include "vpn/tun_service_requests.h"
#include "vpn/win_tun_log.h"
#include "vpn/win_tun_service.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// How long the control thread waits for the read loop to leave, and for a
// clearing of the write queue.
constexpr int64_t kThreadWaitSeconds = 5;

}  // namespace

// Tries the devices in the order FindTunDevices lists them and keeps the first that opens; one
// that fails costs only a log line. Returns 0 on success, 4 when the prefix is invalid or matches
// no device, and 8 when devices exist but none opened.
int32_t WinTunService::OpenTunnelDevice() {
  const std::string prefix = TunPrefix();
  if (!platform::IsValidTunPrefix(prefix)) {
    WIN_TUN_LOG("OpenTunnelDevice") << "error: the TUN name prefix is not 1 to 10 of [a-z0-9]: " << prefix;
    return 4;
  }
  const std::vector<std::string> names = platform::FindTunDevices(prefix);
  if (names.empty()) {
    WIN_TUN_LOG("OpenTunnelDevice") << "error: There are no TAP - Windows adapters on this system.";
    return 4;
  }
  for (const std::string& name : names) {
    int error = 0;
    std::unique_ptr<platform::TunDevice> opened = platform::TunDevice::Open(name, &error);
    if (!opened) {
      WIN_TUN_LOG("OpenTunnelDevice") << "CreateFile failed on TAP device: /dev/net/tun:" << name
                                      << ",errno=" << error;
      continue;
    }
    device_guid_ = name;
    device_name_ = name;
    tun_adapter_index_ = opened->index();
    if (tun_adapter_index_ == platform::kUnknownInterfaceIndex) {
      WIN_TUN_LOG("OpenTunnelDevice") << "NOTE: could not get adapter index for " << name;
    }
    WIN_TUN_LOG("OpenTunnelDevice") << "TAP-WIN32 device [" << name << "] opened: /dev/net/tun:" << name;
    // The lock covers just the pointer swap, since the write thread may be copying the pointer
    // through device().
    std::lock_guard<std::mutex> hold(device_lock_);
    tun_device_ = std::move(opened);
    return 0;
  }
  WIN_TUN_LOG("OpenTunnelDevice") << "error: All TAP-Windows adapters on this system are currently in use.";
  return 8;
}

void WinTunService::GetTunnelDeviceInfo() {
  std::shared_ptr<platform::TunDevice> d = device();
  uint32_t mtu = 0;
  // On failure mtu_ keeps its last value, 0 before any success, for which StartSteps gives the VPN
  // service 1500.
  if (d && d->GetMtu(&mtu)) {
    mtu_ = mtu;
    WIN_TUN_LOG("GetTunnelDeviceInfo") << "TAP-Windows MTU=" << mtu_;
  }
}

int32_t WinTunService::SetTunnelDeviceInfo(const std::shared_ptr<ServiceSocket>& socket) {
  if (!SetTunnelAddress(socket, {tun_adapter_index_, LocalIp(), RemoteIp(), Netmask()})) {
    WIN_TUN_LOG("SetTunnelDeviceInfo")
        << "error: The TAP-Windows driver rejected a DeviceIoControl call to set Point-to-Point mode"
        << ", which is required for --dev tun\n";
    return 9;
  }
  return 0;
}

// Returns a counted copy, so the control thread can drop tun_device_ while a drain is still
// writing and the descriptor stays open until that drain ends.
std::shared_ptr<platform::TunDevice> WinTunService::device() const {
  std::lock_guard<std::mutex> hold(device_lock_);
  return tun_device_;
}

// Raises the cancel event, then waits for the read loop before letting go of the device. With no
// loop posted, as after a failed start or on a second close, read_loop_done_ is null and there is
// no wait. The cancel event stays raised until StartSteps resets it.
void WinTunService::CloseTunnelDevice() {
  cancel_io_event_.Signal();
  if (read_loop_done_ && !read_loop_done_->TimedWait(base::TimeDelta::FromSeconds(kThreadWaitSeconds))) {
    WIN_TUN_LOG("CloseTunnelDevice") << "error: the read loop did not leave within " << kThreadWaitSeconds << " s";
  }
  read_loop_done_.reset();
  // The descriptor closes when the last drain lets go of it too.
  std::lock_guard<std::mutex> hold(device_lock_);
  tun_device_.reset();
}

void WinTunService::PostReadLoop() {
  // Each loop gets its own event, so one that outlasted the wait in CloseTunnelDevice cannot
  // signal for its successor. The device and MTU are read here, on the control thread, and handed
  // over as values.
  read_loop_done_ = std::make_shared<base::WaitableEvent>();
  tun_read_thread_->message_loop()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("WinTunService::ProcessTunnelRead"),
      base::BindOnce(&WinTunService::ProcessTunnelRead, this, device(), mtu_, read_loop_done_));
}

void WinTunService::ProcessTunnelRead(std::shared_ptr<platform::TunDevice> device, uint32_t mtu,
                                      std::shared_ptr<base::WaitableEvent> done) {
  platform::AddressChangeNotifier notifier;
  TunReadLoop loop;
  loop.device = device.get();
  loop.mtu = mtu;
  loop.cancel_fd = cancel_io_event_.fd();
  loop.notifier = notifier.is_valid() ? &notifier : nullptr;
  loop.state = &state_;
  loop.on_packet = [this](const uint8_t* data, uint32_t length) { vpn_service_->PutIpPacketDataIn(data, length); };
  // Both outcomes are posted, not handled here: recovery state belongs to the control thread, and
  // CloseTunnelDevice called from this thread would wait for the very loop it runs in.
  loop.on_address_change = [this] {
    PostControl("WinTunService::ProcessIpChange", base::BindOnce(&WinTunService::ProcessIpChange, this));
  };
  loop.counters = &io_counters_;
  if (device && RunTunReadLoop(loop) == TunReadLoopEnd::kDeviceLost) {
    PostControl("WinTunService::ProcessComputerSuspend", base::BindOnce(&WinTunService::ProcessComputerSuspend, this));
  }
  // Signalled even when there was no device to read, or CloseTunnelDevice would sit out its full
  // five seconds.
  done->Signal();
}

uint32_t WinTunService::SendToTun(const uint8_t* data, uint16_t length) {
  if (state_.load(std::memory_order_acquire) != 1) {
    stopped_drops_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The queue counts its own drops.
  if (write_queue_.Push(data, length) != TunWriteQueue::PushResult::kQueued) return 0;
  // Only the push that turns the flag from false to true posts a drain. Ten packets queued before
  // the drain runs cost one task and add 1 to stack_to_writer.
  if (!write_scheduled_.exchange(true)) {
    GetVpnHandoffs().stack_to_writer.fetch_add(1, std::memory_order_relaxed);
    tun_write_thread_->message_loop()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("WinTunService::ProcessTunnelWrite"),
                                                base::BindOnce(&WinTunService::ProcessTunnelWrite, this));
  }
  return length;
}

void WinTunService::ProcessTunnelWrite() {
  // Cleared before draining: a packet pushed during the drain then posts another one. Cleared
  // afterwards, a packet arriving between the last pop and the clearing would lie in the queue
  // until the next push.
  write_scheduled_.exchange(false);
  // Packets left behind here are thrown away by ClearWriteQueue at the next start.
  if (state_.load(std::memory_order_acquire) != 1) return;
  std::shared_ptr<platform::TunDevice> d = device();
  if (!d) return;
  DrainWriteQueue(&write_queue_, d.get(), state_, &io_counters_);
}

void WinTunService::ClearWriteQueue() {
  // Shared with the task, because after a timeout this method returns while the task may still run
  // and signal. Clearing on the write thread keeps it from overlapping a drain.
  auto done = std::make_shared<base::WaitableEvent>();
  tun_write_thread_->message_loop()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("WinTunService::ClearWriteQueue"),
      base::BindOnce(
          [](TunWriteQueue* queue, std::shared_ptr<base::WaitableEvent> done) {
            queue->Clear();
            done->Signal();
          },
          &write_queue_, done));
  if (!done->TimedWait(base::TimeDelta::FromSeconds(kThreadWaitSeconds))) {
    WIN_TUN_LOG("ClearWriteQueue") << "error: the write thread did not clear the queue within "
                                   << kThreadWaitSeconds << " s";
  }
}

}  // namespace net
