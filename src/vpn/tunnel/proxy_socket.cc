/*
 * Presents one stream socket as an end of a tunnel: requests pass down to the stream until a close
 * begins, and the stream's events pass up to the tunnel's delegate. Starting a close sets
 * cancelled_, which turns later reads, writes and closes into no-ops. Events are not held back by
 * that flag, so the end of a cancelled stream is still reported. The direct variant also shares
 * ownership of the stream and builds the flow's session when it is opened.
 */
#include "vpn/tunnel/proxy_socket.h"

#include "vpn/tunnel/tunnel_log.h"
#include "vpn/vpn_data.h"

namespace net {

// The stream must not be null: it is used at once and kept as a raw pointer, so whoever owns this
// object has to keep it alive.
ProxySocket::ProxySocket(TCPStreamSocket* stream) {
  stream_ = stream;
  VPN_DEBUG_LOG("ProxySocket::ProxySocket", "%s", stream_->description().c_str());
  stream_->set_delegate(this);
  status_ = kTunnelSocketEstablished;
}

ProxySocket::~ProxySocket() {
  VPN_DEBUG_LOG("ProxySocket::~ProxySocket", "");
  // Another object may have become the stream's delegate since, so only this object's own
  // registration is withdrawn.
  if (stream_ && stream_->delegate() == this) stream_->set_delegate(nullptr);
}

void ProxySocket::readData() {
  if (cancelled_) return;
  VPN_DEBUG_LOG("ProxySocket::readData", "");
  stream_->readData();
}

void ProxySocket::write(std::shared_ptr<VpnData> data) {
  if (cancelled_) return;
  VPN_DEBUG_LOG("ProxySocket::write", "%s dataCount=%u", stream_->description().c_str(),
                data ? data->length() : 0);
  stream_->write(std::move(data));
}

void ProxySocket::disconnect(int32_t error) {
  if (cancelled_) return;
  VPN_DEBUG_LOG("ProxySocket::disconnect", "%s error=%d", stream_->description().c_str(), error);
  // Set before the call below, because a stream that is not connected can report its close from
  // inside disconnect(). didDisconnectWith then sets closed, which a later assignment here would
  // overwrite.
  status_ = kTunnelSocketDisconnecting;
  cancelled_ = true;
  stream_->disconnect();
}

void ProxySocket::forceDisconnect(int32_t error) {
  if (cancelled_) return;
  VPN_DEBUG_LOG("ProxySocket::forceDisconnect", "%s error=%d", stream_->description().c_str(),
                error);
  status_ = kTunnelSocketDisconnecting;
  cancelled_ = true;
  stream_->forceDisconnect();
}

void ProxySocket::didDisconnectWith(TCPStreamSocket*) {
  VPN_DEBUG_LOG("ProxySocket::didDisconnectWith", "%s", stream_->description().c_str());
  status_ = kTunnelSocketClosed;
  if (delegate_) delegate_->didDisconnectWith(this);
}

void ProxySocket::didRead(std::shared_ptr<VpnData>, TCPStreamSocket*) {}
void ProxySocket::didWrite(std::shared_ptr<VpnData>, TCPStreamSocket*) {}

// The base is initialised before stream_ref_, so stream.get() is read before the pointer is moved
// from.
DirectProxySocket::DirectProxySocket(std::shared_ptr<TCPStreamSocket> stream)
    : ProxySocket(stream.get()), stream_ref_(std::move(stream)) {
  VPN_DEBUG_LOG("DirectProxySocket::DirectProxySocket", "");
}

DirectProxySocket::~DirectProxySocket() {
  VPN_DEBUG_LOG("DirectProxySocket::~DirectProxySocket", "");
  if (stream_->delegate() == this) stream_->set_delegate(nullptr);
  // The stream may go with stream_ref_, before the base part runs.
  stream_ = nullptr;
}

void DirectProxySocket::openSocket() {
  ProxySocket::openSocket();
  VPN_DEBUG_LOG("DirectProxySocket::openSocket", " begin%s", stream_->description().c_str());
  if (cancelled_) return;
  const std::string dest = stream_->destinationIPAddress();
  const uint16_t dest_port = stream_->destinationPort();
  if (!dest.empty() && dest_port != 0) {
    // The session stays owned by this socket; the delegate gets a raw pointer that is valid only
    // while the socket lives.
    session_ = std::make_unique<FlowSession>(dest, dest_port, stream_->sourceIPAddress(),
                                             stream_->sourcePort());
    if (delegate_) delegate_->didResolveSession(session_.get(), this);
    return;
  }
  VPN_INFOR_LOG("DirectProxySocket::openSocket", " error for socket addr error %s",
                stream_->description().c_str());
  forceDisconnect(0);
}

void DirectProxySocket::respondTo(TunnelSocket*) {
  VPN_DEBUG_LOG("DirectProxySocket::respondTo", "%s", stream_->description().c_str());
  if (!cancelled_ && delegate_) delegate_->didBecomeReadyToForwardWith(this);
}

void DirectProxySocket::didRead(std::shared_ptr<VpnData> data, TCPStreamSocket*) {
  VPN_DEBUG_LOG("DirectProxySocket::didRead", "%s dataCount=%u", stream_->description().c_str(),
                data ? data->length() : 0);
  if (delegate_) delegate_->didRead(std::move(data), this);
}

void DirectProxySocket::didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket*) {
  VPN_DEBUG_LOG("DirectProxySocket::didWrite", "%s dataCount=%s",
                stream_->description().c_str(),
                data ? std::to_string(data->length()).c_str() : " 0");
  if (delegate_) delegate_->didWrite(std::move(data), this);
}

// Skips the cancelled_ check on purpose: after disconnect() has set the flag, forceDisconnect()
// returns early and could not cut short a stream still waiting for its last bytes to be
// acknowledged.
void DirectProxySocket::ForceCloseStream() {
  status_ = kTunnelSocketDisconnecting;
  cancelled_ = true;
  stream_->forceDisconnect();
}

}  // namespace net
