/*
 * Sorts the device's IP packets among the TCP stack, the DNS responder and the UDP sessions, and
 * passes the packets they produce to the output function. The parts share one "stack thread",
 * whose loop is handed to them in the constructor and Start and on which Stop closes them. Packet
 * entry and exit may run on other threads, so the counters and flags they use are atomic.
 * SetOutputFunction must be called before Start and before the first packet, as both check for it.
 */
#include "vpn/korvane_vpn_service.h"

#include <algorithm>
#include <cstdio>

#include "base/bind.h"
#include "base/logging.h"
#include "base/waitable_event.h"
#include "engine/registered_parameters.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_packet_tests.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

std::atomic<VpnPacketCaptureHook> g_capture_hook{nullptr};

void Capture(const uint8_t* data, uint32_t length, bool inbound) {
  // The hook is loaded once into a local, so clearing it between the test and the call cannot lead
  // to a null call.
  if (VpnPacketCaptureHook hook = g_capture_hook.load(std::memory_order_acquire)) {
    hook(data, length, inbound);
  }
}

// At most the packet's first 64 bytes, as hex.
std::string HexPrefix(const uint8_t* data, uint32_t length) {
  // A 100-byte packet gives 128 hex digits, two for each of its first 64 bytes.
  const uint32_t n = std::min<uint32_t>(length, 64);
  std::string out(n * 2, '0');
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

}  // namespace

void SetVpnPacketCaptureHook(VpnPacketCaptureHook hook) {
  // Release here pairs with the acquire loads, so whatever the setter prepared before this call is
  // visible to the thread that runs the hook.
  g_capture_hook.store(hook, std::memory_order_release);
}

VpnPacketCaptureHook GetVpnPacketCaptureHook() {
  return g_capture_hook.load(std::memory_order_acquire);
}

KorvaneVpnService::KorvaneVpnService(Parts parts)
    : stack_(std::move(parts.stack)),
      udp_sessions_(std::move(parts.udp_sessions)),
      dns_server_(std::move(parts.dns_server)) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "KorvaneVpnService::KorvaneVpnService Constructor");
  // The first three parts have been moved into members by now; the proxy factory is still in parts
  // and is called below.
  CHECK(stack_ && udp_sessions_ && dns_server_ && parts.make_proxy_server);
  thread_ = std::make_unique<base::Thread>("stack thread");
  CHECK(thread_->Start());
  stack_->SetWriter(this);
  // The factory takes the loop, so the thread has to be running already.
  proxy_server_ = parts.make_proxy_server(thread_->message_loop());
  CHECK(proxy_server_);
}

KorvaneVpnService::~KorvaneVpnService() {
  // Joining the thread first means that no task is using a part while the parts are destroyed.
  thread_->Stop();
  proxy_server_.reset();
  dns_server_.reset();
  udp_sessions_.reset();
  stack_.reset();
}

void KorvaneVpnService::SetOutputFunction(OutputFunction f) { _outputFun = std::move(f); }

void KorvaneVpnService::SetMtu(uint16_t mtu) { stack_->SetMtu(mtu); }

base::MessageLoop* KorvaneVpnService::GetMessageLoop() const { return thread_->message_loop(); }

void KorvaneVpnService::Start(const TunnelStartConfig& config) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "KorvaneVpnService::Start begin");
  CHECK(_outputFun);
  // Set before the parts start, because OutputIpPacket drops packets while this is false.
  running_.store(true, std::memory_order_release);
  ResetVpnHandoffs();
  // The counters run on across starts, so Stop reports differences: 500 at the start and 620 at
  // the stop gives 120.
  input_at_start_ = input_.load(std::memory_order_relaxed);
  output_at_start_ = output_.load(std::memory_order_relaxed);
  base::MessageLoop* loop = thread_->message_loop();
  stack_->Start(loop, this);
  udp_sessions_->SetRuntimeLoop(loop);
  dns_server_->Start(loop, config.dns_address, config.dns_port);
  // Published after the DNS server has started: a packet thread that reads true here also sees the
  // loop, address and port stored by that Start.
  remote_dns_.store(config.remote_dns, std::memory_order_release);
  // config_ is written on the tunnel loop, from a copy that the task owns, so the caller's config
  // need not outlive this call.
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("KorvaneVpnService::Start"),
                 base::BindOnce([](KorvaneVpnService* self, TunnelStartConfig c) { self->config_ = c; },
                                this, config));
}

void KorvaneVpnService::Stop() {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "KorvaneVpnService::Stop begin");
  // Cleared before the parts close, so packets they still produce while closing are dropped rather
  // than sent out.
  running_.store(false, std::memory_order_release);
  // The event outlives a wait that timed out: the task holds its own share.
  auto done = std::make_shared<base::WaitableEvent>();
  auto close_all = [](KorvaneVpnService* self, std::shared_ptr<base::WaitableEvent> done) {
    self->stack_->Stop();
    self->dns_server_->Stop();
    self->udp_sessions_->CloseAll();
    self->proxy_server_->CloseAll();
    done->Signal();
  };
  // The service outlives the thread (the destructor stops it first), so the
  // task may hold it plainly.
  thread_->message_loop()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("KorvaneVpnService::Stop"),
                                    base::BindOnce(close_all, this, done));
  // Blocks the caller until the close task has run. Calling Stop on the tunnel loop itself would
  // use up the whole wait, since the task could not start. After a timeout Stop goes on, and the
  // task may still run later.
  if (!done->TimedWait(base::TimeDelta::FromSeconds(kStopWaitSeconds))) {
    LOG(ERROR) << "KorvaneVpnService::Stop the tunnel loop did not close the VPN parts within "
               << kStopWaitSeconds << " s";
  }
  LOGITEM_PRINTF(oxa::channel::vpn_Infor(), "%s",
                 VpnHandoffsLine(input_.load(std::memory_order_relaxed) - input_at_start_,
                                 output_.load(std::memory_order_relaxed) - output_at_start_)
                     .c_str());
}

void KorvaneVpnService::PutIpPacketDataIn(const uint8_t* ipData, uint32_t dataLen) {
  // Testing the channel first saves building the hex text for each packet when debug logging is
  // off.
  if (oxa::channel::vpn_Debug().IsEnabled() && ipData != nullptr) {
    LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "KorvaneVpnService::PutIpPacketDataIn dataLen=%u ipData=%s",
                   dataLen, HexPrefix(ipData, dataLen).c_str());
  }
  // Capture and the input count come before sorting, so they include packets of unknown kind.
  if (ipData != nullptr) Capture(ipData, dataLen, true);
  input_.fetch_add(1, std::memory_order_relaxed);
  CHECK(_outputFun);
  CHECK(ipData);
  if (IsIpv4TcpPacket(ipData, dataLen)) {
    sorted_tcp_.fetch_add(1, std::memory_order_relaxed);
    stack_->ProcessPacketIn(std::make_shared<VpnData>(ipData, dataLen, true));
  } else if (remote_dns_.load(std::memory_order_acquire) &&
             dns_server_->IsDnsPacket(ipData, dataLen)) {
    sorted_dns_.fetch_add(1, std::memory_order_relaxed);
    dns_server_->ProcessPacketIn(std::make_shared<VpnData>(ipData, dataLen, true));
  } else if (IsIpv4UdpPacket(ipData, dataLen)) {
    sorted_udp_.fetch_add(1, std::memory_order_relaxed);
    udp_sessions_->ProcessPacketIn(std::make_shared<VpnData>(ipData, dataLen, true));
  } else {
    unknown_.fetch_add(1, std::memory_order_relaxed);
    LOG(INFO) << "KorvaneVpnService::PutIpPacketDataIn unknown packet ";
  }
}

void KorvaneVpnService::OutputIpPacket(std::shared_ptr<VpnData> packet) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "KorvaneVpnService::OutputIpPacket dataLen=%u",
                 packet ? packet->length() : 0u);
  CHECK(_outputFun);
  if (!packet) return;
  // A packet dropped here is counted separately and is neither captured nor added to output_, so
  // the totals in Stop cover only what was passed on.
  if (!running_.load(std::memory_order_acquire)) {
    output_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Capture(packet->data(), packet->length(), false);
  output_.fetch_add(1, std::memory_order_relaxed);
  _outputFun(packet->data(), packet->length());
}

void KorvaneVpnService::didAcceptProxySocket(std::shared_ptr<DirectProxySocket> socket) {
  // The flow's description belongs to the proxy socket's class, which the
  // tunnel side defines.
  LOGITEM_PRINTF(oxa::channel::vpn_Infor(), "KorvaneVpnService::didAcceptProxySocket");
  // Ownership of this reference moves to the proxy server; the service keeps none.
  proxy_server_->didAcceptNewSocket(std::move(socket));
}

}  // namespace net
