// RylClientLayerOneEngine: the device's layer-one QUIC connections to the
// gateways. It creates the client of a ue, connects it, hears its results,
// time-outs, closes and save failures as the layer-one engine observer,
// raises them as engine events of its socket system and reconnects without
// end (new gateway, protocol and/or UDP reset).
//
// Threads: the engine loop (the loop of the first thread that connects;
// module loop 5 in the device) alone inserts, changes and removes records;
// observer slots run on connection loops and only log, raise events, read
// the table under its lock and post to the engine loop. No call leaves the
// engine while the lock is held. Posted work holds the socket system by weak
// reference.
#ifndef TRANSPORT_RYL_CLIENT_LAYER_ONE_ENGINE_H_
#define TRANSPORT_RYL_CLIENT_LAYER_ONE_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/message_loop.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/ryl_connection_option.h"
#include "transport/connection_params.h"
#include "transport/quic_engine_observer.h"
#include "transport/ue_ctrl_indication_handler.h"

namespace oxa {
class DatabaseServiceIf;
class SyncWaiter;
}  // namespace oxa

namespace net {

class CtrlIndicationHandleDispatchIf;
class QuicEngine;
class RylQuicSocketSystem;
class tolmSocketNodeIf;

// Bits 28 to 30 of a ue id carry a slave index.
inline constexpr int32_t kSlaveIndexMask = 0x70000000;
// The frame length field (data + 9) is 16 bits wide.
inline constexpr int32_t kMaxCtrlIndicationLength = 65535 - 9;

struct ClientLayerOneInfor {
  enum State : int32_t { kCreated = 1, kConnecting = 2, kConnected = 3 };
  int32_t state = kCreated;
  uint64_t connection_id = 0;
  L1ConnectionParam param;
  std::shared_ptr<RylConnectionOption> options;
  uint64_t node_id = 0;
  int32_t ue_id = 0;
  base::MessageLoop* runtime = nullptr;
  IPEndPoint local;
  IPEndPoint remote;
  std::optional<std::vector<IPEndPoint>> gw_pool;
  uint64_t gw_index = 0;
  int32_t reconnect_count = 0;
  int32_t mtu_now_used = 0;
};

class RylClientLayerOneEngine : public QuicEngineObserver {
 public:
  explicit RylClientLayerOneEngine(RylQuicSocketSystem* owner);
  ~RylClientLayerOneEngine() override;
  RylClientLayerOneEngine(const RylClientLayerOneEngine&) = delete;
  RylClientLayerOneEngine& operator=(const RylClientLayerOneEngine&) = delete;

  void RegisterToQuicEngine();
  void SetDatabaseService(oxa::DatabaseServiceIf* db);
  // At most 15 characters are kept.
  void SetVersion(const std::string& version);

  // Set-up (engine loop). The ue id, or 0 when no client could be made.
  int32_t createClientLayerOneEndPoint(int32_t ue_id, uint64_t connection_id, int32_t host_id,
                                       const IPEndPoint& local, const IPEndPoint& remote,
                                       int32_t direction, int32_t slave_index);
  // 0, or kCauseNoSuchId without a record.
  int32_t clientConnectRemote(int32_t ue_id, const L1ConnectionParam& param);
  void ResetRemoteGwPool(int32_t ue_id, const std::vector<IPEndPoint>& pool);

  // Reconnection (engine loop).
  void HandleConnectionTimeoutNotify(int32_t ue_id);
  void HandleConnectionClosedNotify(int32_t ue_id, int32_t reason);
  void BroadCastMasterConnectionTimeoutNotify(int32_t ue_id, const IPEndPoint& gateway);
  int32_t DoLayerOneQuicProtocolReset(int32_t ue_id, const L1ConnectionParam& param,
                                      const IPEndPoint& local, const IPEndPoint& remote,
                                      bool reset_udp_too);
  // Whether the client endpoint accepted the reset; |waiter| is released
  // only then.
  bool resetClientLayerOneEndPoint(int32_t kind, int32_t ue_id, const IPEndPoint& local,
                                   const IPEndPoint& remote, oxa::SyncWaiter* waiter);
  // 0, or kCauseNoSuchId without a record.
  int32_t DoLayerOneQuicUdpReset(int32_t ue_id, bool reset_protocol, const IPEndPoint& new_local);
  void ResetConfiguredMtu(int32_t ue_id, int32_t mtu);

  // Maintenance.
  void DoLayerOneKeepAliveProble(int32_t ue_id);
  // Posts the close to the engine loop.
  void RemoveClientByHostID(int32_t host_id, int32_t cause);
  void closeClientLayerOneEndPoint(int32_t ue_id, int32_t cause = kCauseHostProhibited);
  // The host id ANDed with the key text read as hexadecimal (saturated to
  // the signed 32-bit range).
  static int32_t secretL1ConnectionHostID(int32_t host_id, const std::string& key_text);

  // Control indications on the ue's connection. False (logged) when there
  // is no channel: no record for the ue, no node, or no control-request
  // socket on it. |registered_on|, when given, receives the socket the
  // handler went to, so that its owner can unregister it.
  bool RegisterCtrlIndicationHandle(int32_t ue_id, int32_t layer, int32_t type,
                                    std::shared_ptr<UeCtrlIndicationHandler> handler,
                                    CtrlIndicationHandleDispatchIf** registered_on = nullptr);
  void SendCtrlInidicationFromClient(int32_t ue_id, int32_t layer, int32_t type,
                                     int32_t target_host_id, const char* data, int32_t length);

  // Whether the ue has a record whose client the endpoint still has.
  bool HasLiveClient(int32_t ue_id);
  // A copy of the ue's record; none (logged) without one.
  std::optional<ClientLayerOneInfor> GetClientLayerOneInforByUeId(int32_t ue_id);

  // QuicEngineObserver (connection loops).
  void OnSaveDBError(int32_t ue_id) override;
  void OnConnectionTimeoutNotify(int32_t ue_id) override;
  void OnConnectionResultNotify(int32_t ue_id, int32_t resume, int32_t fd, bool success,
                                int32_t error) override;
  void OnConnectionClosedNotify(int32_t ue_id, int32_t reason) override;
  int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) override;
  uint64_t GetConnectionIdByUeId(int32_t layer, int32_t ue_id) override;
  base::MessageLoop* GetEngineLoop() override;
  RylQuicSocketSystem* GetSocketSystem() override { return owner_; }

 private:
  QuicEngine* engine() const;
  // The layer-one node of |node_id|; null without a node base or node.
  tolmSocketNodeIf* FindNode(uint64_t node_id) const;
  // Sets the engine loop to the calling thread's when none is set yet.
  void SetEngineLoopIfNull();
  // Posts |task| to the engine loop; it does nothing once the socket system
  // is gone.
  void PostToEngine(std::function<void()> task);
  void RaiseEvent(int32_t kind, int32_t code, int32_t ue_id);
  void DispatchProtocolEvent(int32_t ue_id, int32_t fd, bool success, int32_t error);
  void SendConnectionResultToOxa(int32_t ue_id, bool success, int32_t error);
  void connectL1SocketLayer(int32_t ue_id);
  struct FailureStep {
    bool at_limit = false;
    int32_t count = 0;
    L1ConnectionParam param;
    IPEndPoint local;
    IPEndPoint remote;
  };
  // Counts one more time-out or close of the ue (false without a record);
  // at the limit the count starts again and, with |change_gw_at_limit|, the
  // gateway changes. |*change_gw| moves to the next gateway of the pool.
  bool CountFailure(int32_t ue_id, bool change_gw_at_limit, bool* change_gw, FailureStep* step);
  // Engine loop: the next gateway of the ue's pool, or none.
  std::optional<IPEndPoint> SelectRemoteGwIp(ClientLayerOneInfor* record);
  void CheckClientMode(const char* what) const;

  RylQuicSocketSystem* const owner_;
  std::string version_ = "0.0.1";

  mutable std::mutex lock_;
  std::unordered_map<int32_t, ClientLayerOneInfor> ue_table_;  // under lock_
  base::MessageLoop* start_engine_thread_ = nullptr;           // under lock_
};

}  // namespace net

#endif  // TRANSPORT_RYL_CLIENT_LAYER_ONE_ENGINE_H_
