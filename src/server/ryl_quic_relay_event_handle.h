// RylQuicRelayEventHandle: joins a gateway's layer-one servers to the relay
// control connection. It binds each host id to the connection that serves
// it (connection id, protocol thread, server), turns the servers' wishes
// into relay requests, turns the relay's answers into events for the right
// server, deletes hosts and carries out the relay's shutdowns on the right
// thread, and delivers relayed data to the connections.
//
// Delivery: per protocol thread (its buffer index, the thread's position in
// the runtime table) a pool of per-host pending lists; a send pass writes at
// most about 50 messages and posts its continuation, merges consecutive
// stream data of one host into writes of up to 32,000 bytes, and parks a
// list whose connection took nothing until the connection can write again.
// Everything of buffer index b is touched only on the thread at position b.
#ifndef SERVER_RYL_QUIC_RELAY_EVENT_HANDLE_H_
#define SERVER_RYL_QUIC_RELAY_EVENT_HANDLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "engine/parameter_item.h"
#include "server/relay_data_node.h"
#include "server/relay_response_event.h"
#include "transport/ryl_quic_relay_event_handle_if.h"

namespace oxa {
namespace param {
// "System":"RelayHandle": above 1 the request logs, above 3 the data logs.
OXA_DECLARE_PARAMETER_INT32(System_RelayHandle);
}  // namespace param
}  // namespace oxa

namespace net {

class QuicEngine;
class RylQuicSeverEndPoint;
class RylRelayCtrl;

inline constexpr int32_t MAX_REALY_TLS_BUFFER_NUM = 22;
inline constexpr int32_t kRelayMessagesPerPass = 50;
inline constexpr size_t kRelayMergeLimit = 32000;
inline constexpr size_t kRelayMergedMessageSize = 32016;
inline constexpr size_t kRelayMergeGuardOffset = 32012;
inline constexpr uint32_t kRelayMergeGuard = 0xABCD;
inline constexpr int32_t kCauseRelayShutdown = 10006;
// Delete reasons: 0 closed, 1 offline, 2 relay shutdown, 3 closed on error.
inline constexpr int32_t kRelayDeleteShutdown = 2;
// Layer-one streams of relayed data.
inline constexpr int32_t kRelayStreamControl = 2;
inline constexpr int32_t kRelayStreamData = 4;
inline constexpr int32_t kRelayStreamDatagram = 8;

class RylQuicRelayEventHandle : public RylQuicRelayEventHandleIf, public RelayHostEventsIf {
 public:
  // What the handle calls outside itself; the engine's in production.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    virtual int32_t WorkMode() const = 0;
    virtual const char* ModeName() const = 0;
    // RylRelay::sendData: a typed request record, copied.
    virtual int32_t SendRequest(int32_t kind, const char* record, size_t length) = 0;
    // RylRelayCtrl::SendDeleteHostReqFromHandler.
    virtual void DeleteHostAtRelay(uint64_t connection_id, uint32_t host_id, int32_t reason) = 0;
    // net::RylQuicSeverEndPoint::ForwardProtocolMessage.
    virtual void ForwardProtocolMessage(uint64_t connection_id,
                                        std::unique_ptr<RelayResponseEvent> event) = 0;
    // net::RylQuicSeverEndPoint::SendRemoveClientByHostIDReq, no waiting.
    virtual void RemoveServerByHost(uint32_t host_id, int32_t cause) = 0;
    // The engine's server endpoint, once made (null when it goes).
    virtual void AttachEndpoint(RylQuicSeverEndPoint* /*endpoint*/) {}
  };

  // |max_used_thread| above 22 is logged and clamped to 22.
  RylQuicRelayEventHandle(std::unique_ptr<Outlet> outlet, int32_t max_used_thread);
  ~RylQuicRelayEventHandle() override;
  RylQuicRelayEventHandle(const RylQuicRelayEventHandle&) = delete;
  RylQuicRelayEventHandle& operator=(const RylQuicRelayEventHandle&) = delete;

  // ---- Binding (the server's protocol thread) ----
  // False (logged) when no runtime entry is free: the host is not bound.
  bool BindHostId_ConnectionID(uint64_t connection_id, uint32_t host_id,
                               RylQuicServerPrimaryIf* server);
  void UnBindHostId_ConnectionID(uint64_t connection_id, uint32_t host_id);
  // Unbinds |host_id| only while |server| is its bound server (a server
  // going away).
  void UnBindServer(uint32_t host_id, RylQuicServerPrimaryIf* server);
  bool GetMessageLoopByRelayHostID(uint32_t host_id, RelayHostContext* out) override;

  // ---- Requests to the relay (any thread) ----
  void StartHostQueryRequest(uint32_t host_id, uint32_t transaction_id);
  void StartHostRegisterRequest(uint32_t host_id);
  void StartAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                             uint32_t transport_key_length, uint32_t auth_key_length,
                             const char* transport_key, const char* auth_key);
  void StartSetCurrentKeyRequest(uint32_t host_id);

  // ---- Answers (relay control thread) ----
  void processHostQueryResponse(const RelayQueryHostResp& answer, std::unique_ptr<uint8_t[]> keys,
                                size_t keys_length) override;
  void processRelayHostRegister(uint64_t connection_id, uint32_t host_id,
                                bool registered) override;
  void processAddNewKeyResponse(uint32_t host_id, uint32_t transaction_id,
                                uint32_t result) override;

  // ---- Deletion and shutdown ----
  void SendDeleteHostReq(uint32_t host_id, int32_t reason);
  void DeleteHost(uint64_t connection_id, uint32_t host_id, int32_t reason);
  void SendShutDownRequest(uint32_t host_id) override;
  void HandleShutDownRequest(uint64_t connection_id, uint32_t host_id);
  void SendDeleteQuicServerReq(uint32_t host_id, int32_t reason);
  void DeleteRelayBufferData(uint32_t host_id);

  // ---- Delivery ----
  void PostRelayHostData(const RelayHostContext& context, uint32_t host_id,
                         std::unique_ptr<RelayDataList> list, uint32_t sequence) override;
  void AddRelayHostDataInd(uint32_t host_id, std::unique_ptr<RelayDataList> list,
                           int32_t buffer_index, uint32_t sequence);
  void StartSendAllRelayData(int32_t buffer_index);
  void processRelayDataCanWrite(uint64_t connection_id, base::MessageLoop* loop) override;
  void BlockRelayData(uint32_t host_id);

  void AttachEndpoint(RylQuicSeverEndPoint* endpoint) { outlet_->AttachEndpoint(endpoint); }
  // The relay event handling of |engine|'s relay, or null.
  static RylQuicRelayEventHandle* Of(QuicEngine* engine);

  int32_t max_used_thread() const { return max_used_thread_; }
  // Test views, on the buffer index's thread.
  size_t pool_size_for_test(int32_t buffer_index) const;
  bool parked_for_test(int32_t buffer_index, uint64_t connection_id) const;
  bool waiting_for_test(int32_t buffer_index) const;

 private:
  struct PendingList {
    uint32_t host = 0;
    RelayDataList nodes;
  };
  struct HostContext {
    RelayHostContext shared;
  };
  struct Buffer {
    std::list<std::unique_ptr<PendingList>> pool;
    std::map<uint64_t, std::unique_ptr<PendingList>> blocked;
    // Each host's pending list, in the pool or parked.
    std::unordered_map<uint32_t, PendingList*> host_lists;
    bool waiting = false;
  };

  void CheckGatewayMode(const char* operation) const;
  int32_t BufferIndexOf(base::MessageLoop* loop) const;
  void Post(base::MessageLoop* loop, std::function<void()> task);
  void Deliver(uint32_t host_id, const char* operation, const char* missing,
               std::unique_ptr<RelayResponseEvent> event);
  void ReClaimAndMergeRelayData(PendingList* list);
  void SendListData(const RelayHostContext& context, PendingList* list, uint64_t* bytes,
                    int32_t* delivered);
  int32_t DoProtocolSendData(uint8_t message_type, RylQuicServerPrimaryIf* server,
                             const uint8_t* data, size_t length, uint64_t connection_id);
  int32_t LogLevel() const;

  std::unique_ptr<Outlet> outlet_;
  int32_t max_used_thread_;
  mutable std::shared_mutex host_lock_;
  std::unordered_map<uint32_t, HostContext> hosts_;
  std::array<base::MessageLoop*, MAX_REALY_TLS_BUFFER_NUM> runtime_{};
  std::array<Buffer, MAX_REALY_TLS_BUFFER_NUM> buffers_;
  // Posted tasks hold this by weak reference.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The production outlet: |engine|'s mode, its server endpoint and |ctrl|.
std::unique_ptr<RylQuicRelayEventHandle::Outlet> MakeEngineRelayOutlet(QuicEngine* engine,
                                                                       RylRelayCtrl* ctrl);

}  // namespace net

#endif  // SERVER_RYL_QUIC_RELAY_EVENT_HANDLE_H_
