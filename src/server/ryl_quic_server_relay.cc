// RylQuicServer: the relay coordination of a layer-one server. Before it
// accepts a device it asks the relay about the host (state, hops, keys);
// after the handshake it registers the host, a multi-host master only once
// all its slaves are up; it hands new keys and the current-key choice to the
// relay. The relay's answers come back as relay response events.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_relay.h"
#include "engine/registered_parameters.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/ryl_relay_ctrl.h"
#include "tolm/l2_data_req_socket.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// Four random bytes make an id that ties a relay answer to the request it belongs to. Ids are not
// checked against earlier ones.
uint32_t RandomTransactionId() {
  uint32_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    LOG(ERROR) << "RylQuicServer: no random transaction id";
  }
  return id;
}

// The relay event handling's key-response event at the key exchange.
constexpr int32_t KE_EVT_RELAY_ADD_NEW_KEY_RESP = 16;
// The comparison with this floor is strict: descriptor value 0x3FFFFFFF does not count as uplink,
// 0x40000000 does.
constexpr uint64_t kUplinkDescriptorFloor = 0x3FFFFFFF;
// Clears bits 28 to 30, the same bits SetSlaveConnected uses as its slot number, and keeps bit 31
// and the low 28 bits. A slave's 0xA0000005 becomes the master's 0x80000005.
constexpr uint32_t kMasterHostMask = 0x8FFFFFFF;

}  // namespace

// The event handling is looked up through the engine on each call and can be null, so callers test
// the result before using it.
RylQuicRelayEventHandle* RylQuicServer::RelayEvents() const {
  return RylQuicRelayEventHandle::Of(engine());
}

// --------------------------------------------------------------- host query

void RylQuicServer::StartHostQuery() {
  const uint32_t host = tag_host_id();
  RylQuicRelayEventHandle* events = RelayEvents();
  if (events == nullptr) {
    LOG(ERROR) << "RylQuicServer::StartHostQuery connection_id:" << conn_id_ << " host_id:" << host
               << " no relay event handling on this engine";
    CloseOnError(kCauseUnknownHostState);
    return;
  }
  // Binding comes before the query, and a refused binding closes the connection without any
  // request going out or any timer being started.
  if (!events->BindHostId_ConnectionID(conn_id_, host, this)) {
    CloseOnError(kCauseUnknownHostState);
    return;
  }
  // The id and the waiting flag must both be set before the request is sent, because
  // ProcessRelayQueryHostResponse drops an answer that finds the flag down or a different id.
  host_query_transaction_id_ = RandomTransactionId();
  host_query_waiting_ = true;
  // The connection has no session (and no alarm) until the answer: a lost
  // or mismatched answer must not hold it for ever.
  const int64_t seconds = 2 * static_cast<int64_t>(oxa::param::system_quic_connection_timeout().value());
  if (base::MessageLoop* loop = GetMessageLoopByQuicFd()) {
    // The timer is not cancelled when the answer comes. It carries the id of its own query
    // instead, so a late firing finds the flag down or another id and does nothing.
    loop->PostDelayedTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicServer::OnHostQueryTimeout"),
                          base::BindOnce(&RylQuicServer::OnHostQueryTimeout, GetWeakPtr(),
                                         host_query_transaction_id_),
                          base::TimeDelta::FromSeconds(seconds));
  }
  events->StartHostQueryRequest(host, host_query_transaction_id_);
}

// Ends the connection only if this very query is still unanswered. An answer already handled, a
// newer query or a closed session each make the call a no-op.
void RylQuicServer::OnHostQueryTimeout(uint32_t transaction_id) {
  if (!host_query_waiting_ || transaction_id != host_query_transaction_id_ ||
      quic_session_state_ == SESSION_CLOSED) {
    return;
  }
  // With the flag down, an answer that arrives after the timeout is dropped and cannot start a
  // connection that has been given up.
  host_query_waiting_ = false;
  LOG(ERROR) << "RylQuicServer::OnHostQueryTimeout connection_id:" << conn_id_
             << " host query timed out host_id=" << tag_host_id();
  CloseOnError(kCauseUnknownHostState);
}

// Carries a relay answer from whatever thread delivers it to the connection's loop. Ownership
// moves into the task, so the event is freed even if the server is gone when the task runs.
int32_t RylQuicServer::SendProtocolMessage(std::unique_ptr<RelayResponseEvent> event) {
  // The session state belongs to the connection's loop: the handling there
  // drops an event that comes after the close.
  LOG(INFO) << "RylQuicServer::SendProtocolMessage server id=" << conn_id_
            << " msg type: " << event->type;
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  // The return value is 0 here as well, so a caller cannot tell from it whether the event was
  // queued or discarded.
  if (loop == nullptr) return 0;
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicServer::HandleProtocolMessage"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicServer> server,
                        std::unique_ptr<RelayResponseEvent> e) {
                       if (server) server->HandleProtocolMessage(std::move(e));
                     },
                     GetWeakPtr(), std::move(event)));
  return 0;
}

// Runs on the connection's loop and sorts relay answers by type. The event stays owned here, so
// the pointers passed to the handlers are valid only during their call.
void RylQuicServer::HandleProtocolMessage(std::unique_ptr<RelayResponseEvent> event) {
  LOG(INFO) << "RylQuicServer::HandleProtocolMessage server id=" << conn_id_
            << " msg type: " << event->type;
  if (quic_session_state_ == SESSION_CLOSED) {
    LOG(WARNING) << "warning:RylQuicServer::HandleProtocolMessage in close status,server id="
                 << conn_id_ << " msg type: " << event->type;
    return;
  }
  CheckRunningThread();
  // The type value decides the static_cast in each case, with no runtime check. A sender must
  // therefore set the type that matches the structure it really allocated.
  switch (event->type) {
    case kRelayEventHostQuery:
      // This case does no session check because the session is created only as a result of this
      // answer; the other two cases need an existing one.
      ProcessRelayQueryHostResponse(static_cast<RelayHostQueryResult*>(event.get()));
      break;
    case kRelayEventHostRegister: {
      auto* r = static_cast<RelayHostRegisterResult*>(event.get());
      if (!session_) {
        LOG(ERROR) << "RylQuicServer::HandleProtocolMessage error, quic server session is "
                      "released, hostId="
                   << r->host_id;
        break;
      }
      // Only the low byte of registered counts as the yes or no: 0x101 means registered, while
      // 0x100 is masked to 0 and means refused.
      processRelayHostRegister(r->connection_id, r->host_id, (r->registered & 0xFF) != 0);
      break;
    }
    case kRelayEventNewKey: {
      auto* r = static_cast<RelayNewKeyResult*>(event.get());
      if (!session_) {
        LOG(ERROR) << "RylQuicServer::HandleProtocolMessage error, quic server session is "
                      "released, hostId=0";
        break;
      }
      // Only the answer to the latest key request may advance the key exchange. If a second key
      // was sent meanwhile, the first answer carries the older id and is dropped.
      if (r->transaction_id != add_new_key_transaction_id_) {
        LOG(INFO) << "RylQuicServer::HandleProtocolMessage" << ModeName() << " connection_id:"
                  << conn_id_ << " host_id:" << r->host_id
                  << " add new key response transaction_id mismatch, drop it! "
                  << " current transaction_id:" << add_new_key_transaction_id_
                  << " incoming transaction_id:" << r->transaction_id;
        break;
      }
      if (r->relay_result != 0) {
        LOG(ERROR) << "RylQuicServer::HandleProtocolMessage connection_id:" << conn_id_
                   << " Add new key failed in relay!";
        break;
      }
      // The key exchange receives the host id as four raw bytes in machine order. They live on
      // this stack frame, so they must be used before RunKeyExchange returns.
      uint32_t host = r->host_id;
      RunKeyExchange(KE_EVT_RELAY_ADD_NEW_KEY_RESP, reinterpret_cast<const char*>(&host),
                     sizeof(host));
      break;
    }
    default:
      break;
  }
}

// Finishes what StartHostQuery began: matches the answer, stores it, checks the held first packet
// against the expected hop and then opens the connection or closes with a cause. True is returned
// only for relay result 0; a deleted host gets its connection but still yields false.
bool RylQuicServer::ProcessRelayQueryHostResponse(RelayHostQueryResult* r) {
  LOG(INFO) << "accessLog RylQuicServer::ProcessRelayQueryHostResponse, " << " hostID=" << r->host_id
            << " transaction_id=" << r->transaction_id << " result=" << r->relay_result
            << " err=" << r->error_code << " next_send_hop=" << r->next_send_hop
            << " next_recv_hop=" << r->next_recv_hop << " master_key_length=" << r->master_key_length
            << " transport_key_length=" << r->transport_key_length
            << " auth_key_length=" << r->auth_key_length
            << " remain_valid_time=" << r->remain_valid_time;
  if (!host_query_waiting_ || r->transaction_id != host_query_transaction_id_) {
    LOG(INFO) << "drop query response since transaction id mismatch, current transaction_id:"
              << host_query_transaction_id_ << " incoming transaction_id:" << r->transaction_id;
    return false;
  }
  // Lowered as soon as the answer matches, so a duplicate answer is dropped and the pending
  // timeout does nothing.
  host_query_waiting_ = false;
  // The answer is saved before the hop check, which reads next_recv_hop_ as it stands after the
  // save, including a possible override to 0.
  SaveQueryHostResponse(r);
  QuicPacketNumber n = 0;
  // A missing first packet and an unreadable packet number are treated alike: both leave readable
  // false and end with the hop cause below.
  const bool readable =
      first_packet_ && PeekPacketNumber(first_packet_->data(), first_packet_->length(), &n);
  VLOG(1) << " recv_packet_number:" << n << " next_recv_hop from relay:" << next_recv_hop_;
  // This check precedes the look at the relay result, so an invalid host that also sends a wrong
  // hop is closed with the hop cause and not with the invalid host cause.
  if (!readable || !IsPacketNumberHop(n, next_recv_hop_)) {
    LOG(ERROR) << "RylQuicServer::ProcessRelayQueryHostResponse, received packet number mismatch "
                  "with next_recv_hop from relay! "
               << " host_id=" << r->host_id << " recv_packet_number=" << n
               << " next_recv_hop=" << next_recv_hop_;
    CloseOnError(kCauseNotPermittedHop);
    return false;
  }
  // Rounds the packet number down to the start of its hop. If the step were 1000, packet 3007
  // would give hop 3000, and 3001 would be the initial number tested below.
  const uint64_t hop = n - (n % kHopStep);
  switch (r->relay_result) {
    case 1:
      LOG(ERROR) << " invalid host! host_id:" << r->host_id;
      CloseOnError(kCauseInvalidHost);
      return false;
    case 0:
    case 2:
      if (r->relay_result == 2) LOG(INFO) << " deleted host! host_id:" << r->host_id;
      // A CHLO that is not first in its hop is only logged; the connection goes ahead with the
      // rounded hop.
      if (n != hop + 1) {
        LOG(INFO) << " Packet number of CHLO is not a initial hop number!"
                  << " recv_packet_number:" << n;
      }
      // Deleted hosts get their connection too, so that the CHLO is
      // answered with REJ 10008.
      HanderNewConnectionInWithHopNumber(server_address_, peer_address_, conn_id_,
                                         std::move(first_packet_), next_send_hop_, hop);
      // The first packet has been moved away by now, so first_packet_ must not be read again after
      // this case.
      return r->relay_result == 0;
    default:
      LOG(ERROR) << " unknown host state:" << r->relay_result << " host_id:" << r->host_id;
      CloseOnError(kCauseUnknownHostState);
      return false;
  }
}

// Copies the relay's view of the host into this server. ProcessRelayQueryHostResponse calls it
// before judging the result, so hops, state and keys are stored even when the connection is then
// closed.
void RylQuicServer::SaveQueryHostResponse(RelayHostQueryResult* r) {
  // The relay's send hop is not taken over directly: AcceptGatewaySendHop gets the present value
  // and the relay's and decides what is kept.
  next_send_hop_ = AcceptGatewaySendHop(next_send_hop_, r->next_send_hop, "relay");
  next_recv_hop_ = r->next_recv_hop;
  host_state_ = static_cast<int32_t>(r->relay_result);
  // An answer without key material leaves the key manager untouched. Otherwise one buffer is
  // handed over with three lengths that say how it divides into master, transport and auth keys.
  if (r->key_material) {
    key_manager_->SaveKeyFromRelay(reinterpret_cast<const char*>(r->key_material.get()),
                                   r->master_key_length, r->transport_key_length,
                                   r->auth_key_length,
                                   static_cast<int64_t>(r->remain_valid_time));
  }
  // With this setting on, the relay's receive hop is replaced after the log line has shown it, so
  // the hop check that follows works with 0.
  if (oxa::param::system_ignore_recv_number_value().value() != 0) {
    LOG(INFO) << "RylQuicServer::SaveQueryHostResponse" << ModeName() << " connection_id:"
              << conn_id_ << " ignore next_recv_hop:" << next_recv_hop_
              << " from relay, set it to 0.";
    next_recv_hop_ = 0;
  }
}

// ------------------------------------------------------------ registration

void RylQuicServer::TryStartHostRegisterToRelay(uint32_t host_id) {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  // On the connection's own loop the work is done before this call returns; from another thread it
  // is posted and happens later, or not at all if the server is destroyed first.
  if (loop == base::MessageLoop::current()) {
    HandleStartHostRegisterToRelay(host_id);
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicServer::HandleStartHostRegisterToRelay"),
                 base::BindOnce(&RylQuicServer::HandleStartHostRegisterToRelay, GetWeakPtr(),
                                host_id));
}

// Chooses between three outcomes: register this host, wait because the master's slaves are not all
// up, or, for a slave, skip registration and switch on forwarding directly.
void RylQuicServer::HandleStartHostRegisterToRelay(uint32_t from_host) {
  const uint32_t host = tag_host_id();
  if (host == 0) {
    LOG(ERROR) << "RylQuicServer::HandleStartHostRegisterToRelay connection_id= " << conn_id_
               << " has no host id, nothing registered";
    return;
  }
  RylQuicRelayEventHandle* events = RelayEvents();
  if (events == nullptr) {
    LOG(ERROR) << "RylQuicServer::HandleStartHostRegisterToRelay no relay event handling";
    return;
  }
  // In this mode registration goes out at once, without asking IsCanStartHostRegister about
  // slaves.
  if (WorkMode() == RYL_FGW) {
    LOG(INFO) << " accessLog: " << "RylQuicServer::HandleStartHostRegisterToRelay"
              << " can send host register on RYL_FGW :tag_host_id= " << host
              << " connection_id= " << conn_id_;
    events->StartHostRegisterRequest(host);
    return;
  }
  if (IsCanStartHostRegister()) {
    LOG(INFO) << " accessLog: " << "RylQuicServer::HandleStartHostRegisterToRelay"
              << " fromHost=" << from_host << " can send host register: host_id= " << host
              << " connection_id= " << conn_id_ << " this=" << this;
    events->StartHostRegisterRequest(host);
    return;
  }
  LOG(INFO) << "RylQuicServer::HandleStartHostRegisterToRelay fromHost=" << from_host
            << " can't send host register, master host_id= " << (host & kMasterHostMask)
            << " connection_id= " << conn_id_ << " slave index:" << SlaveIndex()
            << " this=" << this;
  // A master that is still short of slaves stops here and keeps no reminder; it registers when
  // this method is called again after the last slave has connected.
  if (SlaveIndex() == 0) return;
  // A slave's data sockets forward to the relay at once.
  processRelayHostRegister(conn_id_, host, true);
  const bool uplink = static_cast<uint64_t>(static_cast<uint32_t>(sock_fd_)) > kUplinkDescriptorFloor;
  LOG(INFO) << " can't send host register:tag_host_id= " << host << " connection_id= " << conn_id_
            << " slave index:" << SlaveIndex() << " sock_fd_=" << sock_fd_ << " isUl=" << uplink;
  if (!uplink) return;
  if (auto* ctrl = dynamic_cast<RylRelayCtrl*>(engine()->relay()->ctrl())) {
    // The relay gets the master's id and the slave's index separately: for slave id 0x20000005 the
    // id sent is 0x00000005.
    ctrl->SendAddUlSlaveHostReq(host & kMasterHostMask, SlaveIndex());
  }
}

// Turns relay forwarding on after a positive answer, or directly for a slave. True does not mean
// that forwarding is on: a refusal and a server without a node return true too, and false means
// the options or the host id option are missing.
bool RylQuicServer::processRelayHostRegister(uint64_t connection_id, uint32_t host_id,
                                             bool registered) {
  LOG(INFO) << "accessLog RylQuicServer::processRelayHostRegister, connectionID=" << connection_id
            << ", hostID=" << host_id << " ,registerOk=" << registered;
  CheckRunningThread();
  RylConnectionOption* options = GetConnectionOption();
  if (options == nullptr) {
    LOG(WARNING) << "processRelayHostRegisterResponse, warning, no Connection Option available";
    return false;
  }
  if (!options->IsSetting(RYL_TAG_HOST_ID)) return false;
  if (!registered) {
    LOG(INFO) << "RylQuicServer::processRelayHostRegister hostID=" << host_id
              << " registration refused by the relay, relay forwarding stays off";
    return true;
  }
  // Without a node there are no data sockets to switch, so the forwarding flag also stays as it
  // was.
  if (node_id_ == 0) return true;
  LOG(INFO) << "accessLog Register Ok and enable hostID =" << host_id << " send data to relay";
  relay_forwarding_.store(true);
  // The device's records on streams 3 and 7 (levels 1 and 2) go to the relay
  // from now on, starting with those already waiting.
  if (tolmSocketBase* base = engine()->node_base()) {
    // The node is looked up by id at the moment of use, and if it is gone the sockets are skipped
    // while relay_forwarding_ remains set.
    if (tolmSocketNode* node = base->getTolmSocketNodebyId(node_id_)) {
      for (int32_t level : {1, 2}) node->GetDataReqSocket(level)->EnableRelayForward();
    }
  }
  return true;
}

// -------------------------------------------------------------------- keys

void RylQuicServer::TrySendAddNewKeyToRelay(uint32_t transport_key_length,
                                            uint32_t auth_key_length, const char* transport_key,
                                            const char* auth_key) {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  // On the loop the caller's buffers are used directly, so they need to live only until this call
  // returns. The posted path copies them first for the same guarantee.
  if (loop == base::MessageLoop::current()) {
    HandleSendAddNewKeyToRelay(transport_key_length, auth_key_length, transport_key, auth_key);
    return;
  }
  // The copies hold keys: wiped once the task is done with them.
  struct Keys {
    std::string transport, auth;
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away. The destructor also runs when the task is discarded without being executed.
    ~Keys() {
      OPENSSL_cleanse(transport.data(), transport.size());
      OPENSSL_cleanse(auth.data(), auth.size());
    }
  };
  // The keys sit in one heap object and only its pointer moves into the task. Moving the strings
  // themselves could leave bytes of a short key behind in the old string's inline storage.
  auto keys = std::make_unique<Keys>();
  // Keys are binary and may contain zero bytes, so the length is given explicitly and nothing
  // relies on a terminator.
  keys->transport.assign(transport_key, transport_key_length);
  keys->auth.assign(auth_key, auth_key_length);
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicServer::HandleSendAddNewKeyToRelay"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicServer> server, std::unique_ptr<Keys> k) {
                       if (!server) return;
                       server->HandleSendAddNewKeyToRelay(
                           static_cast<uint32_t>(k->transport.size()),
                           static_cast<uint32_t>(k->auth.size()), k->transport.data(),
                           k->auth.data());
                     },
                     GetWeakPtr(), std::move(keys)));
}

// Sends the new key under a fresh transaction id. The answer comes back through
// HandleProtocolMessage, which compares it with the id stored here.
void RylQuicServer::HandleSendAddNewKeyToRelay(uint32_t transport_key_length,
                                               uint32_t auth_key_length,
                                               const char* transport_key, const char* auth_key) {
  const uint32_t host = tag_host_id();
  RylQuicRelayEventHandle* events = RelayEvents();
  if (host == 0 || events == nullptr) {
    LOG(ERROR) << "RylQuicServer::HandleSendAddNewKeyToRelay connection_id:" << conn_id_
               << (host == 0 ? " has no host id" : " has no relay event handling")
               << ", nothing sent";
    return;
  }
  // Overwriting the id makes any earlier key request obsolete, and it is stored before sending so
  // that the answer finds it in place.
  add_new_key_transaction_id_ = RandomTransactionId();
  LOG(INFO) << "RylQuicServer::HandleSendAddNewKeyToRelay" << ModeName() << " connection_id:"
            << conn_id_ << " accessLog: " << " send add new key request to relay, tag_host_id= "
            << host << " connection_id= " << conn_id_
            << " transaction_id=" << add_new_key_transaction_id_;
  events->StartAddNewKeyRequest(host, add_new_key_transaction_id_, transport_key_length,
                                auth_key_length, transport_key, auth_key);
}

// Same thread rule as TrySendAddNewKeyToRelay, but there is nothing to copy: the host id is read
// when the handler runs.
void RylQuicServer::TrySendSetCurrentKeyToRelay() {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  if (loop == base::MessageLoop::current()) {
    HandleSendSetCurrentKeyToRelay();
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicServer::HandleSendSetCurrentKeyToRelay"),
                 base::BindOnce(&RylQuicServer::HandleSendSetCurrentKeyToRelay, GetWeakPtr()));
}

// Unlike the new-key request this one carries no transaction id, so no later answer is matched to
// it here.
void RylQuicServer::HandleSendSetCurrentKeyToRelay() {
  const uint32_t host = tag_host_id();
  RylQuicRelayEventHandle* events = RelayEvents();
  if (host == 0 || events == nullptr) {
    LOG(ERROR) << "RylQuicServer::HandleSendSetCurrentKeyToRelay connection_id:" << conn_id_
               << (host == 0 ? " has no host id" : " has no relay event handling")
               << ", nothing sent";
    return;
  }
  LOG(INFO) << "RylQuicServer::HandleSendSetCurrentKeyToRelay" << " accessLog: "
            << " send set current key request to relay, tag_host_id= " << host
            << " connection_id= " << conn_id_;
  events->StartSetCurrentKeyRequest(host);
}

// The comparison is a free function that takes the options and the connection id as arguments, so
// it can be run without a server.
bool RylQuicServer::VerifyL1HostQueryKey(const char* key_text) {
  return VerifyL1HostKey(GetConnectionOption(), key_text, conn_id_);
}

bool VerifyL1HostKey(RylConnectionOption* options, const char* key_text, uint64_t connection_id) {
  // The peer decides what a CHLO holds: a missing option is a refusal.
  if (options == nullptr || !options->IsSetting(RYL_TAG_HOST_ID) ||
      !options->IsSetting(RYL_TAG_L1_VERIFY_HOST_ID) || key_text == nullptr) {
    LOG(ERROR) << "accessLog RylQuicServer::VerifyL1HostQueryKey connectionId=" << connection_id
               << " misses the CHLO options or the key, check result false";
    return false;
  }
  const uint32_t h = options->GetValue32(RYL_TAG_HOST_ID);
  const uint32_t v = options->GetValue32(RYL_TAG_L1_VERIFY_HOST_ID);
  // The key text is read as hexadecimal, with or without a leading 0x, and narrowed to 32 bits to
  // match the two option values.
  const uint32_t k = static_cast<uint32_t>(strtoul(key_text, nullptr, 16));
  // The CHLO must carry the host id masked with the key. For host 0x12345678 and key text ffff0000
  // the mask leaves 0x12340000, and only that value is accepted.
  const bool result = v == (h & k);
  // The key and option 4 (host id AND key) are secrets.
  LOG(INFO) << "accessLog RylQuicServer::VerifyL1HostQueryKey connectionId=" << connection_id
            << " host=" << h << " key=(redacted) check_host=(redacted) check result " << result;
  return result;
}

// -------------------------------------------- binding and deletion at the relay

void RylQuicServer::BindHostIdToRelay(uint64_t connection_id, uint32_t host_id) {
  RylQuicRelayEventHandle* events = RelayEvents();
  // An engine without relay event handling leaves the connection open and unbound, whereas
  // StartHostQuery closes it in the same situation.
  if (events == nullptr) return;
  // A refused binding ends the connection, because the relay's answers for this host could not be
  // tied to it.
  if (!events->BindHostId_ConnectionID(connection_id, host_id, this)) {
    LOG(ERROR) << "RylQuicServer::BindHostIdToRelay connection_id:" << connection_id
               << " host_id:" << host_id << " not bound, closed";
    CloseOnError(kCauseUnknownHostState);
  }
}

// Runs in the calling thread without a hop to the loop, and does nothing when the engine has no
// relay event handling.
void RylQuicServer::DeleteRelayBufferData(uint32_t host_id) {
  if (RylQuicRelayEventHandle* events = RelayEvents()) events->DeleteRelayBufferData(host_id);
}

// The host id is read at the time of the call, so it must still be set when the deletion is
// requested. The reason is passed on unchanged.
void RylQuicServer::SendDeleteHostToRelay(int32_t reason) {
  if (RylQuicRelayEventHandle* events = RelayEvents()) {
    events->SendDeleteHostReq(tag_host_id(), reason);
  }
}

}  // namespace net
