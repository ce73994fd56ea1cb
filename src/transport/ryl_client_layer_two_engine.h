// RylClientLayerTwoEngine: the device's layer-two QUIC sessions, from its
// host id to a target host, travelling inside layer one. It creates the
// layer-two endpoint of a ue, connects it, hears its results, time-outs,
// closes and save failures as the layer-two engine observer, raises them as
// layer-two engine events and reconnects after time-outs (never after a
// close).
//
// Threads: the engine loop (module loop 5 in the device) creates, resets and
// closes; connectL2SocketLayer and the observer slots run on the
// connection's loop. Every record access takes the table lock; no call
// leaves the engine while it is held. Posted work holds the socket system by
// weak reference.
#ifndef TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_
#define TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/message_loop.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/ryl_connection_option.h"
#include "transport/connection_params.h"
#include "transport/quic_engine_observer.h"

namespace oxa {
class DatabaseServiceIf;
class SyncWaiter;
}  // namespace oxa

namespace net {

class QuicEngine;
class RylQuicSocketSystem;

// The connection key field of a layer-two request: shorter keys are
// NUL-padded to it.
inline constexpr size_t kL2KeySize = 128;

struct ClientL2Infor {
  enum State : int32_t { kCreated = 1, kConnecting = 2, kConnected = 3 };
  int32_t state = kCreated;
  uint64_t connection_id = 0;
  IPEndPoint local;
  IPEndPoint remote;
  L2ConnectionParam param;
  std::shared_ptr<RylConnectionOption> options;
  int32_t ue_id = 0;
  base::MessageLoop* runtime = nullptr;
  int32_t reconnect_count = 0;
};

class RylClientLayerTwoEngine : public QuicEngineObserver {
 public:
  // Consecutive time-outs after which IF_TIMEOUT is raised (at the next).
  static constexpr int32_t kTimeoutLimit = 3;

  explicit RylClientLayerTwoEngine(RylQuicSocketSystem* owner);
  ~RylClientLayerTwoEngine() override;
  RylClientLayerTwoEngine(const RylClientLayerTwoEngine&) = delete;
  RylClientLayerTwoEngine& operator=(const RylClientLayerTwoEngine&) = delete;

  void RegisterToQuicEngine();
  void SetDatabaseService(oxa::DatabaseServiceIf* db);
  // At most 15 characters are kept.
  void SetVersion(const std::string& version);
  // A copy; none (logged) without a record.
  std::optional<ClientL2Infor> GetClientL2InforByUeId(int32_t ue_id);

  // The IPv4 address of the four bytes of |host_id|, least significant
  // first, port 0.
  static IPEndPoint PseudoAddress(int32_t host_id);

  // Set-up (engine loop). The layer-two connection id, or 0 (logged, nothing
  // stored) when the client endpoint could not make the client.
  uint64_t createLayerTwoEndPoint(int32_t ue_id, uint64_t connection_id, int32_t host_id,
                                  int32_t target_host_id);
  // 0, or kCauseNoSuchId without a record.
  int32_t StartUeClientL2Connect(int32_t ue_id, const L2ConnectionParam& param);

  // Layer-one coupling.
  void OnLayerOneUp(int32_t ue_id);
  void OnLayerOneDown(int32_t ue_id);

  // Engine loop.
  void HandleConnectionResultNotify(int32_t ue_id, bool success, int32_t error);
  void HandleConnectionTimeoutNotify(int32_t ue_id);
  int32_t DoLayerTwoQuicProtocolReset(int32_t ue_id, const L2ConnectionParam& param,
                                      const IPEndPoint& local, const IPEndPoint& remote);
  // Whether the client endpoint accepted the reset; |waiter| is released
  // only then.
  bool ResetClientLayerTwoEndPoint(int32_t ue_id, const IPEndPoint& local,
                                   const IPEndPoint& remote, oxa::SyncWaiter* waiter);
  // Posts the close to the engine loop.
  void RemoveClientByHostID(int32_t host_id, int32_t cause);
  void closeLayerTwoEndPoint(int32_t ue_id, int32_t cause = kCauseHostProhibited);
  // Asks the ue's client to restart its layer-one by-pass; nothing without
  // a record.
  void RestartLayerOneByPass(int32_t ue_id);

  // QuicEngineObserver (connection loops).
  void OnSaveDBError(int32_t ue_id) override;
  void OnConnectionTimeoutNotify(int32_t ue_id) override;
  void OnConnectionResultNotify(int32_t ue_id, int32_t resume, int32_t fd, bool success,
                                int32_t error) override;
  void OnConnectionClosedNotify(int32_t ue_id, int32_t reason) override;
  // 0 (logged) when no record matches.
  int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) override;
  uint64_t GetConnectionIdByUeId(int32_t layer, int32_t ue_id) override;
  // Always null on layer two: its clients never take the engine's loop.
  base::MessageLoop* GetEngineLoop() override { return nullptr; }
  RylQuicSocketSystem* GetSocketSystem() override { return owner_; }

 private:
  QuicEngine* engine() const;
  void SetEngineLoopIfNull();
  base::MessageLoop* engine_loop();
  void PostToEngine(std::function<void()> task);
  void RaiseEvent(int32_t code, int32_t ue_id);
  void connectL2SocketLayer(int32_t ue_id);

  RylQuicSocketSystem* const owner_;
  std::string version_ = "0.0.1";
  std::mutex lock_;
  std::unordered_map<int32_t, ClientL2Infor> ue_table_;  // under lock_
  base::MessageLoop* start_engine_thread_ = nullptr;     // under lock_
};

}  // namespace net

#endif  // TRANSPORT_RYL_CLIENT_LAYER_TWO_ENGINE_H_
