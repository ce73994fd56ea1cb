// The makers through which a socket system and its QUIC engines make the
// objects of the areas above the transport (which the transport may not
// link). The assembly of the shipped library sets them once, before the
// first socket system is built; tests set doubles. Without a maker the
// object is absent and the call that needs it takes its failure path.
#ifndef TRANSPORT_TRANSPORT_MAKERS_H_
#define TRANSPORT_TRANSPORT_MAKERS_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "transport/ryl_quic_client_end_point_if.h"
#include "transport/ryl_quic_sever_end_point_if.h"
#include "transport/ryl_relay_if.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

class KorvaneLayerOneDirectConnectionIf;
class QuicEngine;
class RylQuicSocketSystem;
class RylRelay;
class tolmSocketBase;

// A made relay: the owning interface, and the same object as its class for
// the callers that need more than the interface offers.
struct MadeRelay {
  std::unique_ptr<RylRelayIf> owner;
  RylRelay* relay = nullptr;
};

// A made node base, likewise: the engine's accessor gives the class.
struct MadeNodeBase {
  std::unique_ptr<tolmSocketBaseIf> owner;
  tolmSocketBase* base = nullptr;
};

struct TransportMakers {
  std::function<std::unique_ptr<RylQuicClientEndPointIf>(QuicEngine*)> client_endpoint;
  std::function<MadeRelay(QuicEngine*)> relay;
  // One node base per QUIC engine, made with the socket system's work mode.
  // Initialised here so that tables written before it existed still build.
  std::function<MadeNodeBase(int32_t work_mode)> node_base = nullptr;
  // Every engine builds its server endpoint; in the client work modes it
  // only registers its statistics.
  std::function<std::unique_ptr<RylQuicSeverEndPointIf>(QuicEngine*)> server_endpoint = nullptr;
  // The socket system's Tolm low port, made at its construction.
  std::function<std::unique_ptr<TolmSocketLowPortIf>(RylQuicSocketSystem*)> tolm_low_port = nullptr;
  // The client modes' socket manager ("UE_CLIENT" or "APP_SERVER") over the
  // layer-two node base. Shared: the tasks it posts and the agent's host map
  // hold it weakly.
  std::function<std::shared_ptr<TolmSocketManagerIf>(const char* name, tolmSocketBase* base)>
      socket_manager = nullptr;
  // The process-wide socket agent; not owned.
  std::function<TolmSocketAgentIf*()> socket_agent = nullptr;
  // A layer-one direct connection: the first one pending deletion, or a
  // new one.
  std::function<std::shared_ptr<KorvaneLayerOneDirectConnectionIf>()> direct_connection = nullptr;
};

// Replaces the whole table. Not thread-safe: called before any socket
// system exists.
void SetTransportMakers(TransportMakers makers);
const TransportMakers& GetTransportMakers();

}  // namespace net

#endif  // TRANSPORT_TRANSPORT_MAKERS_H_
