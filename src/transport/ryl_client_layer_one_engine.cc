/*
 * Runs the layer-one QUIC connections of a device: it creates them, connects them, hears their
 * results and reconnects them after failures. ue_table_ holds one record per ue id, shared under
 * lock_ between the callers, the connections' loops and the engine loop. Observer calls arrive on
 * a connection's loop, raise an event there and post the slower work to the engine loop, which is
 * the loop of the first connect or removal. A failure is counted, may change the gateway, then
 * resets the client and connects again with the stored parameters. lock_ is released before calls
 * to the endpoint and callbacks.
 */
#include "transport/ryl_client_layer_one_engine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ctrl_indication_handle_dispatch_if.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {

namespace {

constexpr const char* kFrom = "NetWorkEngine";
constexpr const char* kTo = "LayerOneEngine";

// Option slots of a layer-one connect.
constexpr int kResumeSlot = 1;
constexpr int kUeIdSlot = 2;
constexpr int kHostIdSlot = 3;
constexpr int kSlaveFlagSlot = 5;

}  // namespace

RylClientLayerOneEngine::RylClientLayerOneEngine(RylQuicSocketSystem* owner) : owner_(owner) {}

// Asks the owner directly rather than through engine(), whose CHECK would abort if the socket
// system was never initialised. The observer is cleared only if it is still this object, so
// another one registered since then stays in place.
RylClientLayerOneEngine::~RylClientLayerOneEngine() {
  QuicEngine* layer_one = owner_->L1QuicEngine();
  if (layer_one != nullptr && layer_one->observer() == this) layer_one->set_observer(nullptr);
}

// For paths that need an initialised socket system: a missing layer-one engine is fatal here, so
// callers do not test the result.
QuicEngine* RylClientLayerOneEngine::engine() const {
  QuicEngine* layer_one = owner_->L1QuicEngine();
  CHECK(layer_one) << "RylClientLayerOneEngine: socket system not initialised";
  return layer_one;
}

void RylClientLayerOneEngine::RegisterToQuicEngine() { engine()->set_observer(this); }

void RylClientLayerOneEngine::SetDatabaseService(oxa::DatabaseServiceIf* db) { engine()->set_db(db); }

void RylClientLayerOneEngine::SetVersion(const std::string& version) {
  // Keeps at most 15 characters; a shorter version passes whole, since substr stops at the end of
  // the string.
  version_ = version.substr(0, 15);
}

base::MessageLoop* RylClientLayerOneEngine::GetEngineLoop() {
  std::lock_guard<std::mutex> lock(lock_);
  return start_engine_thread_;
}

// The first caller decides the engine loop and later calls change nothing. Every reconnect then
// has to run on that loop, which DoLayerOneQuicProtocolReset checks.
void RylClientLayerOneEngine::SetEngineLoopIfNull() {
  std::lock_guard<std::mutex> lock(lock_);
  if (start_engine_thread_ == nullptr) start_engine_thread_ = base::MessageLoop::current();
}

// The tasks capture a bare this. The weak reference to the owner travels with them, so a queued
// task does not prolong the life of the socket system.
void RylClientLayerOneEngine::PostToEngine(std::function<void()> task) {
  PostGuarded(RunnerOf(GetEngineLoop()), owner_->weak_from_this(), std::move(task));
}

// The event carries a pointer to a local variable, valid only until CoordinateEngineEvent returns.
// A receiver that needs the id later must copy it during the call.
void RylClientLayerOneEngine::RaiseEvent(int32_t kind, int32_t code, int32_t ue_id) {
  int32_t payload = ue_id;
  owner_->CoordinateEngineEvent(RYL_LAYER_1, kind, code, &payload);
}

// Resets and closes are meant for the two device modes only; in any other mode the process aborts
// with the caller's name in the message.
void RylClientLayerOneEngine::CheckClientMode(const char* what) const {
  const int32_t mode = owner_->WorkMode();
  CHECK(mode == UE_MODE || mode == APP_MODE) << what << " mode error";
}

// Makes the client in the endpoint first, because its connection id is needed to reserve the node,
// and stores the record once both ids are known. Returns the ue id, or 0 with the table unchanged
// when no client was made. A missing node base or low port is logged but does not fail the call.
// Nothing is sent to connect yet: clientConnectRemote does that.
int32_t RylClientLayerOneEngine::createClientLayerOneEndPoint(int32_t ue_id, uint64_t connection_id,
                                                              int32_t host_id,
                                                              const IPEndPoint& local,
                                                              const IPEndPoint& remote,
                                                              int32_t direction,
                                                              int32_t slave_index) {
  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, kFrom, kTo,
      "accessLog: createClientLayerOneEndPoint ,ueId=%d,hostID=0x%x,remote addr=%s ,slave_index=%d",
      ue_id, static_cast<uint32_t>(host_id), remote.ToString().c_str(), slave_index);
  const uint64_t made = engine()->createClientEndPoint(connection_id, local, remote, direction,
                                                       slave_index);
  if (made == 0) {
    LOG(ERROR) << "createClientEndPoint error: ueId=" << ue_id << " remote=" << remote.ToString();
    return 0;
  }
  // The connection's layer-one node; the Tolm low port makes it its master
  // node.
  uint64_t node_id = 0;
  tolmSocketBaseIf* base = owner_->L1NodeBase();
  if (base != nullptr) {
    node_id = base->reservedL2DataSocket(made, remote, static_cast<uint32_t>(host_id));
    if (TolmSocketLowPortIf* port = owner_->tolm_low_port()) {
      port->CreateUdpDevice(node_id);
    } else {
      RylQuicSocketSystem::LogNotBuilt("Tolm low port",
                                       "RylClientLayerOneEngine::createClientLayerOneEndPoint");
    }
  } else {
    RylQuicSocketSystem::LogNotBuilt("socket node base",
                                     "RylClientLayerOneEngine::createClientLayerOneEndPoint");
  }
  // The record has no connect options at this point. clientConnectRemote fills them in and must
  // therefore run before connectL1SocketLayer uses the record.
  ClientLayerOneInfor record;
  record.connection_id = made;
  record.node_id = node_id;
  record.ue_id = ue_id;
  record.local = local;
  record.remote = remote;
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  record.runtime = endpoint != nullptr ? endpoint->GetMessageLoopByConnectionId(made) : nullptr;
  // Copied out because the record is moved into the table below, while the node still needs the
  // loop afterwards.
  base::MessageLoop* runtime = record.runtime;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // An existing record for the same ue id is replaced whole, including its gateway pool and
    // failure count.
    ue_table_[ue_id] = std::move(record);
  }
  if (base != nullptr) {
    if (tolmSocketNodeIf* node = base->getTolmSocketNodebyId(node_id)) {
      node->SetProtocolRunTime(runtime);
    }
  }
  LOG(INFO) << "createClientLayerOneEndPoint ,ueId=" << ue_id << ",hostID=0x" << std::hex
            << static_cast<uint32_t>(host_id) << std::dec << ",layer1_id=" << made
            << " ,node_id=" << node_id;
  return ue_id;
}

// Stores the parameters in the record and starts the handshake. The first connect and every
// reconnect after a protocol reset come through here. A return of 0 says that the record was
// found; whether the connection succeeds is told later through OnConnectionResultNotify.
int32_t RylClientLayerOneEngine::clientConnectRemote(int32_t ue_id, const L1ConnectionParam& param) {
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, kFrom, kTo,
                                       "accessLog: DoLayerOneQuicConnection ,L1hostId=%d",
                                       param.ue_id);
  // Must precede the connect: the result handler runs on another loop and aborts if no engine loop
  // is set.
  SetEngineLoopIfNull();
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylClientLayerOneEngine::clientConnectRemote id error " << ue_id;
      return kCauseNoSuchId;
    }
    ClientLayerOneInfor& record = it->second;
    // The MTU this connection is being made with.
    record.mtu_now_used = param.mtu;
    // A resuming connect keeps the state it had; only one with resume 0 goes back to connecting.
    if (param.resume == 0) record.state = ClientLayerOneInfor::kConnecting;
    record.param = param;
    // Each connect gets its own options object. The request shares it by pointer, so reusing the
    // old one would alter options that an earlier request may still hold.
    record.options = std::make_shared<RylConnectionOption>();
  }
  // Called after the block above has released lock_, since it takes the same non-recursive mutex
  // itself.
  connectL1SocketLayer(ue_id);
  return 0;
}

// Turns the stored record into a connect request. The option slots are filled and the request is
// copied under lock_, and the endpoint is called afterwards. The record must already have its
// options object.
void RylClientLayerOneEngine::connectL1SocketLayer(int32_t ue_id) {
  uint64_t connection_id = 0;
  ClientConnectRequest request;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return;
    ClientLayerOneInfor& record = it->second;
    connection_id = record.connection_id;
    RylConnectionOption& options = *record.options;
    options.SetValue32(kUeIdSlot, static_cast<uint32_t>(ue_id));
    // Two ids travel side by side: slot 2 holds the key of the table record, slot 3 the ue_id
    // given in the connect parameters. They need not be equal.
    options.SetValue32(kHostIdSlot, static_cast<uint32_t>(record.param.ue_id));
    options.SetValue32(kResumeSlot, static_cast<uint32_t>(record.param.resume));
    // Any non-zero slave value is sent as 1.
    options.SetValue32(kSlaveFlagSlot, record.param.slave != 0 ? 1 : 0);
    request.version = version_;
    request.options = record.options;
    request.resume = record.param.resume;
    request.mtu = record.param.mtu;
  }
  LOG(INFO) << "RylQuicSocketSystem::connectL1SocketLayer,ueId=" << ue_id << ",id="
            << connection_id << " ,mtu=" << request.mtu;
  // lock_ is free by now, so an observer call that needs it cannot deadlock with this connect.
  engine()->connect(connection_id, request);
}

void RylClientLayerOneEngine::ResetRemoteGwPool(int32_t ue_id, const std::vector<IPEndPoint>& pool) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = ue_table_.find(ue_id);
  if (it == ue_table_.end()) {
    LOG(ERROR) << "RylClientLayerOneEngine::ResetRemoteGwPool id error " << ue_id;
    return;
  }
  LOG(INFO) << "RylClientLayerOneEngine::AddRemoteGwPool pool size=" << pool.size();
  for (size_t i = 0; i < pool.size(); ++i) {
    LOG(INFO) << "RylClientLayerOneEngine::AddRemoteGwPool gateway addr in pool:[" << i << "] "
              << pool[i].ToString();
  }
  // The first pool stays: a later call logs its addresses but does not replace it. An empty first
  // pool also counts as set, and SelectRemoteGwIp then finds nothing to choose.
  if (!it->second.gw_pool) it->second.gw_pool = pool;
}

// --- Observer slots (connection loops) ---

void RylClientLayerOneEngine::OnConnectionResultNotify(int32_t ue_id, int32_t /*resume*/,
                                                       int32_t fd, bool success, int32_t error) {
  LOG(INFO) << "accessLog: RylClientLayerOneEngine::OnConnectionResultNotify on "
            << owner_->GetModeName() << "ueId=" << ue_id << (success ? " success" : " failed")
            << ", errCode(" << error << ")";
  CHECK(GetEngineLoop()) << "start_engine_thread_";
  // The event is raised at once on the connection's loop, while the record update and the user's
  // callback wait for the engine loop. A receiver of IF_UP may therefore still see the old state
  // in the record.
  DispatchProtocolEvent(ue_id, fd, success, error);
  PostToEngine([this, ue_id, success, error] { SendConnectionResultToOxa(ue_id, success, error); });
}

// Success raises IF_UP and a prohibited host raises IF_HOST_PROHIBITED. Every other error is only
// logged here; the callback run by SendConnectionResultToOxa still reports its code.
void RylClientLayerOneEngine::DispatchProtocolEvent(int32_t ue_id, int32_t fd, bool success,
                                                    int32_t error) {
  LOG(INFO) << "accessLog DispatchProtocolEvent, clientId=" << ue_id << ", errCode=" << error;
  // The descriptor decides which pool loop owns the connection. Running on any other loop is
  // fatal, because the event would then be raised on the wrong thread.
  CHECK(base::MessageLoop::current() == oxa::QuicThreadPoolGetMessageLoop(fd))
      << "base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd)";
  if (success) {
    RaiseEvent(2, IF_UP, ue_id);
  } else if (error == kCauseHostProhibited) {
    RaiseEvent(2, IF_HOST_PROHIBITED, ue_id);
  } else if (error == kCauseHostIdInvalid) {
    LOG(ERROR) << "host id invalid , wait to do: ueId=" << ue_id;
  } else {
    LOG(ERROR) << "unsupport , wait to do: ueId=" << ue_id << " errCode=" << error;
  }
}

// Runs on the engine loop. The callback and its context are copied under lock_ and called after it
// is released, so the callback may call back into this engine. If the record was removed while the
// task was queued, no callback is made.
void RylClientLayerOneEngine::SendConnectionResultToOxa(int32_t ue_id, bool success, int32_t error) {
  ConnectionResultCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "SendConnectionResultToOxa error,hostId not found,hostId= " << ue_id
                 << " errCode=" << error;
      return;
    }
    LOG(INFO) << " accessLog SendConnectionResultToOxa hostId= " << ue_id << " errCode=" << error;
    // Only a success touches the record. A failure leaves the count alone here; counting is done
    // by the time-out and close handlers.
    if (success) {
      it->second.state = ClientLayerOneInfor::kConnected;
      it->second.reconnect_count = 0;
    }
    callback = it->second.param.callback;
    context = it->second.param.context;
  }
  if (callback != nullptr) callback(ue_id, 3, success, error, context);
}

void RylClientLayerOneEngine::OnConnectionTimeoutNotify(int32_t ue_id) {
  LOG(INFO) << "RylClientLayerOneEngine::OnConnectionTimeoutNotify ue_id=" << ue_id;
  CHECK(GetEngineLoop()) << "start_engine_thread_";
  // The interface is reported down straight away. The reconnect is posted, since it must run on
  // the engine loop and this is the connection's loop.
  RaiseEvent(2, IF_DOWN, ue_id);
  PostToEngine([this, ue_id] { HandleConnectionTimeoutNotify(ue_id); });
}

void RylClientLayerOneEngine::OnConnectionClosedNotify(int32_t ue_id, int32_t reason) {
  LOG(INFO) << "RylClientLayerOneEngine::OnConnectionClosedNotify ue_id=" << ue_id
            << " reason=" << reason;
  RaiseEvent(2, IF_DOWN, ue_id);
  // With reason 0 or one above 80 the matter ends after IF_DOWN: no failure is counted and no
  // reconnect starts. Reason 5, for example, goes on to HandleConnectionClosedNotify.
  if (reason == 0 || reason > 80) return;
  CHECK(GetEngineLoop()) << "start_engine_thread_";
  PostToEngine([this, ue_id, reason] { HandleConnectionClosedNotify(ue_id, reason); });
}

void RylClientLayerOneEngine::OnSaveDBError(int32_t ue_id) {
  LOG(ERROR) << "RylClientLayerOneEngine::OnSaveDBError ueId=" << ue_id;
  RaiseEvent(2, DB_IO_ERROR, ue_id);
}

// The table is keyed by ue id, so this walks all records until the connection id matches. The
// answer 0 means not found.
int32_t RylClientLayerOneEngine::GetUeIdByConnectionID(int32_t /*layer*/, uint64_t connection_id) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ue, record] : ue_table_) {
      if (record.connection_id == connection_id) return ue;
    }
  }
  // A record goes on the engine loop while its connection may still report.
  LOG(ERROR) << "RylClientLayerOneEngine::GetUeIdByConnectionID error ,not found ue index"
             << " connection_id=" << connection_id;
  return 0;
}

uint64_t RylClientLayerOneEngine::GetConnectionIdByUeId(int32_t layer, int32_t ue_id) {
  CHECK(layer == RYL_LAYER_1) << "layer == RYL_LAYER_1";
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) return it->second.connection_id;
  }
  LOG(ERROR) << "RylClientLayerOneEngine::GetUeIdByConnectionID error ,not found ue index"
             << " ue_id=" << ue_id;
  return 0;
}

// A record alone is not enough, because the endpoint may already have dropped its client. True
// needs both a record and a client for its connection id.
bool RylClientLayerOneEngine::HasLiveClient(int32_t ue_id) {
  uint64_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return false;
    connection_id = it->second.connection_id;
  }
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  return endpoint != nullptr && endpoint->FindClient(connection_id, nullptr);
}

std::optional<ClientLayerOneInfor> RylClientLayerOneEngine::GetClientLayerOneInforByUeId(
    int32_t ue_id) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    // Returns a copy, so the caller can read it without the lock; later changes to the record do
    // not show in it.
    if (it != ue_table_.end()) return it->second;
  }
  LOG(ERROR) << "RylQuicSocketSystem::GetClientLayerOneInforByUeId id error " << ue_id;
  return std::nullopt;
}

// --- Reconnection (engine loop) ---

std::optional<IPEndPoint> RylClientLayerOneEngine::SelectRemoteGwIp(ClientLayerOneInfor* record) {
  // Without a pool the caller keeps the present gateway.
  if (!record->gw_pool || record->gw_pool->empty()) return std::nullopt;
  const uint64_t last = record->gw_index;
  // Goes round the pool, stepping before choosing: with three gateways and index 1 the next is 2,
  // then 3 wraps to 0. A pool of one yields the same address each time. The caller must hold
  // lock_, since the index lives in the shared record.
  record->gw_index += 1;
  if (record->gw_index >= record->gw_pool->size()) record->gw_index = 0;
  const IPEndPoint& chosen = (*record->gw_pool)[record->gw_index];
  LOG(INFO) << "RylClientLayerOneEngine::SelectRemoteGwIp pool size=" << record->gw_pool->size()
            << " last index=" << last << " index=" << record->gw_index
            << " gw addr=" << chosen.ToString();
  return chosen;
}

// Books one failure and copies what a reconnect needs into step, all under one lock. change_gw
// works both ways: true on entry asks for a new gateway at once, and it may be turned on here when
// the limit is reached. False means that the record is gone, so there is nothing to reconnect.
bool RylClientLayerOneEngine::CountFailure(int32_t ue_id, bool change_gw_at_limit,
                                           bool* change_gw, FailureStep* step) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = ue_table_.find(ue_id);
  if (it == ue_table_.end()) {
    VLOG(1) << " error id not found ue_id=" << ue_id;
    return false;
  }
  ClientLayerOneInfor& record = it->second;
  record.reconnect_count += 1;
  step->param = record.param;
  // With a limit of 3 the first two failures give counts 1 and 2. The third sets at_limit and
  // starts again from 0, so step->count then reads 0, not 3.
  step->at_limit =
      record.reconnect_count >= oxa::param::system_max_L1_reconnect_count().value();
  if (step->at_limit) {
    record.reconnect_count = 0;
    if (change_gw_at_limit) *change_gw = true;
  }
  step->count = record.reconnect_count;
  // The new address is written to the record, so later reconnects use it too. If no pool was
  // given, remote stays as it is while change_gw remains true.
  if (*change_gw) {
    if (std::optional<IPEndPoint> next = SelectRemoteGwIp(&record)) record.remote = *next;
  }
  step->local = record.local;
  step->remote = record.remote;
  return true;
}

// In UE mode every time-out moves to the next gateway. In APP mode the gateway stays until the
// failure limit: with a limit of 3, the third time-out changes it, and a master then takes its
// slaves along. In both modes a reconnect follows, whether or not the limit was reached.
void RylClientLayerOneEngine::HandleConnectionTimeoutNotify(int32_t ue_id) {
  LOG(INFO) << "RylClientLayerOneEngine::HandleConnectionTimeoutNotify ue_id=" << ue_id;
  const int32_t mode = owner_->WorkMode();
  bool change_gw = mode == UE_MODE;
  FailureStep step;
  if (!CountFailure(ue_id, true, &change_gw, &step)) return;
  if (step.at_limit) RaiseEvent(2, IF_TIMEOUT, ue_id);
  LOG(INFO) << "RylClientLayerOneEngine::HandleConnectionTimeoutNotify reconnect ue_id=" << ue_id
            << " count=" << step.count << " need_reset_gw=" << change_gw;
  // UE mode also renews the UDP socket; APP mode resets only the protocol.
  DoLayerOneQuicProtocolReset(ue_id, step.param, step.local, step.remote, mode == UE_MODE);
  if (change_gw && mode == APP_MODE) BroadCastMasterConnectionTimeoutNotify(ue_id, step.remote);
}

void RylClientLayerOneEngine::HandleConnectionClosedNotify(int32_t ue_id, int32_t reason) {
  LOG(INFO) << "RylClientLayerOneEngine::HandleConnectionClosedNotify ue_id=" << ue_id
            << " reason=" << reason;
  // Closes never change the gateway.
  bool change_gw = false;
  FailureStep step;
  if (!CountFailure(ue_id, false, &change_gw, &step)) return;
  if (step.at_limit) {
    LOG(INFO) << "RylClientLayerOneEngine::HandleConnectionClosedNotify reconnect ue_id=" << ue_id
              << " count=" << step.count;
    // The event is only a report. The reset below runs regardless and goes to the same gateway.
    RaiseEvent(2, IF_PROTOCOL_ERROR, ue_id);
  }
  DoLayerOneQuicProtocolReset(ue_id, step.param, step.local, step.remote,
                              owner_->WorkMode() == UE_MODE);
}

// Moves all slaves of a master to the gateway the master has just chosen and has each of them
// reconnect.
void RylClientLayerOneEngine::BroadCastMasterConnectionTimeoutNotify(int32_t ue_id,
                                                                     const IPEndPoint& gateway) {
  // Stops slaves from broadcasting in turn: their own time-out handling ends here, so the
  // broadcast goes one level deep.
  if ((ue_id & kSlaveIndexMask) != 0) return;
  LOG(INFO) << "RylClientLayerOneEngine::BroadCastMasterConnectionTimeoutNotify host_id=" << ue_id
            << " to new bgw addr=" << gateway.ToString();
  for (int32_t index = 1; index <= 7; ++index) {
    // A slave's id is the master's id with its index placed from bit 28 up: for master 0x5, index
    // 1 gives 0x10000005 and index 7 gives 0x70000005. Not every index need exist; absent ones are
    // skipped.
    const int32_t slave = ue_id | (index << 28);
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = ue_table_.find(slave);
      if (it == ue_table_.end()) continue;
      LOG(INFO) << " change host=" << slave << " connectionId=" << it->second.connection_id
                << " connection timeout and change bgw addr from " << it->second.remote.ToString()
                << " to " << gateway.ToString();
      // Stored before the task is posted, so that the slave's reset reads the new gateway from its
      // record.
      it->second.remote = gateway;
    }
    // The slave is handled as if it had timed out itself, so this adds one to its failure count.
    PostToEngine([this, slave] { HandleConnectionTimeoutNotify(slave); });
  }
}

// Resets the client and, if the endpoint accepted that, connects it again with the given
// parameters. It must run on the engine loop; if none is set yet, the calling loop becomes it. The
// return value is 0 even when the reset was refused, so the log is where a refusal shows.
int32_t RylClientLayerOneEngine::DoLayerOneQuicProtocolReset(int32_t ue_id,
                                                             const L1ConnectionParam& param,
                                                             const IPEndPoint& local,
                                                             const IPEndPoint& remote,
                                                             bool reset_udp_too) {
  LOG(INFO) << "accessLog RylClientLayerOneEngine::DoLayerOneQuicProtocolReset clientId=" << ue_id;
  base::MessageLoop* loop = GetEngineLoop();
  if (loop != nullptr) {
    CHECK(base::MessageLoop::current() == loop)
        << "base::MessageLoop::current() == start_engine_thread_";
  } else {
    SetEngineLoopIfNull();
  }
  const int32_t kind = reset_udp_too ? kResetProtocolAndUdp : kResetProtocol;
  oxa::SyncWaiter waiter;
  if (resetClientLayerOneEndPoint(kind, ue_id, local, remote, &waiter)) {
    // Waiting is right only after an accepted reset: a refused one never releases the waiter, and
    // the engine loop would block for good. The connect comes after it, so it acts on the reset
    // client.
    waiter.Wait();
    clientConnectRemote(ue_id, param);
  } else {
    // The endpoint has no client for the id: a connect would only answer
    // 10001, so none is made.
    LOG(ERROR) << "RylClientLayerOneEngine::DoLayerOneQuicProtocolReset reset refused, clientId="
               << ue_id << ", no reconnect";
  }
  LOG(INFO) << "RylClientLayerOneEngine::DoLayerOneQuicProtocolReset end clientId=" << ue_id;
  return 0;
}

// Passes a reset of the chosen kind to the endpoint and returns whether it was accepted. An
// unknown id, a missing endpoint and an unknown kind all count as refused. The waiter is released
// only on acceptance, so callers must look at the result before they wait.
bool RylClientLayerOneEngine::resetClientLayerOneEndPoint(int32_t kind, int32_t ue_id,
                                                          const IPEndPoint& local,
                                                          const IPEndPoint& remote,
                                                          oxa::SyncWaiter* waiter) {
  CheckClientMode("RylClientLayerOneEngine::resetClientLayerOneEndPoint");
  uint64_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return false;
    connection_id = it->second.connection_id;
  }
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  if (endpoint == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("client endpoint",
                                     "RylClientLayerOneEngine::resetClientLayerOneEndPoint");
    return false;
  }
  bool accepted = false;
  switch (kind) {
    case kResetProtocolAndUdp: accepted = endpoint->ResetProtocolAndUdp(connection_id, local, remote); break;
    case kResetProtocol: accepted = endpoint->ResetProtocolOnly(connection_id, local, remote); break;
    case kResetUdp: accepted = endpoint->ResetClientUdp(connection_id, local, remote); break;
    default: break;
  }
  // A new socket can move the connection to another loop.
  base::MessageLoop* runtime = endpoint->GetMessageLoopByConnectionId(connection_id);
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    // The record is looked up again because lock_ was free during the reset: a close may have
    // erased it, and the earlier iterator would be invalid. The stored loop must be current, since
    // control indications are posted to it.
    if (it != ue_table_.end()) it->second.runtime = runtime;
  }
  LOG(INFO) << "SendProtocolReqClientReset end runtime is " << runtime << " ueId=" << ue_id
            << " kind=" << kind << (accepted ? " accepted" : " refused");
  if (waiter != nullptr && accepted) waiter->Release();
  return accepted;
}

// Moves a connection to a new local address. By default only the UDP socket is renewed and the
// QUIC connection goes on; a protocol reset with a fresh connect is added when the caller asks for
// it or when the MTU has shrunk. An unknown id gives kCauseNoSuchId, anything else 0.
int32_t RylClientLayerOneEngine::DoLayerOneQuicUdpReset(int32_t ue_id, bool reset_protocol,
                                                        const IPEndPoint& new_local) {
  // Without an engine loop no connect has been made yet, so there is no running connection to
  // move.
  if (GetEngineLoop() == nullptr) return 0;
  bool mtu_reset_protocol = false;
  L1ConnectionParam param;
  IPEndPoint local, remote;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "accessLog RylClientLayerOneEngine::DoLayerOneQuicUdpReset error id not found "
                    "ue_id="
                 << ue_id;
      return kCauseNoSuchId;
    }
    ClientLayerOneInfor& record = it->second;
    // Earlier failures belong to the old local address, so the new one starts with a full set of
    // tries.
    record.reconnect_count = 0;
    record.local = new_local;
    const int32_t configured = record.param.mtu;
    const int32_t used = record.mtu_now_used;
    LOG(INFO) << "accessLog RylClientLayerOneEngine::DoLayerOneQuicUdpReset clientId=" << ue_id
              << " reset_protocol=" << reset_protocol << " newIp: " << new_local.ToString()
              << " configured mtu=" << configured << " mtu_now_used=" << used;
    const int32_t max_packet = static_cast<int32_t>(kMaxPacketSize);
    // True when the connection runs with a larger MTU than is now configured and the configured
    // one is within kMaxPacketSize. Used 1400 and configured 1200 qualifies if 1200 is within that
    // limit; used 1200 and configured 1400 does not. A used value of 0 means that no connect has
    // recorded an MTU.
    const bool mtu_shrunk =
        used != 0 && (configured <= max_packet || used <= max_packet) && used > configured;
    // Updated even if no protocol reset follows, so the next call compares with this value and
    // does not see the same shrink twice.
    record.mtu_now_used = configured;
    mtu_reset_protocol = mtu_shrunk && oxa::param::system_client_mtu_enabled().value() != 0;
    param = record.param;
    local = record.local;
    remote = record.remote;
  }
  const bool protocol = reset_protocol || mtu_reset_protocol;
  oxa::SyncWaiter waiter;
  const bool accepted = resetClientLayerOneEndPoint(protocol ? kResetProtocolAndUdp : kResetUdp,
                                                    ue_id, local, remote, &waiter);
  if (accepted) waiter.Wait();
  // A plain UDP reset keeps the QUIC connection, so only a protocol reset needs a new handshake.
  if (protocol && accepted) clientConnectRemote(ue_id, param);
  LOG(INFO) << "RylClientLayerOneEngine::DoLayerOneQuicUdpReset end clientId=" << ue_id
            << " reset_protocol=" << reset_protocol << " mtu_reset_protocol=" << mtu_reset_protocol;
  return 0;
}

// Changes only the configured value; the running connection keeps its MTU. The new one takes
// effect when DoLayerOneQuicUdpReset compares the two. A later clientConnectRemote overwrites it
// with the MTU in its own parameters.
void RylClientLayerOneEngine::ResetConfiguredMtu(int32_t ue_id, int32_t mtu) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = ue_table_.find(ue_id);
  if (it == ue_table_.end()) {
    LOG(ERROR) << "RylClientLayerOneEngine::ResetConfiguredMtu id error " << ue_id;
    return;
  }
  LOG(INFO) << "RylClientLayerOneEngine::ResetConfiguredMtu changed:old mtu: "
            << it->second.mtu_now_used << " ,new mtu:" << mtu;
  it->second.param.mtu = mtu;
}

// --- Maintenance ---

void RylClientLayerOneEngine::DoLayerOneKeepAliveProble(int32_t ue_id) {
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, kFrom, kTo,
                                       "accessLog: DoLayerOneKeepAliveProble ,L1hostId=%d", ue_id);
  uint64_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Reads the field directly because lock_ is already held; GetEngineLoop would lock it a second
    // time and hang. Before any engine loop is set, every thread may probe.
    CHECK(start_engine_thread_ == nullptr || base::MessageLoop::current() == start_engine_thread_)
        << "base::MessageLoop::current() == start_engine_thread_";
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylClientLayerOneEngine::DoLayerOneKeepAliveProble id error " << ue_id;
      return;
    }
    connection_id = it->second.connection_id;
  }
  if (RylQuicClientEndPointIf* endpoint = engine()->client_endpoint()) {
    endpoint->SendProbeKeepAliveRequest(connection_id);
  }
}

void RylClientLayerOneEngine::RemoveClientByHostID(int32_t host_id, int32_t cause) {
  LOG(INFO) << "RylClientLayerOneEngine::RemoveClientByHostID, host_id: " << host_id
            << ", errCause: " << cause;
  // A removal can come before any connect. The calling loop then becomes the engine loop, so that
  // there is one to post to.
  SetEngineLoopIfNull();
  PostToEngine([this, host_id, cause] { closeClientLayerOneEndPoint(host_id, cause); });
}

// Erases the record first and then has the client deleted on its own loop. Reconnect tasks still
// in the queue find no record and stop, so a closed connection is not revived. For a stop by the
// user, each path that finds no client raises IF_STOPPED_BY_USER itself, as nobody else would
// report the end.
void RylClientLayerOneEngine::closeClientLayerOneEndPoint(int32_t ue_id, int32_t cause) {
  CheckClientMode("RylClientLayerOneEngine::resetClientLayerOneEndPoint");
  uint64_t connection_id = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) {
      found = true;
      connection_id = it->second.connection_id;
      ue_table_.erase(it);
    }
  }
  if (!found) {
    LOG(INFO) << "RylClientLayerOneEngine::closeClientLayerOneEndPoint, clientId=" << ue_id
              << ", nofound";
    // An id that is unknown or already closed still gets its stop report, so a caller waiting for
    // it is not left hanging.
    if (cause == kCauseStoppedByUser) RaiseEvent(1, IF_STOPPED_BY_USER, ue_id);
    return;
  }
  LOG(INFO) << "RylClientLayerOneEngine::closeClientLayerOneEndPoint, clientId=" << ue_id;
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  base::MessageLoop* loop =
      endpoint != nullptr ? endpoint->GetMessageLoopByConnectionId(connection_id) : nullptr;
  if (loop == nullptr) {
    // No client left to report the stop: report it here so that it ends.
    LOG(INFO) << "RylClientLayerOneEngine::closeClientLayerOneEndPoint, clientId=" << ue_id
              << ", no client for connection " << connection_id;
    if (cause == kCauseStoppedByUser) RaiseEvent(1, IF_STOPPED_BY_USER, ue_id);
    return;
  }
  // The delete request is made on the connection's loop, where a client that closes by itself is
  // removed too. The test and the request therefore cannot be split by that removal.
  QuicEngine* layer_one = engine();
  PostGuarded(RunnerOf(loop), owner_->weak_from_this(), [this, layer_one, connection_id, cause,
                                                          ue_id] {
    // Fetched again when the task runs, because the endpoint can be replaced while the task is
    // queued.
    RylQuicClientEndPointIf* ep = layer_one->client_endpoint();
    // A client that closed on its own (a gateway's reject) is removed on this
    // loop; if that ran first, no client is left to report the stop.
    if (ep == nullptr || ep->GetMessageLoopByConnectionId(connection_id) == nullptr) {
      LOG(INFO) << "RylClientLayerOneEngine::closeClientLayerOneEndPoint, clientId=" << ue_id
                << ", client gone before its delete request";
      if (cause == kCauseStoppedByUser) RaiseEvent(1, IF_STOPPED_BY_USER, ue_id);
      return;
    }
    ep->SendDeleteClientRequest(connection_id, cause);
  });
}

// Reads the key text as a hexadecimal number, limits it to the int32_t range and returns the host
// id's bits that are also set in the key. Host 0x1234 with "ff" gives 0x34. Text without leading
// hex digits parses as 0, so the result is 0.
int32_t RylClientLayerOneEngine::secretL1ConnectionHostID(int32_t host_id,
                                                          const std::string& key_text) {
  errno = 0;
  long long value = strtoll(key_text.c_str(), nullptr, 16);
  // A larger key is capped, not cut: "ffffffff" becomes 0x7fffffff, which keeps every bit of the
  // host id except the top one. strtoll's own overflow value ends up at the same cap.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  const int32_t key = static_cast<int32_t>(value);
  // The result holds key bits: only the host id is logged.
  LOG(INFO) << "RylClientLayerOneEngine::secretL1ConnectionHostID host = " << host_id;
  return host_id & key;
}

// --- Control indications ---

tolmSocketNodeIf* RylClientLayerOneEngine::FindNode(uint64_t node_id) const {
  // A node id of 0 stands for a record made without a node base, so it is answered with null
  // without a lookup.
  tolmSocketBaseIf* base = owner_->L1NodeBase();
  return base != nullptr && node_id != 0 ? base->getTolmSocketNodebyId(node_id) : nullptr;
}

// Goes from the ue id to its node and from there to the node's control-request socket, where the
// handler is registered for the type. Each missing step is logged and gives false, with
// registered_on left unwritten, so callers may read it only after true.
bool RylClientLayerOneEngine::RegisterCtrlIndicationHandle(
    int32_t ue_id, int32_t /*layer*/, int32_t type,
    std::shared_ptr<UeCtrlIndicationHandler> handler,
    CtrlIndicationHandleDispatchIf** registered_on) {
  uint64_t node_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylClientLayerOneEngine::RegisterCtrlIndicationHandle id error " << ue_id;
      return false;
    }
    node_id = it->second.node_id;
  }
  // A stop can remove the node meanwhile: logged, not fatal.
  tolmSocketNodeIf* node = FindNode(node_id);
  if (node == nullptr) {
    LOG(ERROR) << "RylClientLayerOneEngine::RegisterCtrlIndicationHandle node id not found"
               << ", node_id=" << node_id << ", type=" << type;
    return false;
  }
  // Every node makes its control-request socket; a node double may not.
  CtrlIndicationHandleDispatchIf* socket = node->GetCtrlReqSocket();
  if (socket == nullptr) {
    LOG(ERROR) << "RylClientLayerOneEngine::RegisterCtrlIndicationHandle node " << node_id
               << " has no control-request socket, type=" << type << " not registered";
    return false;
  }
  socket->RegisterIndicationHandle(type, std::move(handler));
  if (registered_on != nullptr) *registered_on = socket;
  return true;
}

// Queues a control message on the connection's loop. Bad lengths and unknown ids are logged and
// dropped, and the caller gets no answer. The record's fields are copied under lock_, so the task
// does not need the table.
void RylClientLayerOneEngine::SendCtrlInidicationFromClient(int32_t ue_id, int32_t /*layer*/,
                                                            int32_t type, int32_t target_host_id,
                                                            const char* data, int32_t length) {
  // A null buffer is accepted with length 0 and sent as an empty message. The 16-bit cast of the
  // size further down relies on kMaxCtrlIndicationLength fitting into 16 bits.
  if (length < 0 || length > kMaxCtrlIndicationLength || (length > 0 && data == nullptr)) {
    LOG(ERROR) << "RylClientLayerOneEngine::SendCtrlInidicationFromClient length " << length
               << " refused, type=" << type;
    return;
  }
  base::MessageLoop* runtime = nullptr;
  uint64_t node_id = 0;
  int32_t host_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylClientLayerOneEngine::SendCtrlInidicationFromClient id error " << ue_id;
      return;
    }
    runtime = it->second.runtime;
    node_id = it->second.node_id;
    host_id = it->second.param.ue_id;
  }
  // The caller's buffer may go away at once.
  auto copy = std::make_shared<std::string>(data != nullptr ? data : "", static_cast<size_t>(length));
  PostGuarded(RunnerOf(runtime), owner_->weak_from_this(),
              [this, copy, node_id, host_id, type, target_host_id] {
                // Looked up when the task runs, not before it is posted, because the node may be
                // removed in the meantime.
                tolmSocketNodeIf* node = FindNode(node_id);
                if (node == nullptr) {
                  LOG(ERROR) << "RylClientLayerOneEngine::SendCtrlInidicationFromClient node id "
                                "not found, node_id="
                             << node_id << ", type=" << type;
                  return;
                }
                // Only the low 8 bits of the type are sent, so types must stay within 0 to 255;
                // 257 would go out as 1.
                node->SendCtrlIndication(static_cast<uint32_t>(host_id),
                                         static_cast<uint32_t>(target_host_id),
                                         static_cast<uint8_t>(type), copy->data(),
                                         static_cast<uint16_t>(copy->size()));
              });
}

}  // namespace net
