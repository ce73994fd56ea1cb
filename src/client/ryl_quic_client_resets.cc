// RylQuicClient: the three resets, the keep-alive probe, the public reset
// and the installation of the connection's packet keys.
#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_quic_client.h"
#include "client/ryl_quic_client_end_point.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/scoped_waiter_release.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/quic_framer.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// Engine event 1, interface down, of kind 2.
constexpr int32_t kEngineEventKindRecord = 2;
constexpr int32_t kEngineEventIfDown = 1;

const char* ResetKindName(int32_t kind) {
  switch (kind) {
    case kResetProtocolAndUdp: return "kResetProtocolAndUdp";
    case kResetProtocol: return "kResetProtocol";
    case kResetUdp: return "kResetUdp";
    default: return "UNKNOWN";
  }
}

bool NullEncryption() {
  if (!::IsNullEncryptDisabled()) return false;
  LOG(INFO) << "No Encryption Mode";
  return true;
}

}  // namespace

// Runs a reset of this kind on the client's loop and blocks the calling thread until it is over.
// The result is true only when the handler really ran: a client that is already gone, or a task
// dropped before it ran, gives false.
bool RylQuicClient::SendEventResetQuicConnection(base::WeakPtr<RylQuicClient> client,
                                                 base::MessageLoop* loop, int32_t kind,
                                                 const IPEndPoint& self, const IPEndPoint& peer,
                                                 int32_t fd) {
  // The wait below would never end on the client's own loop, because the task that releases it
  // could not start.
  CHECK(base::MessageLoop::current() != loop) << "pCurrent != pClientSelf";
  // Shared by this thread and the task: a client deleted before the task
  // runs takes no waiter with it, and a dropped task still releases.
  auto waiter = std::make_shared<oxa::SyncWaiter>();
  // Written by the task and read after the wait. The release object is a parameter of the lambda,
  // destroyed after the body, so the write comes before the waiter is released.
  auto ran = std::make_shared<bool>(false);
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClient::HandleEventResetQuicConnection"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicClient> weak, int32_t kind, IPEndPoint self,
                        IPEndPoint peer, int32_t fd, std::shared_ptr<bool> ran,
                        ScopedWaiterRelease) {
                       RylQuicClient* target = weak.get();
                       if (target == nullptr) return;
                       target->HandleEventResetQuicConnection(kind, self, peer, fd);
                       *ran = true;
                     },
                     std::move(client), kind, self, peer, fd, ran, ScopedWaiterRelease(waiter)));
  waiter->Wait();
  return *ran;
}

// Runs on the client's loop. The new addresses and descriptor are stored before the switch, so the
// branches that rebuild the connection or the writer work with them. An unknown kind changes these
// fields and nothing else.
void RylQuicClient::HandleEventResetQuicConnection(int32_t kind, const IPEndPoint& self,
                                                   const IPEndPoint& peer, int32_t fd) {
  LOG(INFO) << "accsessLog: HandleEventResetQuicConnection begin ,hostId= " << host_id_
            << " type= " << kind << " " << ResetKindName(kind) << " new_sock_fd=" << fd
            << ", layer=" << layer();
  self_address_ = self;
  peer_address_ = peer;
  fd_ = fd;
  RefreshEndpointCopy();
  switch (kind) {
    case kResetProtocolAndUdp:
    // Both protocol resets drop the session and build a new connection, and they differ here only
    // in the logged name. The engine hears that the interface is down before the session goes.
    // Hops and keys are read from the database once the new connection exists.
    case kResetProtocol: {
      uint32_t host = host_id_;
      engine()->CoordinateEngineEvent(kEngineEventKindRecord, kEngineEventIfDown, &host);
      resetSession();
      CreateNewQuicConnection();
      if (KeepsHops()) ReadHopFromDb(connection_id_);
      ReadKeyFromDb(connection_id_);
      break;
    }
    // A socket reset keeps the session and its keys and only moves the writer to the new
    // descriptor. The writer must have that descriptor before it is unblocked, because unblocking
    // lets the connection write at once.
    case kResetUdp:
      if (!session_) {
        LOG(ERROR) << "error: HandleEventResetQuicConnection not found session,hostId= "
                   << host_id_;
        break;
      }
      writer_->set_socket_fd(fd_);
      OnEvtUdpSocketUp();
      LOG(INFO) << "accsessLog: HandleEventResetQuicConnection send ping ,hostId= " << host_id_;
      connection()->SendPingAtOnce();
      // This sends a further ping and also arms the one-shot idle timer, so a path that stays
      // silent is noticed. With a local port of 0 it does nothing, and the ping above stands
      // alone.
      SendProbeKeepAliveRequest();
      break;
    default: break;
  }
}

// Closes the old descriptor and binds a new one to |local|. Returns the new descriptor, or 0 with
// *port at 0 on failure. The writer is left blocked even on success: the kResetUdp branch above
// gives it the descriptor and unblocks it.
int32_t RylQuicClient::ReplaceClientSocket(const IPEndPoint& local, uint16_t* port) {
  *port = 0;
  // Writes are blocked before the descriptor is closed, so the connection does not send on a
  // number that is closed or already reused.
  OnEvtUdpSocketDown();
  QuicEngine* quic_engine = engine();
  RylEpollProxy* proxy = quic_engine->proxy();
  proxy->CloseEndpoint(fd_);
  // Only a layer-one client replaces its socket this way; another layer ends the process here.
  CHECK(layer() == 1) << "RylQuicClientEndPoint::resetClient on layer " << layer();
  auto* low_port = dynamic_cast<EpollSocketLowPort*>(quic_engine->low_port());
  CHECK(low_port) << "RylQuicClientEndPoint::resetClient without the epoll low port";
  const int32_t old_fd = fd_;
  const int32_t new_fd = low_port->CreateUdpSocketOnThread(endpoint_index_, old_fd);
  LOG(INFO) << "RylQuicClientEndPoint::resetClient sockfd: old_fd=" << old_fd
            << " new fd=" << new_fd;
  if (new_fd == 0) {
    LOG(ERROR) << "RylQuicClientEndPoint create new socket error " << local.ToString();
    return 0;
  }
  // The descriptor's events must arrive on the loop that runs this client, since its state is used
  // here without a lock.
  CHECK(low_port->get_runtime_loop(new_fd) == base::MessageLoop::current())
      << "RylQuicClientEndPoint::resetClient new descriptor on another loop";
  if (proxy->bindLocalAddr(new_fd, this, local, port) != 0) {
    // Nothing half-made stays: the caller sees a failure and the client
    // keeps its blocked writer.
    LOG(ERROR) << "RylQuicClientEndPoint bind local addr error " << local.ToString();
    proxy->CloseEndpoint(new_fd);
    *port = 0;
    return 0;
  }
  LOG(INFO) << "RylQuicClientEndPoint::resetClient new_fd: " << new_fd;
  // Datagrams on the new descriptor reach this client from now on.
  fd_ = new_fd;
  RefreshEndpointCopy();
  return new_fd;
}

void RylQuicClient::OnEvtUdpSocketDown() {
  if (!session_) return;
  LOG(INFO) << "accsessLog: OnEvtUdpSocketDown set write block ,hostId= " << host_id_;
  writer_->SetWriteBlocked();
}

void RylQuicClient::OnEvtUdpSocketUp() {
  if (!session_) return;
  LOG(INFO) << "accsessLog: OnEvtUdpSocketUp set write unblocked ,hostId= " << host_id_;
  // Only the change from blocked to writable wakes the connection. The writer is marked writable
  // first, otherwise OnCanWrite would still find it blocked.
  if (writer_->IsWriteBlocked()) {
    writer_->SetWritable();
    connection()->OnCanWrite();
  }
}

void RylQuicClient::SendProbeKeepAliveRequest() {
  // Port 0 means that no local address is known yet, so there is no path to probe.
  if (!session_ || self_address_.port() == 0) return;
  LOG(INFO) << "RylQuicClient::SendProbeKeepAliveRequest" << " ,hostId= " << host_id_;
  connection()->SendPingAtOnce();
  connection()->SetOneShotIdleTimer(QuicTime::Delta::FromSeconds(kProbeTimeoutSeconds));
}

// Hands a public reset straight to the writer, past the connection and its packet keys. The local
// session is not closed here. Without a session, or when the packet cannot be built, nothing is
// sent.
void RylQuicClient::SendRst(uint64_t nonce_proof) {
  LOG(INFO) << "accessLog RylQuicClient::SendRst(), send reset message to peer, connectionId="
            << connection_id_;
  if (!session_) return;
  QuicPublicResetPacket packet;
  packet.public_header.connection_id = connection_id_;
  packet.public_header.reset_flag = true;
  packet.public_header.version_flag = false;
  packet.nonce_proof = nonce_proof;
  packet.rejected_packet_number = 0;
  std::unique_ptr<QuicEncryptedPacket> encoded(QuicFramer::BuildPublicResetPacket(packet));
  if (!encoded) return;
  writer_->WritePacket(encoded->data(), encoded->length(), self_address_, peer_address_, nullptr);
}

// --- Keys ---

void RylQuicClient::ReadKeyFromDb(uint64_t connection_id) {
  // Loads the key manager's keys only; the packet keys come from transport_key_ through ResetKeys.
  // Without a database, or when the load fails, the manager keeps the keys and expiry it had, and
  // the line below logs that remaining time.
  if (engine()->has_db()) key_manager_->LoadAllKey(connection_id, engine()->db());
  LOG(INFO) << " RylQuicClient::ReadKeyFromDb finished. key remain time:"
            << key_manager_->GetRemainValidTime();
}

void RylQuicClient::SaveConnectionKey(const std::string& key) {
  // Assignment alone could leave bytes of the old key in memory, so they are cleansed first. |key|
  // must therefore not refer to transport_key_ itself.
  if (!transport_key_.empty()) OPENSSL_cleanse(transport_key_.data(), transport_key_.size());
  transport_key_ = key;
  VLOG(1) << "Client:SaveConnectionKey connection_id= " << connection_id_;
}

// Both directions are tried even when the first fails, so the result is true only if both took the
// key.
bool RylQuicClient::ResetKeys() {
  const bool encrypter = ResetEncrypter(transport_key_);
  const bool decrypter = ResetDecrypter(transport_key_);
  return encrypter && decrypter;
}

// Without a session there is nothing to install into and the result is false, except when
// NullEncryption() holds: then this and the two decrypter methods report success and leave the
// session alone.
bool RylQuicClient::ResetEncrypter(std::string_view key) {
  if (NullEncryption()) return true;
  LOG(INFO) << " reset encrypter." << " connection_id=" << connection_id_;
  return session_ && session_->ResetEncrypter(key);
}

bool RylQuicClient::ResetDecrypter(std::string_view key) {
  if (NullEncryption()) return true;
  LOG(INFO) << " reset decrypter." << " connection_id=" << connection_id_;
  return session_ && session_->ResetDecrypter(key);
}

bool RylQuicClient::ResetAlternativeDecrypter(std::string_view key) {
  if (NullEncryption()) return true;
  LOG(INFO) << " reset alternative decrypter." << " connection_id=" << connection_id_;
  return session_ && session_->ResetAlternativeDecrypter(key);
}

}  // namespace net
