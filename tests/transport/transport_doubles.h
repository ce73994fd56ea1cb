// Doubles of the socket system's neighbours, written from their interfaces:
// a scripted client endpoint, a recording Tolm low port, socket manager and
// relay, and a recording device endpoint. Every call goes into one journal
// in call order, with the loop it ran on.
#ifndef TESTS_TRANSPORT_TRANSPORT_DOUBLES_H_
#define TESTS_TRANSPORT_TRANSPORT_DOUBLES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "device/call_log.h"
#include "device/network_engine.h"
#include "device/oxa_event_recorder.h"
#include "device/policy/policy_rule.h"
#include "quic/core/ip_endpoint.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_client_end_point_if.h"
#include "transport/ctrl_indication_handle_dispatch_if.h"
#include "transport/ryl_quic_sever_end_point_if.h"
#include "transport/ryl_relay_if.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_node_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace transport_test {

// One record shape serves all doubles, and each fills only the fields its call has. The rest keep
// their defaults, so a 0 or null may mean that the call has no such argument.
struct Call {
  explicit Call(std::string n = "") : name(std::move(n)) {}
  std::string name;
  uint64_t id = 0;
  net::IPEndPoint local;
  net::IPEndPoint remote;
  // The meaning depends on the call's name: createEndpoint puts the direction here and the index
  // in b, SendDeleteClientRequest the cause, SendCtrlIndication the type.
  int32_t a = 0;
  int32_t b = 0;
  net::ClientConnectRequest request;
  std::string bytes;
  // A loop handed over as an argument, as in SetProtocolRunTime, in contrast to the loop the call
  // ran on below.
  base::MessageLoop* arg_loop = nullptr;
  // Filled in by Journal::Add, which overwrites anything set before.
  base::MessageLoop* loop = nullptr;
};

// The test and its doubles share one journal: the test sets the scripts and reads the log while
// doubles may be running on loop threads. The scripts and counters are therefore atomic, and the
// one field that cannot be is paired with a mutex.
struct Journal {
  oxa_test::CallLog<Call> calls;
  // Scripts.
  std::atomic<bool> refuse_create{false};
  // Only the layer-two engine's creates are refused (as without its low
  // port).
  std::atomic<bool> refuse_layer_two_create{false};
  // The rule the host double's policy search answers; null: none.
  std::mutex policy_lock;
  // RecordingHost copies this under policy_lock, so a test that changes it while loops run has to
  // hold the lock too.
  std::shared_ptr<const oxa::PolicyRule> policy_rule;
  // Setting it to false makes resets of existing clients fail; those of unknown clients fail
  // either way.
  std::atomic<bool> accept_resets{true};
  // Destructor counts (the second init replaces objects).
  std::atomic<int> endpoints_destroyed{0};
  std::atomic<int> relays_destroyed{0};
  std::atomic<int> managers_destroyed{0};
  // ScriptedRelay::Connect counts this down, so it has to be set again for another round of
  // failures.
  std::atomic<int> relay_failures_left{0};
  std::atomic<bool> relay_never_connects{false};
  std::atomic<int> relay_connects{0};
  // Signalled at each Connect attempt, before its result is known, so a test can act once a wait
  // for the relay has really begun.
  base::WaitableEvent relay_tried;

  void Add(Call call) {
    // The loop is taken from the calling thread, so Add has to run directly inside the recorded
    // call; from a posted task it would note the wrong loop.
    call.loop = base::MessageLoop::current();
    calls.Add(std::move(call));
  }
  // Asking for 0 calls with no waiting time returns at once with a copy of the log as it stands.
  std::vector<Call> All() { return calls.WaitFor(0, std::chrono::milliseconds(0)); }
  // The match is on the whole name and keeps the call order. The result is a copy, so calls
  // recorded later do not change it.
  std::vector<Call> Named(const std::string& name) {
    std::vector<Call> out;
    for (const Call& c : All())
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Waits until |count| calls named |name| are recorded; all of them.
  std::vector<Call> WaitNamed(const std::string& name, size_t count,
                              std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // The names in call order, joined by " ".
  std::string Names();
};

// Stands in for the real client endpoint without opening sockets. Calls from the engine are
// recorded and answered at once, while connection results, timeouts and closes happen only when a
// test commands them, on the loop that belongs to the client.
class ScriptedClientEndpoint : public net::RylQuicClientEndPointIf {
 public:
  ScriptedClientEndpoint(net::QuicEngine* engine, std::shared_ptr<Journal> journal)
      : engine_(engine), journal_(std::move(journal)) {}
  ~ScriptedClientEndpoint() override { ++journal_->endpoints_destroyed; }

  uint64_t createEndpoint(uint64_t connection_id, const net::IPEndPoint& local,
                          const net::IPEndPoint& peer, int32_t direction, int32_t index) override;
  int32_t connect(uint64_t connection_id, const net::ClientConnectRequest& request) override;
  bool FindClient(uint64_t connection_id, net::IPEndPoint* local) override;
  base::MessageLoop* GetMessageLoopByConnectionId(uint64_t connection_id) override;
  bool ResetProtocolAndUdp(uint64_t connection_id, const net::IPEndPoint& local,
                           const net::IPEndPoint& remote) override {
    // The three resets share one path and differ only in the name they record, by which a test can
    // tell which kind the engine chose.
    return Reset("ResetProtocolAndUdp", connection_id, local, remote);
  }
  bool ResetProtocolOnly(uint64_t connection_id, const net::IPEndPoint& local,
                         const net::IPEndPoint& remote) override {
    return Reset("ResetProtocolOnly", connection_id, local, remote);
  }
  bool ResetClientUdp(uint64_t connection_id, const net::IPEndPoint& local,
                      const net::IPEndPoint& remote) override {
    return Reset("ResetClientUdp", connection_id, local, remote);
  }
  void SendProbeKeepAliveRequest(uint64_t connection_id) override;
  void RestartLayerOneByPassMode(uint64_t connection_id) override;
  void SendDeleteClientRequest(uint64_t connection_id, int32_t cause) override;

  // Test commands: the observer slots, called on the client's loop.
  void Result(uint64_t connection_id, bool success, int32_t error);
  void Timeout(uint64_t connection_id);
  // Below 80: slot 3; 80 or more: the client is removed (10014 then raises
  // the stop event of its layer).
  void Close(uint64_t connection_id, int32_t reason);
  // Slot 3 with any reason (the client endpoint itself never passes 80 or
  // more).
  void ClosedSlot(uint64_t connection_id, int32_t reason);
  // Slot 0 with the ue id slot 4 gives.
  void SaveFailure(uint64_t connection_id);

 private:
  bool Reset(const char* name, uint64_t connection_id, const net::IPEndPoint& local,
             const net::IPEndPoint& remote);
  void Remove(uint64_t connection_id, int32_t cause);
  void OnClientLoop(uint64_t connection_id, std::function<void(int32_t fd)> task);

  // Not owned: the engine holds this endpoint through a unique_ptr and so outlives it.
  net::QuicEngine* const engine_;
  const std::shared_ptr<Journal> journal_;
  // Guards clients_ and next_fd_, which are reached from the test's thread as well as from the
  // loops. It is not held while the observer or the socket system is called.
  std::mutex lock_;
  std::map<uint64_t, int32_t> clients_;  // connection id -> pseudo descriptor
  // Only ever counts up, so a removed and recreated client gets a new descriptor.
  int32_t next_fd_ = 100000;
};

// Moves no data. It records the calls made to it and remembers the engine it was given, so that
// tests can check how the socket system wires it up.
class RecordingLowPort : public net::TolmSocketLowPortIf {
 public:
  explicit RecordingLowPort(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void SetCarrier(net::tolmSocketBase*) override { Record("SetCarrier"); }
  void SetQuicEngine(net::QuicEngine* engine) override {
    // Kept apart from the journal because a Call has no field for an engine; tests read it back
    // through engine().
    engine_ = engine;
    Record("SetQuicEngine");
  }
  net::SocketLowPort* AsSocketLowPort() override {
    // The result points at a char and not at a real SocketLowPort, so it may be stored and
    // compared but nothing may be called through it.
    return reinterpret_cast<net::SocketLowPort*>(&marker_);
  }
  void SetLayerOneDirectConnection(std::shared_ptr<net::KorvaneLayerOneDirectConnectionIf>) override {
    Record("SetLayerOneDirectConnection");
  }
  void ResetSTUNClient() override { Record("ResetSTUNClient"); }
  void CreateUdpDevice(uint64_t node_id) override { Record("CreateUdpDevice", node_id); }
  void DisabledUdpDevice(int32_t host_id) override {
    // Going through uint32_t keeps a negative number within 32 bits: -1 is recorded as 4294967295.
    // Converted directly, it would fill all 64 bits of the id.
    Record("DisabledUdpDevice", static_cast<uint32_t>(host_id));
  }
  void OnEventUp(int32_t slave) override { Record("OnEventUp", static_cast<uint32_t>(slave)); }
  void OnEventDown(int32_t slave) override { Record("OnEventDown", static_cast<uint32_t>(slave)); }
  void SetLayerOneByPassHostIp(const net::IPEndPoint& address) override {
    // Built by hand because Record carries only a number, while this call has an address to keep.
    Call call("SetLayerOneByPassHostIp");
    call.local = address;
    journal_->Add(call);
  }
  void NotifyUdpDataIn(std::vector<std::unique_ptr<net::udpPacket>> packets) override {
    // The id field holds the number of packets here: a batch of three is recorded as 3. The
    // packets themselves are destroyed when the call returns, so their contents cannot be checked
    // afterwards.
    Record("NotifyUdpDataIn", packets.size());
  }
  void ResetUdpDataQueue(uint64_t connection_id) override {
    Record("ResetUdpDataQueue", connection_id);
  }
  net::QuicEngine* engine() const { return engine_; }
  // Where AsSocketLowPort points (its identity only).
  const void* marker() const { return &marker_; }

 private:
  // Calls without a number are recorded with id 0, the same as a call whose argument was 0.
  void Record(const char* name, uint64_t id = 0) {
    Call call(name);
    call.id = id;
    journal_->Add(call);
  }
  std::shared_ptr<Journal> journal_;
  net::QuicEngine* engine_ = nullptr;
  char marker_ = 0;
};

// Records only the two calls about a host's address and a connection coming up. The stream and
// data callbacks are empty, so their absence from the journal does not show that they were not
// called.
class RecordingManager : public net::TolmSocketManagerIf {
 public:
  RecordingManager(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  ~RecordingManager() override { ++journal_->managers_destroyed; }
  void SetHostIp(const net::IPEndPoint& address) override {
    Call call("SetHostIp");
    call.local = address;
    journal_->Add(call);
  }
  void SocketIFUPNotify(uint64_t connection_id) override {
    Call call("SocketIFUPNotify");
    call.id = connection_id;
    journal_->Add(call);
  }
  void onDataIn(net::tolmSocketNode*, net::RylQuicDataStream*, int) override {}
  void dataSendCanWrite(uint64_t, uint32_t) override {}
  void OnClosedStream(uint64_t, uint32_t) override {}
  void BlockSocketWrite(uint64_t, uint32_t) override {}
  void SocketCanWrite(uint64_t, uint32_t, int32_t) override {}
  void SocketBufferSendDone(uint64_t, uint32_t) override {}
  void ConnectionReset(uint64_t, uint32_t) override {}
  void ClearConnectionCtrlInforWithoutStream(uint64_t) override {}
  void AddSocketConnectionCtrlInfor(net::tolmSocketNode*,
                                    std::shared_ptr<net::ConnectInfoHelper>) override {}
  void OnSocketDataAvailable(net::tolmSocketNode*, uint32_t) override {}
  // The name the maker was called with, for instance "UE_CLIENT"; it tells which kind of manager
  // the socket system asked for.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// Listens nowhere; numbers its endpoints from 1.
class RecordingServerEndpoint : public net::RylQuicSeverEndPointIf {
 public:
  explicit RecordingServerEndpoint(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  uint32_t createEndpoint(net::IPEndPoint local) override {
    // Recorded under a name of its own, so that Named does not mix it with the client endpoint's
    // "createEndpoint".
    Call call("createServerEndpoint");
    call.local = local;
    journal_->Add(call);
    // The count is raised before it is returned, so the first endpoint is 1. Each engine has its
    // own server endpoint and so its own count.
    return ++count_;
  }
  net::IPEndPoint GetListeningAddress() const override { return net::IPEndPoint(); }
  void ReportConnectionEvent(uint64_t) override {}
  void SendAddMultiHost(uint64_t, const uint8_t*) override {}

 private:
  std::shared_ptr<Journal> journal_;
  uint32_t count_ = 0;
};

// Connect fails |relay_failures_left| times, then succeeds (never, while
// relay_never_connects is set).
class ScriptedRelay : public net::RylRelayIf {
 public:
  explicit ScriptedRelay(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~ScriptedRelay() override { ++journal_->relays_destroyed; }
  int32_t Connect() override {
    // Failed attempts count as well: two failures followed by a success leave 3 here.
    ++journal_->relay_connects;
    // Signalled before the result is decided, so a waiting test also wakes when the attempt fails.
    journal_->relay_tried.Signal();
    // Tested first, so attempts made in this state do not use up relay_failures_left.
    if (journal_->relay_never_connects) return -1;
    // With 2 failures left, three calls in a row give -1, -1 and 0. The test and the decrement are
    // separate steps, which is enough as long as one thread connects at a time.
    if (journal_->relay_failures_left.load() > 0) {
      --journal_->relay_failures_left;
      return -1;
    }
    return 0;
  }
  // Forwarding is not part of these tests: refused.
  int32_t sendStream(uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t sendDatagram(uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t SendCtrlIndication(uint32_t, uint32_t, uint8_t, const char*, size_t) override {
    return -1;
  }
  int32_t SendRelayNotifyMsg(const char*, size_t) override { return -1; }
  // There is no event handler to give, matching the null second pointer that DoubleMakers puts
  // into its MadeRelay.
  net::RylQuicRelayEventHandleIf* relay_event_handle() const override { return nullptr; }

 private:
  std::shared_ptr<Journal> journal_;
};

// A layer-one node with a control-request socket that records what it is
// given.
class RecordingNode : public net::tolmSocketNodeIf, public net::CtrlIndicationHandleDispatchIf {
 public:
  explicit RecordingNode(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // Gives back what SetProtocolRunTime stored, null until then. The field has no lock of its own.
  base::MessageLoop* GetProtocolRunTime() const override { return runtime_; }
  void SetProtocolRunTime(base::MessageLoop* loop) override {
    runtime_ = loop;
    Call call("SetProtocolRunTime");
    call.arg_loop = loop;
    journal_->Add(call);
  }
  // The node is its own control socket, so the pointer is good only as long as the node is. Both
  // roles record into the same journal.
  net::CtrlIndicationHandleDispatchIf* GetCtrlReqSocket() override { return this; }
  void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                          const char* data, uint16_t length) override {
    Call call("SendCtrlIndication");
    // Both host numbers share the id, sender in the upper half and target in the lower: 1 and 2
    // give 0x0000000100000002. The widening has to come before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    call.id = (uint64_t{host_id} << 32) | target_host_id;
    call.a = type;
    // The bytes are copied because they belong to the caller. The explicit length keeps zero
    // bytes, at which a plain C string would end.
    call.bytes.assign(data, length);
    journal_->Add(call);
  }
  void reset() override { journal_->Add(Call("reset")); }
  void RegisterIndicationHandle(int32_t type,
                                std::shared_ptr<net::UeCtrlIndicationHandler>) override {
    // The handler is not kept, so no indication can be delivered through it; only the type it was
    // registered for can be checked.
    Call call("RegisterIndicationHandle");
    call.a = type;
    journal_->Add(call);
  }
  void UnregisterIndicationHandle(int32_t type, const net::UeCtrlIndicationHandler*) override {
    Call call("UnregisterIndicationHandle");
    call.a = type;
    journal_->Add(call);
  }
  void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                          const char* data, int32_t length) override {
    // The two overloads differ only in the type of the length. The cast selects the uint16_t one,
    // which does the recording; without it this function would call itself without end.
    SendCtrlIndication(host_id, target_host_id, type, data, static_cast<uint16_t>(length));
  }

 private:
  std::shared_ptr<Journal> journal_;
  base::MessageLoop* runtime_ = nullptr;
};

// Node bases whose layer-one nodes are RecordingNodes, id host id + 2^32.
class RecordingNodeBase : public net::tolmSocketBaseIf {
 public:
  explicit RecordingNodeBase(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void set_quic_engine(net::QuicEngine*) override {}
  uint64_t reservedL2DataSocket(uint64_t connection_id, const net::IPEndPoint& peer,
                                uint32_t host_id) override {
    Call call("reservedL2DataSocket");
    call.id = connection_id;
    call.remote = peer;
    // The field is signed, so a host number from 0x80000000 upwards reads back as negative.
    call.a = static_cast<int32_t>(host_id);
    journal_->Add(call);
    // Host 5 gets the node id 4294967301, which is 2^32 + 5.
    const uint64_t node_id = host_id + (uint64_t{1} << 32);
    std::lock_guard<std::mutex> lock(lock_);
    auto& node = nodes_[node_id];
    // Reserving again for the same host keeps the node already there, so pointers handed out
    // earlier stay valid and its run loop is not lost.
    if (node == nullptr) node = std::make_unique<RecordingNode>(journal_);
    return node_id;
  }
  // A layer-two node, id the connection id.
  uint64_t createUeClientTolmNode(uint64_t connection_id, const net::IPEndPoint& self,
                                  const net::IPEndPoint& peer) override {
    Call call("createUeClientTolmNode");
    call.id = connection_id;
    call.local = self;
    call.remote = peer;
    journal_->Add(call);
    std::lock_guard<std::mutex> lock(lock_);
    // Nodes of both layers share one map. A connection id equal to some host number plus 2^32
    // therefore finds that host's layer-one node instead of making a new one.
    auto& node = nodes_[connection_id];
    if (node == nullptr) node = std::make_unique<RecordingNode>(journal_);
    return connection_id;
  }
  net::tolmSocketNodeIf* getTolmSocketNodebyId(uint64_t node_id) override {
    // The lock covers only the lookup. The returned pointer stays good after it is released
    // because nodes are not removed before the node base itself is destroyed.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = nodes_.find(node_id);
    return it == nodes_.end() ? nullptr : it->second.get();
  }
  net::tolmSocketNodeIf* getTolmSocketbyQuicConnectionID(uint64_t connection_id) override {
    // The connection id is used directly as the node id, which is right for nodes made by
    // createUeClientTolmNode, as those are stored under their connection id.
    return getTolmSocketNodebyId(connection_id);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex lock_;
  std::map<uint64_t, std::unique_ptr<RecordingNode>> nodes_;
};

// Records registrations and TCP connection limits without applying them. DoubleMakers makes one
// and lends it to every socket system, so calls from several systems end up in the same journal.
class RecordingAgent : public net::TolmSocketAgentIf {
 public:
  explicit RecordingAgent(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void SocketManagerRegister(int32_t host_id, std::shared_ptr<net::TolmSocketManagerIf>) override {
    // Only the host id is noted. The shared manager pointer is dropped on return, so registering
    // does not keep a manager alive and does not disturb the destructor counts.
    Record("SocketManagerRegister", host_id);
  }
  void SetMaxTcpConnectionNum(int32_t count) override { Record("SetMaxTcpConnectionNum", count); }
  // The call takes no argument; the 0 only fills the field.
  void DisabledMaxTcpConnectionNum() override { Record("DisabledMaxTcpConnectionNum", 0); }

 private:
  void Record(const char* name, int32_t a) {
    Call call(name);
    call.a = a;
    journal_->Add(call);
  }
  std::shared_ptr<Journal> journal_;
};

// The makers of every double, recording into |journal|.
net::TransportMakers DoubleMakers(std::shared_ptr<Journal> journal);

// The device endpoint as the network engine sees it.
class RecordingHost : public oxa::NetworkEngineHost {
 public:
  // The two handlers are stored as raw pointers and have to outlive this host. The journal may be
  // left out: then nothing is recorded and every policy search answers null.
  RecordingHost(oxa::OXAEventHandlerBase* target, oxa::OXAEventHandlerBase* provisioning,
                std::map<std::string, std::string> config,
                std::shared_ptr<Journal> journal = nullptr)
      : target_(target),
        provisioning_(provisioning),
        config_(std::move(config)),
        journal_(std::move(journal)) {}
  std::shared_ptr<const oxa::PolicyRule> SearchPolicyRuleByName(const std::string&) override {
    if (journal_ == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(journal_->policy_lock);
    // The name searched for is ignored, so every search gives the journal's one rule, or null when
    // none is set. The shared pointer is copied while the lock is held, so the caller keeps its
    // rule even if the test swaps it.
    return journal_->policy_rule;
  }
  void RegisterPolicyRuleChangeObserver(const std::string& name,
                                        oxa::PolicyRuleChangeObserver*) override {
    // The policy name becomes part of the call's name, so a test has to look for
    // "RegisterPolicyObserver:" followed by it. The observer is not stored and is never told of a
    // change.
    if (journal_ != nullptr) journal_->Add(Call("RegisterPolicyObserver:" + name));
  }
  void UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                          oxa::PolicyRuleChangeObserver*) override {
    if (journal_ != nullptr) journal_->Add(Call("UnRegisterPolicyObserver:" + name));
  }
  oxa::OXAEventHandlerBase* EventTarget() override { return target_; }
  oxa::OXAEventHandlerBase* ProvisionHandler() override { return provisioning_; }
  bool GetConfig(const std::string& name, std::string* value) override {
    auto it = config_.find(name);
    // A missing name leaves *value as it was, so the caller has to go by the returned bool.
    if (it == config_.end()) return false;
    *value = it->second;
    return true;
  }

 private:
  oxa::OXAEventHandlerBase* target_;
  oxa::OXAEventHandlerBase* provisioning_;
  std::map<std::string, std::string> config_;
  std::shared_ptr<Journal> journal_;
};

// Module threads and the loop pool (0, 0, 2), once per process.
void StartLoops();
// Returns once |loop| ran everything posted to it before the call.
void Drain(base::MessageLoop* loop);

}  // namespace transport_test

#endif  // TESTS_TRANSPORT_TRANSPORT_DOUBLES_H_
