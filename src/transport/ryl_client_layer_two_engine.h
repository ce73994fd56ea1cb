// RylClientLayerTwoEngine: the device's layer-two sessions. So far only what
// the stop sequence and the layer-one coupling need: its table stays empty
// (no layer-two client is made yet), so a close always takes the no-record
// path, which still completes a stop.
#ifndef TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_
#define TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/message_loop.h"
#include "quic/core/ip_endpoint.h"
#include "transport/connection_params.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class RylQuicSocketSystem;

struct ClientL2Infor {
  enum State : int32_t { kCreated = 1, kConnecting = 2, kConnected = 3 };
  int32_t state = kCreated;
  uint64_t connection_id = 0;
  IPEndPoint local;
  IPEndPoint remote;
  L2ConnectionParam param;
  int32_t ue_id = 0;
  base::MessageLoop* runtime = nullptr;
  int32_t reconnect_count = 0;
};

class RylClientLayerTwoEngine {
 public:
  explicit RylClientLayerTwoEngine(RylQuicSocketSystem* owner);
  RylClientLayerTwoEngine(const RylClientLayerTwoEngine&) = delete;
  RylClientLayerTwoEngine& operator=(const RylClientLayerTwoEngine&) = delete;

  void SetDatabaseService(oxa::DatabaseServiceIf* db);
  // None (logged) without a record.
  std::optional<ClientL2Infor> GetClientL2InforByUeId(int32_t ue_id);
  // Posts the close to the engine loop.
  void RemoveClientByHostID(int32_t host_id, int32_t cause);
  void closeLayerTwoEndPoint(int32_t ue_id, int32_t cause = kCauseHostProhibited);
  void OnLayerOneUp(int32_t ue_id);
  void OnLayerOneDown(int32_t ue_id);
  // 0 (logged) when no record matches.
  int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id);
  uint64_t GetConnectionIdByUeId(int32_t layer, int32_t ue_id);
  base::MessageLoop* GetEngineLoop() { return nullptr; }

 private:
  void SetEngineLoopIfNull();
  void RaiseEvent(int32_t code, int32_t ue_id);

  RylQuicSocketSystem* const owner_;
  std::string version_ = "0.0.1";
  std::mutex lock_;
  std::unordered_map<int32_t, ClientL2Infor> ue_table_;  // under lock_
  base::MessageLoop* start_engine_thread_ = nullptr;     // under lock_
};

}  // namespace net

#endif  // TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_
