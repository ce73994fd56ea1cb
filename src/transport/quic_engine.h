// QuicEngine: one QUIC layer of a socket system: its client endpoint, epoll
// proxy and (layer one of a gateway) relay, made through the makers table by
// Initialize. The accessors the low ports, the proxy and the QUIC clients
// read stay inline: the epoll area sits below the transport library.
#ifndef TRANSPORT_QUIC_ENGINE_H_
#define TRANSPORT_QUIC_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "quic/core/ip_endpoint.h"
#include "transport/client_connect_request.h"
#include "transport/quic_engine_observer.h"
#include "transport/ryl_quic_client_end_point_if.h"
#include "transport/ryl_quic_sever_end_point_if.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class SocketLowPort;
class RylEpollProxy;
class RylRelay;
class tolmSocketBase;

class QuicEngine {
 public:
  // Stores its links only; Initialize makes the endpoints.
  QuicEngine(RylQuicSocketSystem* container, int32_t layer, SocketLowPort* low_port);
  // The relay, then the proxy, then the client endpoint.
  virtual ~QuicEngine();
  QuicEngine(const QuicEngine&) = delete;
  QuicEngine& operator=(const QuicEngine&) = delete;

  // Makes (replacing) the server endpoint, the client endpoint, the epoll
  // proxy and, on layer one of a gateway mode, the relay. Without a maker
  // the object is absent.
  void Initialize();

  // The new client's connection id, 0 on failure or without a client
  // endpoint.
  uint64_t createClientEndPoint(uint64_t connection_id, const IPEndPoint& local,
                                const IPEndPoint& peer, int32_t direction, int32_t index);
  // 0 when the handshake was started; kClientNotFound without a client (or
  // a client endpoint).
  int32_t connect(uint64_t connection_id, const ClientConnectRequest& request);
  bool GetClientSelfAddress(uint64_t connection_id, IPEndPoint* address);
  // The server endpoint's count of listening endpoints; 0 when nothing
  // listens, or (logged) without a server endpoint.
  int32_t createServerEndPoint(const IPEndPoint& local);

  RylQuicSocketSystem* container() const { return container_; }
  // 1 or 2.
  int32_t layer() const { return layer_; }
  SocketLowPort* low_port() const { return low_port_; }
  // The proxy this engine owns once initialised, or one set from outside.
  RylEpollProxy* proxy() const { return proxy_; }
  void set_proxy(RylEpollProxy* proxy) { proxy_ = proxy; }

  // The database of this layer's keys and hops; set by the layer's client
  // engine before its first connection.
  oxa::DatabaseServiceIf* db() const {
    oxa::DatabaseServiceIf* db = db_.load(std::memory_order_acquire);
    CHECK(db);
    return db;
  }
  // Set on module loop 5 at every layer-one request, read on the clients'
  // loops.
  void set_db(oxa::DatabaseServiceIf* db) { db_.store(db, std::memory_order_release); }
  bool has_db() const { return db_.load(std::memory_order_acquire) != nullptr; }

  // The layer engine that hears results, closes, time-outs and save
  // failures; null until it registers.
  QuicEngineObserver* observer() const { return observer_; }
  void set_observer(QuicEngineObserver* observer) { observer_ = observer; }

  // Owned; null when no maker made one.
  RylQuicSeverEndPointIf* server_endpoint() const { return server_endpoint_.get(); }
  RylQuicClientEndPointIf* client_endpoint() const { return client_endpoint_.get(); }
  void set_server_endpoint(std::unique_ptr<RylQuicSeverEndPointIf> endpoint) {
    server_endpoint_ = std::move(endpoint);
  }
  void set_client_endpoint(std::unique_ptr<RylQuicClientEndPointIf> endpoint) {
    client_endpoint_ = std::move(endpoint);
  }

  // Owned; only on layer one of a gateway. relay() is the same object as its
  // class.
  RylRelayIf* relay_if() const { return relay_owner_.get(); }
  RylRelay* relay() const { return relay_; }
  void set_relay(std::unique_ptr<RylRelayIf> owner, RylRelay* relay) {
    relay_owner_ = std::move(owner);
    relay_ = relay_owner_ ? relay : nullptr;
  }

  // This layer's node base; not owned.
  tolmSocketBase* node_base() const { return node_base_; }
  void set_node_base(tolmSocketBase* base) { node_base_ = base; }

  // The socket system's engine-event entry.
  void CoordinateEngineEvent(int32_t kind, int32_t code, void* data) const {
    container_->CoordinateEngineEvent(layer_, kind, code, data);
  }

 private:
  RylQuicSocketSystem* container_;
  int32_t layer_;
  SocketLowPort* low_port_;
  RylEpollProxy* proxy_ = nullptr;
  std::atomic<oxa::DatabaseServiceIf*> db_{nullptr};
  QuicEngineObserver* observer_ = nullptr;
  tolmSocketBase* node_base_ = nullptr;
  // Destroyed in reverse: the relay, the proxy, the client endpoint, the
  // server endpoint.
  std::unique_ptr<RylQuicSeverEndPointIf> server_endpoint_;
  std::unique_ptr<RylQuicClientEndPointIf> client_endpoint_;
  std::unique_ptr<RylEpollProxy> owned_proxy_;
  std::unique_ptr<RylRelayIf> relay_owner_;
  RylRelay* relay_ = nullptr;
};

}  // namespace net

#endif  // TRANSPORT_QUIC_ENGINE_H_
