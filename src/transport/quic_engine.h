// QuicEngine: one QUIC layer of a socket system. Only the members the low
// ports and the epoll proxy read exist so far.
#ifndef TRANSPORT_QUIC_ENGINE_H_
#define TRANSPORT_QUIC_ENGINE_H_

#include <cstdint>

#include "transport/ryl_quic_socket_system.h"

namespace net {

class SocketLowPort;
class RylEpollProxy;

class QuicEngine {
 public:
  QuicEngine(RylQuicSocketSystem* container, int32_t layer, SocketLowPort* low_port)
      : container_(container), layer_(layer), low_port_(low_port) {}
  virtual ~QuicEngine() {}

  RylQuicSocketSystem* container() const { return container_; }
  // 1 or 2.
  int32_t layer() const { return layer_; }
  SocketLowPort* low_port() const { return low_port_; }
  // The proxy this engine owns once initialised.
  RylEpollProxy* proxy() const { return proxy_; }
  void set_proxy(RylEpollProxy* proxy) { proxy_ = proxy; }

 private:
  RylQuicSocketSystem* container_;
  int32_t layer_;
  SocketLowPort* low_port_;
  RylEpollProxy* proxy_ = nullptr;
};

}  // namespace net

#endif  // TRANSPORT_QUIC_ENGINE_H_
