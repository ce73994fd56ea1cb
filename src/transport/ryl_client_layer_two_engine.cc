#include "transport/ryl_client_layer_two_engine.h"

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {

RylClientLayerTwoEngine::RylClientLayerTwoEngine(RylQuicSocketSystem* owner) : owner_(owner) {}

void RylClientLayerTwoEngine::SetDatabaseService(oxa::DatabaseServiceIf* db) {
  if (QuicEngine* engine = owner_->L2QuicEngine()) engine->set_db(db);
}

void RylClientLayerTwoEngine::SetEngineLoopIfNull() {
  std::lock_guard<std::mutex> lock(lock_);
  if (start_engine_thread_ == nullptr) start_engine_thread_ = base::MessageLoop::current();
}

void RylClientLayerTwoEngine::RaiseEvent(int32_t code, int32_t ue_id) {
  int32_t payload = ue_id;
  owner_->CoordinateEngineEvent(RYL_LAYER_2, 2, code, &payload);
}

std::optional<ClientL2Infor> RylClientLayerTwoEngine::GetClientL2InforByUeId(int32_t ue_id) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) return it->second;
  }
  LOG(ERROR) << "RylClientLayerTwoEngine::GetClientL2InforByUeId id error " << ue_id;
  return std::nullopt;
}

void RylClientLayerTwoEngine::RemoveClientByHostID(int32_t host_id, int32_t cause) {
  LOG(INFO) << "RylClientLayerTwoEngine::RemoveClientByHostID, host_id: " << host_id
            << ", errCause: " << cause;
  SetEngineLoopIfNull();
  base::MessageLoop* loop;
  {
    std::lock_guard<std::mutex> lock(lock_);
    loop = start_engine_thread_;
  }
  PostGuarded(RunnerOf(loop), owner_->weak_from_this(),
              [this, host_id, cause] { closeLayerTwoEndPoint(host_id, cause); });
}

void RylClientLayerTwoEngine::closeLayerTwoEndPoint(int32_t ue_id, int32_t cause) {
  const int32_t mode = owner_->WorkMode();
  CHECK(mode == UE_MODE || mode == APP_MODE)
      << "RylClientLayerTwoEngine::closeLayerTwoEndPoint mode error";
  bool found;
  {
    std::lock_guard<std::mutex> lock(lock_);
    found = ue_table_.count(ue_id) != 0;
  }
  if (found) {
    // Layer-two clients are not made yet; a record never exists.
    LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=" << ue_id
              << ", message_loop is empty";
  } else {
    LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=" << ue_id
              << ", nofound";
  }
  if (cause == kCauseStoppedByUser) RaiseEvent(IF_STOPPED_BY_USER, ue_id);
}

void RylClientLayerTwoEngine::OnLayerOneUp(int32_t ue_id) {
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "NetWorkEngine", "LayerTwoEngine",
                                       "RylClientLayerTwoEngine::OnLayerOneUp, clientId=%d", ue_id);
  if (TolmSocketLowPortIf* port = owner_->tolm_low_port()) {
    port->OnEventUp(0);
  } else {
    RylQuicSocketSystem::LogNotBuilt("Tolm low port", "RylClientLayerTwoEngine::OnLayerOneUp");
  }
}

void RylClientLayerTwoEngine::OnLayerOneDown(int32_t ue_id) {
  CHECK(owner_->WorkMode() == UE_MODE) << "WorkMode() == UE_CLIENT_MODE";
  LOG(INFO) << "RylQuicSocketSystem::OnLayerOneDown, clientId=" << ue_id << " ,slaveIndex=0";
  if (TolmSocketLowPortIf* port = owner_->tolm_low_port()) {
    port->OnEventDown(0);
  } else {
    RylQuicSocketSystem::LogNotBuilt("Tolm low port", "RylClientLayerTwoEngine::OnLayerOneDown");
  }
}

int32_t RylClientLayerTwoEngine::GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) {
  CHECK(layer == RYL_LAYER_2) << "layer == RYL_LAYER_2";
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ue, record] : ue_table_) {
      if (record.connection_id == connection_id) return ue;
    }
  }
  LOG(ERROR) << "RylClientLayerTwoEngine::GetUeIdByConnectionID error ,not found ue ,connectionid="
             << connection_id;
  return 0;
}

uint64_t RylClientLayerTwoEngine::GetConnectionIdByUeId(int32_t layer, int32_t ue_id) {
  CHECK(layer == RYL_LAYER_2) << "layer == RYL_LAYER_2";
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) return it->second.connection_id;
  }
  LOG(ERROR) << "RylClientLayerTwoEngine::GetUeIdByConnectionID error ,not found ue,hostId = "
             << ue_id;
  return 0;
}

}  // namespace net
