/*
 * Runs the tunnel's life on one control thread: Start, Stop and the switches only post tasks
 * there, so they and the recovery run one after another and need no lock between them. A start
 * finds the gateway, connects to the local service, opens the device, routes traffic into it and
 * only then sets state_ to 1, which lets packets out to the device; a journal notes what a failed
 * start must take back. A stop clears state_ first and then undoes the setup. A lost device is
 * reopened with retries, after which the whole tunnel is stopped and started again.
 */
#include "vpn/win_tun_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/bind.h"
#include "engine/registered_parameters.h"
#include "platform/auth_word_file.h"
#include "platform/local_service_protocol.h"
#include "vpn/korvane_vpn_service.h"
#include "vpn/local_service_client.h"
#include "vpn/tun_service_requests.h"
#include "vpn/tunnel_interface.h"
#include "vpn/win_tun_log.h"

namespace net {

namespace {

constexpr int kGatewayTries = 10;
constexpr int kReopenTries = 5;
constexpr uint16_t kTunnelDnsPort = 53;

uint32_t ParsedOrZero(const std::string& text) {
  uint32_t address = 0;
  platform::ParseIpv4(text, &address);
  return address;
}

}  // namespace

WinTunService* WinTunService::GetInstance() {
  // A function-local static is built once, under the language's guard, and
  // by design never freed.
  static WinTunService* const instance = new WinTunService;
  return instance;
}

// All three loops exist before GetInstance returns, so PostControl and the adapter code use them
// without null checks; a thread without a loop ends the process here.
WinTunService::WinTunService() {
  CHECK(cancel_io_event_.valid());
  tun_control_thread_ = std::make_unique<base::Thread>("win_tun_control");
  tun_control_thread_->Start();
  CHECK(tun_control_thread_->message_loop());
  tun_read_thread_ = std::make_unique<base::Thread>("win_tun_read");
  tun_read_thread_->Start();
  CHECK(tun_read_thread_->message_loop());
  tun_write_thread_ = std::make_unique<base::Thread>("win_tun_write");
  tun_write_thread_->Start();
  CHECK(tun_write_thread_->message_loop());
  InitTunnelInterface();
  vpn_service_ = GetKorvaneVpnService();
}

// Written on the caller's thread without a post, so it would race with control tasks reading
// timing_ once a start is under way.
void WinTunService::SetTimingForTest(const Timing& timing) { timing_ = timing; }

// Undelayed tasks run in posting order, so a Stop posted after a Start finds that start finished,
// whether it succeeded or failed.
void WinTunService::PostControl(const char* name, base::OnceClosure task, base::TimeDelta delay) {
  base::MessageLoop* loop = tun_control_thread_->message_loop();
  if (delay > base::TimeDelta()) {
    loop->PostDelayedTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task), delay);
  } else {
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task));
  }
}

// Blocks the control thread itself: a Stop posted during a start's waits runs only after the start
// has returned.
void WinTunService::ControlWait(base::TimeDelta delay) { control_wake_.TimedWait(delay); }

// The instance is never destroyed, so the posted tasks hold it plainly.
void WinTunService::Start(const std::vector<std::string>& gateway_addrs, const std::string& component_id) {
  PostControl("WinTunService::OnStart",
              base::BindOnce(&WinTunService::OnStartAndReport, this, gateway_addrs, component_id));
}

void WinTunService::Stop() {
  PostControl("WinTunService::OnStop", base::BindOnce(&WinTunService::OnStopAndReport, this));
}

void WinTunService::RegisterUICallBack(VpnNotifyCallback callback) {
  PostControl("WinTunService::RegisterUICallBack",
              base::BindOnce([](WinTunService* self, VpnNotifyCallback f) { self->ui_callbacks_.push_back(f); },
                             this, callback));
}

void WinTunService::UnRegisterUICallBack(VpnNotifyCallback callback) {
  PostControl("WinTunService::UnRegisterUICallBack",
              base::BindOnce(
                  [](WinTunService* self, VpnNotifyCallback f) {
                    // Removes the first match only, so a callback registered twice needs two
                    // removals; an unknown one changes nothing.
                    for (auto it = self->ui_callbacks_.begin(); it != self->ui_callbacks_.end(); ++it) {
                      if (*it == f) {
                        self->ui_callbacks_.erase(it);
                        return;
                      }
                    }
                  },
                  this, callback));
}

void WinTunService::EnableDNSPollutionAvoidance(bool on) {
  PostControl("WinTunService::EnableDNSPollutionAvoidance", base::BindOnce(&WinTunService::OnDnsSwitch, this, on));
}

void WinTunService::EnableRemoteSameSubnet(bool on) {
  PostControl("WinTunService::EnableRemoteSameSubnet", base::BindOnce(&WinTunService::OnSubnetSwitch, this, on));
}

// Each number is loaded by itself, so the totals are no snapshot and may differ by packets in
// flight.
WinTunCounters WinTunService::counters() const {
  WinTunCounters c;
  c.packets_read = io_counters_.packets_read.load(std::memory_order_relaxed);
  c.packets_written = io_counters_.packets_written.load(std::memory_order_relaxed);
  c.write_errors = io_counters_.write_errors.load(std::memory_order_relaxed);
  c.sorted_tcp = vpn_service_->sorted_tcp();
  c.sorted_dns = vpn_service_->sorted_dns();
  c.sorted_udp = vpn_service_->sorted_udp();
  c.unknown = vpn_service_->unknown_packets();
  c.arena_drops = write_queue_.arena_drops();
  c.queue_drops = write_queue_.queue_drops();
  c.stopped_drops = stopped_drops_.load(std::memory_order_relaxed);
  return c;
}

std::string WinTunService::TunPrefix() const {
  // OnStart replaces component_id_ only with a non-empty id, so a later start with an empty one
  // keeps the earlier prefix, and the parameter applies until an id has been given.
  return component_id_.empty() ? oxa::param::vpn_TunNamePrefix().value() : component_id_;
}

uint32_t WinTunService::LocalIp() const { return ParsedOrZero(local_ip_); }
uint32_t WinTunService::RemoteIp() const { return ParsedOrZero(remote_ip_); }
uint32_t WinTunService::Netmask() const { return ParsedOrZero(netmask_); }

void WinTunService::CallCallbacks(int32_t kind, int32_t code) {
  const VpnNotifyRecord record{kind, code, 0};
  // A copy: a callback may not change the list under the loop, but keep the
  // walk safe regardless.
  const std::vector<VpnNotifyCallback> callbacks = ui_callbacks_;
  for (VpnNotifyCallback f : callbacks) f(&record);
}

void WinTunService::NotifyUI(int32_t kind, int32_t code) {
  // Events are for a running tunnel that is not being recovered. Start and stop results go
  // straight to CallCallbacks, since state_ may be 0 when they are reported.
  if (state_.load(std::memory_order_acquire) != 1 || suspended_.load(std::memory_order_acquire)) return;
  CallCallbacks(kind, code);
}

void WinTunService::OnStartAndReport(std::vector<std::string> gateway_addrs, std::string component_id) {
  const int32_t code = OnStart(gateway_addrs, component_id);
  CallCallbacks(kKindStart, code);
}

int32_t WinTunService::OnStart(const std::vector<std::string>& gateway_addrs, const std::string& component_id) {
  // Returning 0 makes the callbacks see a successful start, while the running tunnel keeps its old
  // gateways and component id.
  if (state_.load(std::memory_order_acquire) == 1) {
    WIN_TUN_LOG("OnStart") << "warn: WinTunService is already in use now, can not start again!";
    return 0;
  }
  WIN_TUN_LOG("OnStart") << "WinTunService Start Begin ...";
  gateway_addrs_ = gateway_addrs;
  if (!component_id.empty()) component_id_ = component_id;
  // Stays local until the start succeeds. On failure UndoStart still sends its requests over it,
  // and OnStart then drops it on return.
  std::shared_ptr<ServiceSocket> socket;
  StartJournal journal;
  const int32_t code = StartSteps(&socket, &journal);
  if (code != 0) {
    UndoStart(socket, journal);
    WIN_TUN_LOG("OnStart") << "error: start failed with code " << code << ", its changes taken back";
  }
  return code;
}

// Returns 0 or the code of the first step that failed: 15 for the DNS address or its setting, 12
// gateway, 14 service connection or authorisation file, 4 or 8 device, 9 tunnel address, 10
// routes, 19 subnets, 18 the DNS switch. It undoes nothing itself; UndoStart works from the
// journal.
int32_t WinTunService::StartSteps(std::shared_ptr<ServiceSocket>* socket, StartJournal* journal) {
  dns_server_ = oxa::param::vpn_TunnelDnsServer().value();
  uint32_t dns_address = 0;
  if (!platform::ParseIpv4(dns_server_, &dns_address)) {
    WIN_TUN_LOG("OnStart") << "error: vpn:TunnelDnsServer is no IPv4 address: " << dns_server_;
    return 15;
  }

  for (int attempt = 1;; ++attempt) {
    if (GetDefaultGateway(ReadSystemTables(), TunPrefix(), &default_gateway_)) break;
    // The wait precedes the count check, so ten misses take ten waits, about 10 s at the default
    // 1000 ms, before code 12.
    ControlWait(timing_.gateway_retry);
    if (attempt == kGatewayTries) {
      WIN_TUN_LOG("OnStart") << "error: can not detect default gateway in system!";
      return 12;
    }
  }

  *socket = CreateServiceSocket();
  if (!*socket) return 14;
  // Authorised at once: every request after this needs it.
  const std::string auth_path = oxa::param::vpn_ServiceAuthFile().value();
  std::string word, why;
  if (!platform::ReadAuthWordFile(auth_path, {geteuid(), 0}, &word, &why)) {
    WIN_TUN_LOG("OnStart") << "error: authorisation word file unusable: " << auth_path << ": " << why;
    return 14;
  }
  AuthorizeServiceSocket(**socket, &word);

  if ((default_gateway_.gateway >> 24) == 10) {
    local_ip_ = "192.168.6.6";
    remote_ip_ = "192.168.6.5";
  }

  if (const int32_t code = OpenTunnelDevice(); code != 0) return code;
  // Noted only after the open succeeded, yet before the address is set, so a failure in the next
  // steps closes the device.
  journal->adapter_open = true;
  GetTunnelDeviceInfo();
  if (const int32_t code = SetTunnelDeviceInfo(*socket); code != 0) return code;
  if (timing_.adapter_wait > base::TimeDelta()) {
    WIN_TUN_LOG("OnStart") << "Sleeping for " << timing_.adapter_wait.InSeconds()
                           << " seconds... to wait for adapter to come up";
    ControlWait(timing_.adapter_wait);
  }

  FlushArp(*socket, tun_adapter_index_);
  if (!SetTunnelDns(*socket, device_guid_, device_name_, dns_server_)) return 15;
  if (!SetRoutesIntoTunnel(*socket, journal)) {
    WIN_TUN_LOG("OnStart") << "error: failed to redirect default gateway to vpn";
    return 10;
  }

  if (!output_set_) {
    // Once: the tunnel loop reads the function from here on.
    vpn_service_->SetOutputFunction(
        [this](const uint8_t* data, uint32_t length) { SendToTun(data, static_cast<uint16_t>(length)); });
    output_set_ = true;
  }
  vpn_service_->SetMtu(static_cast<uint16_t>(mtu_ ? mtu_ : 1500));
  vpn_service_->Start({true, dns_server_, kTunnelDnsPort});
  journal->vpn_started = true;
  // Packets left from an earlier run would otherwise reach the new device. As state_ is not 1 yet,
  // SendToTun adds none meanwhile.
  ClearWriteQueue();

  if (remote_same_subnet_) {
    // Noted before the attempt, as for the DNS switch and the routes, so that a change that fails
    // halfway is taken back too.
    journal->subnets_set = true;
    if (!ApplyRemoteSameSubnet(true, *socket)) return 19;
  }
  if (dns_pollution_avoidance_) {
    journal->dns_switch_set = true;
    if (!ApplyDnsPollutionAvoidance(true, *socket)) return 18;
  }

  service_socket_ = *socket;
  // An earlier CloseTunnelDevice leaves the event raised, and the new read loop would begin with a
  // cancel already pending. The reset therefore comes before PostReadLoop.
  cancel_io_event_.Reset();
  state_.store(1, std::memory_order_release);
  PostReadLoop();
  PostControl("WinTunService::CheckKorvaneServiceAlive",
              base::BindOnce(&WinTunService::CheckKorvaneServiceAlive, this, ++alive_generation_));
  WIN_TUN_LOG("OnStart") << "WinTunService Start Successful!";
  return 0;
}

void WinTunService::UndoStart(const std::shared_ptr<ServiceSocket>& socket, const StartJournal& journal) {
  if (journal.vpn_started) vpn_service_->Stop();
  if (journal.dns_switch_set) RestoreOtherNetDns(socket);
  if (journal.subnets_set) {
    RestoreLocalSubnetRoute(socket);
    local_subnets_.clear();
  }
  if (journal.default_route_tried) RestoreDefaultRoute(socket);
  if (journal.bypass_set) RestoreBypassAppServerIp(socket);
  // Closing the connection makes the service take back the tunnel's DNS
  // and address.
  if (journal.adapter_open) CloseTunnelDevice();
}

bool WinTunService::SetRoutesIntoTunnel(const std::shared_ptr<ServiceSocket>& socket, StartJournal* journal) {
  // ntohl brings the tunnel address and mask into host order, the order in which the gateway check
  // in StartSteps reads its address. An empty list is no failure; it just sends no request.
  const std::vector<platform::RouteRecord> bypass =
      BypassRecords(gateway_addrs_, default_gateway_, ntohl(LocalIp()), ntohl(Netmask()));
  if (!bypass.empty()) {
    if (journal) journal->bypass_set = true;
    if (!SetBypassAppServerIp(socket, bypass)) return false;
  }
  // The bypass routes are in place by now; with the default route first, traffic to the gateways
  // would itself be drawn into the tunnel.
  if (journal) journal->default_route_tried = true;
  return SetDefaultRoute(socket, RemoteIp(), tun_adapter_index_);
}

// A stop of a tunnel that is not running changes nothing but is still reported with code 0.
void WinTunService::OnStopAndReport() {
  OnStop();
  CallCallbacks(kKindStop, 0);
}

void WinTunService::OnStop() {
  if (state_.load(std::memory_order_acquire) != 1) {
    WIN_TUN_LOG("OnStop") << "warn: WinTunService is already stopped now, can not stop again!";
    return;
  }
  WIN_TUN_LOG("OnStop") << "WinTunService Stop Begin ...";
  // First: no packet is queued or written from here on.
  state_.store(0, std::memory_order_release);
  vpn_service_->Stop();
  CloseTunnelDevice();
  // These requests need the service connection, so service_socket_ is released only after the last
  // of them.
  RestoreBypassAppServerIp(service_socket_);
  RestoreDefaultRoute(service_socket_);
  // The switches keep their values across a stop, so the next start applies them again.
  if (remote_same_subnet_) {
    RestoreLocalSubnetRoute(service_socket_);
    local_subnets_.clear();
  }
  if (dns_pollution_avoidance_) RestoreOtherNetDns(service_socket_);
  service_socket_.reset();
  WIN_TUN_LOG("OnStop") << "WinTunService Stop Successful!";
}

void WinTunService::CheckKorvaneServiceAlive(uint64_t generation) {
  // After a restart within one interval, a check carrying 1 meets generation 2 and ends, leaving a
  // single chain running. A stop ends the chain through the empty socket.
  if (generation != alive_generation_ || !service_socket_) return;
  char byte;
  // Peeking leaves any reply byte in place for the request code, and MSG_DONTWAIT keeps the
  // control thread from blocking. A result of 0 means the peer closed; an error such as EAGAIN
  // only means nothing has arrived, so the check goes on.
  const ssize_t n = recv(service_socket_->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) {
    WIN_TUN_LOG("CheckKorvaneServiceAlive") << "error: the connection to the local service is lost";
    NotifyUI(kKindEvent, 17);
    // Not posted again, so one start reports the loss at most once.
    return;
  }
  PostControl("WinTunService::CheckKorvaneServiceAlive",
              base::BindOnce(&WinTunService::CheckKorvaneServiceAlive, this, generation), timing_.alive_interval);
}

void WinTunService::ProcessComputerSuspend() {
  // The read loop posts this, so a stop may have run in between; there is then nothing to recover.
  if (state_.load(std::memory_order_acquire) != 1) return;
  WIN_TUN_LOG("ProcessComputerSuspend") << "the TUN device is lost, reopening it";
  suspended_.store(true, std::memory_order_release);
  PostControl("WinTunService::ReopenTunnelDevice", base::BindOnce(&WinTunService::ReopenTunnelDevice, this));
}

void WinTunService::ReopenTunnelDevice() {
  if (state_.load(std::memory_order_acquire) != 1) {
    // A stop came during the retries. Without this reset the next loss would begin with tries
    // already used up, and NotifyUI would stay silent.
    reopen_count_ = 0;
    suspended_.store(false, std::memory_order_release);
    return;
  }
  // The old descriptor has to go first, since the attach is exclusive. On later tries there is no
  // read loop left to wait for.
  CloseTunnelDevice();
  if (OpenTunnelDevice() != 0) {
    // Failures one to four post another try and the fifth gives up, so the default delay adds up
    // to about 4 s.
    if (++reopen_count_ < kReopenTries) {
      PostControl("WinTunService::ReopenTunnelDevice", base::BindOnce(&WinTunService::ReopenTunnelDevice, this),
                  timing_.reopen_delay);
      return;
    }
    reopen_count_ = 0;
    // Cleared before NotifyUI is posted, which would otherwise drop the event.
    suspended_.store(false, std::memory_order_release);
    PostControl("WinTunService::NotifyUI", base::BindOnce(&WinTunService::NotifyUI, this, kKindEvent, 13));
    return;
  }
  reopen_count_ = 0;
  suspended_.store(false, std::memory_order_release);
  // The reopened device has no address, routes or read loop set up by this method; the restart
  // closes it and goes through a full start.
  PostControl("WinTunService::RestartTunnel", base::BindOnce(&WinTunService::RestartTunnel, this),
              timing_.restart_delay);
}

void WinTunService::RestartTunnel() {
  if (state_.load(std::memory_order_acquire) != 1) return;
  // OnStop and OnStart are called without their reporting wrappers, so the host hears nothing of a
  // restart that succeeds. OnStart receives the very members it assigns, which leaves their values
  // unchanged.
  OnStop();
  // Reported although the service is stopped now, so not through NotifyUI.
  if (OnStart(gateway_addrs_, component_id_) != 0) CallCallbacks(kKindEvent, 13);
}

}  // namespace net
