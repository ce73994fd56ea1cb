/*
 * Carries the CHLO and its SHLO or REJ answer between the two ends. CryptoConnect sends the CHLO;
 * the server stores its options and passes control to the session through NotifyCHLOMessageIn, and
 * the answer leaves only when sendCHLOResponse is called, built from that stored set. The client
 * then sorts the answer three ways: confirmed, rejected with the connection kept, or rejected and
 * closed. On success both ends set the confirmed flag, raise the session event and then tell the
 * connection, in that order.
 */
#include "quic/session/ryl_crypto_stream.h"

#include <string_view>

#include "base/logging.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/crypto_protocol.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"

namespace net {
namespace {

// The options a server answer echoes, in order.
bool IsEchoedSlot(int slot) {
  // The slot of RYL_TAG_ERR_TYPE has to pass this test: without it a REJ would arrive with no
  // reason, and the client would close the connection even for expired keys.
  switch (slot) {
    case 0: case 1: case 2: case 3: case 6: case 8: case 9: case 10: case 17: case 18:
    case RYL_TAG_VERSION_INFO: case RYL_TAG_FEATURE_COUNT:
      return true;
    default:
      return slot >= RYL_TAG_FEATURE_BASE && slot <= 66;
  }
}

}  // namespace

RylCryptoClientStream::RylCryptoClientStream(RylQuicSession* session,
                                             const QuicCryptoConfig& /*config*/)
    : QuicCryptoStream(session), ryl_session_(session) {}

RylCryptoClientStream::~RylCryptoClientStream() = default;

void RylCryptoClientStream::CryptoConnect(const RylConnectionOption& options) {
  LOG(INFO) << "accessLog RylCryptoClientStream: CryptoConnect connectionId="
            << ryl_session_->connection()->connection_id();
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  ryl_session_->config()->ToHandshakeMessage(&message);
  options.ToHandshakeMessage(&message);
  SendHandshakeMessage(message);
}

void RylCryptoClientStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  // Stored before the tag is looked at, so the options of a REJ can be read too. The previous set
  // is freed here, so a pointer taken earlier from GetConnectionOption must not be used after the
  // next message.
  received_options_ = RylConnectionOption::FromHandshakeMessage(message);
  QuicConnection* connection = ryl_session_->connection();
  if (message.Tag() == kSHLO) {
    VLOG(1) << "RylCryptoClientStream::OnHandshakeMessage ,success";
    QuicCryptoStream::OnHandshakeMessage(message);
    set_handshake_confirmed(true);
    ryl_session_->OnCryptoHandshakeEvent(QuicSession::HANDSHAKE_CONFIRMED);
    connection->OnHandshakeComplete();
    return;
  }
  if (message.Tag() != kREJ) {
    CloseConnectionWithDetails(QUIC_HANDSHAKE_FAILED, "unexpected handshake message");
    return;
  }
  // A REJ without a reason counts as reason 0 and takes the closing path below; only 10010 and
  // 10011 leave early, with the handshake still unconfirmed.
  const bool has_reason = received_options_->IsSetting(RYL_TAG_ERR_TYPE);
  const uint32_t reason = has_reason ? received_options_->GetValue32(RYL_TAG_ERR_TYPE) : 0;
  if (has_reason && (reason == kRejectAuthFailed || reason == kRejectKeyExpired)) {
    LOG(INFO) << "RylCryptoClientStream::OnHandshakeMessage, received REJ with reason key "
                 "expired or auth failed. reason:"
              << reason;
    // The session turns it into key-exchange event 2; the connection stays.
    connection->OnSaveDBError(2);
    return;
  }
  LOG(INFO) << "RylCryptoClientStream::OnHandshakeMessage received reject ,failded";
  QuicCryptoStream::OnHandshakeMessage(message);
  set_handshake_confirmed(true);
  ryl_session_->OnCryptoHandshakeEvent(QuicSession::ENCRYPTION_REESTABLISHED);
  connection->OnHandshakeComplete();
  CloseConnectionWithDetails(QUIC_HANDSHAKE_FAILED, "handshake rejected");
}

RylCryptoServerStream::RylCryptoServerStream(RylQuicSession* session,
                                             const QuicCryptoConfig& /*config*/)
    : QuicCryptoStream(session), ryl_session_(session) {}

RylCryptoServerStream::~RylCryptoServerStream() = default;

void RylCryptoServerStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  VLOG(1) << "RylCryptoServerStream::OnHandshakeMessage ,this=" << static_cast<const void*>(this);
  received_options_ = RylConnectionOption::FromHandshakeMessage(message);
  if (message.Tag() != kCHLO) {
    CloseConnectionWithDetails(QUIC_HANDSHAKE_FAILED, "unexpected handshake message");
    return;
  }
  const QuicConnection* connection = ryl_session_->connection();
  LOG(INFO) << "accessLog RylCryptoServerStream receive CHLO,  server_address="
            << connection->self_address().ToString()
            << ", connection_id=" << connection->connection_id();
  // Nothing is answered from here. Until sendCHLOResponse runs, the stored options can still be
  // changed through GetConnectionOption, and the changes show in the echo.
  ryl_session_->NotifyCHLOMessageIn();
}

void RylCryptoServerStream::sendCHLOResponse(int32_t error) {
  VLOG(1) << "RylCryptoServerStream::sendCHLOResponse , err is " << error;
  // Without a received CHLO the answer starts from an empty set, so a REJ carries just the error.
  if (!received_options_) received_options_ = std::make_unique<RylConnectionOption>();
  if (error != 0) received_options_->SetValue32(RYL_TAG_ERR_TYPE, static_cast<uint32_t>(error));

  // Every set option as text, of which only the echoed slots are copied.
  CryptoHandshakeMessage all;
  received_options_->ToHandshakeMessage(&all);
  CryptoHandshakeMessage message;
  message.SetTag(error == 0 ? kSHLO : kREJ);
  for (int slot = 0; slot < RYL_TAG_TYPE_MAX; ++slot) {
    std::string_view value;
    // A slot that was not set is left out of the answer rather than sent empty.
    if (!IsEchoedSlot(slot) || !all.GetStringPiece(RylConnectionOption::TagForType(slot), &value))
      continue;
    message.SetStringPiece(RylConnectionOption::TagForType(slot), value);
  }
  SendHandshakeMessage(message);

  QuicConnection* connection = ryl_session_->connection();
  if (error == 0) {
    set_handshake_confirmed(true);
    ryl_session_->OnCryptoHandshakeEvent(QuicSession::HANDSHAKE_CONFIRMED);
    connection->OnHandshakeComplete();
    LOG(INFO) << "accessLog RylCryptoServerStream send SHLO,connection_id="
              << connection->connection_id();
    return;
  }
  // After a REJ the handshake stays unconfirmed and the connection is not closed here; the client
  // decides by the reason whether to close.
  LOG(INFO) << "accessLog RylCryptoServerStream send REJ,connection_id="
            << connection->connection_id() << " Error:" << error;
}

}  // namespace net
