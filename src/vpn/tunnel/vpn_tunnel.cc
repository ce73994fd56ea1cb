/*
 * Couples one accepted flow to its outbound side and relays bytes between them through delegate
 * callbacks. openTunnel opens the proxy socket; once its session is resolved the adapter socket is
 * made and opened, its readiness makes the proxy respond, and the proxy's own readiness, as the
 * second signal, starts reading on both sides. From then on a finished write on one side leads to
 * the next read on the other. Setting canceled_ stops new opens, reads and writes, and the server
 * is notified when both sockets are finished.
 */
#include "vpn/tunnel/vpn_tunnel.h"

#include <atomic>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/flow_session.h"
#include "vpn/tunnel/adapter_socket.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
#include "vpn/tunnel/proxy_socket.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/tunnel/vpn_proxy_server.h"
#include "vpn/vpn_data.h"

namespace net {

namespace {

// Shared by all tunnels and loaded each time a delay is posted, so a new value also reaches
// tunnels already running.
std::atomic<int64_t> g_read_pacing_ms{kTunnelReadPacingMs};

}  // namespace

void VpnTunnel::SetReadPacingForTesting(base::TimeDelta pacing) {
  g_read_pacing_ms.store(pacing.InMilliseconds());
}

VpnTunnel::VpnTunnel(base::MessageLoop* run_time, std::shared_ptr<DirectProxySocket> proxy,
                     VpnProxyServer* server)
    : run_time_(run_time), proxy_(std::move(proxy)), server_(server) {
  VPN_DEBUG_LOG("VpnTunnel::VpnTunnel", " Constructor");
  proxy_->set_delegate(this);
}

VpnTunnel::~VpnTunnel() {
  // The adapter socket was given a raw pointer to the stream, so it goes first. The proxy is
  // shared and may outlive the tunnel, so its delegate is cleared before the reference is dropped.
  adapter_.reset();
  adapter_stream_.reset();
  proxy_->set_delegate(nullptr);
  proxy_.reset();
}

void VpnTunnel::openTunnel() {
  VPN_INFOR_LOG("VpnTunnel::openTunnel", "");
  CHECK_TUNNEL_LOOP(run_time_);
  if (canceled_) return;
  proxy_->openSocket();
}

void VpnTunnel::didResolveSession(FlowSession* session, TunnelSocket*) {
  CHECK_TUNNEL_LOOP(run_time_);
  if (canceled_) return;
  openAdapter(session);
}

void VpnTunnel::openAdapter(FlowSession* session) {
  CHECK_TUNNEL_LOOP(run_time_);
  if (canceled_) return;
  VPN_DEBUG_LOG("VpnTunnel::openAdapter", " session->host= %s port=%u",
                session->dest_host().c_str(), session->dest_port());
  AdaptSocketFactory* factory = GetDefaultAdaptSocketFactory();
  CHECK(factory != nullptr);
  adapter_stream_ = factory->Create(run_time_);
  // Stream, delegate and loop are all set before the open, because the open may lead to callbacks
  // that need them.
  adapter_ = std::make_unique<DirectAdapterSocket>();
  adapter_->set_stream(adapter_stream_.get());
  adapter_->set_delegate(this);
  adapter_->set_run_time(run_time_);
  adapter_->openSocketWith(session);
}

void VpnTunnel::didBecomeReadyToForwardWith(TunnelSocket* socket) {
  const bool from_adapter = adapter_ && socket == adapter_.get();
  VPN_INFOR_LOG("VpnTunnel::didBecomeReadyToForwardWith", " readySignal=%d IsAdaptSocket? %d",
                ready_signal_, from_adapter);
  CHECK_TUNNEL_LOOP(run_time_);
  if (canceled_) return;
  // In the normal order the adapter's signal makes this 1 and triggers the proxy's response, then
  // the proxy's signal makes it 2 and starts one read per direction. A proxy signal at any other
  // count starts nothing.
  ++ready_signal_;
  if (from_adapter) {
    proxy_->respondTo(adapter_.get());
  } else if (socket == proxy_.get() && ready_signal_ == 2) {
    proxy_->readData();
    if (adapter_) adapter_->readData();
  }
}

// Hands the data to the opposite socket and does not read again here; the next read waits for that
// socket's didWrite, so a slow receiver holds back its sender. After cancellation the data is
// dropped, and a socket that is neither side is fatal.
void VpnTunnel::didRead(std::shared_ptr<VpnData> data, TunnelSocket* socket) {
  CHECK_TUNNEL_LOOP(run_time_);
  if (socket == proxy_.get()) {
    VPN_DEBUG_LOG("VpnTunnel::didRead", "  from  proxy socket ");
    if (!canceled_ && adapter_) adapter_->write(std::move(data));
  } else if (adapter_ && socket == adapter_.get()) {
    VPN_DEBUG_LOG("VpnTunnel::didRead", "  from  adapt socket ");
    if (!canceled_) proxy_->write(std::move(data));
  } else {
    CHECK(0 && "unknown error");
  }
}

void VpnTunnel::ReadAdapter() {
  if (!canceled_ && adapter_) adapter_->readData();
}

void VpnTunnel::didWrite(std::shared_ptr<VpnData>, TunnelSocket* socket) {
  CHECK_TUNNEL_LOOP(run_time_);
  if (socket == proxy_.get()) {
    if (canceled_) return;
    VPN_DEBUG_LOG("VpnTunnel::didWrite", " didWrite from  proxy socket ");
    // A weak reference, so a waiting read does not keep a removed tunnel alive. ReadAdapter tests
    // canceled_ again because the tunnel may be closed during the delay.
    std::weak_ptr<VpnTunnel> self = weak_from_this();
    run_time_->PostDelayedTask(FROM_HERE,
                               base::BindOnce(
                                   [](std::weak_ptr<VpnTunnel> w) {
                                     if (auto t = w.lock()) t->ReadAdapter();
                                   },
                                   self),
                               base::TimeDelta::FromMilliseconds(g_read_pacing_ms.load()));
  } else {
    VPN_DEBUG_LOG("VpnTunnel::didWrite", " didWrite from  adapt socket ");
    if (!canceled_) proxy_->readData();
  }
}

// The first side to end closes the other through close(). When the other side reports its own end,
// close() is skipped and checkStatus finds both finished.
void VpnTunnel::didDisconnectWith(TunnelSocket*) {
  CHECK_TUNNEL_LOOP(run_time_);
  if (!canceled_) close();
  checkStatus();
}

void VpnTunnel::close() {
  VPN_INFOR_LOG("VpnTunnel::close", " begin canceled=%d proxyStatus=%s adaptStatus=%s", canceled_,
                TunnelSocketStatusText(proxy_->status()),
                adapter_ ? TunnelSocketStatusText(adapter_->status()) : "");
  CHECK_TUNNEL_LOOP(run_time_);
  if (canceled_) return;
  // Set before either disconnect, so that a didDisconnectWith arriving during one of them does not
  // start a second close.
  canceled_ = true;
  if (!IsFinishedStatus(proxy_->status())) {
    VPN_INFOR_LOG("VpnTunnel::close", " will close proxy socket");
    proxy_->disconnect(0);
  }
  if (adapter_ && !IsFinishedStatus(adapter_->status())) {
    VPN_INFOR_LOG("VpnTunnel::close", " will close adapt socket");
    adapter_->disconnect(0);
  }
}

// Unlike close(), this does not return early when canceled_ is already set, so it can also finish
// a tunnel whose graceful close is still under way.
void VpnTunnel::forceClose() {
  CHECK_TUNNEL_LOOP(run_time_);
  canceled_ = true;
  // Both sides are ended now, also those a graceful close is still
  // waiting for.
  if (!IsFinishedStatus(proxy_->status())) proxy_->ForceCloseStream();
  if (adapter_ && !IsFinishedStatus(adapter_->status())) adapter_->forceDisconnect(0);
  checkStatus();
}

void VpnTunnel::checkStatus() {
  // Without an adapter socket the adapter side counts as closed.
  const bool adapter_done = !adapter_ || IsFinishedStatus(adapter_->status());
  if (!adapter_done || !IsFinishedStatus(proxy_->status())) return;
  VPN_INFOR_LOG("VpnTunnel::checkStatus", " tunnel will close");
  // The last statement on purpose: the server keeps the tunnels, so nothing here touches members
  // after it has been told.
  server_->tunnelDidClose(this);
}

}  // namespace net
