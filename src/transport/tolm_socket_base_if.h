// What the socket system and the layer engines call on the Tolm node base of
// one QUIC engine: making the nodes of client connections and finding them.
// The Tolm area, above the transport, implements it; the socket system makes
// one per engine through the node-base maker.
#ifndef TRANSPORT_TOLM_SOCKET_BASE_IF_H_
#define TRANSPORT_TOLM_SOCKET_BASE_IF_H_

#include <cstdint>

#include "quic/core/ip_endpoint.h"
#include "transport/tolm_socket_node_if.h"

namespace net {

class QuicEngine;

class tolmSocketBaseIf {
 public:
  virtual ~tolmSocketBaseIf() = default;

  // The engine whose nodes these are; set once after construction.
  virtual void set_quic_engine(QuicEngine* engine) = 0;
  // Layer one only: the node of a layer-one client connection, id host id
  // plus 2^32.
  virtual uint64_t reservedL2DataSocket(uint64_t connection_id, const IPEndPoint& peer_address,
                                        uint32_t host_id) = 0;
  // The node of a layer-two client connection; its id is the connection id.
  virtual uint64_t createUeClientTolmNode(uint64_t connection_id, const IPEndPoint& self_address,
                                          const IPEndPoint& peer_address) = 0;
  // Null when absent. A node stays valid for the life of the base in the
  // client work modes.
  virtual tolmSocketNodeIf* getTolmSocketNodebyId(uint64_t node_id) = 0;
  virtual tolmSocketNodeIf* getTolmSocketbyQuicConnectionID(uint64_t connection_id) = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_BASE_IF_H_
