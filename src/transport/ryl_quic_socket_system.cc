#include "transport/ryl_quic_socket_system.h"

#include "client/korvane_stun_client_factory.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_socket_low_port.h"
#include "transport/quic_engine.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace net {

namespace {

bool TraceOn() { return oxa::GetModuleTraceSwitches().socket_system.load() != 0; }

}  // namespace

RylQuicSocketSystem::RylQuicSocketSystem(int32_t work_mode) : work_mode_(work_mode) {
  const TransportMakers& makers = GetTransportMakers();
  if (makers.tolm_low_port) tolm_low_port_ = makers.tolm_low_port(this);
  epoll_low_port_ = std::make_unique<EpollSocketLowPort>();
}

RylQuicSocketSystem::~RylQuicSocketSystem() { ClearInitialKey(); }

void RylQuicSocketSystem::LogNotBuilt(const char* component, const char* call) {
  LOG(ERROR) << call << ": " << component << " not built";
}

void RylQuicSocketSystem::init(int32_t mode) {
  work_mode_ = mode;
  l1_engine_.reset();
  l1_engine_ = std::make_unique<QuicEngine>(this, 1, epoll_low_port_.get());
  l1_engine_->Initialize();
  epoll_low_port_->set_quic_engine(l1_engine_.get());
  // The node bases belong to the Tolm area, which this build reaches
  // through no maker yet: neither layer has one.
  LogNotBuilt("socket node base", "RylQuicSocketSystem::init");
  if (mode != UE_MODE && mode != APP_MODE) {
    if (TraceOn()) VLOG(1) << "RylQuicSocketSystem::init ryl mode ----";
    l2_engine_.reset();
    socket_manager_.reset();
    return;
  }
  if (TraceOn()) VLOG(1) << "RylQuicSocketSystem::init client or app client mode ----";
  if (tolm_low_port_ != nullptr) tolm_low_port_->SetCarrier(nullptr);
  l2_engine_.reset();
  l2_engine_ = std::make_unique<QuicEngine>(
      this, 2, tolm_low_port_ != nullptr ? tolm_low_port_->AsSocketLowPort() : nullptr);
  l2_engine_->Initialize();
  if (tolm_low_port_ != nullptr) {
    tolm_low_port_->SetQuicEngine(l2_engine_.get());
  } else {
    LogNotBuilt("Tolm low port", "RylQuicSocketSystem::init");
  }
  socket_manager_.reset();
  const TransportMakers& makers = GetTransportMakers();
  const char* name = mode == UE_MODE ? "UE_CLIENT" : "APP_SERVER";
  if (makers.socket_manager) {
    socket_manager_ = makers.socket_manager(name, nullptr);
  } else {
    LogNotBuilt("socket manager", "RylQuicSocketSystem::init");
  }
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
