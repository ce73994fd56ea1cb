/*
 * Runs the device's layer-two client connections, which ride on the Tolm low port instead of a UDP
 * socket of their own. A ue must first go through createLayerTwoEndPoint, which stores its record;
 * StartUeClientL2Connect then saves the parameters there and posts the actual connect to that
 * connection's loop. Results and time-outs come back through the observer slots, which raise
 * engine events at once and hand the record changes to the engine loop. A time-out leads to a
 * protocol reset followed by a new connect, so the record cycles through created, connecting and
 * connected. The records in ue_table_ are shared between loops under lock_, which is released
 * before events are raised or the client endpoint is called.
 */
#include "transport/ryl_client_layer_two_engine.h"

#include <utility>

#include "base/logging.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

namespace {

// Sender and receiver names for the PrintfFromTo traces; the connection result slot gives a
// different sender because its message comes up from the protocol.
constexpr const char* kFrom = "NetWorkEngine";
constexpr const char* kTo = "LayerTwoEngine";

// Option slots of a layer-two connect.
constexpr int kResumeSlot = 1;
constexpr int kUeIdSlot = 2;
constexpr int kHostIdSlot = 3;

}  // namespace

RylClientLayerTwoEngine::RylClientLayerTwoEngine(RylQuicSocketSystem* owner) : owner_(owner) {}

// Unregisters only while this object is still the observer, so that a registration made later by
// another observer survives. It reads the engine pointer directly, since engine() would abort when
// the socket system has no layer-two engine.
RylClientLayerTwoEngine::~RylClientLayerTwoEngine() {
  QuicEngine* layer_two = owner_->L2QuicEngine();
  if (layer_two != nullptr && layer_two->observer() == this) layer_two->set_observer(nullptr);
}

// For paths that cannot go on without the layer-two engine: a null engine aborts here instead of
// failing later at the point of use.
QuicEngine* RylClientLayerTwoEngine::engine() const {
  QuicEngine* layer_two = owner_->L2QuicEngine();
  CHECK(layer_two) << "RylClientLayerTwoEngine: socket system not initialised";
  return layer_two;
}

void RylClientLayerTwoEngine::RegisterToQuicEngine() { engine()->set_observer(this); }

// Does nothing before the layer-two engine exists, unlike RegisterToQuicEngine, which aborts then.
// The database pointer is not kept here, so a call made too early has to be repeated.
void RylClientLayerTwoEngine::SetDatabaseService(oxa::DatabaseServiceIf* db) {
  if (QuicEngine* layer_two = owner_->L2QuicEngine()) layer_two->set_db(db);
}

// Keeps at most 15 characters: a 20-character version loses its last five. The text is copied into
// each connect request, so a change reaches the next connect and not one already sent.
void RylClientLayerTwoEngine::SetVersion(const std::string& version) {
  version_ = version.substr(0, 15);
}

// The first caller's loop wins and later calls change nothing. Creation, reset and removal all
// call this, so whichever comes first decides where the posted record work runs.
void RylClientLayerTwoEngine::SetEngineLoopIfNull() {
  std::lock_guard<std::mutex> lock(lock_);
  if (start_engine_thread_ == nullptr) start_engine_thread_ = base::MessageLoop::current();
}

base::MessageLoop* RylClientLayerTwoEngine::engine_loop() {
  std::lock_guard<std::mutex> lock(lock_);
  return start_engine_thread_;
}

// The task may capture this, because the post is tied to a weak reference to the socket system and
// not to a plain pointer.
void RylClientLayerTwoEngine::PostToEngine(std::function<void()> task) {
  PostGuarded(RunnerOf(engine_loop()), owner_->weak_from_this(), std::move(task));
}

// The payload is a local variable, so its address is valid only during the CoordinateEngineEvent
// call. Call this without lock_ held: a handler that asks for the ue's record would otherwise
// block on the same mutex.
void RylClientLayerTwoEngine::RaiseEvent(int32_t code, int32_t ue_id) {
  int32_t payload = ue_id;
  owner_->CoordinateEngineEvent(RYL_LAYER_2, 2, code, &payload);
}

// Returns a copy, so the caller may read it without the lock, but it is a snapshot: state and
// counters can move on right after. Changes made to the copy do not reach the table.
std::optional<ClientL2Infor> RylClientLayerTwoEngine::GetClientL2InforByUeId(int32_t ue_id) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) return it->second;
  }
  LOG(ERROR) << "RylClientLayerTwoEngine::GetClientL2InforByUeId id error " << ue_id;
  return std::nullopt;
}

// Layer two addresses hosts by id, while the QUIC code wants IP end points, so the four bytes of
// the id become an IPv4 address, lowest byte first, with port 0. Host id 0x01020304 gives 4.3.2.1.
// The cast to unsigned keeps the shifts well defined for negative ids.
IPEndPoint RylClientLayerTwoEngine::PseudoAddress(int32_t host_id) {
  const uint32_t id = static_cast<uint32_t>(host_id);
  return IPEndPoint(IPAddressNumber{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                    static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)},
                    0);
}

// --- Set-up ---

uint64_t RylClientLayerTwoEngine::createLayerTwoEndPoint(int32_t ue_id, uint64_t connection_id,
                                                         int32_t host_id, int32_t target_host_id) {
  // Returns the id of the new connection, or 0 on failure. On both failure paths the table is left
  // as it was, so an earlier record of the same ue stays in place.
  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, kFrom, kTo, "createLayerTwoEndPoint ,ueId=%d,L2hostID=0x%x,L2targetID=%d",
      ue_id, static_cast<uint32_t>(host_id), target_host_id);
  SetEngineLoopIfNull();
  const IPEndPoint local = PseudoAddress(host_id);
  const IPEndPoint remote = PseudoAddress(target_host_id);
  if (engine()->low_port() == nullptr) {
    // Layer two rides the Tolm low port; without it there is no socket to
    // make (and the client endpoint would reach for it).
    LOG(ERROR) << "RylClientLayerTwoEngine::createLayerTwoEndPoint: layer-two endpoint not created, "
                  "no Tolm low port, ueId="
               << ue_id;
    return 0;
  }
  // The id that comes back, not the one passed in, is used from here on for the node, the record
  // and the return value.
  const uint64_t made = engine()->createClientEndPoint(connection_id, local, remote, kDirectionDUL, 0);
  if (made == 0) {
    // Storing a record now would leave a connection id 0 and no loop.
    LOG(ERROR) << "RylClientLayerTwoEngine::createLayerTwoEndPoint: layer-two endpoint not created, "
                  "ueId="
               << ue_id;
    return 0;
  }
  // The client's own address is asked for after creation, because the node and the socket manager
  // take that one, whereas the record keeps the pseudo address that later resets pass on.
  IPEndPoint self;
  engine()->GetClientSelfAddress(made, &self);
  uint64_t node_id = 0;
  tolmSocketBaseIf* base = nullptr;
  // Application sockets need a node and a host address only on the device side. A missing node
  // base or manager is logged and does not undo the connection.
  if (owner_->WorkMode() == UE_MODE) {
    VLOG(1) << "RylQuicSocketSystem::createLayerTwoEndPoint set ue app socket host ip "
            << self.ToString();
    base = owner_->L2NodeBase();
    if (base != nullptr) {
      node_id = base->createUeClientTolmNode(made, self, remote);
    } else {
      RylQuicSocketSystem::LogNotBuilt("socket node base",
                                       "RylClientLayerTwoEngine::createLayerTwoEndPoint");
    }
    if (TolmSocketManagerIf* manager = owner_->socket_manager()) {
      manager->SetHostIp(self);
    } else {
      RylQuicSocketSystem::LogNotBuilt("socket manager",
                                       "RylClientLayerTwoEngine::createLayerTwoEndPoint");
    }
  }
  // The fresh record starts with default state, count and parameters; the callback and key arrive
  // later with StartUeClientL2Connect.
  ClientL2Infor record;
  record.connection_id = made;
  record.local = local;
  record.remote = remote;
  record.ue_id = ue_id;
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  record.runtime = endpoint != nullptr ? endpoint->GetMessageLoopByConnectionId(made) : nullptr;
  // Copied out because the record is moved into the table below, while the node still needs the
  // loop.
  base::MessageLoop* runtime = record.runtime;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Replaces any earlier record of this ue, so a second creation drops the old parameters and a
    // connect has to supply them again.
    ue_table_[ue_id] = std::move(record);
  }
  // The node was made before the connection's loop was looked up, so it is told its loop here. A
  // node id of 0 means that no node was made.
  if (base != nullptr && node_id != 0) {
    if (tolmSocketNodeIf* node = base->getTolmSocketNodebyId(node_id)) {
      node->SetProtocolRunTime(runtime);
    }
  }
  return made;
}

int32_t RylClientLayerTwoEngine::StartUeClientL2Connect(int32_t ue_id,
                                                        const L2ConnectionParam& param) {
  LOG(INFO) << "StartUeClientL2Connect ,ueId=" << ue_id << ",hostID=0x" << std::hex
            << static_cast<uint32_t>(param.host_id) << ",remote targetHostId=0x"
            << static_cast<uint32_t>(param.target_host_id) << std::dec;
  base::MessageLoop* runtime = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylQuicSocketSystem::clientConnectRemote id error " << ue_id;
      return kCauseNoSuchId;
    }
    // Saved before the switch is tested, so the parameters are on record even when layer two is
    // disabled and no connect is posted. In that case the caller still gets 0.
    it->second.param = param;
    runtime = it->second.runtime;
  }
  if (oxa::param::system_L2_enabled().value() == 0) return 0;
  // The connect runs on the connection's own loop, so a return of 0 means accepted and not
  // connected. The outcome arrives later through OnConnectionResultNotify.
  PostGuarded(RunnerOf(runtime), owner_->weak_from_this(),
              [this, ue_id] { connectL2SocketLayer(ue_id); });
  return 0;
}

void RylClientLayerTwoEngine::connectL2SocketLayer(int32_t ue_id) {
  uint64_t connection_id = 0;
  ClientConnectRequest request;
  {
    // The engine loop reads and replaces the record meanwhile.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      LOG(ERROR) << "RylClientLayerTwoEngine::clientConnectRemote id error " << ue_id;
      return;
    }
    ClientL2Infor& record = it->second;
    // A connected ue is not connected twice. A protocol reset puts the state back to created,
    // which is what lets a reconnect pass this test.
    if (record.state == ClientL2Infor::kConnected) {
      LOG(WARNING) << "RylClientLayerTwoEngine::connectL2SocketLayer ,ueId " << ue_id
                   << " warning ,it has been connectioned";
      return;
    }
    record.state = ClientL2Infor::kConnecting;
    // Each attempt gets a new options object, so values set for an earlier attempt cannot carry
    // over. The record and the request share it.
    record.options = std::make_shared<RylConnectionOption>();
    record.options->SetValue32(kUeIdSlot, static_cast<uint32_t>(ue_id));
    record.options->SetValue32(kHostIdSlot, static_cast<uint32_t>(record.param.host_id));
    record.options->SetValue32(kResumeSlot, 1);
    connection_id = record.connection_id;
    request.version = version_;
    // The key sent is exactly kL2KeySize bytes: it starts as zeros and the given key is laid over
    // the front. A key three bytes short leaves three zero bytes at the end, and a longer one is
    // cut. The min keeps the replaced range equal to what is copied, so the length does not
    // change.
    request.key.assign(kL2KeySize, '\0');
    request.key.replace(0, std::min(record.param.key.size(), kL2KeySize), record.param.key, 0,
                        kL2KeySize);
    request.options = record.options;
  }
  LOG(INFO) << "RylClientLayerTwoEngine::connectL2SocketLayer,ueId= " << ue_id
            << ",L2id= " << connection_id;
  // Made after the lock is released: the engine may ask this observer for ids, and those lookups
  // take the same non-recursive mutex.
  engine()->connect(connection_id, request);
}

// --- Observer slots (connection loops) ---

void RylClientLayerTwoEngine::OnConnectionResultNotify(int32_t ue_id, int32_t /*resume*/,
                                                       int32_t /*fd*/, bool success,
                                                       int32_t error) {
  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, "QuicProtocol", kTo,
      "RylClientLayerTwoEngine::OnActivedConnectionResultNotify L2,ueId=%d,success=%d,errCode=%d",
      ue_id, success ? 1 : 0, error);
  LOG(INFO) << "accessLog DispatchProtocolEvent L2, ueId=" << ue_id << ", success=" << success
            << ", errCode=" << error;
  // The event goes out on the connection loop before the engine loop marks the record connected,
  // so a handler of IF_UP may still read the state as connecting. A failure raises no event here
  // and reaches the user through the callback.
  if (success) {
    RaiseEvent(IF_UP, ue_id);
  } else {
    LOG(ERROR) << "accessLog DispatchProtocolEvent, L2 connection setup failed, clientId=" << ue_id
               << ", errCode=" << error;
  }
  // Connection loops must not become the engine loop by accident, so this slot demands that one
  // was set earlier, which creation does.
  CHECK(engine_loop()) << "start_engine_thread_";
  PostToEngine([this, ue_id, success, error] { HandleConnectionResultNotify(ue_id, success, error); });
}

void RylClientLayerTwoEngine::HandleConnectionResultNotify(int32_t ue_id, bool success,
                                                           int32_t error) {
  // Success marks the record connected and clears the time-out count, so that the limit counts
  // time-outs since the last good connection. A failure leaves both untouched. A ue without a
  // record is dropped silently, and its callback is not called.
  LOG(INFO) << "HandleConnectionResultNotify L2, ueId=" << ue_id << ", success=" << success
            << ", errCode=" << error;
  ConnectionResultCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return;
    if (success) {
      CHECK(owner_->WorkMode() == UE_MODE) << "WorkMode() == UE_CLIENT_MODE";
      it->second.state = ClientL2Infor::kConnected;
      it->second.reconnect_count = 0;
    }
    // The callback is copied out so that it can run without the lock. The context is a raw pointer
    // handed back as it came, so its owner must keep it valid until the posted call has run.
    callback = it->second.param.callback;
    context = it->second.param.context;
  }
  if (callback == nullptr) return;
  LOG(INFO) << "RylClientLayerTwoEngine::HandleConnectionResultNotify L2, ok,call user notify "
               "function";
  // Posted as a separate task, so user code runs after this handler has returned and may call back
  // into the engine freely.
  PostToEngine([callback, context, ue_id, success, error] {
    callback(ue_id, 4, success, error, context);
  });
}

// The event is raised at once on the connection loop, while the reset is left to the engine loop,
// because it changes the record and waits.
void RylClientLayerTwoEngine::OnConnectionTimeoutNotify(int32_t ue_id) {
  LOG(INFO) << "RylClientLayerTwoEngine::OnConnectionTimeoutNotify layer 2, ue_id=" << ue_id;
  RaiseEvent(IF_DOWN, ue_id);
  CHECK(engine_loop()) << "start_engine_thread_";
  PostToEngine([this, ue_id] { HandleConnectionTimeoutNotify(ue_id); });
}

// Two events follow each other: down first, then the reason, which is either a stop by the user or
// a protocol error. Unlike a time-out, a close posts no reconnect.
void RylClientLayerTwoEngine::OnConnectionClosedNotify(int32_t ue_id, int32_t reason) {
  LOG(INFO) << "RylClientLayerTwoEngine::ConnectionClosedNotify :" << ue_id << " reason=" << reason;
  RaiseEvent(IF_DOWN, ue_id);
  RaiseEvent(reason == kCauseStoppedByUser ? IF_STOPPED_BY_USER : IF_PROTOCOL_ERROR, ue_id);
}

void RylClientLayerTwoEngine::OnSaveDBError(int32_t ue_id) {
  LOG(ERROR) << "RylClientLayerTwoEngine::OnSaveDBError ueId=" << ue_id;
  RaiseEvent(DB_IO_ERROR, ue_id);
}

// The table is keyed by ue id, so this reverse lookup scans it. A return of 0 means not found.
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

// --- Time-outs and resets (engine loop) ---

void RylClientLayerTwoEngine::HandleConnectionTimeoutNotify(int32_t ue_id) {
  // Counts the time-out and copies what the reset needs, so the lock is free again before the
  // event and the reset. Reaching the limit does not stop the retries; it adds an IF_TIMEOUT event
  // and starts the count again.
  LOG(INFO) << "RylClientLayerTwoEngine::HandleConnectionTimeoutNotify layer 2, ue_id=" << ue_id;
  bool at_limit = false;
  int32_t count = 0;
  L2ConnectionParam param;
  IPEndPoint local, remote;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) {
      VLOG(1) << " error id not found ue_id=" << ue_id;
      return;
    }
    ClientL2Infor& record = it->second;
    record.reconnect_count += 1;
    // The test is strictly greater: with a limit of 3, time-outs one to three only count, and the
    // fourth raises the event and sets the count back to 0, which is also the value logged.
    if (record.reconnect_count > kTimeoutLimit) {
      record.reconnect_count = 0;
      at_limit = true;
    }
    count = record.reconnect_count;
    param = record.param;
    local = record.local;
    remote = record.remote;
  }
  if (at_limit) RaiseEvent(IF_TIMEOUT, ue_id);
  LOG(INFO) << "RylClientLayerTwoEngine::HandleConnectionTimeoutNotifylayer 2, reconnect ue_id="
            << ue_id << " count=" << count;
  DoLayerTwoQuicProtocolReset(ue_id, param, local, remote);
}

int32_t RylClientLayerTwoEngine::DoLayerTwoQuicProtocolReset(int32_t ue_id,
                                                             const L2ConnectionParam& param,
                                                             const IPEndPoint& local,
                                                             const IPEndPoint& remote) {
  // The waiter is released before the reset call returns true, so waiting is right only on that
  // branch. The result is 0 even when the reset was refused, so callers cannot tell the two apart
  // by it.
  LOG(INFO) << "accessLog RylClientLayerTwoEngine::DoLayerTwoQuicProtocolReset clientId=" << ue_id;
  SetEngineLoopIfNull();
  oxa::SyncWaiter waiter;
  if (ResetClientLayerTwoEndPoint(ue_id, local, remote, &waiter)) {
    waiter.Wait();
    // Goes through the normal connect path, which stores the same parameters again and posts to
    // the connection's loop.
    StartUeClientL2Connect(ue_id, param);
  } else {
    // A refused reset releases no waiter, and a connect would find no client.
    LOG(ERROR) << "RylClientLayerTwoEngine::DoLayerTwoQuicProtocolReset reset refused, clientId="
               << ue_id << ", no reconnect";
  }
  LOG(INFO) << "RylClientLayerTwoEngine::DoLayerTwoQuicProtocolReset layer 2, end clientId="
            << ue_id;
  return 0;
}

bool RylClientLayerTwoEngine::ResetClientLayerTwoEndPoint(int32_t ue_id, const IPEndPoint& local,
                                                          const IPEndPoint& remote,
                                                          oxa::SyncWaiter* waiter) {
  // Answers true only when the endpoint took the reset and still has the client afterwards; the
  // waiter is released on that path alone. The connection id and loop are copied first, so the
  // endpoint is called without the lock.
  CHECK(owner_->WorkMode() == UE_MODE)
      << "WorkMode() == UE_CLIENT_MODE && \"RylClientLayerTwoEngine::ResetClientLayerTwoEndPoint"
         "mode error\"";
  uint64_t connection_id = 0;
  base::MessageLoop* runtime = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return false;
    connection_id = it->second.connection_id;
    runtime = it->second.runtime;
  }
  RylQuicClientEndPointIf* endpoint = engine()->client_endpoint();
  if (endpoint == nullptr) {
    RylQuicSocketSystem::LogNotBuilt("client endpoint",
                                     "RylClientLayerTwoEngine::ResetClientLayerTwoEndPoint");
    return false;
  }
  if (!endpoint->ResetProtocolOnly(connection_id, local, remote)) return false;
  base::MessageLoop* now = endpoint->GetMessageLoopByConnectionId(connection_id);
  if (now == nullptr) {
    // The client went away right after accepting: nothing to reconnect.
    LOG(ERROR) << "RylClientLayerTwoEngine::ResetClientLayerTwoEndPoint client gone after the "
                  "reset, ueId="
               << ue_id;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    // Must happen before the caller connects again: a record still marked connected would make
    // connectL2SocketLayer return without doing anything. The ue is looked up afresh because the
    // lock was released in between.
    if (it != ue_table_.end()) it->second.state = ClientL2Infor::kCreated;
  }
  LOG(INFO) << "RylClientLayerTwoEngine::ResetClientLayerTwoEndPoint, layer 2 quic connection "
               "reset successfully, set L2conStatus to QUIC_L2_STATUS_CREATED";
  // A protocol reset keeps the socket, so the connection keeps its loop.
  CHECK(runtime == now)
      << "it->second.runtime == L2QuicEngine()->client_ep()->GetMessageLoopByConnectionId("
         "connection_id)";
  if (waiter != nullptr) waiter->Release();
  return true;
}

// --- Layer one, removal, by-pass ---

void RylClientLayerTwoEngine::OnLayerOneUp(int32_t ue_id) {
  // The ue id serves the trace only; the low port is told with a fixed index of 0, and
  // OnLayerOneDown does the same.
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, kFrom, kTo,
                                                "RylClientLayerTwoEngine::OnLayerOneUp, clientId=%d",
                                                ue_id);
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

void RylClientLayerTwoEngine::RemoveClientByHostID(int32_t host_id, int32_t cause) {
  LOG(INFO) << "RylClientLayerTwoEngine::RemoveClientByHostID, host_id: " << host_id
            << ", errCause: " << cause;
  // Sets the engine loop if there is none yet, so that a removal before any creation still has a
  // loop to post to.
  SetEngineLoopIfNull();
  PostToEngine([this, host_id, cause] { closeLayerTwoEndPoint(host_id, cause); });
}

void RylClientLayerTwoEngine::closeLayerTwoEndPoint(int32_t ue_id, int32_t cause) {
  // Asks the endpoint to delete the client and raises the stop event itself wherever no client is
  // left to ask. A user who stops an unknown or already closed connection is thus still answered,
  // while other causes end silently there.
  const int32_t mode = owner_->WorkMode();
  CHECK(mode == UE_MODE || mode == APP_MODE)
      << "RylClientLayerTwoEngine::closeLayerTwoEndPoint mode error";
  uint64_t connection_id = 0;
  bool found = false;
  {
    // The record stays: the next createLayerTwoEndPoint replaces it.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it != ue_table_.end()) {
      found = true;
      connection_id = it->second.connection_id;
    }
  }
  if (!found) {
    LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=" << ue_id
              << ", nofound";
    if (cause == kCauseStoppedByUser) RaiseEvent(IF_STOPPED_BY_USER, ue_id);
    return;
  }
  LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=" << ue_id;
  QuicEngine* layer_two = engine();
  RylQuicClientEndPointIf* endpoint = layer_two->client_endpoint();
  // Looked up from the endpoint and not taken from the record, because the record outlives its
  // client and its loop pointer says nothing about whether the client still exists.
  base::MessageLoop* loop =
      endpoint != nullptr ? endpoint->GetMessageLoopByConnectionId(connection_id) : nullptr;
  if (loop == nullptr) {
    LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=" << ue_id
              << ", message_loop is empty";
    if (cause == kCauseStoppedByUser) RaiseEvent(IF_STOPPED_BY_USER, ue_id);
    return;
  }
  // Deletion is requested on the connection's own loop. The client can vanish between the post and
  // its run, which is why the lookup is repeated inside the task.
  PostGuarded(RunnerOf(loop), owner_->weak_from_this(),
              [this, layer_two, connection_id, cause, ue_id] {
                RylQuicClientEndPointIf* ep = layer_two->client_endpoint();
                // A client that closed on its own meanwhile cannot report the
                // stop any more.
                if (ep == nullptr || ep->GetMessageLoopByConnectionId(connection_id) == nullptr) {
                  LOG(INFO) << "RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId="
                            << ue_id << ", client gone before its delete request";
                  if (cause == kCauseStoppedByUser) RaiseEvent(IF_STOPPED_BY_USER, ue_id);
                  return;
                }
                ep->SendDeleteClientRequest(connection_id, cause);
              });
}

// An unknown ue is ignored without a log. The id is copied out so that the endpoint is called
// without the lock.
void RylClientLayerTwoEngine::RestartLayerOneByPass(int32_t ue_id) {
  uint64_t connection_id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = ue_table_.find(ue_id);
    if (it == ue_table_.end()) return;
    connection_id = it->second.connection_id;
  }
  if (RylQuicClientEndPointIf* endpoint = engine()->client_endpoint()) {
    endpoint->RestartLayerOneByPassMode(connection_id);
  }
}

}  // namespace net
