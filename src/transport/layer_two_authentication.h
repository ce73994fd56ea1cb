// LayerTwoAuthentication: the device's EAP exchange with its application
// server over layer-one control indications. A 261 from the provisioning
// handler sends the authentication request (64); the server's answer (64)
// is verified, the master, transport and auth keys are derived and stored
// in the device database and each sub-process database, and the device
// information (68) goes out under the master key; the server's confirmation
// (69) is verified and the handler gets exactly one 262 per 261.
//
// Threads: the request arrives on module loop 5, the answers on the
// layer-one connection's loop. The exchange state sits under one mutex;
// crypto and database work runs outside it, and an exchange that a newer
// request superseded while it worked sends nothing more.
//
// Each exchange draws a Curve25519 pair of its own (its public key travels
// in the request it authenticates) and wipes it when it ends.
#ifndef TRANSPORT_LAYER_TWO_AUTHENTICATION_H_
#define TRANSPORT_LAYER_TWO_AUTHENTICATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/oxa_event.h"
#include "transport/ue_ctrl_indication_handler.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class CtrlIndicationHandleDispatchIf;
class Curve25519KeyExchange;
class RylClientLayerOneEngine;

inline constexpr int32_t kAuthIndication = 64;
inline constexpr int32_t kDeviceInfoIndication = 68;
inline constexpr int32_t kDeviceInfoConfirmIndication = 69;

// 262 codes of the exchange.
inline constexpr int32_t kEapLocalFailure = -1;
inline constexpr int32_t kEapServerProofFailed = 3;
inline constexpr int32_t kEapConfirmationFailed = 6;
inline constexpr int32_t kEapBadResponseVersion = 8;
inline constexpr int32_t kEapInvalidVersion = 9;
inline constexpr int32_t kEapBadConfirmationVersion = 10;

class LayerTwoAuthentication {
 public:
  // What the exchange needs of its engine.
  struct Hooks {
    // The device's ue id on layer one (0 without one).
    std::function<int32_t()> ue_id;
    // Delivers the 262 to the provisioning handler.
    std::function<void(oxa::OXAEventPtr)> answer;
    // Read at the request, on module loop 5.
    std::function<oxa::DatabaseServiceIf*()> device_database;
    std::function<std::vector<std::shared_ptr<oxa::DatabaseServiceIf>>()> sub_process_databases;
  };

  LayerTwoAuthentication(RylClientLayerOneEngine* layer_one, Hooks hooks);
  // Unregisters the handler from every control-request socket it went to,
  // so that a 64 or 69 for a released engine finds no handler.
  ~LayerTwoAuthentication();
  LayerTwoAuthentication(const LayerTwoAuthentication&) = delete;
  LayerTwoAuthentication& operator=(const LayerTwoAuthentication&) = delete;

  // The handler registered for the answer types; set once before any request.
  void SetIndicationHandler(std::shared_ptr<UeCtrlIndicationHandler> handler);

  // 261, on module loop 5.
  void HandleEapAuthenticateReq(const oxa::OXAEventEapAuthenticateReq& request);
  // 64 and 69, on the layer-one connection's loop; the payload is read
  // during the call only.
  void HandleL2AuthResp(int32_t target, int32_t sender, const char* payload, int32_t length);
  void HandleDeviceInfoConfirmation(int32_t target, int32_t sender, const char* payload,
                                    int32_t length);

 private:
  enum class Stage { kWaitAuthResp, kWaitConfirm, kWorking, kAnswered };
  struct Exchange;
  struct Snapshot;

  // Takes the exchange for one answer of |type| when it waits for it and
  // the sender is its server; false (logged) otherwise.
  bool Take(Stage wanted, int32_t type, int32_t target, int32_t sender, Snapshot* out);
  // Back to waiting (|stage|) for the exchange |serial|, storing |update|;
  // false when a newer request superseded it meanwhile.
  bool Resume(uint64_t serial, Stage stage, const std::function<void(Exchange&)>& update);
  // Whether |serial| is still the exchange being worked on.
  bool Current(uint64_t serial);
  // Answers the exchange |serial| once and ends it.
  void Finish(uint64_t serial, int32_t code, const std::string& host_key = std::string());
  // Registers for |answer_type| and sends; false when there is no channel.
  bool Send(int32_t ue_id, int32_t answer_type, int32_t type, uint32_t target,
            const std::string& payload);
  void ContinueAfterResponse(const Snapshot& state, std::string_view payload);
  int32_t SaveEverywhere(const Snapshot& state,
                         const std::function<int32_t(oxa::DatabaseServiceIf*, uint64_t, uint32_t)>& save);

  RylClientLayerOneEngine* const layer_one_;
  const Hooks hooks_;
  std::shared_ptr<UeCtrlIndicationHandler> handler_;

  // Serialises the answers' work, so that a superseded exchange that was
  // still working never stores its keys after a newer one did.
  std::mutex work_lock_;
  std::mutex lock_;
  std::unique_ptr<Exchange> exchange_;  // under lock_
  uint64_t next_serial_ = 1;            // under lock_
  // Where handler_ is registered, by answer type (under lock_). A node and
  // its control-request socket live as long as the socket system's node
  // base, which outlives this member of the socket system.
  std::vector<std::pair<CtrlIndicationHandleDispatchIf*, int32_t>> registered_;
};

}  // namespace net

#endif  // TRANSPORT_LAYER_TWO_AUTHENTICATION_H_
