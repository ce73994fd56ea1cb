/*
 * Builds the socket system's engines from the bottom up and takes them down with their client
 * endpoints first. The constructor makes the two low ports, and init puts a layer-one engine on
 * the epoll one. In UE_MODE and APP_MODE init then stacks a layer-two engine on the Tolm low port,
 * whose carrier is layer one's node base, and a socket manager on top. Parts from outside come
 * through the registered makers; a missing maker is logged and its part stays null while init goes
 * on with the rest.
 */
#include "transport/ryl_quic_socket_system.h"

#include "client/korvane_stun_client_factory.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_socket_low_port.h"
#include "transport/quic_engine.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace net {

namespace {

bool TraceOn() { return oxa::GetModuleTraceSwitches().socket_system.load() != 0; }

}  // namespace

RylQuicSocketSystem::RylQuicSocketSystem(int32_t work_mode) : work_mode_(work_mode) {
  const TransportMakers& makers = GetTransportMakers();
  // Without a maker this stays null, which init tests before each use.
  if (makers.tolm_low_port) tolm_low_port_ = makers.tolm_low_port(this);
  epoll_low_port_ = std::make_unique<EpollSocketLowPort>();
}

RylQuicSocketSystem::~RylQuicSocketSystem() {
  // The connections go before anything they use: each client endpoint
  // deletes its connections on their loops and waits for it, while a
  // connection task queued there meanwhile still reads its engine's low port
  // (the epoll or Tolm low port, destroyed before the engines).
  for (QuicEngine* engine : {l2_engine_.get(), l1_engine_.get()}) {
    // Layer two goes first because its sessions travel inside layer one. Either engine may be
    // null, as layer two is after init in a gateway mode.
    if (engine != nullptr) engine->set_client_endpoint(nullptr);
  }
  ClearInitialKey();
}

void RylQuicSocketSystem::LogNotBuilt(const char* component, const char* call) {
  LOG(ERROR) << call << ": " << component << " not built";
}

// The caller must keep the returned owner as long as the engine uses the base, since the engine is
// handed only the base.
std::unique_ptr<tolmSocketBaseIf> RylQuicSocketSystem::MakeNodeBase(int32_t mode,
                                                                   QuicEngine* engine) {
  const TransportMakers& makers = GetTransportMakers();
  if (!makers.node_base) {
    LogNotBuilt("socket node base", "RylQuicSocketSystem::init");
    engine->set_node_base(nullptr);
    return nullptr;
  }
  MadeNodeBase made = makers.node_base(mode);
  if (made.owner != nullptr) made.owner->set_quic_engine(engine);
  // Read before the owner is moved out below; a maker that yields no owner leaves the engine with
  // a null base.
  engine->set_node_base(made.owner != nullptr ? made.base : nullptr);
  return std::move(made.owner);
}

void RylQuicSocketSystem::init(int32_t mode) {
  work_mode_ = mode;
  // Reset first, so that the old engine is destroyed before the new one is constructed; plain
  // assignment would let both exist for a moment. The other members follow the same pattern.
  l1_engine_.reset();
  l1_engine_ = std::make_unique<QuicEngine>(this, 1, epoll_low_port_.get());
  l1_engine_->Initialize();
  epoll_low_port_->set_quic_engine(l1_engine_.get());
  l1_node_base_.reset();
  l1_node_base_ = MakeNodeBase(mode, l1_engine_.get());
  // Any other mode runs layer one alone, and drops layer-two parts left by an earlier init in a
  // client mode.
  if (mode != UE_MODE && mode != APP_MODE) {
    if (TraceOn()) VLOG(1) << "RylQuicSocketSystem::init ryl mode ----";
    l2_engine_.reset();
    l2_node_base_.reset();
    socket_manager_.reset();
    return;
  }
  if (TraceOn()) VLOG(1) << "RylQuicSocketSystem::init client or app client mode ----";
  // Has to follow MakeNodeBase for layer one, which sets the node base read here.
  if (tolm_low_port_ != nullptr) tolm_low_port_->SetCarrier(l1_engine_->node_base());
  l2_engine_.reset();
  l2_engine_ = std::make_unique<QuicEngine>(
      this, 2, tolm_low_port_ != nullptr ? tolm_low_port_->AsSocketLowPort() : nullptr);
  l2_engine_->Initialize();
  if (tolm_low_port_ != nullptr) {
    tolm_low_port_->SetQuicEngine(l2_engine_.get());
  } else {
    LogNotBuilt("Tolm low port", "RylQuicSocketSystem::init");
  }
  l2_node_base_.reset();
  l2_node_base_ = MakeNodeBase(mode, l2_engine_.get());
  socket_manager_.reset();
  const TransportMakers& makers = GetTransportMakers();
  const char* name = mode == UE_MODE ? "UE_CLIENT" : "APP_SERVER";
  if (makers.socket_manager) {
    socket_manager_ = makers.socket_manager(name, l2_engine_->node_base());
  } else {
    LogNotBuilt("socket manager", "RylQuicSocketSystem::init");
  }
  // Only APP_MODE with a STUN client factory goes on to the direct connection.
  if (mode != APP_MODE || GetSTUNClientFactory() == nullptr) return;
  if (!makers.direct_connection) {
    LogNotBuilt("layer-one direct connection", "RylQuicSocketSystem::init");
    return;
  }
  if (tolm_low_port_ == nullptr) {
    LogNotBuilt("Tolm low port", "RylQuicSocketSystem::init");
    return;
  }
  tolm_low_port_->SetLayerOneDirectConnection(makers.direct_connection());
  tolm_low_port_->ResetSTUNClient();
}

}  // namespace net
