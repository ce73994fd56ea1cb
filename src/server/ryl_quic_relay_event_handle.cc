/*
 * Ties relay host ids to the connection, protocol thread and server that serve them, and carries
 * relay requests, answers and data between the two sides. Incoming data is posted to the host's
 * protocol thread, queued there per host, merged where possible and written to the server; a list
 * that cannot move is parked until processRelayDataCanWrite puts it back. The host table and the
 * thread slots are shared and guarded by host_lock_, whereas a buffer has no lock and must be
 * touched only on the thread that owns its slot. Answers skip the buffers and go to the outlet by
 * connection id. On deletion, buffered data goes first, then the binding, because the data is
 * found through the binding.
 */
#include "server/ryl_quic_relay_event_handle.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/message_loop.h"
#include "server/ryl_quic_server_primary_if.h"
#include "transport/guarded_post.h"
#include "transport/ryl_quic_socket_system.h"

namespace oxa {
namespace param {

// Created on first use and deliberately not deleted, so it can be read during static
// initialisation and shutdown alike.
Int32Parameter& System_RelayHandle() {
  static Int32Parameter* const parameter =
      new Int32Parameter("System", "RelayHandle", 0, nullptr, INT32_MIN, INT32_MAX);
  return *parameter;
}
[[maybe_unused]] static const bool registered_relay_handle = (System_RelayHandle(), true);

}  // namespace param
}  // namespace oxa

namespace net {

int32_t RelayQueryErrorCode(uint32_t relay_result) {
  switch (relay_result) {
    case 0: return 0;
    case 1: return 10007;
    case 2: return 10008;
    default: return 20000;
  }
}

// The extra byte covers the terminating zero, so the buffer must hold key_material_length + 1
// bytes. OPENSSL_cleanse is used because a plain memset just before the free may be optimised
// away.
RelayHostQueryResult::~RelayHostQueryResult() {
  if (key_material) OPENSSL_cleanse(key_material.get(), key_material_length + 1);
}

namespace {

const char* ThreadName() {
  base::MessageLoop* loop = base::MessageLoop::current();
  return loop ? loop->thread_name().c_str() : "(no loop)";
}

}  // namespace

// Slot indexes run from 0 to max_used_thread_ - 1. The clamp keeps them below
// MAX_REALY_TLS_BUFFER_NUM and leaves at least one slot: 0 or a negative count becomes 1.
RylQuicRelayEventHandle::RylQuicRelayEventHandle(std::unique_ptr<Outlet> outlet,
                                                 int32_t max_used_thread)
    : outlet_(std::move(outlet)), max_used_thread_(max_used_thread) {
  if (max_used_thread_ > MAX_REALY_TLS_BUFFER_NUM || max_used_thread_ < 1) {
    // A configuration with more protocol threads than buffer indexes: the
    // extra threads cannot bind (logged when they try).
    LOG(ERROR) << "RylQuicRelayEventHandle max_used_thread_ " << max_used_thread_
               << " outside 1.." << MAX_REALY_TLS_BUFFER_NUM << ", clamped";
    max_used_thread_ = max_used_thread_ < 1 ? 1 : MAX_REALY_TLS_BUFFER_NUM;
  }
  oxa::param::System_RelayHandle();
}

// Posted tasks capture this, so the guard they were posted with is released before the other
// members are destroyed.
RylQuicRelayEventHandle::~RylQuicRelayEventHandle() { life_.reset(); }

// Read from the parameter at each call. Levels above 1 log requests and registrations, levels
// above 3 log the data path as well.
int32_t RylQuicRelayEventHandle::LogLevel() const {
  return oxa::param::System_RelayHandle().value();
}

void RylQuicRelayEventHandle::CheckGatewayMode(const char* operation) const {
  int32_t mode = outlet_->WorkMode();
  CHECK(mode == RYL_FGW || mode == RYL_BGW)
      << operation << " container()->WorkMode() == RYL_FGW || container()->WorkMode() == RYL_BGW";
}

// The caller is not told of a failure. A dropped task takes its captures with it, so relay data
// carried by one is freed unsent.
void RylQuicRelayEventHandle::Post(base::MessageLoop* loop, std::function<void()> task) {
  if (!PostGuarded(RunnerOf(loop), life_, std::move(task))) {
    LOG(ERROR) << "RylQuicRelayEventHandle: the protocol thread is gone, task dropped";
  }
}

// ------------------------------------------------------------------ binding

bool RylQuicRelayEventHandle::BindHostId_ConnectionID(uint64_t connection_id, uint32_t host_id,
                                                      RylQuicServerPrimaryIf* server) {
  CheckGatewayMode("RylQuicRelayEventHandle::BindHostId_ConnectionID");
  base::MessageLoop* runtime = server->GetMessageLoopByQuicFd();
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::BindHostId_ConnectionID begin hostID="
            << host_id << " connection_id:" << connection_id << outlet_->ModeName()
            << " host=" << host_id << " quic_server=" << server << "( fd=" << server->GetSockFd()
            << " )on thread " << ThreadName();
  // Held exclusively over the lookup, the slot choice and the insert, so two threads binding at
  // once cannot claim the same empty slot.
  std::unique_lock<std::shared_mutex> lock(host_lock_);
  auto found = hosts_.find(host_id);
  if (found != hosts_.end()) {
    LOG(INFO) << "accessLog RylQuicRelayEventHandle::BindHostId_ConnectionID warning: hostID="
              << host_id << " has existed ";
    // Only the host's own connection binds its id, on its own thread.
    CHECK(found->second.shared.runtime == base::MessageLoop::current())
        << "pContext->runtime == base::MessageLoop::current()";
    // A repeated bind swaps only the server; the connection id, thread and slot of the first bind
    // stay.
    found->second.shared.server = server;
    return true;
  }
  // A thread already in the table keeps its slot, so all hosts of one thread share one buffer.
  // With slots {A, B, none, none}, thread B gets 1 and a new thread C gets 2. The search must not
  // stop at an empty slot before it has looked for the thread itself.
  int32_t index = -1;
  int32_t first_empty = -1;
  for (int32_t i = 0; i < max_used_thread_; ++i) {
    if (runtime_[i] == runtime) {
      index = i;
      break;
    }
    if (runtime_[i] == nullptr && first_empty < 0) first_empty = i;
  }
  if (index < 0 && first_empty >= 0) {
    index = first_empty;
    // The slot belongs to the thread, not to the host: neither unbind method clears it, so later
    // binds on this thread find it again.
    runtime_[index] = runtime;
  }
  // No slot is left for this thread. Returning before the insert leaves the host unbound, so its
  // data and answers will be dropped by the lookups.
  if (index < 0) {
    LOG(ERROR) << "protocol_msgloop_runtime is too little ,not found free message loop buffer";
    for (int32_t i = 0; i < max_used_thread_; ++i) {
      LOG(ERROR) << "protocol_msgloop_runtime thread index " << i << " : "
                 << (runtime_[i] ? runtime_[i]->thread_name() : std::string("(none)"));
    }
    return false;
  }
  hosts_[host_id].shared = RelayHostContext{connection_id, runtime, server, index};
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::BindHostId_ConnectionID hostID=" << host_id
            << " connection_id:" << connection_id << outlet_->ModeName() << " host=" << host_id
            << " quic_server=" << server << "( fd=" << server->GetSockFd() << " )on thread "
            << ThreadName() << " buffer=" << index;
  return true;
}

// The host id alone selects the entry; the connection id serves the log. An unknown host is only
// logged, so a second call does no harm. The inner scope releases the lock before logging.
void RylQuicRelayEventHandle::UnBindHostId_ConnectionID(uint64_t connection_id,
                                                        uint32_t host_id) {
  CheckGatewayMode("RylQuicRelayEventHandle::UnBindHostId_ConnectionID");
  size_t erased;
  {
    std::unique_lock<std::shared_mutex> lock(host_lock_);
    erased = hosts_.erase(host_id);
  }
  if (erased) {
    LOG(INFO) << "accessLog UnBindHostId_ConnectionID,connection_id=" << connection_id
              << ",host=" << host_id << " ";
  } else {
    LOG(INFO) << "UnBindHostId_ConnectionID,connection_id=" << connection_id << ",host="
              << host_id << " not found";
  }
}

// The server is compared because a rebind may have put a newer one in the entry; the older
// server's late goodbye must not remove that binding.
void RylQuicRelayEventHandle::UnBindServer(uint32_t host_id, RylQuicServerPrimaryIf* server) {
  std::unique_lock<std::shared_mutex> lock(host_lock_);
  auto found = hosts_.find(host_id);
  if (found != hosts_.end() && found->second.shared.server == server) hosts_.erase(found);
}

// Copies the context out, so no reference into the table survives the lock. The copy can go stale
// at once, which is why posted tasks look the host up again when they run.
bool RylQuicRelayEventHandle::GetMessageLoopByRelayHostID(uint32_t host_id,
                                                          RelayHostContext* out) {
  std::shared_lock<std::shared_mutex> lock(host_lock_);
  auto found = hosts_.find(host_id);
  if (found == hosts_.end()) {
    LOG(WARNING) << "warning QuicEngine::GetMessageLoopByRelayHostID host not found ,hostID="
                 << host_id;
    return false;
  }
  *out = found->second.shared;
  return true;
}

// The shared lock is needed because a bind on another thread may be writing a slot. The result is
// -1 for a thread on which no host was ever bound.
int32_t RylQuicRelayEventHandle::BufferIndexOf(base::MessageLoop* loop) const {
  std::shared_lock<std::shared_mutex> lock(host_lock_);
  for (int32_t i = 0; i < max_used_thread_; ++i) {
    if (runtime_[i] == loop) return i;
  }
  return -1;
}

// ----------------------------------------------------------------- requests

void RylQuicRelayEventHandle::StartHostQueryRequest(uint32_t host_id, uint32_t transaction_id) {
  if (LogLevel() > 1) LOG(INFO) << "RylQuicRelayEventHandle::StartHostQueryRequest hostID=" << host_id;
  // Two 32-bit values in native byte order, host id first, 8 bytes in all. The record is on the
  // stack, so SendRequest must be finished with it on return.
  uint32_t record[2] = {host_id, transaction_id};
  outlet_->SendRequest(kRelayRequestHostQuery, reinterpret_cast<const char*>(record),
                       sizeof(record));
}

void RylQuicRelayEventHandle::StartHostRegisterRequest(uint32_t host_id) {
  if (LogLevel() > 1) {
    LOG(INFO) << "RylQuicRelayEventHandle::StartHostRegisterRequest hostID=" << host_id;
  }
  outlet_->SendRequest(kRelayRequestHostRegister, reinterpret_cast<const char*>(&host_id),
                       sizeof(host_id));
}

// The record is a 16-byte head of four 32-bit values, then the transport key, then the auth key.
// With key lengths 32 and 16 it is 64 bytes long, the transport key starting at 16 and the auth
// key at 48.
void RylQuicRelayEventHandle::StartAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                                                    uint32_t transport_key_length,
                                                    uint32_t auth_key_length,
                                                    const char* transport_key,
                                                    const char* auth_key) {
  if (LogLevel() > 1) LOG(INFO) << "RylQuicRelayEventHandle::StartAddNewKeyRequest hostID=" << host_id;
  std::vector<char> record(16 + static_cast<size_t>(transport_key_length) + auth_key_length);
  uint32_t head[4] = {host_id, transaction_id, transport_key_length, auth_key_length};
  memcpy(record.data(), head, sizeof(head));
  // An absent key may come with a null pointer, which memcpy must not be given even for zero
  // bytes; hence the length tests.
  if (transport_key_length) memcpy(record.data() + 16, transport_key, transport_key_length);
  if (auth_key_length) {
    memcpy(record.data() + 16 + transport_key_length, auth_key, auth_key_length);
  }
  outlet_->SendRequest(kRelayRequestNewKeys, record.data(), record.size());
  // The vector would free its memory with the keys still in it, so they are wiped once the request
  // has been handed over.
  OPENSSL_cleanse(record.data(), record.size());
}

void RylQuicRelayEventHandle::StartSetCurrentKeyRequest(uint32_t host_id) {
  if (LogLevel() > 1) {
    LOG(INFO) << "RylQuicRelayEventHandle::StartSetCurrentKeyRequest hostID=" << host_id;
  }
  outlet_->SendRequest(kRelayRequestSetCurrentKey, reinterpret_cast<const char*>(&host_id),
                       sizeof(host_id));
}

// ------------------------------------------------------------------ answers

void RylQuicRelayEventHandle::Deliver(uint32_t host_id, const char* operation,
                                      const char* missing,
                                      std::unique_ptr<RelayResponseEvent> event) {
  RelayHostContext context;
  // An answer can arrive after its host was unbound. The event is then destroyed on return, and
  // for a host query that also wipes the key material.
  if (!GetMessageLoopByRelayHostID(host_id, &context)) {
    LOG(ERROR) << operation << missing << host_id << " not found";
    return;
  }
  outlet_->ForwardProtocolMessage(context.connection_id, std::move(event));
}

void RylQuicRelayEventHandle::processHostQueryResponse(const RelayQueryHostResp& answer,
                                                       std::unique_ptr<uint8_t[]> keys,
                                                       size_t keys_length) {
  auto event = std::make_unique<RelayHostQueryResult>();
  event->host_id = answer.host_id;
  event->transaction_id = answer.transaction_id;
  event->relay_result = answer.result;
  // Both forms travel on: a relay result of 1, say, arrives as relay_result 1 with error_code
  // 10007. Failed queries are delivered like good ones.
  event->error_code = RelayQueryErrorCode(answer.result);
  event->key_material = std::move(keys);
  // Tests the event's pointer because keys has just been moved from. Without a buffer the length
  // is forced to 0, so the two fields agree.
  event->key_material_length = event->key_material ? keys_length : 0;
  event->next_send_hop = answer.next_send_hop;
  event->next_recv_hop = answer.next_recv_hop;
  event->master_key_length = answer.master_key_length;
  event->transport_key_length = answer.transport_key_length;
  event->auth_key_length = answer.auth_key_length;
  event->remain_valid_time = answer.remain_valid_time;
  Deliver(answer.host_id, "RylQuicRelayEventHandle::processHostQueryResponse",
          " error ,hostID ", std::move(event));
}

void RylQuicRelayEventHandle::processRelayHostRegister(uint64_t connection_id, uint32_t host_id,
                                                       bool registered) {
  if (LogLevel() > 1) {
    LOG(INFO) << "RylQuicRelayEventHandle::processRelayHostRegister hostID=" << host_id
              << " registerOk=" << registered << " on" << outlet_->ModeName();
  }
  auto event = std::make_unique<RelayHostRegisterResult>();
  // This is the caller's connection id, carried as data; Deliver picks the route from the id bound
  // to the host. A failed registration is delivered too, with registered 0.
  event->connection_id = connection_id;
  event->host_id = host_id;
  event->registered = registered ? 1 : 0;
  Deliver(host_id, "RylQuicRelayEventHandle::processHostQueryResponse", " error ,hostID ",
          std::move(event));
}

void RylQuicRelayEventHandle::processAddNewKeyResponse(uint32_t host_id,
                                                       uint32_t transaction_id,
                                                       uint32_t result) {
  auto event = std::make_unique<RelayNewKeyResult>();
  event->host_id = host_id;
  event->transaction_id = transaction_id;
  // Passed on as the relay gave it, without the mapping that host queries get.
  event->relay_result = result;
  Deliver(host_id, "RylQuicRelayEventHandle::processAddNewKeyResponse", " error ,hostID ",
          std::move(event));
}

// ------------------------------------------------------ deletion, shutdown

void RylQuicRelayEventHandle::SendDeleteHostReq(uint32_t host_id, int32_t reason) {
  RelayHostContext context;
  if (!GetMessageLoopByRelayHostID(host_id, &context)) {
    LOG(INFO) << "RylQuicRelayEventHandle::SendDeleteHostReq unknown hostId=" << host_id;
    return;
  }
  // On the host's own thread the deletion is complete on return; from any other thread it is only
  // queued.
  if (context.runtime == base::MessageLoop::current()) {
    DeleteHost(context.connection_id, host_id, reason);
    return;
  }
  LOG(INFO) << "RylQuicRelayEventHandle::SendDeleteHostReq connectionId=" << context.connection_id
            << " base::MessageLoop::current()=" << base::MessageLoop::current()
            << " context current buffer index=" << context.buffer_index
            << " context->runtime=" << context.runtime;
  uint64_t c = context.connection_id;
  // The values are copied into the task because context is a local that is gone by the time the
  // task runs.
  Post(context.runtime, [this, c, host_id, reason] { DeleteHost(c, host_id, reason); });
}

void RylQuicRelayEventHandle::DeleteHost(uint64_t connection_id, uint32_t host_id,
                                         int32_t reason) {
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::DeleteHost " << " connection_id:"
            << connection_id << " on" << outlet_->ModeName() << " host=" << host_id;
  // Must come before the unbind: the buffered data is located through the host's thread and slot,
  // and without the binding it would stay in the buffer. The relay is told last, when nothing
  // local refers to the host any more.
  DeleteRelayBufferData(host_id);
  UnBindHostId_ConnectionID(connection_id, host_id);
  outlet_->DeleteHostAtRelay(connection_id, host_id, reason);
}

void RylQuicRelayEventHandle::SendShutDownRequest(uint32_t host_id) {
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::SendShutDownRequest hostID=" << host_id
            << " on" << outlet_->ModeName();
  RelayHostContext context;
  if (!GetMessageLoopByRelayHostID(host_id, &context)) return;
  uint64_t c = context.connection_id;
  if (context.runtime == base::MessageLoop::current()) {
    HandleShutDownRequest(c, host_id);
    return;
  }
  Post(context.runtime, [this, c, host_id] { HandleShutDownRequest(c, host_id); });
}

void RylQuicRelayEventHandle::HandleShutDownRequest(uint64_t connection_id, uint32_t host_id) {
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::HandleShutDownRequest connection_id="
            << connection_id << "  hostID=" << host_id << " on" << outlet_->ModeName();
  // DeleteHost clears the buffer again, which is harmless: the second round finds no list and logs
  // a count of 0.
  DeleteRelayBufferData(host_id);
  DeleteHost(connection_id, host_id, kRelayDeleteShutdown);
  // The server goes after the unbind, so a later send pass on this thread no longer finds a
  // context pointing to it.
  SendDeleteQuicServerReq(host_id, kRelayDeleteShutdown);
}

void RylQuicRelayEventHandle::SendDeleteQuicServerReq(uint32_t host_id, int32_t /*reason*/) {
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::SendDeleteQuicServerReq hostID=" << host_id
            << " on" << outlet_->ModeName();
  // The cause is kCauseRelayShutdown whatever reason the caller gave.
  outlet_->RemoveServerByHost(host_id, kCauseRelayShutdown);
}

// Called on the host's thread, as DeleteHost does, it frees the data before returning. From
// another thread the work is posted, and BlockRelayData then needs the host to be still bound when
// it runs.
void RylQuicRelayEventHandle::DeleteRelayBufferData(uint32_t host_id) {
  RelayHostContext context;
  if (!GetMessageLoopByRelayHostID(host_id, &context)) {
    LOG(WARNING) << "warning RylQuicRelayEventHandle::BlockRelayData host ID not found "
                 << host_id;
    return;
  }
  if (context.runtime == base::MessageLoop::current()) {
    BlockRelayData(host_id);
    return;
  }
  Post(context.runtime, [this, host_id] { BlockRelayData(host_id); });
}

// ----------------------------------------------------------------- delivery

void RylQuicRelayEventHandle::PostRelayHostData(const RelayHostContext& context,
                                                uint32_t host_id,
                                                std::unique_ptr<RelayDataList> list,
                                                uint32_t sequence) {
  CHECK(context.buffer_index >= 0 && context.buffer_index < MAX_REALY_TLS_BUFFER_NUM)
      << "hostContext->protocol_buffer_pool_index < MAX_BUFFER_NUM";
  // std::function needs a copyable callable and a unique_ptr capture is not one, so the list
  // travels inside a shared_ptr. The task moves it out when it runs; if the task is dropped, the
  // list is freed with it.
  auto shared = std::make_shared<std::unique_ptr<RelayDataList>>(std::move(list));
  int32_t index = context.buffer_index;
  Post(context.runtime, [this, host_id, shared, index, sequence] {
    AddRelayHostDataInd(host_id, std::move(*shared), index, sequence);
  });
}

void RylQuicRelayEventHandle::AddRelayHostDataInd(uint32_t host_id,
                                                  std::unique_ptr<RelayDataList> list,
                                                  int32_t buffer_index, uint32_t sequence) {
  CHECK(buffer_index < max_used_thread_) << "buffer_index < max_used_thread_";
  CHECK(buffer_index >= 0) << "buffer_index >= 0";
  if (LogLevel() > 3) {
    LOG(INFO) << "RylQuicRelayEventHandle::AddRelayHostDataInd handled,hostID=" << host_id
              << " buffer_index=" << buffer_index << " msg_seq=" << sequence << " on:"
              << outlet_->ModeName();
  }
  // Looked up again because the host may have been unbound while the task was queued; the list is
  // then freed on return.
  RelayHostContext context;
  if (!GetMessageLoopByRelayHostID(host_id, &context)) {
    LOG(INFO) << "RylQuicRelayEventHandle::AddRelayHostDataInd failed,hostID=" << host_id;
    return;
  }
  Buffer& buffer = buffers_[buffer_index];
  // The index also finds a parked list, since parking leaves its entry in place. New data is thus
  // appended behind the blocked data and cannot overtake it.
  auto found = buffer.host_lists.find(host_id);
  if (found != buffer.host_lists.end()) {
    RelayDataList& nodes = found->second->nodes;
    size_t before = nodes.size();
    for (auto& node : *list) nodes.push_back(std::move(node));
    if (LogLevel() > 3) {
      LOG(INFO) << "RylQuicRelayEventHandle::AddRelayHostDataInd append list in first head ,hostID="
                << host_id << " change list size added from " << before << " to "
                << nodes.size() << " head=" << found->second;
    }
  } else {
    auto pending = std::make_unique<PendingList>();
    pending->host = host_id;
    pending->nodes = std::move(*list);
    // host_lists holds a plain pointer while the pool owns the list, so the pointer is taken
    // before the move below. Whoever frees a list must erase its entry too.
    buffer.host_lists[host_id] = pending.get();
    if (LogLevel() > 3) {
      LOG(INFO) << "RylQuicRelayEventHandle::AddRelayHostDataInd add list in first head ,hostID="
                << host_id << " head=" << pending.get();
    }
    buffer.pool.push_back(std::move(pending));
  }
  StartSendAllRelayData(buffer_index);
}

void RylQuicRelayEventHandle::StartSendAllRelayData(int32_t b) {
  Buffer& buffer = buffers_[b];
  if (LogLevel() > 3) {
    LOG(INFO) << "RylQuicRelayEventHandle::StartSendAllRelayData(" << outlet_->ModeName() << ")["
              << b << "] protocol_buffer_pool_ size=" << buffer.pool.size() << " begin";
  }
  // With waiting set, a continuation is already posted and will pick up whatever has been queued
  // meanwhile.
  if (buffer.pool.empty() || buffer.waiting) return;
  int32_t delivered = 0;
  uint64_t bytes = 0;
  bool stopped = false;
  for (auto it = buffer.pool.begin(); it != buffer.pool.end();) {
    // Caps the work of one pass so that other tasks of the thread get their turn. The count runs
    // over all lists, so earlier hosts use up the allowance of later ones.
    if (delivered >= kRelayMessagesPerPass) {
      stopped = true;
      break;
    }
    PendingList* list = it->get();
    RelayHostContext context;
    if (list->nodes.empty() || !GetMessageLoopByRelayHostID(list->host, &context)) {
      // Data for a host unbound since is freed unwritten.
      auto own = buffer.host_lists.find(list->host);
      // The entry is erased only if it still points to this list; it may be missing or belong to
      // another one.
      if (own != buffer.host_lists.end() && own->second == list) buffer.host_lists.erase(own);
      it = buffer.pool.erase(it);
      continue;
    }
    // A list in the pool must be the one indexed for its host. If not, new data would go to a
    // different list and the order would be lost, so the process stops here.
    auto own = buffer.host_lists.find(list->host);
    if (own == buffer.host_lists.end() || own->second != list) {
      LOG(ERROR) << "keepHostContext->protocol_list addr= "
                 << (own == buffer.host_lists.end() ? nullptr : own->second)
                 << " buffer_list=" << list;
      CHECK(false) << "keepHostContext->protocol_list == buffer_list";
    }
    ReClaimAndMergeRelayData(list);
    SendListData(context, list, &bytes, &delivered);
    // An emptied list is dropped from both the index and the pool. The next data for the host
    // starts a fresh one.
    if (list->nodes.empty()) {
      buffer.host_lists.erase(own);
      it = buffer.pool.erase(it);
    } else if (delivered == 0) {
      // Parked under its connection until that can write again. delivered counts the whole pass,
      // so this happens only while no message has been completed in it, though part of one may
      // have gone: 400 of 1000 bytes taken still counts as 0. Otherwise the list stays in the pool
      // for the next pass. Its index entry is kept either way.
      buffer.blocked[context.connection_id] = std::move(*it);
      it = buffer.pool.erase(it);
    } else {
      ++it;
    }
  }
  // A full pass that reached the end with data left must still come back:
  // nothing else may arrive to start the next one.
  if (!stopped && delivered >= kRelayMessagesPerPass && !buffer.pool.empty()) stopped = true;
  if (stopped) {
    // Until the posted task runs, newly arriving data is only queued and starts no pass of its
    // own.
    buffer.waiting = true;
    Post(base::MessageLoop::current(), [this, b] {
      LOG(INFO) << "StartSendAllRelayData continue on buffer index " << b << " on "
                << ThreadName();
      // Cleared before the call, or the pass would return at once on its own waiting test.
      buffers_[b].waiting = false;
      StartSendAllRelayData(b);
    });
  }
  VLOG(1) << " StartSendAllRelayData " << b << " send_packet_cnt " << delivered;
  if (LogLevel() > 3) {
    LOG(INFO) << "RylQuicRelayEventHandle::StartSendAllRelayData(" << outlet_->ModeName() << ")["
              << b << "] return total_send_size=" << bytes << " total_send_packet=" << delivered;
  }
}

void RylQuicRelayEventHandle::SendListData(const RelayHostContext& context, PendingList* list,
                                           uint64_t* bytes, int32_t* delivered) {
  while (!list->nodes.empty()) {
    if (*delivered > kRelayMessagesPerPass) {
      VLOG(1) << " max send packet arrived ,connectionId " << context.connection_id << " on "
              << ThreadName();
      return;
    }
    RelayDataNode& node = *list->nodes.front();
    CHECK(context.server) << "server";
    // Sending resumes where the last write stopped. For a 1000-byte node with 400 sent, 600 are
    // offered; if 250 are taken, the total becomes 650 and the loop offers the remaining 350.
    size_t offered = node.length - node.total_sendlen;
    int32_t taken = DoProtocolSendData(node.message->type(), context.server,
                                       node.data + node.total_sendlen, offered,
                                       context.connection_id);
    // A negative result counts as nothing taken, so the node is kept and retried later. The cap at
    // offered keeps total_sendlen from passing length, which would make the next subtraction wrap.
    size_t accepted = taken > 0 ? static_cast<size_t>(taken) : 0;
    if (accepted > offered) accepted = offered;
    if (LogLevel() > 3) {
      LOG(INFO) << "RylQuicRelayEventHandle::DumpSendPacketDetailInfor(" << outlet_->ModeName()
                << ")Node total_datalen=" << node.length << " ,input len = " << offered
                << " send len =" << accepted << (accepted < offered ? "wait pending" : "");
    }
    node.total_sendlen += accepted;
    *bytes += accepted;
    // Tested before the blocked case, so an empty node, with 0 offered and 0 accepted, is
    // completed instead of blocking the list for good.
    if (node.total_sendlen == node.length) {
      list->nodes.pop_front();
      ++*delivered;
      continue;
    }
    // Only a write that takes nothing means blocked. After a partial one the loop tries again.
    if (accepted == 0) {
      VLOG(1) << "RylQuicRelayEventHandle::SendListData" << " sent blocked  ,connectionId="
              << context.connection_id << " bufferIndex=" << context.buffer_index;
      return;
    }
  }
}

int32_t RylQuicRelayEventHandle::DoProtocolSendData(uint8_t message_type,
                                                    RylQuicServerPrimaryIf* server,
                                                    const uint8_t* data, size_t length,
                                                    uint64_t connection_id) {
  // Any type other than datagram and control goes out on the data stream.
  int32_t stream = kRelayStreamData;
  if (message_type == RYL_RELAY_MSG_DATA_GRAM_IND) stream = kRelayStreamDatagram;
  if (message_type == RYL_RELAY_MSG_CONTROL_INDICATIION) stream = kRelayStreamControl;
  struct iovec piece;
  // iovec has no const form; the cast is only there to fit its field.
  piece.iov_base = const_cast<uint8_t*>(data);
  piece.iov_len = length;
  return server->writeData(connection_id, stream, &piece, 1);
}

void RylQuicRelayEventHandle::ReClaimAndMergeRelayData(PendingList* list) {
  RelayDataList& nodes = list->nodes;
  if (LogLevel() > 3) {
    LOG(INFO) << "RylQuicRelayEventHandle::ReClaimAndMergeRelayData" << " begin ,list size="
              << nodes.size() << " on:" << outlet_->ModeName();
  }
  // The list must not be empty, which the caller has checked. The reference is to the node itself
  // rather than its place in the list, so erasing later nodes does not disturb it.
  RelayDataNode& head = *nodes.front();
  // A head that has been partly sent cannot be rebuilt, as its offset refers to the old buffer.
  // One already merged is not copied a second time.
  if (head.merged || head.total_sendlen != 0 ||
      head.message->type() != RYL_RELAY_MSG_DATA_STREAM_IND) {
    if (LogLevel() > 3) {
      LOG(INFO) << "RylQuicRelayEventHandle::ReClaimAndMergeRelayData has merged ,total_datalen= "
                << head.length;
    }
    return;
  }
  // One stream node alone gains nothing from a copy.
  bool any = false;
  // Looks for at least one later stream node with the head's target that would fit. The walk below
  // is stricter and may stop before reaching it; the copy then holds the head's data alone, which
  // is still correct.
  for (size_t i = 1; i < nodes.size() && !any; ++i) {
    any = nodes[i]->message->type() == RYL_RELAY_MSG_DATA_STREAM_IND &&
          nodes[i]->host == head.host && head.length + nodes[i]->length <= kRelayMergeLimit;
  }
  if (!any) return;
  auto merged = std::make_unique<RelayMessage>(head.message->data()[0], head.message->type(),
                                               kRelayMergedMessageSize - kRelayHeaderSize);
  uint8_t* out = merged->data();
  // The head's first 12 bytes are kept as the prefix of the new message, and the joined payload
  // starts right after them.
  memcpy(out, head.message->data(), 12);
  memcpy(out + 12, head.data, head.length);
  // A known value is planted in the buffer before the walk and compared after it, so a copy that
  // ran over it stops the process. memcpy is used because the offset need not be aligned.
  memcpy(out + kRelayMergeGuardOffset, &kRelayMergeGuard, sizeof(kRelayMergeGuard));
  size_t total = head.length;
  // Nodes of other types are stepped over and stay in the list, so stream data behind them moves
  // up into the head. The index is not advanced after an erase, because the next node slides into
  // the same place.
  for (size_t i = 1; i < nodes.size();) {
    RelayDataNode& node = *nodes[i];
    if (node.message->type() != RYL_RELAY_MSG_DATA_STREAM_IND) {
      ++i;
      continue;
    }
    // Ends the walk instead of skipping the node: a smaller one further back would otherwise get
    // ahead of it and break the byte order of the stream.
    if (total + node.length > kRelayMergeLimit) break;
    // The walk compares the redirected targets: data for a master and for
    // its uplink slave may share a list; another target ends the walk.
    if (node.host != head.host) break;
    // With a head of 500 bytes, a following node of 300 lands at offset 512 and total becomes 800.
    memcpy(out + 12 + total, node.data, node.length);
    total += node.length;
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
  }
  uint32_t guard;
  memcpy(&guard, out + kRelayMergeGuardOffset, sizeof(guard));
  CHECK(head.total_sendlen == 0) << "pHeadNode->total_sendlen == 0";
  CHECK(guard == kRelayMergeGuard) << "*pMagicCheck == magic_check";
  // Replacing the message releases the old one that head.data still points into, so this waits
  // until the copying is done and data is redirected straight after.
  head.message = std::move(merged);
  head.data = head.message->data() + 12;
  head.length = total;
  head.merged = true;
  if (LogLevel() > 3) {
    LOG(INFO) << "RylQuicRelayEventHandle::ReClaimAndMergeRelayData end ,list size="
              << nodes.size() << " total datalen=" << total;
  }
}

void RylQuicRelayEventHandle::processRelayDataCanWrite(uint64_t connection_id,
                                                       base::MessageLoop* loop) {
  if (loop == nullptr) {
    LOG(ERROR) << "RylQuicRelayEventHandle::processRelayDataCanWrite connection_id="
               << connection_id << " without a message loop";
    return;
  }
  // The buffer belongs to the given thread, so a call from elsewhere is posted there and starts
  // over.
  if (loop != base::MessageLoop::current()) {
    Post(loop, [this, connection_id, loop] { processRelayDataCanWrite(connection_id, loop); });
    return;
  }
  int32_t b = BufferIndexOf(loop);
  if (b < 0) return;
  Buffer& buffer = buffers_[b];
  // A leftover waiting mark would make the pass below return at once. A continuation already
  // posted still runs later and sends what is left, or finds the pool empty.
  buffer.waiting = false;
  VLOG(1) << "RylQuicRelayEventHandle::processRelayDataCanWrite"
          << " sent blocked  is released ,connectionId=" << connection_id << " bufferIndex=" << b;
  // The parked list joins the end of the pool, behind other hosts, with its own nodes still in
  // order. Its index entry was never removed, so the check in the send pass holds.
  auto parked = buffer.blocked.find(connection_id);
  if (parked != buffer.blocked.end()) {
    buffer.pool.push_back(std::move(parked->second));
    buffer.blocked.erase(parked);
  }
  // Runs even when nothing was parked, since a list that blocked after others had got through was
  // left in the pool.
  StartSendAllRelayData(b);
}

void RylQuicRelayEventHandle::BlockRelayData(uint32_t host_id) {
  CheckGatewayMode("RylQuicRelayEventHandle::BlockRelayData");
  RelayHostContext context;
  if (!GetMessageLoopByRelayHostID(host_id, &context)) {
    LOG(WARNING) << "warning RylQuicRelayEventHandle::BlockRelayData host ID not found "
                 << host_id;
    return;
  }
  // The buffer has no lock, so freeing a list from a different thread could pull it from under a
  // running send pass. This is treated as fatal.
  if (base::MessageLoop::current() != context.runtime) {
    LOG(ERROR) << "RylQuicRelayEventHandle::BlockRelayData host ID " << host_id
               << " call enviroment error";
    CHECK(false) << "base::MessageLoop::current() == context->runtime";
  }
  Buffer& buffer = buffers_[context.buffer_index];
  auto found = buffer.host_lists.find(host_id);
  PendingList* list = found == buffer.host_lists.end() ? nullptr : found->second;
  LOG(INFO) << "accessLog RylQuicRelayEventHandle::DeleteRelayBufferedData hostID=" << host_id
            << " on" << outlet_->ModeName() << " buffer pool index=" << context.buffer_index
            << " list addr=" << list;
  size_t freed = 0;
  if (list != nullptr) {
    // Counted now because the list no longer exists when the closing message is logged.
    freed = list->nodes.size();
    if (LogLevel() > 1) {
      LOG(INFO) << "RylQuicRelayEventHandle::BlockRelayData hostID=" << host_id
                << " size=" << freed;
    }
    // The index entry goes before the list it points to, so no lookup can reach freed memory.
    buffer.host_lists.erase(found);
    // A list is owned either by blocked or by the pool. It is searched for by address because
    // blocked is keyed by connection, not by host.
    for (auto it = buffer.blocked.begin(); it != buffer.blocked.end(); ++it) {
      if (it->second.get() == list) {
        buffer.blocked.erase(it);
        // Marks the list as already freed, so the pool is not searched for it.
        list = nullptr;
        break;
      }
    }
    if (list != nullptr) {
      for (auto it = buffer.pool.begin(); it != buffer.pool.end(); ++it) {
        if (it->get() == list) {
          buffer.pool.erase(it);
          break;
        }
      }
    }
  }
  LOG(INFO) << "accessLog RylQuicRelayEventHandle delete buffer data finished ,buffer pool cnt="
            << buffer.pool.size() << " delete cnt=" << freed;
}

// These accessors read the buffer without a lock, so call them on its own thread or while that
// thread is idle.
size_t RylQuicRelayEventHandle::pool_size_for_test(int32_t b) const {
  return buffers_[b].pool.size();
}

bool RylQuicRelayEventHandle::parked_for_test(int32_t b, uint64_t connection_id) const {
  return buffers_[b].blocked.count(connection_id) != 0;
}

bool RylQuicRelayEventHandle::waiting_for_test(int32_t b) const { return buffers_[b].waiting; }

}  // namespace net
