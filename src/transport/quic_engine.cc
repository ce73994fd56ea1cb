/*
 * Builds and owns the parts of one QUIC layer and passes endpoint calls on to them. Initialize
 * asks the makers table for the endpoints and, on layer one of a gateway, the relay; each maker
 * gets this engine as its argument. A part without a maker stays null, so the forwarding methods
 * test for it, log, and return a failure value. Until Initialize has run they all take that path.
 * Teardown follows a fixed order, because connections may use the proxy until their endpoint is
 * gone.
 */
#include "transport/quic_engine.h"

#include "engine/module_thread_manager.h"
#include "epoll/ryl_epoll_proxy.h"
#include "transport/transport_makers.h"

namespace net {

QuicEngine::QuicEngine(RylQuicSocketSystem* container, int32_t layer, SocketLowPort* low_port)
    : container_(container), layer_(layer), low_port_(low_port) {}

QuicEngine::~QuicEngine() {
  // The bare pointer is cleared before the object it refers to is freed, so relay() cannot hand
  // out a dying relay.
  relay_ = nullptr;
  relay_owner_.reset();
  // The endpoints before the proxy: they delete their connections on the
  // connections' loops and wait for it, and until then a connection may
  // still write through the proxy (and its descriptor is closed through it).
  client_endpoint_.reset();
  server_endpoint_.reset();
  // set_proxy may have put in a proxy this engine does not own; only a pointer to its own one is
  // cleared.
  if (proxy_ == owned_proxy_.get()) proxy_ = nullptr;
  owned_proxy_.reset();
}

void QuicEngine::Initialize() {
  if (oxa::GetModuleTraceSwitches().quic_engine.load() != 0) {
    VLOG(1) << "QuicEngine::Initialize layer=" << layer_ << container_->GetModeName();
  }
  const TransportMakers& makers = GetTransportMakers();
  server_endpoint_.reset();
  if (makers.server_endpoint) server_endpoint_ = makers.server_endpoint(this);
  client_endpoint_.reset();
  if (makers.client_endpoint) client_endpoint_ = makers.client_endpoint(this);
  // On a repeated call the assignment below frees the old proxy after the new one is constructed,
  // and proxy_ must not point at it by then.
  if (proxy_ == owned_proxy_.get()) proxy_ = nullptr;
  owned_proxy_ = std::make_unique<RylEpollProxy>(this);
  proxy_ = owned_proxy_.get();
  const int32_t mode = container_->WorkMode();
  // Other layers and modes leave here with their relay fields untouched, which on a first call
  // means null.
  if (layer_ != 1 || (mode != RYL_FGW && mode != RYL_BGW)) return;
  relay_ = nullptr;
  relay_owner_.reset();
  if (!makers.relay) {
    RylQuicSocketSystem::LogNotBuilt("relay", "QuicEngine::Initialize");
    return;
  }
  // set_relay drops the bare pointer when no owner came with it, so relay() is never set without
  // relay_if().
  MadeRelay made = makers.relay(this);
  set_relay(std::move(made.owner), made.relay);
}

uint64_t QuicEngine::createClientEndPoint(uint64_t connection_id, const IPEndPoint& local,
                                          const IPEndPoint& peer, int32_t direction,
                                          int32_t index) {
  if (oxa::GetModuleTraceSwitches().quic_engine.load() != 0) {
    VLOG(1) << "TRACE_MESSAGE:" << "QuicEngine " << " createClientEndPoint";
  }
  if (client_endpoint_ == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("client endpoint", "QuicEngine::createClientEndPoint");
    return 0;
  }
  return client_endpoint_->createEndpoint(connection_id, local, peer, direction, index);
}

int32_t QuicEngine::connect(uint64_t connection_id, const ClientConnectRequest& request) {
  if (client_endpoint_ == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("client endpoint", "QuicEngine::connect");
    return kClientNotFound;
  }
  return client_endpoint_->connect(connection_id, request);
}

bool QuicEngine::GetClientSelfAddress(uint64_t connection_id, IPEndPoint* address) {
  if (client_endpoint_ == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("client endpoint", "QuicEngine::GetClientSelfAddress");
    return false;
  }
  return client_endpoint_->FindClient(connection_id, address);
}

int32_t QuicEngine::createServerEndPoint(const IPEndPoint& local) {
  if (oxa::GetModuleTraceSwitches().quic_engine.load() != 0) {
    VLOG(1) << "TRACE_MESSAGE:" << "QuicEngine " << " createServerEndPoint";
  }
  if (server_endpoint_ == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("server endpoint", "QuicEngine::createServerEndPoint");
    return 0;
  }
  return static_cast<int32_t>(server_endpoint_->createEndpoint(local));
}

}  // namespace net
