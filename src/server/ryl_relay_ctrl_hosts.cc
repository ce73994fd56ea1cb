// RylRelayCtrl: the host table, the handling of every received relay
// message that concerns a host, the grouping of received data by target
// host, and the relay-control maker.
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_relay.h"
#include "engine/registered_parameters.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {

// Stores the handle twice, as the client's interface and as the host-event view used by the
// message handlers. A failed cast clears both, so the two are either both set or both null;
// passing null detaches the handler. The lambda captures locals by reference, which works only
// because RunOnCtrlThread does not return before the task has run.
void RylRelayCtrl::SetRelayEventHandle(RylQuicRelayEventHandleIf* handle) {
  auto* events = dynamic_cast<RelayHostEventsIf*>(handle);
  if (handle != nullptr && events == nullptr) {
    LOG(ERROR) << "RylRelayCtrl::SetRelayEventHandle: the handle has no host events, refused";
    handle = nullptr;
  }
  // The receive batches use the handle on the relay control thread: it is
  // changed there, so that once this returns no batch uses the old one.
  RunOnCtrlThread([&] {
    event_handle_ = handle;
    host_events_ = events;
  });
}

// Returns the existing entry untouched, or a new one with status 0 and no slave. The reference
// points into a std::map, so later insertions leave it valid, but erasing this host ends it.
RelayHost& RylRelayCtrl::AddHost(uint32_t host_id) {
  auto found = hosts_.find(host_id);
  if (found != hosts_.end()) return found->second;
  LOG(INFO) << "RylRelayCtrl::AddHost hostID " << host_id << " on" << mode_name_;
  return hosts_[host_id];
}

// Copies inside the control thread's task, because hosts_ has no lock and is used on that thread.
std::map<uint32_t, RelayHost> RylRelayCtrl::hosts_for_test() {
  std::map<uint32_t, RelayHost> copy;
  RunOnCtrlThread([&] { copy = hosts_; });
  return copy;
}

// ----------------------------------------------------------------- answers

namespace {

// Only logs. The drop happens in the caller, which returns true so that the message is freed.
void LogShort(const RelayMessage& m) {
  LOG(ERROR) << "RylRelayCtrl: " << RylRelayCtrl::GetMsgName(m.type()) << " of "
             << m.payload_length() << " payload bytes is shorter than its layout, dropped";
}

}  // namespace

// Settles the host table first and then tells the event handling, on failure as well as on
// success, so that the waiting side learns either result. Answers for a host that has left the
// table meanwhile stop here, and the handler does not hear of them.
bool RylRelayCtrl::OnRelayQueryConnectionResponse(const RelayMessage& m) {
  RelayQueryHostResp answer;
  QueryHostRead read = ReadQueryHostResp(m, &answer);
  if (read == QueryHostRead::kTooShort) {
    LogShort(m);
    return true;
  }
  auto host = hosts_.find(answer.host_id);
  if (host == hosts_.end()) {
    LOG(INFO) << "OnRelayQueryConnectionResponse unknown host" << answer.host_id;
    return true;
  }
  LOG(INFO) << "RylRelayCtrl::OnRelayQueryConnectionResponse hostID " << answer.host_id
            << " transaction_id:" << answer.transaction_id << " result= " << answer.result;
  std::unique_ptr<uint8_t[]> keys;
  size_t keys_length = 0;
  if (read == QueryHostRead::kBadKeys) {
    // Lengths the message cannot hold: no key byte is read, and the server
    // closes with 20000 as for an unknown host state.
    LOG(ERROR) << "RylRelayCtrl::OnRelayQueryConnectionResponse host_id=" << answer.host_id
               << " key lengths " << answer.master_key_length << "/"
               << answer.transport_key_length << "/" << answer.auth_key_length
               << " refused, the query fails";
    // As a uint32_t this is 4294967295, so the nonzero test below removes the host. With |keys|
    // still null and the length 0, the handler is told of a failed query without key material.
    answer.result = static_cast<uint32_t>(-1);
  } else if (answer.key_material_length > 0) {
    // The keys are copied because the message is freed once this handler returns true, while the
    // receiver takes ownership of the copy. One extra byte holds a terminating zero that
    // |keys_length| does not count: 48 key bytes take a 49-byte buffer and are passed on as 48.
    keys_length = static_cast<size_t>(answer.key_material_length);
    keys = std::make_unique<uint8_t[]>(keys_length + 1);
    memcpy(keys.get(), answer.key_material, keys_length);
    keys[keys_length] = 0;
    LOG(INFO) << "host_id=" << answer.host_id << " total key length:" << keys_length;
  }
  if (answer.result != 0) {
    // |host| is invalid after the erase; the code below works from |answer| only.
    hosts_.erase(host);
  } else {
    host->second.status = kRelayHostKnown;
  }
  if (host_events_ == nullptr) {
    LOG(ERROR) << "RylRelayCtrl::OnRelayQueryConnectionResponse no relay event handling";
    // Nobody takes the keys on this path, and the unique_ptr would free them without clearing.
    // OPENSSL_cleanse is used since a plain memset just before a free may be optimized away.
    if (keys) OPENSSL_cleanse(keys.get(), keys_length);
    return true;
  }
  host_events_->processHostQueryResponse(answer, std::move(keys), keys_length);
  return true;
}

// Advances the host's status, then reports the answer to the connection bound to that host. The
// connection id is not in the message; it comes from the event handling's lookup, so a host
// without a binding gets its status change but no report.
bool RylRelayCtrl::OnRelayRegistrationResponse(const RelayMessage& m) {
  RelayAnswer answer;
  if (!ReadRelayAnswer(m, &answer)) {
    LogShort(m);
    return true;
  }
  LOG(INFO) << "RylRelayCtrl::OnRelayRegistrationResponse host_id=" << answer.host_id;
  auto host = hosts_.find(answer.host_id);
  if (host == hosts_.end()) {
    LOG(INFO) << "RylRelayCtrl::OnRelayRegistrationResponse unknown host ,host id="
              << answer.host_id;
    return true;
  }
  // Only a requested host moves on. One already marked shut down keeps status 6 when a late answer
  // arrives, so its incoming data is still ignored.
  if (host->second.status == kRelayHostRequested) host->second.status = kRelayHostRegistered;
  RelayHostContext context;
  if (host_events_ == nullptr || !host_events_->GetMessageLoopByRelayHostID(answer.host_id, &context)) {
    LOG(INFO) << " RylQuicSocketSystem::forwardRelayHostConnectRequest error ,hostID not found hostID="
              << answer.host_id;
    return true;
  }
  host_events_->processRelayHostRegister(context.connection_id, answer.host_id,
                                         answer.result != 0);
  return true;
}

// Does not consult the host table: the host id and transaction id go straight to the event
// handling, which gets failed and successful answers alike.
bool RylRelayCtrl::OnRelayAddNewKeyResp(const RelayMessage& m) {
  RelayAnswer answer;
  if (!ReadRelayAnswer(m, &answer)) {
    LogShort(m);
    return true;
  }
  LOG(INFO) << (answer.result != 0 ? "RylRelayCtrl::OnRelayAddNewKeyResp, add failed. host_id="
                                   : "RylRelayCtrl::OnRelayAddNewKeyResp, succeed, host_id=")
            << answer.host_id << " transaction_id=" << answer.transaction_id
            << " result=" << answer.result;
  if (host_events_) {
    host_events_->processAddNewKeyResponse(answer.host_id, answer.transaction_id, answer.result);
  }
  return true;
}

// Marks the host, informs the event handling and then answers the relay. The answer goes out even
// when no event handling is set, but an unknown host gets none.
bool RylRelayCtrl::OnRelayShutDownRequest(const RelayMessage& m) {
  RelayAnswer answer;
  if (!ReadRelayAnswer(m, &answer)) {
    LogShort(m);
    return true;
  }
  // The shutdown reason sits where the other answers keep their result.
  auto host = hosts_.find(answer.host_id);
  if (host == hosts_.end()) {
    LOG(INFO) << "RylRelayCtrl::OnRelayShutDownRequest host=" << answer.host_id
              << " reason=" << answer.result << " hostNode not found";
    return true;
  }
  LOG(INFO) << "RylRelayCtrl::OnRelayShutDownRequest host=" << answer.host_id
            << " reason=" << answer.result << " hostNode Status =" << host->second.status;
  // The entry stays in the table with this status, which is what makes OnRelayDataInd discard data
  // that still arrives. It is removed later through HandleDeleteHostReqFromHandler.
  host->second.status = kRelayHostShutDown;
  if (host_events_) host_events_->SendShutDownRequest(answer.host_id);
  SendRelayShutDownRsp(answer.host_id);
  return true;
}

// -------------------------------------------------------------------- data

bool RylRelayCtrl::OnRelayDataInd(std::unique_ptr<RelayMessage>* message) {
  RelayMessage& m = **message;
  // One handler serves both data kinds; the message type selects the parser, the log name and
  // whether the counters below move.
  const bool stream = m.type() == RYL_RELAY_MSG_DATA_STREAM_IND;
  const char* name = stream ? "RylRelayCtrl::OnRelayDataInd" : "RylRelayCtrl::OnRelayDatagramInd";
  RelayDataInd ind;
  if (!(stream ? ReadDataStreamInd(m, &ind) : ReadDataGramInd(m, &ind))) {
    LogShort(m);
    return true;
  }
  // Counted before the host checks, so stream data dropped for an unknown or shut-down host is
  // included. The size added is the whole message payload, not just |ind.length|; datagrams are
  // not counted here.
  if (stream) {
    Count(kRcvDataIndicationCnt, 1);
    Count(kRcvSize, m.payload_length());
  }
  auto host = hosts_.find(ind.target_host_id);
  if (host == hosts_.end()) {
    LOG(INFO) << name << " unknown host: " << ind.target_host_id
              << ", from host=" << ind.source_host_id;
    return true;
  }
  // The status tested is that of the host named in the message, before any replacement by its
  // slave.
  if (host->second.status == kRelayHostShutDown) {
    LOG(INFO) << "RylRelayCtrl::OnRelayDataInd host: " << ind.source_host_id
              << " status is blocked ,ignore this data";
    return true;
  }
  uint32_t target = ind.target_host_id;
  // Once a slave is linked, data addressed to the master goes to the slave's connection. With
  // master 5 and slave index 1, data for 5 is queued for 268435461.
  if (host->second.ul_slave_host_id != 0) {
    VLOG(1) << "OnRelayDataInd use itor->second->ul_slave_host_id "
            << host->second.ul_slave_host_id << " to replace old host " << target;
    target = host->second.ul_slave_host_id;
  }
  auto node = std::make_unique<RelayDataNode>();
  node->host = target;
  node->data = ind.data;
  node->length = ind.length;
  // From here the node owns the message, so |m| is valid only as long as the node is. The lines
  // after a successful queueing therefore read |ind| and |target|, never |m| or |node|.
  node->message = std::move(*message);
  if (BufferOrSendRelayDataNode(target, &node)) {
    LOG(INFO) << name << " warning,host not found send: host in packet: "
              << "packet->data_in.header.length=" << node->message->payload_length()
              << "total len" << ind.length;
    return true;  // |message| is empty now; the node frees it
  }
  // A single count for streams and datagrams of all hosts, advanced only for messages that were
  // queued; the trace line shows it as the sequence number.
  ++received_data_count_;
  VLOG(1) << name << " on" << mode_name_ << "hostId:targetId(" << ind.source_host_id << ":"
          << target << ") len=" << ind.length << (stream ? " seq:" : " data_seq=")
          << received_data_count_;
  // False because the message now belongs to a receive list; the caller has nothing left to free.
  return false;
}

bool RylRelayCtrl::OnRelayControlIndication(std::unique_ptr<RelayMessage>* message) {
  RelayMessage& m = **message;
  RelayControlInd ind;
  if (!ReadControlIndication(m, &ind)) {
    LogShort(m);
    return true;
  }
  // The frame handed on is the message from its length field, in host order.
  uint8_t* p = m.payload();
  // The parsed ids are written back over the payload, target first and origin second, so the
  // receiver can read them without converting. This must precede the forwarding calls, which give
  // the message away.
  uint32_t target = ind.target_host_id;
  uint32_t origin = ind.origin_host_id;
  memcpy(p, &target, 4);
  memcpy(p + 4, &origin, 4);
  LOG(INFO) << " RylRelayCtrl::OnRelayControlIndication host_id " << origin
            << " targethostID=" << target << " indication_type="
            << static_cast<int>(ind.indication_type) << " On" << mode_name_;
  switch (ind.indication_type) {
    case kIndicationAuthL2:
    case kIndicationDeviceInfoReq:
    case kIndicationDeviceInfoResp:
      return ForwardControlIndication(message, target,
                                      "RylRelayCtrl::processCtrlIndication_AuthL2Connection");
    case kIndicationProhibitNotice:
    case kIndicationProhibitNotice2:
      // Byte 8 follows the two 4-byte ids and holds the indication type. Notices 3 and 4 both
      // reach the host as 65, while a 65 received from the relay matches no case and is dropped.
      p[8] = kIndicationHostProhibited;
      return ForwardControlIndication(message, target,
                                      "RylRelayCtrl::processCtrlIndicationProhibtion");
    case kIndicationAppServerL2Restart:
    case kIndicationStopL1ByPass:
      return ForwardControlIndication(message, target, "RylRelayCtrl::ForwardCtrlIndication");
    default:
      LOG(INFO) << " RylRelayCtrl::OnRelayControlIndication indication_type "
                << static_cast<int>(ind.indication_type) << " not forwarded, dropped";
      return true;
  }
}

// Queues the rewritten message for its target and flushes at once. Unlike received data, an
// indication goes to the host it names, even if that host has a linked slave.
bool RylRelayCtrl::ForwardControlIndication(std::unique_ptr<RelayMessage>* message,
                                            uint32_t target, const char* name) {
  if (hosts_.count(target) == 0) {
    LOG(INFO) << " " << name << " host_id: " << target << " unknown target host ";
    return true;
  }
  RelayMessage& m = **message;
  auto node = std::make_unique<RelayDataNode>();
  node->host = target;
  // The frame begins at the 2-byte length field, hence the offset 2 and the 2 added to the length.
  // An indication with 20 data bytes has a payload of 29 and gives a node of 31 bytes.
  node->data = m.data() + 2;
  node->length = m.payload_length() + 2u;
  // The frame's 16-bit length, in host order like the rest of it.
  uint16_t frame_length = m.payload_length();
  memcpy(m.data() + 2, &frame_length, 2);
  node->message = std::move(*message);
  if (BufferOrSendRelayDataNode(target, &node)) {
    LOG(INFO) << "warning:" << name << " host_id " << target << "  ,target host  on "
              << mode_name_ << " not found";
    return true;
  }
  // Flushes every list instead of waiting for the end of the batch. Data queued earlier for the
  // same target sits ahead of the indication in the same list, so their order is kept.
  SendRelayBufferDataToQuic();
  return false;
}

// Sorts nodes into lists that each hold one target, so that a batch reaches a connection as a
// single post. For targets A, B, A the first A opens list 0, B opens list 1 and the second A joins
// list 0. The binding is looked up before queueing, which also fills the node's context.
bool RylRelayCtrl::BufferOrSendRelayDataNode(uint32_t target,
                                             std::unique_ptr<RelayDataNode>* node) {
  if (host_events_ == nullptr ||
      !host_events_->GetMessageLoopByRelayHostID(target, &(*node)->context)) {
    return true;
  }
  int found = -1;
  int first_empty = -1;
  for (int i = 0; i < MAX_BUFFER_NUM; ++i) {
    const auto& list = receive_lists_[i];
    // The front node speaks for the whole list, since a node is added only to a list of its own
    // target or to an empty one.
    if (list && !list->empty() && list->front()->host == target) {
      found = i;
      break;
    }
    // Remembers the first free entry but keeps searching: a later entry may already hold this
    // target, and splitting it over two lists would lose the order between them.
    if ((!list || list->empty()) && first_empty < 0) first_empty = i;
  }
  if (found < 0 && first_empty < 0) {
    // A 23rd target in one batch: the 22 lists leave first.
    SendRelayBufferDataToQuic();
    first_empty = 0;
  }
  int index = found >= 0 ? found : first_empty;
  // Entries are null until used and again after a flush, so a list is made when its first node
  // arrives.
  if (!receive_lists_[index]) receive_lists_[index] = std::make_unique<RelayDataList>();
  receive_lists_[index]->push_back(std::move(*node));
  return false;
}

// Hands each list to its host's connection and leaves the entries free for the next batch.
void RylRelayCtrl::SendRelayBufferDataToQuic() {
  for (auto& list : receive_lists_) {
    if (!list) continue;
    if (list->empty()) {
      list.reset();
      continue;
    }
    uint32_t host = list->front()->host;
    RelayHostContext context;
    // The binding is looked up again because it may have changed since the nodes were queued; this
    // fresh context, not the one stored in the nodes, decides where the list goes.
    if (host_events_ == nullptr || !host_events_->GetMessageLoopByRelayHostID(host, &context)) {
      // Unbound since: the list goes with its nodes and messages.
      list.reset();
      continue;
    }
    // The sequence number rises only for lists actually posted, so dropped lists leave no gap.
    host_events_->PostRelayHostData(context, host, std::move(list), ++receive_list_seq_);
  }
}

// ----------------------------------------------------------- host requests

void RylRelayCtrl::SendControlIndicationRecord(const std::vector<uint8_t>& record) {
  RelayControlIndRecord r;
  // The record must hold the fixed part followed by |user_data_len| bytes; nothing is measured
  // here. Copying into a local struct avoids depending on the alignment of the byte vector.
  memcpy(&r, record.data(), sizeof(r));
  const uint8_t* data = record.data() + sizeof(r);
  const uint8_t type = r.indication_type;
  // Prohibition belongs to the relay: a device may not ask for it.
  if (type == kIndicationProhibitNotice || type == kIndicationProhibitNotice2 ||
      type == kIndicationHostProhibited) {
    LOG(ERROR) << "RylRelayCtrl::SendControlIndication indication_type " << static_cast<int>(type)
               << " from host " << r.origin_host_id << " to " << r.target_host_id
               << " is the relay's, not sent";
    return;
  }
  // Every other indication belongs to the host that sends it, which must be
  // a connection verified at this gateway.
  RelayHostContext context;
  // Only the success of the lookup matters; |context| is not read afterwards.
  if (host_events_ == nullptr || !host_events_->GetMessageLoopByRelayHostID(r.origin_host_id, &context)) {
    LOG(ERROR) << "RylRelayCtrl::SendControlIndication indication_type " << static_cast<int>(type)
               << " originator " << r.origin_host_id << " target " << r.target_host_id
               << ": the originator is not bound at this gateway, dropped";
    return;
  }
  SendControlIndication(r.origin_host_id, r.target_host_id, type, data, r.user_data_len);
}

void RylRelayCtrl::SendAddUlSlaveHostReq(uint32_t master_host_id, uint32_t slave_index) {
  // On the control thread the link is made immediately, so the next data message handled there
  // already goes to the slave. Other threads post, and their link takes effect when the task runs.
  if (base::MessageLoop::current() == ctrl_loop_) {
    HandleAddUlSlaveHostReq(master_host_id, slave_index);
    return;
  }
  PostToCtrlThread("RylRelayCtrl::SendAddUlSlaveHostReq", [this, master_host_id, slave_index] {
    HandleAddUlSlaveHostReq(master_host_id, slave_index);
  });
}

// Links one slave to a master that is already in the table. All checks come before the first
// change, so a refused request leaves the table as it was; a second request for a linked master is
// refused too.
void RylRelayCtrl::HandleAddUlSlaveHostReq(uint32_t master, uint32_t slave_index) {
  LOG(INFO) << "accessLog RylRelayCtrl::HandleAddUlSlaveHostReq host= " << master
            << " slave_index= " << slave_index;
  auto host = hosts_.find(master);
  if (host == hosts_.end()) {
    LOG(WARNING) << "warning HandleAddUlSlaveHostReq:maser host id not found ,master host is "
                 << master;
    return;
  }
  if (host->second.ul_slave_host_id != 0) {
    LOG(WARNING) << "warning HandleAddUlSlaveHostReq:maser host has added ul slave host ,master host is "
                 << master;
    return;
  }
  // The index is placed in bits 28 to 30 of the master's id and must read back unchanged. Master 5
  // with index 1 gives 268435461, which reads back 1. Index 9 reads back 1 and is refused, as is
  // an index that mixes with bits already set in the master's id.
  uint32_t slave = master | (slave_index << 28);
  if (slave_index == 0 || HostSlaveIndex(slave) != slave_index) {
    LOG(ERROR) << "HandleAddUlSlaveHostReq: slave index " << slave_index << " of master " << master
               << " is not a slave index, refused";
    return;
  }
  host->second.ul_slave_host_id = slave;
  // The slave is entered as registered straight away, without a registration request, because
  // OnRelayDataInd delivers to it under the master's registration.
  AddHost(slave).status = kRelayHostRegistered;
  LOG(INFO) << "accessLog HandleAddUlSlaveHostReq:maser host is " << master
            << " ,ul slave host= " << slave;
}

// Sends the unregistration only; the host's table entry stays, and none of the conditions of
// HandleDeleteHostReqFromHandler apply.
void RylRelayCtrl::SendHostOffLineReq(uint32_t host_id) {
  PostToCtrlThread("RylRelayCtrl::SendHostOffLineReq",
                   [this, host_id] { SendRelayUnregistrationRequest(host_id); });
}

void RylRelayCtrl::SendDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id,
                                                int32_t reason) {
  LOG(INFO) << "accessLog RylRelayCtrl::SendDeleteHostReqFromHandler host=" << host_id;
  // Posted even from the control thread, so a handler that asks for a deletion while a message is
  // being processed does not change hosts_ under the code that called it.
  PostToCtrlThread("RylRelayCtrl::HandleDeleteHostReqFromHandler",
                   [this, connection_id, host_id, reason] {
                     HandleDeleteHostReqFromHandler(connection_id, host_id, reason);
                   });
}

void RylRelayCtrl::HandleDeleteHostReqFromHandler(uint64_t /*connection_id*/, uint32_t host_id,
                                                  int32_t reason) {
  LOG(INFO) << "accessLog RylRelayCtrl::HandleDeleteHostReqFromHandler host=" << host_id;
  // The erase doubles as the duplicate check: a second request for the same host finds nothing and
  // sends no second unregistration.
  if (hosts_.erase(host_id) == 0) return;
  // The entry is gone in every case, but the relay is told only for reasons 0 and 1, in mode
  // RYL_FGW, and with a capability value of at least 2. Reason 2, for example, ends with the local
  // erase.
  if ((reason == 0 || reason == 1) && capability_[kCapabilityUnregister] > 1 &&
      work_mode_ == RYL_FGW) {
    SendRelayUnregistrationRequest(host_id);
  }
}

void RylRelayCtrl::ReRegisterAllHostID() {
  if (!hosts_.empty()) {
    LOG(INFO) << "RylRelayCtrl::ReRegisterAllHostID" << " count=" << hosts_.size();
  }
  for (const auto& [host_id, host] : hosts_) {
    // In this mode slave ids are passed over: 268435461 has slave index 1 and is skipped, while
    // its master 5 is registered again. In other modes each entry is sent. Statuses are not
    // changed here.
    if (work_mode_ == RYL_BGW && HostSlaveIndex(host_id) != 0) continue;
    SendRelayRegistrationRequest(host_id);
  }
}

// -------------------------------------------------------------------- maker

namespace {

// Connects the event handling to the engine, the relay control and the server endpoint. It owns
// none of them, so the engine and the relay control must outlive its use.
class EngineRelayOutlet : public RylQuicRelayEventHandle::Outlet {
 public:
  EngineRelayOutlet(QuicEngine* engine, RylRelayCtrl* ctrl) : engine_(engine), ctrl_(ctrl) {}
  int32_t WorkMode() const override { return engine_->container()->WorkMode(); }
  const char* ModeName() const override { return engine_->container()->GetModeName(); }
  int32_t SendRequest(int32_t kind, const char* record, size_t length) override {
    VLOG(1) << "RylRelay::sendData from " << ModeName() << " type " << kind;
    return ctrl_->SendLayerOneMsgReq(kind, record, length);
  }
  void DeleteHostAtRelay(uint64_t connection_id, uint32_t host_id, int32_t reason) override {
    ctrl_->SendDeleteHostReqFromHandler(connection_id, host_id, reason);
  }
  void ForwardProtocolMessage(uint64_t connection_id,
                              std::unique_ptr<RelayResponseEvent> event) override {
    // Without an endpoint the event is freed when this call returns, and the message goes no
    // further than the log line in Endpoint().
    if (RylQuicSeverEndPoint* endpoint = Endpoint()) {
      endpoint->ForwardProtocolMessage(connection_id, std::move(event));
    }
  }
  void RemoveServerByHost(uint32_t host_id, int32_t cause) override {
    if (RylQuicSeverEndPoint* endpoint = Endpoint()) {
      endpoint->SendRemoveClientByHostIDReq(host_id, cause, false);
    }
  }
  // Atomic, so an endpoint can be attached while another thread is forwarding. An attached
  // endpoint takes precedence over the engine's own.
  void AttachEndpoint(RylQuicSeverEndPoint* endpoint) override { endpoint_.store(endpoint); }

 private:
  RylQuicSeverEndPoint* Endpoint() const {
    RylQuicSeverEndPoint* endpoint = endpoint_.load();
    // The engine's endpoint is not stored, so each call asks again until one is attached. The cast
    // gives null when the engine has none or one of another type.
    if (endpoint == nullptr) endpoint = dynamic_cast<RylQuicSeverEndPoint*>(engine_->server_endpoint());
    if (endpoint == nullptr) LOG(ERROR) << "RylQuicRelayEventHandle: the engine has no server endpoint";
    return endpoint;
  }
  QuicEngine* engine_;
  std::atomic<RylQuicSeverEndPoint*> endpoint_{nullptr};
  RylRelayCtrl* ctrl_;
};

}  // namespace

// Null also when the relay has no handle or a handle of another class, so callers must check the
// result.
RylQuicRelayEventHandle* RylQuicRelayEventHandle::Of(QuicEngine* engine) {
  RylRelay* relay = engine->relay();
  if (relay == nullptr) return nullptr;
  return dynamic_cast<RylQuicRelayEventHandle*>(relay->relay_event_handle());
}

// Lets code outside this source file create the outlet while its class stays in the unnamed
// namespace.
std::unique_ptr<RylQuicRelayEventHandle::Outlet> MakeEngineRelayOutlet(QuicEngine* engine,
                                                                       RylRelayCtrl* ctrl) {
  return std::make_unique<EngineRelayOutlet>(engine, ctrl);
}

// Without an engine only the connection is made and |events| stays empty. The outlet gives the
// events a way to the relay control; the opposite direction is set by SetRelayEventHandle, which
// is not called here.
RelayControl MakeRylRelayControl(RylQuicSocketSystem* system, QuicEngine* engine) {
  RelayControl control;
  auto ctrl = std::make_unique<RylRelayCtrl>(system);
  if (engine != nullptr) {
    control.events = std::make_unique<RylQuicRelayEventHandle>(
        MakeEngineRelayOutlet(engine, ctrl.get()),
        oxa::param::system_protocol_thread_num().value() + 2);
  }
  // Moved only after the outlet took its raw pointer. The move changes the owner, not the object's
  // address, so that pointer remains valid while |control.ctrl| holds the object.
  control.ctrl = std::move(ctrl);
  return control;
}

}  // namespace net
