// RylRelayCtrl: a gateway's TCP connection to the relay. It opens and keeps
// the connection, reassembles the received byte stream into relay messages
// and carries every outgoing message from the thread that produced it to
// the socket without a lock.
//
// Send road: a producing thread appends to its slot's current list; the list
// leaves when the producing task ends (or at 128 messages) through the
// slot's single-producer, single-consumer ring; the relay control thread
// (module 3's loop, "io_thread") drains the rings into the socket, stopping
// on a write that would block and resuming on the writable report.
//
// Receive road: the socket's readable report runs a batch on the relay
// control thread: read to EAGAIN, reassemble, hand each message on, then ask
// for reading again (readiness is one-shot).
//
// It is the relay-control interface behind RylRelay; MakeRylRelayControl is
// the maker that the shipped library's assembly installs.
#ifndef SERVER_RYL_RELAY_CTRL_H_
#define SERVER_RYL_RELAY_CTRL_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/timer.h"
#include "base/weak_ptr.h"
#include "client/ryl_relay_ctrl_if.h"
#include "engine/log_item.h"
#include "engine/parameter_item.h"
#include "engine/report_control.h"
#include "platform/tls_key.h"
#include "quic/core/ip_endpoint.h"
#include "server/relay_data_node.h"
#include "server/relay_packet_consumer.h"
#include "server/relay_packet_sequence.h"

namespace base {
class MessageLoop;
}

namespace oxa {
namespace param {
// Seconds between two pings on the relay link (1 to 3600, default 240).
OXA_DECLARE_PARAMETER_INT32(system_relay_keepalive_period);
}  // namespace param
}  // namespace oxa

namespace net {

class QuicEngine;
class RylQuicSocketSystem;

// Send slots: one per producing thread; never released.
inline constexpr int MAX_BUFFER_NUM = 22;
// Lists per slot ring; one entry stays free to tell full from empty.
inline constexpr uint32_t kRelayRingSize = 2048;
inline constexpr size_t MAX_PACKET_NUM_PER_LIST = 128;
inline constexpr size_t kRelayReadChunkSize = 32000;
inline constexpr int kRelaySocketBufferSize = 1048576;
// How long a connect may hold its caller when the relay host is silent.
inline constexpr int kRelayConnectTimeoutMs = 5000;
inline constexpr uint32_t kRelayContextMagic = 0xDEADBEAF;
// Pings sent with nothing received since, before the link counts as dead.
inline constexpr int kRelayMaxUnansweredPings = 3;
// Write calls for one list above which a pass logs the overflow line.
inline constexpr int kRelayWritesPerListWarn = 1000;

// Host statuses of the relay host table.
enum RelayHostStatus : uint32_t {
  kRelayHostNew = 0,
  kRelayHostKnown = 3,
  kRelayHostRequested = 4,
  kRelayHostRegistered = 5,
  kRelayHostShutDown = 6,
};
// Control indications the relay makes or forwards.
inline constexpr uint8_t kIndicationProhibitNotice = 3;
inline constexpr uint8_t kIndicationProhibitNotice2 = 4;
inline constexpr uint8_t kIndicationHostProhibited = 65;
inline constexpr uint8_t kIndicationAuthL2 = 64;
inline constexpr uint8_t kIndicationDeviceInfoReq = 68;
inline constexpr uint8_t kIndicationDeviceInfoResp = 69;
inline constexpr uint8_t kIndicationAppServerL2Restart = 71;
inline constexpr uint8_t kIndicationStopL1ByPass = 80;
inline constexpr uint32_t HostSlaveIndex(uint32_t host_id) { return (host_id >> 28) & 0x7; }

struct RelayHost {
  uint32_t status = kRelayHostNew;
  uint32_t ul_slave_host_id = 0;
};

// One finished message on its way to the socket.
struct RelayPacket {
  explicit RelayPacket(std::vector<uint8_t> message, bool holds_keys = false)
      : bytes(std::move(message)), secret(holds_keys) {}
  ~RelayPacket();
  RelayPacket(const RelayPacket&) = delete;
  RelayPacket& operator=(const RelayPacket&) = delete;

  std::vector<uint8_t> bytes;
  size_t written = 0;
  // Key bytes: wiped when the packet is freed.
  bool secret;
};
using RelayPacketList = std::deque<std::unique_ptr<RelayPacket>>;

enum class RelayDataKind { kStream, kDatagram };

// Offsets of the type 6 record.
enum RelayCounter {
  kTcpTxSize = 0,
  kTcpRxSize,
  kTcpTxPackages,
  kTcpRxPackages,
  kSndDataIndicationCnt,
  kSendSize,
  kRcvDataIndicationCnt,
  kRcvSize,
  kRelayCounterCount,
};

class RylRelayCtrl : public RylRelayCtrlIf,
                     public RelayPacketConsumer,
                     public oxa::StatisticReporter {
 public:
  // Destroy only after every producing thread has stopped sending.
  explicit RylRelayCtrl(RylQuicSocketSystem* system);
  ~RylRelayCtrl() override;
  RylRelayCtrl(const RylRelayCtrl&) = delete;
  RylRelayCtrl& operator=(const RylRelayCtrl&) = delete;

  // 0 when connected, -1 on failure. Runs on the relay control thread (a
  // caller elsewhere waits for it, at most the connect deadline).
  int32_t Connect() override;
  void Close();
  bool connected() const { return fd_.load() >= 0; }

  // ---- Message writers: build one message and queue it (any thread). ----
  void SendQueryConnectionRequest(uint32_t host_id, uint32_t transaction_id);
  void SendRelayRegistrationRequest(uint32_t host_id);
  void SendRelayUnregistrationRequest(uint32_t host_id);
  void SendRelayShutDownRsp(uint32_t host_id);
  void SendUpdateNextSendHopRequest(uint32_t host_id, uint64_t hop);
  void SendUpdateNextRecvHopRequest(uint32_t host_id, uint64_t hop);
  // |keys|: the transport key (T bytes) then the auth key (A bytes).
  void SendAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                            uint32_t transport_key_length, uint32_t auth_key_length,
                            const uint8_t* keys);
  void SendSetCurrentKeyRequest(uint32_t host_id);
  // The payload length comes from |length| (length + 9).
  void SendControlIndication(uint32_t origin_host_id, uint32_t target_host_id,
                             uint8_t indication_type, const uint8_t* data, size_t length);
  // 0 when queued, -1 when dropped (logged).
  int32_t SendData(RelayDataKind kind, uint32_t source_host_id, uint32_t target_host_id,
                   const uint8_t* data, size_t length);
  // The data of a device's notify indication; sent only while capability
  // entry 45 is on and the record's sizes agree with its items.
  void SendRelayNotifyMsg(const uint8_t* record, size_t length);
  void SendGateWayRegisterRequest();
  void SendPing();

  static const char* GetMsgName(uint32_t type);

  // ---- The relay-control interface (any thread). ----
  // Message type 6 (stream) or 7 (datagram); any other type is refused.
  int32_t SendData(int32_t message_type, uint32_t source_host_id, uint32_t target_host_id,
                   const char* data, size_t length) override;
  // Checks the record's length against its kind and posts the request to
  // the relay control thread: 0 when posted, -1 (logged) when refused. Kinds
  // 1 to 3 need the host table, which this build does not carry: refused.
  int32_t SendLayerOneMsgReq(int32_t type, const char* data, size_t length) override;
  // The handle must also be the relay control's view of it
  // (RelayHostEventsIf); another is refused with a log line.
  void SetRelayEventHandle(RylQuicRelayEventHandleIf* handle) override;
  RylQuicRelayEventHandleIf* event_handle() const { return event_handle_; }

  // ---- Host table and its requests ----
  // Relay control thread.
  RelayHost& AddHost(uint32_t host_id);
  void HandleAddUlSlaveHostReq(uint32_t master_host_id, uint32_t slave_index);
  void HandleDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id, int32_t reason);
  void ReRegisterAllHostID();
  // True when the node was not queued (the target is not bound); the node
  // stays with the caller then.
  bool BufferOrSendRelayDataNode(uint32_t target_host_id, std::unique_ptr<RelayDataNode>* node);
  void SendRelayBufferDataToQuic();
  // Any thread.
  void SendAddUlSlaveHostReq(uint32_t master_host_id, uint32_t slave_index);
  void SendHostOffLineReq(uint32_t host_id);
  void SendDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id, int32_t reason);
  // Test view: a copy of the host table, taken on the relay control thread.
  std::map<uint32_t, RelayHost> hosts_for_test();

  // ---- Send path. ----
  // Queues one finished message from any thread with a message loop; false
  // (logged, message dropped) when the thread can get no send slot.
  bool AddPacketInfoList(std::unique_ptr<RelayPacket> packet);
  // Hands the calling thread's current list to the relay control thread.
  void AddPacketListInfoBuffer();
  // The send pass, on the relay control thread: 0, or -1 when there is no
  // connection.
  int32_t SendBufferredPacket(uint32_t msg_seq);

  // ---- Receive path and events (relay control thread). ----
  static void EpollEventHander(int32_t fd, IPEndPoint local, int32_t event, void* context);
  bool ProcessRelaySocketDataIn(int32_t fd);
  bool ProcessAndForwardPacket(std::unique_ptr<RelayMessage>* message, int32_t arg) override;

  void StartKeepAliveTimer();
  void DoReport(int32_t type) override;

  base::MessageLoop* GetCtrlThreadMain() const { return ctrl_loop_; }

  // Test views; the first two on the relay control thread.
  std::array<uint8_t, 255> capability_for_test() const { return capability_; }
  int32_t blocked_ring_for_test() const { return blocked_ring_; }
  int32_t pool_fd_for_test() const { return fd_.load(); }
  uint64_t counter_for_test(RelayCounter c) const { return counters_[c].load(); }

 private:
  struct SendSlot {
    std::array<std::atomic<RelayPacketList*>, kRelayRingSize> ring{};
    std::atomic<uint32_t> write{0};  // advanced by the owning thread only
    std::atomic<uint32_t> read{0};   // advanced by the relay control thread only
    RelayPacketList* current = nullptr;  // the owning thread's only
    std::atomic<base::MessageLoop*> owner{nullptr};
  };
  struct EventContext {
    uint32_t magic;
    base::WeakPtr<RylRelayCtrl> owner;
    base::MessageLoop* ctrl_loop;
  };
  enum class WriteOutcome { kDone, kBlocked, kError };

  // The handlers of received messages: true frees the message.
  bool OnRelayQueryConnectionResponse(const RelayMessage& m);
  bool OnRelayRegistrationResponse(const RelayMessage& m);
  bool OnRelayAddNewKeyResp(const RelayMessage& m);
  bool OnRelayShutDownRequest(const RelayMessage& m);
  bool OnRelayDataInd(std::unique_ptr<RelayMessage>* message);
  bool OnRelayControlIndication(std::unique_ptr<RelayMessage>* message);
  bool ForwardControlIndication(std::unique_ptr<RelayMessage>* message, uint32_t target,
                                const char* name);
  // The kind-3 request: sent only under the sender rules.
  void SendControlIndicationRecord(const std::vector<uint8_t>& record);

  void RunOnCtrlThread(std::function<void()> task);
  // Runs |task| later on the relay control thread unless this object is
  // gone by then.
  void PostToCtrlThread(const char* name, std::function<void()> task);
  // The action of one request kind, on the relay control thread.
  void sendL1Msg(int32_t type, const std::vector<uint8_t>& record);
  int32_t ConnectOnCtrlThread();
  int32_t OpenSocket(int* sock, std::string* address_text, IPEndPoint* endpoint);
  void CloseOnCtrlThread();
  void OnEpollEvent(int32_t fd, int32_t event);
  SendSlot* CurrentSlot();
  bool Queue(std::vector<uint8_t> message, bool holds_keys = false);
  WriteOutcome WriteList(RelayPacketList* list, uint64_t* count, uint64_t* bytes);
  static void TraceLayerTwo(const RelayPacket& packet);
  void Count(RelayCounter c, uint64_t n) { counters_[c].fetch_add(n, std::memory_order_relaxed); }
  void ReportConnected();

  const char* mode_name_;
  int32_t work_mode_;
  RylQuicRelayEventHandleIf* event_handle_ = nullptr;
  RelayHostEventsIf* host_events_ = nullptr;
  std::map<uint32_t, RelayHost> hosts_;
  std::array<std::unique_ptr<RelayDataList>, MAX_BUFFER_NUM> receive_lists_;
  uint32_t receive_list_seq_ = 0;
  uint64_t received_data_count_ = 0;
  base::MessageLoop* ctrl_loop_;
  // Pool descriptor and system socket of the connection; -1 when closed.
  std::atomic<int32_t> fd_{-1};
  int sock_ = -1;
  std::string relay_text_;
  IPEndPoint relay_endpoint_;
  std::array<SendSlot, MAX_BUFFER_NUM> slots_;
  RelayPacketSequence reassembler_;
  TlsKey tls_key_;
  std::unique_ptr<oxa::LogItem> interface_log_;
  std::unique_ptr<base::RepeatingTimer> keep_alive_timer_;
  int unanswered_pings_ = 0;
  std::atomic<uint32_t> datagram_seq_{0};
  std::atomic<uint32_t> send_trigger_count_{0};
  std::atomic<uint32_t> sent_data_count_{0};
  int32_t blocked_ring_ = 0;
  bool ever_connected_ = false;
  std::array<uint8_t, 255> capability_;
  std::array<std::atomic<uint64_t>, kRelayCounterCount> counters_{};
  EventContext context_;
  base::WeakPtrFactory<RylRelayCtrl> weak_factory_{this};
};

// The relay-control maker: a control connection for |system| and the relay
// event handling of |engine|, linked.
RelayControl MakeRylRelayControl(RylQuicSocketSystem* system, QuicEngine* engine);

}  // namespace net

#endif  // SERVER_RYL_RELAY_CTRL_H_
