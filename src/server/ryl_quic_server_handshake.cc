// RylQuicServer: the CHLO answer, keys, time-outs, transfer messages and the
// close path.
#include <cstring>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/ryl_transfer_messages.h"
#include "engine/registered_parameters.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_server_observer.h"
#include "server/ryl_quic_sever_end_point.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

const char* ResumeTypeName(uint32_t type) {
  switch (type) {
    case 0: return "L1_RESUME_TYPE_APPLICATION_RESTART";
    case 1: return "L1_RESUME_TYPE_IP_SWITCH";
    default: return "UNKNOWN";
  }
}

// The downcast is unchecked, so each session passed here must carry a server crypto stream. A null
// session gives null, which lets callers test one pointer for both a missing session and a missing
// stream.
RylCryptoServerStream* ServerStream(RylQuicSession* session) {
  return session ? static_cast<RylCryptoServerStream*>(session->crypto_stream()) : nullptr;
}

}  // namespace

// The option pointer is cached on first use, but it comes from the session's crypto stream and is
// not owned here. resetSession clears the cache, so a pointer from an old session is not handed
// out for the next one. Null means there is no session, no stream or no option yet, and callers
// have to test for it.
RylConnectionOption* RylQuicServer::GetConnectionOption() {
  if (!session_) return nullptr;
  if (connection_option_ == nullptr) {
    if (RylCryptoServerStream* stream = ServerStream(session_.get()))
      connection_option_ = stream->GetConnectionOption();
  }
  return connection_option_;
}

void RylQuicServer::OnObservedChloIn() {
  CheckRunningThread();
  // The counter rises before any check is made, so refused CHLOs are counted too. The option
  // passed on the next line may be null; evtCHLOMessageIn handles that case for both layers.
  endpoint_->AddCounter(loop_index_, kCounterChloIn);
  evtCHLOMessageIn(conn_id_, GetConnectionOption());
}

void RylQuicServer::evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) {
  if (layer() == 1) {
    LOG(INFO) << "accessLog RylQuicServer::evtCHLOMessageIn for layer1 from connnection="
              << conn_id_;
    if (options != nullptr && options->IsSetting(RYL_CONNECTION_RESUME_REQ)) {
      VLOG(1) << "RylQuicServer::evtCHLOMessageIn RYL_CONNECTION_RESUME_REQ, connection id: "
              << connection_id << ", self: " << self_address_.ToString()
              << ", peer: " << peer_address_.ToString() << ", reason: "
              << ResumeTypeName(options->GetValue32(RYL_CONNECTION_RESUME_REQ));
    }
    // State 2 refuses the CHLO with kCauseDeletedHost whatever the device check returns, because
    // its result is not read here. The state goes back to 1 before the refusal, and the state
    // machine is not run for this CHLO.
    if (host_state_ == 2) {
      host_state_ = 1;
      VerifyDeviceAuthInfo();
      AddServerAuthInfo();
      doDisConnected(kCauseDeletedHost);
      return;
    }
    host_state_ = 0;
    evtL1CHLOMessageIn(connection_id, options);
    return;
  }
  const uint32_t tag = tag_host_id();
  // On layer two the tag is mandatory: a missing option set and a missing tag are both refused as
  // an authentication failure. The test must come before GetValue32 below, which dereferences the
  // options.
  if (options == nullptr || !options->IsSetting(RYL_TAG_HOST_ID)) {
    LOG(ERROR) << "RylQuicServer::evtCHLOMessageIn" << ModeName()
               << " connection_id:" << connection_id << " No client host id in CHLO!";
    doDisConnected(kCauseAuthFailed);
    return;
  }
  const uint32_t h = options->GetValue32(RYL_TAG_HOST_ID);
  // The host in the CHLO must be the one this connection already stands for, so a peer cannot
  // switch hosts here. The two extra tests matter when the connection's own tag is unset: with tag
  // 0 and a CHLO host of 0 the values match, yet the CHLO is still refused.
  if (h != tag || h == 0 || h == 0xFFFFFFFFu) {
    LOG(ERROR) << "RylQuicServer::evtCHLOMessageIn" << ModeName()
               << " connection_id:" << connection_id << " host id " << h
               << " is not the connection's host " << tag << ", refused";
    doDisConnected(kCauseAuthFailed);
    return;
  }
  VLOG(1) << "RylQuicServer::evtCHLOMessageIn RYL_CONNECTION_RESUME_REQ, connection id: "
          << connection_id << ", self: " << self_address_.ToString()
          << ", peer: " << peer_address_.ToString() << ", L2 host id: " << h;
  LOG(INFO) << "accessLog RylQuicServer::evtCHLOMessageIn for layer2 connection_id="
            << connection_id;
  evtL2CHLOMessageIn(self_address_, peer_address_, connection_id);
}

void RylQuicServer::evtL1CHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) {
  // The reserve bits go into the writer before the state machine runs, so an answer sent by the
  // state is already written with them.
  SetReserveBits(options);
  LOG(INFO) << "accessLog evtL1CHLOMessageIn status:connection_id=" << connection_id
            << " state: " << current_state_->name();
  current_state_->evtCHLOMessageIn(connection_id, options);
}

void RylQuicServer::SetReserveBits(RylConnectionOption* options) {
  if (options == nullptr || !options->IsSetting(RYL_TAG_RESERVE_BITS) || !session_) return;
  // Only the top two bits of the low byte are kept: an option value of 0xE5 gives 0xC0, and 0x3F
  // gives 0. The mask also ensures that the narrowing to uint8_t below loses nothing. The writer
  // is cast without a check, so the session's connection must have been built with a
  // RylQuicPacketWriter.
  const uint32_t bits = options->GetValue32(RYL_TAG_RESERVE_BITS) & 0xC0;
  static_cast<RylQuicPacketWriter*>(session_->connection()->writer())
      ->set_reserve_bits(static_cast<uint8_t>(bits));
  LOG(INFO) << "set reserve bits to:0x" << std::hex << bits << std::dec;
}

void RylQuicServer::evtL2CHLOMessageIn(const IPEndPoint&, const IPEndPoint&,
                                       uint64_t connection_id) {
  RylConnectionOption* options = GetConnectionOption();
  if (options != nullptr && session_) {
    SetReserveBits(options);
    if (options->IsSetting(RYL_TAG_L2_LARGE_WINDOW)) {
      session_->EnableLargeConnectionWindow();
      LOG(INFO) << "RylQuicServer::evtL2CHLOMessageIn" << ", get RYL_TAG_L2_LARGE_WINDOW="
                << options->GetValue32(RYL_TAG_L2_LARGE_WINDOW);
    }
  }
  // Order matters on success: the server's authentication data is added before doConnected sends
  // the answer, and the state becomes kActive only after that. On failure no server data is added
  // and the state is left alone; doDisConnected answers with the cause and then starts the close.
  if (VerifyDeviceAuthInfo()) {
    AddServerAuthInfo();
    LOG(INFO) << "accessLog evtL2CHLOMessageIn connection_id=" << connection_id
              << " state: " << current_state_->name();
    doConnected();
    SetCurrentState(RylQuicServerState::kActive);
  } else {
    doDisConnected(kCauseAuthFailed);
  }
}

void RylQuicServer::evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause) {
  LOG(INFO) << "accessLog evtVerifyUserInforNotify connection_id=" << connection_id
            << " state: " << current_state_->name();
  current_state_->evtL1RelayHostQueryNotify(connection_id, pass, cause);
}

void RylQuicServer::evtResetMessageIn(uint64_t connection_id, uint32_t host_id) {
  LOG(INFO) << "accessLog evtResetMessageIn, connection_id=" << connection_id
            << ", host_id=" << host_id << " " << current_state_->name();
  current_state_->evtResetMessageIn(connection_id, host_id);
}

// Sends the one reply to a CHLO, with cause 0 for acceptance and other values for refusal. Without
// a crypto stream it returns early, so nothing is sent and the pending mark stays until some other
// path, such as the close, calls LeavePending.
void RylQuicServer::Answer(int32_t cause) {
  RylCryptoServerStream* stream = ServerStream(session_.get());
  if (stream == nullptr) {
    LOG(ERROR) << "RylQuicServer answer without a crypto stream, connection_id=" << conn_id_;
    return;
  }
  // Version and feature reports are written into the stream's options before sendCHLOResponse, so
  // they must be complete by then; later changes would miss this answer.
  if (RylConnectionOption* options = stream->GetConnectionOption()) {
    own_capability_.AddFeatureBits(0x5003E);
    own_capability_.ReportVersionToPeer(options);
    own_capability_.ReportFeatureToPeer(options);
  }
  stream->sendCHLOResponse(cause);
  // Only an acceptance sets this flag, and it is not cleared in this method. The close path reads
  // it to choose between kDeleteReasonClosed and kDeleteReasonError, so a connection that was only
  // refused is reported as an error.
  if (cause == 0) shlo_sent_.store(true);
  LeavePending();
  // This counts layer-one answers of both kinds, acceptances and refusals.
  if (layer() == 1) endpoint_->AddCounter(loop_index_, kCounterHandshakeAnswered);
}

void RylQuicServer::doConnected() {
  VLOG(1) << "RylQuicServer::doConnected,id " << conn_id_;
  CheckRunningThread();
  Answer(0);
}

void RylQuicServer::doDisConnected(int32_t cause) {
  LOG(INFO) << "accessLog RylQuicServer::doDisConnected,id " << conn_id_
            << " errCause=" << cause;
  CheckRunningThread();
  // The answer has to precede the close, since it needs the session's crypto stream.
  // onEvtConnectClosed only posts the teardown, so the session still exists when both calls
  // return.
  Answer(cause);
  onEvtConnectClosed(cause);
}

void RylQuicServer::onEvtConnected(bool connected) {
  RylConnectionOption* options = GetConnectionOption();
  if (options != nullptr) {
    peer_capability_.UpdateVersionCapbilityInfor(options);
    // The CHLO's host was checked against the connection id before the SHLO.
    if (layer() == 1) {
      if (options->IsSetting(RYL_TAG_SLAVE_HOST_FLAG)) {
        // A nonzero flag makes this connection a multi-host master. When the flag is absent the
        // earlier value is kept, not reset to false.
        multi_host_master_.store(options->GetValue32(RYL_TAG_SLAVE_HOST_FLAG) != 0);
      } else {
        LOG(INFO) << "RylQuicServer::onEvtConnected" << " error not set slave host flag conn_id="
                  << conn_id_ << " connected=" << connected;
      }
    }
  }
  LOG(INFO) << "RylQuicServer::onEvtConnected" << " conn_id=" << conn_id_
            << " tag_host_id=" << tag_host_id() << " connected=" << connected;
  if (connected) {
    endpoint_->SendOnEvtConnected(tag_host_id(), conn_id_);
    reserveDataStream(tag_host_id());
    if (quic_session_state_ == PACKET_HOP_RECVED) {
      quic_session_state_ = SESSION_GOOD;
      LOG(INFO) << " change state from PACKET_HOP_RECVED to SESSION_GOOD!";
    }
  } else {
    LOG(INFO) << " release bufferred packets conn_id=" << conn_id_;
    SetSessionState(SESSION_GOOD);
  }
  // The slave index is bits 28 to 30 of the host id: a host id of 0x20001234 gives 2. Bit 31 is
  // masked off, so the result stays within 0 to 7.
  if (session_) session_->connection()->set_owner_host_bits(static_cast<int32_t>(SlaveIndex()));
  // Replaces the timeouts set earlier with ones based on the key's remaining life. This runs
  // whether or not |connected| is true.
  SetConnectionTimeout(oxa::param::system_quic_connection_timeout().value());
}

// ---------------------------------------------------------------- keys

bool RylQuicServer::InstallKey(const char* operation, const char* what,
                               bool (RylQuicSession::*install)(std::string_view),
                               std::string_view key) {
  if (oxa::param::system_null_encrypt_disabled().value() != 0) {
    LOG(WARNING) << "No Encryption Mode";
    return false;
  }
  LOG(INFO) << operation << ModeName() << " connection_id:" << conn_id_ << what;
  return session_ && (session_.get()->*install)(key);
}

bool RylQuicServer::ResetEncrypter(std::string_view key) {
  return InstallKey("RylQuicServer::ResetEncrypter", " reset encrypter.",
                    &RylQuicSession::ResetEncrypter, key);
}

bool RylQuicServer::ResetDecrypter(std::string_view key) {
  return InstallKey("RylQuicServer::ResetDecrypter", " reset decrypter.",
                    &RylQuicSession::ResetDecrypter, key);
}

bool RylQuicServer::ResetAlternativeDecrypter(std::string_view key) {
  return InstallKey("RylQuicServer::ResetAlternativeDecrypter", " reset alternative decrypter.",
                    &RylQuicSession::ResetAlternativeDecrypter, key);
}

bool RylQuicServer::VerifyDeviceAuthInfo() { return key_manager_->VerifyDeviceAuthInfo(this); }

void RylQuicServer::AddServerAuthInfo() { key_manager_->AddServerAuthInfo(this); }

void RylQuicServer::HandleKeyExchangeEvent(int32_t event) { RunKeyExchange(event, nullptr, 0); }

void RylQuicServer::RunKeyExchange(int32_t event, const char* body, uint32_t length) {
  const int result = key_manager_->HandleServerEvent(event, this, body, length);
  // A result other than kHandled is only logged: the connection stays open, and the caller is not
  // told.
  if (result != RylQuicKeyExchangeManager::kHandled) {
    LOG(INFO) << "RylQuicServer::HandleKeyExchangeEvent" << ModeName()
              << " connection_id:" << conn_id_ << " event=" << event << " result=" << result
              << " state=" << key_manager_->state();
  }
}

// ---------------------------------------------------------------- time-outs

void RylQuicServer::SetNetworkTimeouts(int64_t overall_seconds, int64_t idle_seconds) {
  if (!session_) return;
  QuicConnection* connection = session_->connection();
  connection->SetNetworkTimeouts(QuicTime::Delta::FromSeconds(overall_seconds),
                                 QuicTime::Delta::FromSeconds(idle_seconds));
  connection->set_silent_close_enabled(true);
  // Only the listed modes change the idle-close setting. In any other mode the connection keeps
  // the value it had.
  const int32_t mode = WorkMode();
  if (mode == RYL_BGW) {
    connection->set_close_on_idle(true);
  } else if (mode == RYL_FGW || mode == APP_MODE) {
    connection->set_close_on_idle(false);
  }
}

void RylQuicServer::SetConnectionInitTimeout(int32_t seconds) {
  LOG(INFO) << "RylQuicServer::SetConnectionInitTimeout" << ModeName()
            << " connection_id:" << conn_id_ << " connectin_idle_time:" << seconds;
  // The overall limit is twice the idle limit, so 10 seconds of idle time gives 20 overall.
  // Widening before the multiplication keeps a large value from overflowing int32_t.
  SetNetworkTimeouts(2 * static_cast<int64_t>(seconds), seconds);
}

// Sets the overall timeout from the key's remaining life, so that its expiry starts a key exchange
// in OnConnectionTimeoutEvt. The idle limit is doubled on layer two: 30 seconds becomes 60.
void RylQuicServer::SetConnectionTimeout(int32_t idle_seconds) {
  const int64_t idle = layer() == 1 ? idle_seconds : 2 * static_cast<int64_t>(idle_seconds);
  const int64_t s = key_manager_->GetRemainValidTime();
  const int64_t slave = SlaveIndex();
  int64_t o;
  if (s > 0) {
    // The slave index spreads the expiry of connections whose keys have equal time left, 60
    // seconds apart. With 3600 seconds left and slave index 2 the limit is 3600 + 120 + 20 = 3740
    // seconds.
    o = s + 60 * slave + 20;
  } else {
    // With no key time left a short limit applies, from 30 seconds for index 0 to 65 for index 7.
    // It is also given to the key manager as the remaining time, even when there is no session and
    // the method returns below.
    o = 5 * slave + 30;
    LOG(INFO) << " remain time:" << o;
    key_manager_->SetRemainValidTime(o);
  }
  LOG(INFO) << " over_all_timer:" << o << " connectin_idle_time:" << idle;
  if (!session_) return;
  // The overall alarm counts from the connection's creation: add the time
  // already elapsed so that it fires o seconds from now.
  QuicConnection* connection = session_->connection();
  const int64_t elapsed =
      connection->clock()->Now().Subtract(connection->creation_time()).ToSeconds();
  // For a connection 100 seconds old and a limit of 3740, the value passed is 3840. A negative
  // elapsed time counts as 0, so it cannot shorten the limit.
  SetNetworkTimeouts(o + (elapsed > 0 ? elapsed : 0), idle);
}

void RylQuicServer::OnConnectionTimeoutEvt(int32_t error) {
  if (error == QUIC_CONNECTION_TIMED_OUT) {
    // An idle time-out on layer two does not close the connection here. The engine's observer is
    // told, if there is one, and the retransmission alarm is disabled while the session stays in
    // place. Layer one closes at once.
    if (layer() == 2) {
      LOG(INFO) << "RylQuicServer::OnConnectionTimeoutEvt" << ModeName()
                << " connection_id:" << conn_id_ << " OnConnectionTimeoutEvt hostId="
                << tag_host_id() << " tolm_node_id_=" << node_id_;
      if (engine()->observer() != nullptr) {
        engine()->observer()->OnConnectionTimeoutNotify(static_cast<int32_t>(node_id_));
      } else {
        LOG(INFO) << "RylQuicServer::OnConnectionTimeoutEvt no engine observer, skipped";
      }
      if (session_) session_->connection()->set_retransmission_alarm_disabled(true);
      return;
    }
    LOG(INFO) << "RylQuicServer::OnConnectionTimeoutEvt, get TimeoutEvt for RylQuicServer layer "
                 "1 hostId="
              << tag_host_id();
    onEvtConnectClosed(QUIC_CONNECTION_TIMED_OUT);
    return;
  }
  // The overall time-out marks the end of the key's time rather than a dead peer, so event 2 goes
  // to the key exchange machine and the session is kept. Errors other than the two tested here are
  // ignored.
  if (error == QUIC_CONNECTION_OVERALL_TIMED_OUT) {
    LOG(INFO) << " key is not valid for hostId=" << tag_host_id() << ", perform key exchange";
    HandleKeyExchangeEvent(2);
  }
}

void RylQuicServer::OnSaveDBError() {
  LOG(ERROR) << "RylQuicServer::OnSaveDBError" << ModeName() << " connection_id:" << conn_id_
             << " in L" << layer();
  if (engine()->observer() != nullptr) {
    engine()->observer()->OnSaveDBError(static_cast<int32_t>(node_id_));
  } else {
    LOG(INFO) << "RylQuicServer::OnSaveDBError no engine observer, skipped";
  }
}

void RylQuicServer::ReportConnectionEvent() { endpoint_->ReportConnectionEvent(conn_id_); }

// ---------------------------------------------------------------- transfer messages

void RylQuicServer::HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) {
  LOG(INFO) << "RylQuicServer::HandleTransferMessage" << ModeName()
            << " connection_id:" << conn_id_ << " msg_type=" << static_cast<int>(type)
            << " msg_len=" << length;
  // A call from another thread ends the process here. The weak pointer and the session are used
  // without locks, so the handling must stay on the connection's loop.
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());
  // The payload is copied because the task runs after this call has returned, when the caller's
  // buffer may be gone. An empty message still gets a one-byte buffer, so the body pointer is not
  // null.
  auto copy = std::make_unique<char[]>(length > 0 ? length : 1);
  if (length > 0) std::memcpy(copy.get(), payload, length);
  base::MessageLoop::current()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WeakPtr<RylQuicServer> server, uint8_t t,
                        std::unique_ptr<char[]> body, uint32_t n) {
                       if (server) server->ProcessTransferMessage(t, std::move(body), n);
                     },
                     GetWeakPtr(), type, std::move(copy), length));
}

void RylQuicServer::ProcessTransferMessage(uint8_t type, std::unique_ptr<char[]> body,
                                           uint32_t length) {
  // The session can be closed between the posting of this task and its run, so it is tested again
  // here and the message is dropped if it is gone.
  if (!session_) {
    LOG(INFO) << " session is null!";
    return;
  }
  LOG(INFO) << "RylQuicServer::ProcessTransferMessage" << ModeName()
            << " connection_id:" << conn_id_ << " msg_type=" << static_cast<int>(type)
            << " msg_len=" << length;
  CHECK(base::MessageLoop::current() == GetMessageLoopByQuicFd());
  // Key exchange types are mapped to events first, and 0 means that the type is not one of them. A
  // type given a nonzero event here would never reach the switch below.
  if (const int event = ServerKeyExchangeEventOf(type); event != 0) {
    RunKeyExchange(event, body.get(), length);
    return;
  }
  switch (type) {
    case 10:
    case 12:
    case 14:
    case 15:
      if (layer() == 1) {
        LOG(INFO) << "RylQuicServer::ProcessTransferMessage by-pass message "
                  << static_cast<int>(type) << " on layer one dropped";
      } else {
        HandleByPassMessage(type, body.get(), length);
      }
      break;
    default:
      LOG(INFO) << " unsupported msg_type=" << static_cast<int>(type) << " msg_len=" << length;
      break;
  }
}

void RylQuicServer::SendTransferMessage(uint8_t type, const char* body, int32_t length) {
  // The tests run left to right: a negative length fails before the cast, which would turn -1 into
  // 4294967295.
  const bool sent = message_transfer_ && length >= 0 &&
                    message_transfer_->SendMessageW(type, body, static_cast<uint32_t>(length));
  if (sent) {
    LOG(INFO) << "RylQuicServer::SendTransferMessage" << ModeName()
              << " connection_id:" << conn_id_ << " msg_type=" << static_cast<int>(type)
              << " msg_len=" << length;
    return;
  }
  // Before reserveDataStream there is no stream 10: the message is dropped,
  // and the failure logged rather than reported as written.
  LOG(ERROR) << "RylQuicServer::SendTransferMessage" << ModeName()
             << " connection_id:" << conn_id_ << " msg_type=" << static_cast<int>(type)
             << " msg_len=" << length << " failed";
}

// ---------------------------------------------------------------- close

void RylQuicServer::OnObservedSessionClosed(int error) {
  // A public reset does not end this server object: the close path is skipped, so the state is not
  // set to SESSION_CLOSED and no teardown is posted.
  if (error == QUIC_PUBLIC_RESET) {
    LOG(INFO) << "RylQuicServerObserver::OnSessionClosed ,but it is reset ,so continue ";
    return;
  }
  LOG(INFO) << "RylQuicServerObserver::OnSessionClosed";
  onEvtConnectClosed(error);
}

void RylQuicServer::onEvtConnectClosed(int32_t cause) {
  // The first close wins: later calls return here, so the closed host is recorded and the teardown
  // posted once by this method.
  if (quic_session_state_ == SESSION_CLOSED) {
    LOG(INFO) << "RylQuicServer::onEvtConnectClosed already closed! conn_id=" << conn_id_
              << " tag_host_id_=" << tag_host_id();
    return;
  }
  LOG(INFO) << "accessLog RylQuicServer::onEvtConnectClosed conn_id=" << conn_id_
            << " tag_host_id_=" << tag_host_id();
  quic_session_state_ = SESSION_CLOSED;
  LeavePending();
  const uint32_t host = tag_host_id();
  if (layer() == 1 && host != 0) {
    endpoint_->AddClosedHost(host);
    SendDeleteHostToRelay(shlo_sent() ? kDeleteReasonClosed : kDeleteReasonError);
  }
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop == nullptr) loop = GetMessageLoopByQuicFd();
  // The teardown is posted because this method can be reached from the session's own observer
  // callback, and destroying the session there would free an object still on the call stack. The
  // weak pointer turns the task into a no-op if the server goes first.
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WeakPtr<RylQuicServer> server, uint64_t id,
                                   uint32_t h, int32_t c) {
                                  if (server) server->WaitProtocolCloseFinishedNotify(id, h, c);
                                },
                                GetWeakPtr(), conn_id_, host, cause));
}

// Can be called from another thread, since the fields are touched only inside the posted task. It
// goes straight to the final step, bypassing onEvtConnectClosed, so AddClosedHost is not called on
// this path. Without a loop the request is dropped.
void RylQuicServer::SendDeleteRequest(int32_t cause) {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  if (loop == nullptr) return;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WeakPtr<RylQuicServer> server, int32_t c) {
                                  if (!server) return;
                                  server->quic_session_state_ = SESSION_CLOSED;
                                  server->LeavePending();
                                  server->WaitProtocolCloseFinishedNotify(
                                      server->conn_id_, server->tag_host_id(), c);
                                },
                                GetWeakPtr(), cause));
}

void RylQuicServer::WaitProtocolCloseFinishedNotify(uint64_t connection_id, uint32_t host_id,
                                                    int32_t cause) {
  if (connection_id != conn_id_) {
    LOG(ERROR) << "accessLog error: WaitProtocolCloseFinishedNotify id=" << connection_id
               << " conn_id=" << conn_id_ << "hostID=" << host_id
               << " tag_host_id_=" << tag_host_id();
    return;
  }
  // Several paths can lead here, for example a posted close followed by a removal request. This
  // flag lets only the first one tear down the session and report to the endpoint.
  if (close_finished_) {
    LOG(INFO) << "RylQuicServer::WaitProtocolCloseFinishedNotify already finished, conn_id="
              << conn_id_;
    return;
  }
  close_finished_ = true;
  quic_session_state_ = SESSION_CLOSED;
  LOG(INFO) << "accessLog WaitProtocolCloseFinishedNotify id=" << connection_id
            << " conn_id=" << conn_id_ << "hostID=" << host_id
            << " tag_host_id_=" << tag_host_id();
  uint64_t id = connection_id;
  if (session_) {
    // The id is read from the connection before the session is destroyed, because the endpoint is
    // told of the close afterwards. resetSession must also come first: it detaches the streams and
    // the observer while the session is still alive.
    id = session_->connection()->connection_id();
    resetSession(false);
    session_.reset();
  }
  if (layer() == 1) {
    // Only these two causes are counted, and only on layer one; idle time-outs are split by
    // whether the work mode is RYL_FGW.
    if (cause == QUIC_CONNECTION_TIMED_OUT) {
      endpoint_->AddCounter(loop_index_, WorkMode() == RYL_FGW ? kCounterIdleTimeoutFgw
                                                               : kCounterIdleTimeoutOther);
    } else if (cause == kCauseInvalidHost) {
      endpoint_->AddCounter(loop_index_, kCounterOtherFailure);
    }
    if (tag_host_id() != 0)
      SendDeleteHostToRelay(shlo_sent() ? kDeleteReasonClosed : kDeleteReasonError);
  }
  endpoint_->SendEvtClosed(id, cause, sock_fd_);
}

void RylQuicServer::CloseOnError(int32_t cause) {
  // Layer two tells the endpoint too, so that the server does not stay
  // without a session for ever.
  quic_session_state_ = SESSION_CLOSED;
  LeavePending();
  if (layer() == 1 && tag_host_id() != 0) SendDeleteHostToRelay(kDeleteReasonError);
  // Setting this flag makes an already posted WaitProtocolCloseFinishedNotify return early, so
  // that task does not report the close a second time. Unlike onEvtConnectClosed, this method
  // destroys the session before it returns, so it must not be called from inside a session
  // callback.
  close_finished_ = true;
  if (session_) {
    resetSession(false);
    session_.reset();
  }
  endpoint_->SendEvtClosed(conn_id_, cause, sock_fd_);
}

void RylQuicServer::resetSession(bool recreate) {
  // Streams are released and the observer is removed while the old session still exists. With
  // |recreate| false the session itself is left for the caller to destroy. The cached option is
  // cleared last, so a pointer cached while the new connection was being made is dropped as well.
  ReleaseSessionStreams();
  if (session_ && observer_) session_->RemoveObserver(observer_.get());
  observer_.reset();
  if (recreate) CreateNewQuicConnection(self_address_, peer_address_);
  connection_option_ = nullptr;
}

}  // namespace net
