// WinTunService: the device's VPN mode. It owns the TUN device, the
// connection to the local route and DNS service (through which it routes the
// machine's traffic and DNS into the device) and the hand-off of the
// device's packets to the VPN service, and reports each outcome to the
// host's VPN callbacks.
//
// One instance per process, never destroyed. Three threads:
//   "win_tun_control"  every control operation, the requests to the
//                      service and the host callbacks;
//   "win_tun_read"     the device's read loop;
//   "win_tun_write"    the write drain.
// state_, suspended_ and the device pointer are read across threads; the
// rest lives on "win_tun_control".
#ifndef VPN_WIN_TUN_SERVICE_H_
#define VPN_WIN_TUN_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/time.h"
#include "base/waitable_event.h"
#include "oxa/engine.h"
#include "platform/wakeup_event.h"
#include "vpn/tun_io.h"
#include "vpn/tun_routes.h"
#include "vpn/tun_write_queue.h"

namespace platform {
class TunDevice;
}  // namespace platform

namespace net {

class KorvaneVpnService;
class ServiceSocket;

// Relaxed counters of the device path, readable from any thread.
struct WinTunCounters {
  uint64_t packets_read = 0;
  uint64_t sorted_tcp = 0;
  uint64_t sorted_dns = 0;
  uint64_t sorted_udp = 0;
  uint64_t unknown = 0;
  uint64_t packets_written = 0;
  uint64_t arena_drops = 0;
  uint64_t queue_drops = 0;
  uint64_t stopped_drops = 0;
  uint64_t write_errors = 0;
};

class WinTunService {
 public:
  // Host callback record kinds.
  static constexpr int32_t kKindStart = 0;
  static constexpr int32_t kKindStop = 1;
  static constexpr int32_t kKindEvent = 2;

  // The waits of a start and of the adapter's recovery.
  struct Timing {
    // Between the ten tries to read a default gateway.
    base::TimeDelta gateway_retry = base::TimeDelta::FromMilliseconds(1000);
    // After the device is configured (adapter_wait_seconds_).
    base::TimeDelta adapter_wait = base::TimeDelta::FromSeconds(1);
    // Between tries to reopen a lost device, and before the restart.
    base::TimeDelta reopen_delay = base::TimeDelta::FromMilliseconds(1000);
    base::TimeDelta restart_delay = base::TimeDelta::FromMilliseconds(1000);
    // How long the liveness check waits between peeks.
    base::TimeDelta alive_interval = base::TimeDelta::FromMilliseconds(100);
  };

  // Built by the first call (the tunnel interface with it); lives until the
  // process ends.
  static WinTunService* GetInstance();

  WinTunService(const WinTunService&) = delete;
  WinTunService& operator=(const WinTunService&) = delete;

  // Each posts its work to "win_tun_control" and returns at once.
  void Start(const std::vector<std::string>& gateway_addrs, const std::string& component_id);
  void Stop();
  void RegisterUICallBack(VpnNotifyCallback callback);
  void UnRegisterUICallBack(VpnNotifyCallback callback);
  void EnableDNSPollutionAvoidance(bool on);
  void EnableRemoteSameSubnet(bool on);

  // The tunnel loop: queues one packet for the device; the bytes queued, 0
  // when dropped (stopped, arena span held, ring full).
  uint32_t SendToTun(const uint8_t* data, uint16_t length);

  WinTunCounters counters() const;
  bool running() const { return state_.load(std::memory_order_acquire) == 1; }

  // Tests shorten the waits; before the first Start.
  void SetTimingForTest(const Timing& timing);

 private:
  WinTunService();
  // Never runs: the instance outlives every thread that may use it.
  ~WinTunService() = default;

  // What a start changed, taken back in reverse when it fails.
  struct StartJournal {
    bool adapter_open = false;
    bool bypass_set = false;
    bool default_route_tried = false;
    bool vpn_started = false;
    bool subnets_set = false;
    bool dns_switch_set = false;
  };

  // "win_tun_control".
  void OnStartAndReport(std::vector<std::string> gateway_addrs, std::string component_id);
  int32_t OnStart(const std::vector<std::string>& gateway_addrs, const std::string& component_id);
  // Steps 2 to 17 of a start; what they changed is in |*journal|.
  int32_t StartSteps(std::shared_ptr<ServiceSocket>* socket, StartJournal* journal);
  void UndoStart(const std::shared_ptr<ServiceSocket>& socket, const StartJournal& journal);
  void OnStopAndReport();
  void OnStop();
  void NotifyUI(int32_t kind, int32_t code);
  void CallCallbacks(int32_t kind, int32_t code);
  void CheckKorvaneServiceAlive(uint64_t generation);
  void ProcessComputerSuspend();
  void ReopenTunnelDevice();
  void RestartTunnel();
  void ProcessIpChange();
  void RecheckLocalSubnets();
  void OnDnsSwitch(bool on);
  void OnSubnetSwitch(bool on);
  bool ApplyRemoteSameSubnet(bool on, const std::shared_ptr<ServiceSocket>& socket);
  bool ApplyDnsPollutionAvoidance(bool on, const std::shared_ptr<ServiceSocket>& socket);
  // The bypass host routes for the gateways, then the two half routes.
  bool SetRoutesIntoTunnel(const std::shared_ptr<ServiceSocket>& socket, StartJournal* journal);
  std::string TunPrefix() const;
  uint32_t LocalIp() const;
  uint32_t RemoteIp() const;
  uint32_t Netmask() const;
  // Waits on the control thread's event (never signalled but by a test).
  void ControlWait(base::TimeDelta delay);
  void PostControl(const char* name, base::OnceClosure task, base::TimeDelta delay = base::TimeDelta());

  // The adapter (win_tun_adapter.cc).
  int32_t OpenTunnelDevice();
  void GetTunnelDeviceInfo();
  int32_t SetTunnelDeviceInfo(const std::shared_ptr<ServiceSocket>& socket);
  void CloseTunnelDevice();
  void PostReadLoop();
  void ProcessTunnelRead(std::shared_ptr<platform::TunDevice> device, uint32_t mtu,
                         std::shared_ptr<base::WaitableEvent> done);
  void ProcessTunnelWrite();
  // Drops every queued packet, on "win_tun_write" (the consumer side).
  void ClearWriteQueue();
  std::shared_ptr<platform::TunDevice> device() const;

  std::string component_id_;
  std::string device_guid_;
  std::string device_name_;
  // Held by the read loop and each drain as well; closed with the last.
  mutable std::mutex device_lock_;
  std::shared_ptr<platform::TunDevice> tun_device_;
  uint32_t tun_adapter_index_ = 0;
  std::string local_ip_ = "10.8.1.6";
  std::string remote_ip_ = "10.8.1.5";
  std::string netmask_ = "255.255.255.252";
  uint32_t mtu_ = 0;
  std::atomic<int32_t> state_{0};
  std::vector<std::string> gateway_addrs_;
  std::string dns_server_ = "114.114.114.114";
  platform::WakeupEvent cancel_io_event_;
  // Signalled by the read loop as it leaves.
  std::shared_ptr<base::WaitableEvent> read_loop_done_;
  int32_t reopen_count_ = 0;
  std::atomic<bool> suspended_{false};
  DefaultGatewayInfo default_gateway_;
  std::vector<LocalSubnet> local_subnets_;
  std::unique_ptr<base::Thread> tun_control_thread_;
  std::unique_ptr<base::Thread> tun_read_thread_;
  std::unique_ptr<base::Thread> tun_write_thread_;
  bool remote_same_subnet_ = false;
  bool dns_pollution_avoidance_ = false;
  TunWriteQueue write_queue_;
  std::atomic<bool> write_scheduled_{false};
  std::vector<VpnNotifyCallback> ui_callbacks_;
  std::shared_ptr<ServiceSocket> service_socket_;
  KorvaneVpnService* vpn_service_ = nullptr;
  // The VPN service's output function is given once, at the first start.
  bool output_set_ = false;

  // Each start's liveness checks carry its number; a check of an earlier
  // start ends itself.
  uint64_t alive_generation_ = 0;
  base::WaitableEvent control_wake_;
  Timing timing_;
  TunIoCounters io_counters_;
  std::atomic<uint64_t> stopped_drops_{0};
};

}  // namespace net

#endif  // VPN_WIN_TUN_SERVICE_H_
