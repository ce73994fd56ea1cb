/*
 * Relays between a stream socket and the tunnel's delegate while keeping the connection status.
 * openSocketWith registers this object with the stream, and DirectAdapterSocket then starts the
 * connection; the stream's events come back through the did methods, which update the status and
 * notify delegate_. set_stream must come before opening, reading, writing or disconnecting,
 * because stream_ is used there without a null test. Once cancelled_ is set it stays set, and
 * later opens, reads and writes do nothing.
 */
#include "vpn/tunnel/adapter_socket.h"

#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/flow_session.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/vpn_data.h"

namespace net {

AdapterSocket::AdapterSocket() {
  status_ = kTunnelSocketInvalid;
  VPN_DEBUG_LOG("AdapterSocket::AdapterSocket", "");
}

AdapterSocket::~AdapterSocket() {
  VPN_DEBUG_LOG("AdapterSocket::~AdapterSocket", " session:%s",
                session_ ? session_->description().c_str() : "");
  // The stream can outlive this object and would call a dead delegate. The comparison leaves alone
  // a delegate that someone else has registered since.
  if (stream_ && stream_->delegate() == this) stream_->set_delegate(nullptr);
}

void AdapterSocket::openSocketWith(FlowSession* session) {
  if (cancelled_) return;
  VPN_DEBUG_LOG("AdapterSocket::openSocketWith", " session:%s", session->description().c_str());
  session_ = session;
  // Registered before any connection starts, so that its outcome has a receiver.
  stream_->set_delegate(this);
  status_ = kTunnelSocketConnecting;
}

void AdapterSocket::readData() {
  VPN_DEBUG_LOG("AdapterSocket::readData", "%s cancelled=%d", stream_->description().c_str(),
                cancelled_);
  if (!cancelled_) stream_->readData();
}

void AdapterSocket::write(std::shared_ptr<VpnData> data) {
  if (cancelled_) return;
  VPN_DEBUG_LOG("AdapterSocket::write", "%s count=%u", stream_->description().c_str(),
                data ? data->length() : 0);
  stream_->write(std::move(data));
}

void AdapterSocket::disconnect(int32_t error) {
  VPN_DEBUG_LOG("AdapterSocket::disconnect", "%s error=%d", stream_->description().c_str(),
                error);
  status_ = kTunnelSocketDisconnecting;
  // Set before the stream is called, so a read or write made from within that call is already
  // refused. The status becomes closed only when the stream reports it.
  cancelled_ = true;
  stream_->disconnect();
}

void AdapterSocket::forceDisconnect(int32_t) {
  status_ = kTunnelSocketDisconnecting;
  cancelled_ = true;
  stream_->forceDisconnect();
}

void AdapterSocket::didConnectWith(TCPStreamSocket*) {
  status_ = kTunnelSocketEstablished;
  if (delegate_) delegate_->didConnectWith(this);
}

// Only records the state; telling delegate_ is left to the subclass.
void AdapterSocket::didDisconnectWith(TCPStreamSocket*) { status_ = kTunnelSocketClosed; }

void AdapterSocket::didRead(std::shared_ptr<VpnData>, TCPStreamSocket*) {
  VPN_DEBUG_LOG("AdapterSocket::didRead", "");
}

void AdapterSocket::didWrite(std::shared_ptr<VpnData>, TCPStreamSocket*) {
  VPN_DEBUG_LOG("AdapterSocket::didWrite", "");
}

DirectAdapterSocket::DirectAdapterSocket() {
  VPN_DEBUG_LOG("DirectAdapterSocket::DirectAdapterSocket", "");
}

DirectAdapterSocket::~DirectAdapterSocket() = default;

void DirectAdapterSocket::openSocketWith(FlowSession* session) {
  VPN_DEBUG_LOG("DirectAdapterSocket::openSocketWith", "");
  AdapterSocket::openSocketWith(session);
  // The base returns early when cancelled, without registering as delegate, so connecting must be
  // skipped here as well.
  if (!cancelled_) {
    stream_->connectTo(session->dest_host(), static_cast<uint16_t>(session->dest_port()));
  }
}

void DirectAdapterSocket::didConnectWith(TCPStreamSocket*) {
  VPN_DEBUG_LOG("DirectAdapterSocket::didConnectWith", "%s", stream_->description().c_str());
  CHECK_TUNNEL_LOOP(run_time_);
  // Does not go through the base method, which would report the connection itself and so cause a
  // second didConnectWith.
  status_ = kTunnelSocketEstablished;
  if (!delegate_) return;
  delegate_->didConnectWith(this);
  // There is no further handshake at this level, so readiness follows directly after the connect
  // report.
  delegate_->didBecomeReadyToForwardWith(this);
}

void DirectAdapterSocket::didDisconnectWith(TCPStreamSocket*) {
  VPN_DEBUG_LOG("DirectAdapterSocket::didDisconnectWith", "%s", stream_->description().c_str());
  CHECK_TUNNEL_LOOP(run_time_);
  status_ = kTunnelSocketClosed;
  if (delegate_) delegate_->didDisconnectWith(this);
}

void DirectAdapterSocket::didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) {
  VPN_DEBUG_LOG("DirectAdapterSocket::didRead", "%s", stream_->description().c_str());
  CHECK_TUNNEL_LOOP(run_time_);
  // The base only logs, so it gets null and the data is moved to the delegate below.
  AdapterSocket::didRead(nullptr, socket);
  if (delegate_) delegate_->didRead(std::move(data), this);
}

void DirectAdapterSocket::didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) {
  VPN_DEBUG_LOG("DirectAdapterSocket::didWrite", "%s", stream_->description().c_str());
  CHECK_TUNNEL_LOOP(run_time_);
  AdapterSocket::didWrite(nullptr, socket);
  if (delegate_) delegate_->didWrite(std::move(data), this);
}

}  // namespace net
