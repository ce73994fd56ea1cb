/*
 * Renews a connection's transport and auth keys while it runs, and proves in the handshake that
 * both ends hold the auth key. The client moves from kInit through kWaitKeyExchangeResp and
 * kWaitNewKeyDecryptOk back to kInit; the server moves through kWaitAlternativeKeyValid and
 * kWaitClientSaveDbOk, with kWaitKeyExchangeReq before them when it asked for the renewal. New
 * keys replace the current pair as soon as they are derived, while the old pair keeps the last
 * committed keys until both ends have switched. A handshake in between can then still fall back.
 * The object takes no lock, so its events and calls must not overlap.
 */
#include "client/ryl_quic_key_exchange_manager.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "client/ryl_transfer_messages.h"
#include "device/db/database_service_if.h"
#include "engine/registered_parameters.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/crypto/curve25519_key_exchange.h"

namespace net {
namespace {

constexpr char kChlo[] = "CHLO";
constexpr char kShlo[] = "SHLO";
// The longest option text a check reads.
constexpr size_t kMaxOptionText = 255;

int64_t KeyExchangeInterval() { return oxa::param::system_key_exchange_interval().value(); }
int32_t ConnectionTimeout() { return oxa::param::system_quic_connection_timeout().value(); }

// clear() alone would leave the bytes in the string's buffer, so they are overwritten first.
void Wipe(std::string* key) {
  if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
  key->clear();
}

const char* EventName(int event) {
  switch (event) {
    case RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRY: return "KE_EVT_KEY_EXPIRY";
    case RylQuicKeyExchangeManager::KE_EVT_AUTH_FAILED: return "KE_EVT_AUTH_FAILED";
    case RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRED_IND: return "KE_EVT_KEY_EXPIRED_IND";
    default: return "KE_EVT_UNKNOWN";
  }
}

// Equal-length texts compared without an early exit.
bool SameText(const std::string& a, const std::string& b) {
  // Two empty texts count as equal, so callers for whom an empty value means failure must test for
  // it before they compare.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

RylQuicKeyExchangeManager::RylQuicKeyExchangeManager(const QuicClock* clock,
                                                     std::string master_key,
                                                     std::string auth_key,
                                                     std::string transport_key)
    : clock_(clock),
      version_("korvane.prov.0.1"),
      mode_("TOLM_ECDH_PSK_WITH_AES_128_CTR_SHA"),
      master_key_(std::move(master_key)),
      transport_key_(std::move(transport_key)),
      auth_key_(std::move(auth_key)) {
  // The expiry starts at the full interval and LoadAllKey, SaveKeyFromRelay or a renewal replaces
  // it. The old pair is not set here, so a handshake has no fallback until one of these fills it.
  remain_valid_time_ = KeyExchangeInterval();
  Expire(remain_valid_time_);
}

RylQuicKeyExchangeManager::~RylQuicKeyExchangeManager() {
  for (std::string* key : {&device_auth_nonce_, &client_nonce_, &ka_nonce_, &kt_nonce_,
                           &master_key_, &transport_key_, &auth_key_, &old_transport_key_,
                           &old_auth_key_})
    Wipe(key);
}

void RylQuicKeyExchangeManager::Expire(int64_t remaining_seconds) {
  // The deadline is kept on the clock's Now(), not on wall time, so setting the system date does
  // not lengthen or shorten a key's life.
  expiry_ = clock_->Now().Add(QuicTime::Delta::FromSeconds(remaining_seconds));
}

int64_t RylQuicKeyExchangeManager::GetRemainValidTime() const {
  // Negative once the deadline has passed.
  return expiry_.Subtract(clock_->Now()).ToSeconds();
}

int64_t RylQuicKeyExchangeManager::AbsoluteExpiryForLog() const {
  // Meant for reading in logs: the wall time is added back at each call, so the value shifts when
  // the system date is set.
  return static_cast<int64_t>(clock_->WallNow().ToUNIXSeconds()) + GetRemainValidTime();
}

void RylQuicKeyExchangeManager::SetRemainValidTime(int64_t seconds) {
  remain_valid_time_ = seconds;
  Expire(seconds);
  LOG(INFO) << " absolute_expiry_time_:" << AbsoluteExpiryForLog();
}

bool RylQuicKeyExchangeManager::LoadAllKey(uint64_t connection_id, oxa::DatabaseServiceIf* db) {
  // Everything is read into locals first, so a failed load leaves the keys and the expiry in use
  // untouched.
  std::string master, transport, old_transport, auth, old_auth;
  int64_t key_time = 0;
  const int32_t result =
      db->LoadAllKey(connection_id, &master, &transport, &old_transport, &key_time, &auth, &old_auth);
  // A connection without rows answers 0 with empty outputs: no stored keys.
  if (result == -1 || transport.empty()) {
    LOG(INFO) << " LoadAllKey failed." << "connection_id:" << connection_id;
    for (std::string* key : {&master, &transport, &old_transport, &auth, &old_auth}) Wipe(key);
    return false;
  }
  for (std::string* key : {&master_key_, &transport_key_, &old_transport_key_, &auth_key_,
                           &old_auth_key_})
    Wipe(key);
  master_key_ = std::move(master);
  transport_key_ = std::move(transport);
  old_transport_key_ = std::move(old_transport);
  auth_key_ = std::move(auth);
  old_auth_key_ = std::move(old_auth);
  // The stored date becomes remaining seconds once, here.
  const int64_t now_wall = static_cast<int64_t>(clock_->WallNow().ToUNIXSeconds());
  // The database stores the date of the keys, not their end. With a date of 1000, an interval of
  // 600 and a present time of 1200, 400 seconds remain; at 1700 the result is -100 and the keys
  // are already expired.
  Expire(key_time + KeyExchangeInterval() - now_wall);
  LOG(INFO) << " LoadAllKey succeeded." << "connection_id:" << connection_id
            << " absolute_expiry_time_:" << AbsoluteExpiryForLog();
  return true;
}

// Cuts five keys out of one buffer: master, transport, old transport, auth, old auth. An old key
// has the length of its current one, so |data| must hold master + 2 * transport + 2 * auth bytes.
// With 16 bytes for each key that is 80, and the auth key starts at 48.
void RylQuicKeyExchangeManager::SaveKeyFromRelay(const char* data, size_t master_length,
                                                 size_t transport_length, size_t auth_length,
                                                 int64_t validity_seconds) {
  size_t at = 0;
  auto take = [&](std::string* key, size_t length) {
    // The member is wiped before the copy, so |data| must not point into one of these keys.
    Wipe(key);
    key->assign(data + at, length);
    at += length;
  };
  take(&master_key_, master_length);
  take(&transport_key_, transport_length);
  take(&old_transport_key_, transport_length);
  take(&auth_key_, auth_length);
  take(&old_auth_key_, auth_length);
  remain_valid_time_ = validity_seconds;
  Expire(validity_seconds);
  LOG(INFO) << " RylQuicKeyExchangeManager::SaveKeyFromRelay, absolute_expiry_time_:"
            << AbsoluteExpiryForLog() << " remain_valid_time_:" << remain_valid_time_;
}

void RylQuicKeyExchangeManager::SetKeyExchangeState(int32_t state) {
  LOG(INFO) << " RylQuicKeyExchangeManager::SetKeyExchangeState, state change from " << state_
            << " to " << state;
  state_ = state;
  // Returning to kInit is the common end of each renewal, good or bad, so what belongs to a single
  // renewal is reset here. recv_add_new_resp_ goes to true, meaning that no relay answer is
  // awaited; only a request handled off layer two sets it to false.
  if (state == kInit) {
    recv_add_new_resp_ = true;
    auth_with_old_key_ = false;
    alternative_key_decrypt_ok_ = false;
    // A renewal that ends without deriving keys drops its pair too.
    renewal_pair_.reset();
  }
}

std::string RylQuicKeyExchangeManager::renewal_public_key() const {
  // Returns a copy, so the result outlives the pair. It is empty when no renewal is running.
  return renewal_pair_ == nullptr ? std::string() : std::string(renewal_pair_->GetPublicValue());
}

void RylQuicKeyExchangeManager::SetConnectionTimeout(RylKeyExchangeOwnerIf* owner) {
  owner->SetConnectionTimeout(ConnectionTimeout());
}

void RylQuicKeyExchangeManager::InstallEncrypter(RylKeyExchangeOwnerIf* owner,
                                                 const std::string& key) {
  // A failure is logged and not returned, so the callers go on to their next state. From a waiting
  // state, a later KE_EVT_KEY_EXPIRY is then what deals with a renewal that got stuck.
  if (!owner->ResetEncrypter(key)) {
    LOG(ERROR) << " host_id: " << owner->GetHostId() << " install new key failed.";
  }
}

void RylQuicKeyExchangeManager::InstallAlternativeDecrypter(RylKeyExchangeOwnerIf* owner,
                                                            const std::string& key) {
  if (!owner->ResetAlternativeDecrypter(key)) {
    LOG(ERROR) << " host_id: " << owner->GetHostId() << " install new key failed.";
  }
}

void RylQuicKeyExchangeManager::CommitCurrentKeys() {
  // After this both pairs are equal. VerifyDeviceAuthInfo relies on that: equal transport keys
  // tell it that no renewal is waiting for its commit.
  Wipe(&old_transport_key_);
  Wipe(&old_auth_key_);
  old_transport_key_ = transport_key_;
  old_auth_key_ = auth_key_;
}

bool RylQuicKeyExchangeManager::DeriveKeys(std::string_view shared_key, std::string_view kt_nonce,
                                           std::string_view ka_nonce) {
  // Both keys are derived into locals before either member changes, so a failure cannot leave a
  // new transport key beside an old auth key.
  std::string transport, auth;
  if (!RylQuicEncrypterIF::GenerateTransportKey(shared_key, kt_nonce, &transport) ||
      !RylQuicEncrypterIF::GenerateAuthKey(shared_key, ka_nonce, &auth)) {
    Wipe(&transport);
    Wipe(&auth);
    return false;
  }
  Wipe(&transport_key_);
  Wipe(&auth_key_);
  transport_key_ = std::move(transport);
  auth_key_ = std::move(auth);
  return true;
}

int RylQuicKeyExchangeManager::AllStateProcessing(const char* side, const char* message,
                                                  size_t length) {
  KePingMsg ping;
  // A ping is decoded and logged but moves no state. Its use in a renewal is to be traffic under
  // the new key, which the receiver's alternative decrypter can open.
  if (message == nullptr || !DecodeKePing(kKePing, message, length, &ping)) {
    return kUnhandledEvent;
  }
  LOG(INFO) << side << " recv KE_EVT_PING. host_id:" << ping.host_id
            << " client_nonce:" << RylQuicEncrypterIF::HexEncode(ping.client_nonce.value)
            << " state:" << state_;
  return kHandled;
}

void RylQuicKeyExchangeManager::SendPing(RylKeyExchangeOwnerIf* owner, uint8_t type,
                                         uint32_t host_id, const char* access_log) {
  // A ping and the "saved" indication share one body and differ only in |type|. The server copied
  // its client_nonce_ from the accepted request, so both ends quote the same nonce for one
  // renewal.
  KePingMsg ping{host_id, TransferItem::Of(client_nonce_)};
  const std::string body = EncodeKePing(ping);
  LOG(INFO) << access_log << host_id
            << " client_nonce:" << RylQuicEncrypterIF::HexEncode(client_nonce_);
  owner->SendTransferMessage(type, body.data(), static_cast<int32_t>(body.size()));
}

// ---------------------------------------------------------------------------
// Client machine.

int RylQuicKeyExchangeManager::HandleClientEvent(int event, RylKeyExchangeClientIf* client,
                                                 const char* message, size_t length) {
  // Pings may arrive in any state, so they are taken before the state is looked at.
  if (event == KE_EVT_PING) return AllStateProcessing("ClientAllStateProcessing", message, length);
  switch (state_) {
    case kInit:
      return ClientInit(event, client);
    case kWaitKeyExchangeResp:
      return ClientWaitResp(event, client, message, length);
    case kWaitNewKeyDecryptOk:
      return ClientWaitNewKey(event, client);
    default:
      LOG(ERROR) << " unknow state:" << state_;
      return kUnhandledEvent;
  }
}

int RylQuicKeyExchangeManager::ClientInit(int event, RylKeyExchangeClientIf* client) {
  // An expired key, a failed authentication and the server's own expiry notice all start the same
  // renewal.
  if (event != KE_EVT_KEY_EXPIRY && event != KE_EVT_AUTH_FAILED &&
      event != KE_EVT_KEY_EXPIRED_IND) {
    LOG(WARNING) << " unknow event:" << event << " state:" << state_;
    return kUnhandledEvent;
  }
  LOG(INFO) << " recv " << EventName(event) << ". host_id:" << client->GetHostId();
  // The master key signs the request and checks the answer. Without it the client stays in kInit
  // and sends nothing.
  if (master_key_.empty()) {
    LOG(ERROR) << " host_id: " << client->GetHostId() << " no master key, no key exchange.";
    return kNoAuthData;
  }
  SendKeyExchangeReq(client);
  // From here the expiry is the deadline of the renewal itself, no longer the life of the keys.
  // Running out in a waiting state leads to ClientKeyExpiry.
  SetRemainValidTime(kRenewalValiditySeconds);
  SetConnectionTimeout(client);
  SetKeyExchangeState(kWaitKeyExchangeResp);
  return kHandled;
}

int RylQuicKeyExchangeManager::ClientKeyExpiry(RylKeyExchangeClientIf* client) {
  LOG(INFO) << " recv KE_EVT_KEY_EXPIRY. host_id:" << client->GetHostId() << " state:" << state_;
  // Layer one gives up: it returns to kInit, which drops the key pair, and reports a connection
  // timeout. Another layer keeps its state, and the event still counts as handled.
  if (client->GetLayer() == 1) {
    SetKeyExchangeState(kInit);
    client->OnConnectionTimeoutEvt(kTimeoutError);
  }
  return kHandled;
}

int RylQuicKeyExchangeManager::ClientWaitResp(int event, RylKeyExchangeClientIf* client,
                                              const char* message, size_t length) {
  if (event == KE_EVT_KEY_EXPIRY) return ClientKeyExpiry(client);
  if (event != KE_EVT_KEY_EX_RESP) {
    LOG(WARNING) << " unknow event:" << event << " state:" << state_;
    return kUnhandledEvent;
  }
  LOG(INFO) << " recv KE_EVT_KEY_EX_RESP. host_id:" << client->GetHostId();
  KeyExchangeRespMsg response;
  // A body that does not decode is dropped without a state change, so a proper response can still
  // arrive before the deadline.
  if (message == nullptr || !DecodeKeyExchangeResp(message, length, &response)) {
    return kUnhandledEvent;
  }
  const int result = HandleKeyExchangeResp(client, response);
  if (result != kHandled) {
    LOG(ERROR) << " host_id: " << client->GetHostId() << " handle KeyExchangeResp failed.";
    // A response that decodes but fails its checks ends the renewal on any layer, and the
    // connection is reported as timed out.
    SetKeyExchangeState(kInit);
    client->OnConnectionTimeoutEvt(kTimeoutError);
    return result;
  }
  // Send under the new key at once, and open it beside the old one.
  InstallEncrypter(client, transport_key_);
  InstallAlternativeDecrypter(client, transport_key_);
  // The ping must follow the new encrypter. It is the packet by which the server's alternative
  // decrypter learns that the client holds the new key.
  SendPingToServer(client);
  LOG(INFO) << " host_id: " << client->GetHostId() << " try to send ping to server.";
  SetKeyExchangeState(kWaitNewKeyDecryptOk);
  return kHandled;
}

int RylQuicKeyExchangeManager::ClientWaitNewKey(int event, RylKeyExchangeClientIf* client) {
  if (event == KE_EVT_KEY_EXPIRY) return ClientKeyExpiry(client);
  if (event != KE_EVT_ALTERNATIVE_KEY_SUCCEED) {
    LOG(WARNING) << " unknow event:" << event << " state:" << state_;
    return kUnhandledEvent;
  }
  LOG(INFO) << " recv KE_EVT_ALTERNATIVE_KEY_SUCCEED. host_id:" << client->GetHostId();
  // The keys go to the database before the commit. If saving fails, the client stays in this
  // state, the old pair still holds the last committed keys, and the server is not told that it
  // may commit.
  if (client->GetDatabase()->SaveAllKey(client->GetConnectionId(), transport_key_, auth_key_) !=
      0) {
    LOG(ERROR) << " host_id: " << client->GetHostId() << " SaveAllKey failed.";
    client->OnSaveDBError();
    return kSaveDbFailed;
  }
  CommitCurrentKeys();
  Expire(KeyExchangeInterval());
  LOG(INFO) << " new absolute_expiry_time_:" << AbsoluteExpiryForLog();
  SetConnectionTimeout(client);
  // Sent only after the save and the commit, because the server gives up its old keys on receiving
  // it. A client that had not stored the new ones could then no longer authenticate after a
  // restart.
  SendSaveDbOkInd(client);
  SetKeyExchangeState(kInit);
  client->OnKeyExchangeCommitted();
  return kHandled;
}

void RylQuicKeyExchangeManager::SendKeyExchangeReq(RylKeyExchangeClientIf* client) {
  // Three separate nonces: the client nonce goes into the proof, kt_nonce salts the transport key
  // and ka_nonce the auth key. The last two stay in members because the client derives its own
  // keys from them when the response comes.
  for (std::string* nonce : {&client_nonce_, &kt_nonce_, &ka_nonce_}) {
    Wipe(nonce);
    RylQuicEncrypterIF::GetRandom(kNonceSize, nonce);
  }
  // A fresh pair for each renewal: one leaked private key then opens no
  // other renewal.
  renewal_pair_ = RylQuicEncrypterIF::CreateRenewalKeyExchange();
  KeyExchangeReqMsg request;
  request.host_id = client->GetHostId();
  request.version = TransferItem::Of(version_);
  request.mode = TransferItem::Of(mode_);
  request.client_nonce = TransferItem::Of(client_nonce_);
  request.kt_nonce = TransferItem::Of(kt_nonce_);
  request.ka_nonce = TransferItem::Of(ka_nonce_);
  request.algorithm = TransferItem::Of(RylQuicEncrypterIF::GetKeyExchangeName());
  const std::string public_key = renewal_public_key();
  request.public_key = TransferItem::Of(public_key);
  // The proof is keyed by the master key and covers the host id, the client nonce and the fresh
  // public key. HandleKeyExchangeReq computes it again over the same three values.
  RylQuicEncrypterIF::GenerateAuthData(master_key_, request.host_id, client_nonce_, public_key,
                                       &request.auth_data);
  std::string body = EncodeKeyExchangeReq(request);
  LOG(INFO) << " accessLog: Send KeyExchangeReq to server. " << "host_id: " << request.host_id;
  client->SendTransferMessage(kKeyExchangeReq, body.data(), static_cast<int32_t>(body.size()));
  // The encoded message and its secret parts are wiped as soon as it is handed over, so
  // SendTransferMessage must not keep the pointer after it returns.
  for (std::string* secret : {&body, &request.kt_nonce.value, &request.ka_nonce.value,
                              &request.auth_data})
    Wipe(secret);
}

int RylQuicKeyExchangeManager::VerifyKeyExchangeRespMsg(RylKeyExchangeClientIf* client,
                                                        const KeyExchangeRespMsg& message) const {
  const uint32_t own = client->GetHostId();
  // Cheap checks before any cryptography. The result field is not consulted: a refusal from
  // SendKeyExchangeResp carries no auth data, so it ends in kNoAuthData below.
  if (message.host_id != own) {
    LOG(ERROR) << " incoming host_id:" << message.host_id << " tag_host_id:" << own;
    return kWrongHost;
  }
  if (message.auth_data.empty()) {
    LOG(ERROR) << " host_id:" << own << " No authentication info in KeyExchangeResp.";
    return kNoAuthData;
  }
  if (message.client_nonce.length == 0) {
    LOG(ERROR) << " host_id:" << own << " No client nonce info in KeyExchangeResp.";
    return kNoClientNonce;
  }
  if (message.server_nonce.length == 0) {
    LOG(ERROR) << " host_id:" << own << " No server nonce info in KeyExchangeResp.";
    return kNoServerNonce;
  }
  if (message.algorithm.length == 0) {
    LOG(ERROR) << " host_id:" << own << " No device ECDH public key in KeyExchangeResp.";
    return kNoPublicKey;
  }
  return kHandled;
}

int RylQuicKeyExchangeManager::HandleKeyExchangeResp(RylKeyExchangeClientIf* client,
                                                     const KeyExchangeRespMsg& message) {
  const int verified = VerifyKeyExchangeRespMsg(client, message);
  if (verified != kHandled) {
    LOG(ERROR) << " accessLog: server key rotation authentication failed.";
    return verified;
  }
  std::string expected;
  // The proof is checked before the peer's public key is used, so a key from someone without the
  // master key never enters the agreement. An empty master key counts as a failure, since anyone
  // could compute a proof under it.
  const bool made = !master_key_.empty() &&
                    RylQuicEncrypterIF::GenerateAuthData(master_key_, message.host_id,
                                                         message.server_nonce.value,
                                                         message.public_key.value, &expected);
  const bool match = made && SameText(expected, message.auth_data);
  Wipe(&expected);
  if (!match) {
    LOG(ERROR) << " accessLog: server key rotation authentication failed.";
    return kAuthMismatch;
  }
  LOG(INFO) << " accessLog: server key rotation authentication succeed.";
  std::string shared;
  // The pair is missing when the renewal was reset in the meantime or when it could not be made.
  // That ends as a failed agreement, not as a null access.
  const bool agreed = renewal_pair_ != nullptr &&
                      RylQuicEncrypterIF::KE_CalculateSharedKey(*renewal_pair_,
                                                                message.public_key.value, &shared);
  // The pair has done its work either way.
  renewal_pair_.reset();
  // The client uses the nonces it sent and the server those it received, so with the same shared
  // key both derive the same two keys.
  const bool derived = agreed && DeriveKeys(shared, kt_nonce_, ka_nonce_);
  Wipe(&shared);
  if (!derived) {
    LOG(ERROR) << " host_id: " << client->GetHostId() << " key agreement failed.";
    return kKeyAgreementFailed;
  }
  return kHandled;
}

void RylQuicKeyExchangeManager::SendPingToServer(RylKeyExchangeClientIf* client) {
  SendPing(client, kKePing, client->GetHostId(), " accessLog: Send ping to server. host_id: ");
}

void RylQuicKeyExchangeManager::SendSaveDbOkInd(RylKeyExchangeClientIf* client) {
  SendPing(client, kClientSaveDbOkInd, client->GetHostId(),
           " accessLog: Send ClientSaveDbOkInd to server. host_id: ");
}

// ---------------------------------------------------------------------------
// Server machine.

int RylQuicKeyExchangeManager::HandleServerEvent(int event, RylKeyExchangeServerIf* server,
                                                 const char* message, size_t length) {
  if (event == KE_EVT_PING) return AllStateProcessing("ServerAllStateProcessing", message, length);
  // A case that breaks goes on to the expiry and request handling below, and a case that returns
  // is finished here. A new request is also accepted in kWaitAlternativeKeyValid, so a client that
  // starts over is not locked out until the deadline.
  switch (state_) {
    case kInit:
    case kWaitKeyExchangeReq:
      break;
    case kWaitAlternativeKeyValid:
      if (event == KE_EVT_KEY_EX_REQ) break;
      return ServerWaitAlternative(event, server);
    case kWaitClientSaveDbOk:
      if (event == KE_EVT_KEY_EXPIRY) return ServerKeyExpiry(server);
      if (event == KE_EVT_CLIENT_SAVE_DB_OK_IND) return ServerSaveDbOk(server, message, length);
      LOG(WARNING) << " unknow event:" << event << " state:" << state_;
      return kUnhandledEvent;
    default:
      LOG(ERROR) << " unknow state:" << state_;
      return kUnhandledEvent;
  }
  if (event == KE_EVT_KEY_EXPIRY) {
    // In kInit the server cannot renew by itself, so it tells the client that the key has expired
    // and waits for a request. A second expiry while it waits means that the request did not come
    // in time.
    if (state_ == kWaitKeyExchangeReq) return ServerKeyExpiry(server);
    LOG(INFO) << " recv KE_EVT_KEY_EXPIRY. host_id:" << server->GetHostId();
    SendKeyExpiredInd(server);
    SetRemainValidTime(kRenewalValiditySeconds);
    SetConnectionTimeout(server);
    SetKeyExchangeState(kWaitKeyExchangeReq);
    return kHandled;
  }
  if (event != KE_EVT_KEY_EX_REQ) {
    LOG(WARNING) << " unknow event:" << event << " state:" << state_;
    return kUnhandledEvent;
  }
  bool processed = false;
  const int result = ServerRequest(server, message, length, &processed);
  // The body did not decode, so no answer was sent and the state stays as it was.
  if (!processed) return result;
  if (result == kHandled) {
    SetKeyExchangeState(kWaitAlternativeKeyValid);
    return kHandled;
  }
  const bool layer_one = server->GetLayer() == 1;
  if (state_ == kInit || layer_one) {
    LOG(ERROR) << " host_id: " << server->GetHostId() << " process key exchange request failed.";
  }
  // On layer one, a failed repeat request ends the connection as timed out, while a failed first
  // request after the expiry notice only returns to kInit. In kInit, and on another layer, the
  // state stays and only the error code goes back.
  if (state_ == kWaitAlternativeKeyValid && layer_one) {
    server->OnConnectionTimeoutEvt(kTimeoutError);
    SetKeyExchangeState(kInit);
  } else if (state_ == kWaitKeyExchangeReq && layer_one) {
    SetKeyExchangeState(kInit);
  }
  return result;
}

// Event 12 in states 0, 2 and 3. |processed| is false for a body that did
// not decode (dropped: no answer, no state change).
int RylQuicKeyExchangeManager::ServerRequest(RylKeyExchangeServerIf* server, const char* message,
                                             size_t length, bool* processed) {
  LOG(INFO) << " recv KE_EVT_KEY_EX_REQ. host_id:" << server->GetHostId() << " state:" << state_;
  KeyExchangeReqMsg request;
  if (message == nullptr || !DecodeKeyExchangeReq(message, length, &request)) {
    *processed = false;
    return kUnhandledEvent;
  }
  *processed = true;
  // Only an accepted request sets the renewal deadline again. A refused one leaves the time that
  // was running, so bad requests cannot prolong a renewal.
  const int result = ProcessKeyExchangeReq(server, request);
  Wipe(&request.auth_data);
  if (result != kHandled) return result;
  SetRemainValidTime(kRenewalValiditySeconds);
  SetConnectionTimeout(server);
  return kHandled;
}

int RylQuicKeyExchangeManager::ServerWaitAlternative(int event, RylKeyExchangeServerIf* server) {
  if (event == KE_EVT_KEY_EXPIRY) return ServerKeyExpiry(server);
  if (event != KE_EVT_ALTERNATIVE_KEY_SUCCEED && event != KE_EVT_RELAY_ADD_NEW_KEY_RESP) {
    LOG(WARNING) << " unknow event:" << event << " state:" << state_;
    return kUnhandledEvent;
  }
  LOG(INFO) << (event == KE_EVT_ALTERNATIVE_KEY_SUCCEED ? " recv KE_EVT_ALTERNATIVE_KEY_SUCCEED."
                                                        : " recv KE_EVT_RELAY_ADD_NEW_KEY_RESP.")
            << " host_id:" << server->GetHostId()
            << " alternative_key_decrypt_ok_=" << alternative_key_decrypt_ok_
            << " recv_add_new_resp_=" << recv_add_new_resp_;
  // The two events may come in either order, so each one only records its own arrival. On layer
  // two the relay flag is already true after a return to kInit, and the client's packet alone is
  // enough. On another layer ProcessKeyExchangeReq has cleared it, so the first of the two events
  // changes no state and the second switches.
  if (event == KE_EVT_ALTERNATIVE_KEY_SUCCEED) {
    alternative_key_decrypt_ok_ = true;
  } else {
    recv_add_new_resp_ = true;
  }
  // Both the client's first packet under the new key and (layer one) the
  // relay's copy of it are needed before the server sends under it.
  if (alternative_key_decrypt_ok_ && recv_add_new_resp_) {
    SwitchServerEncrypter(server);
    alternative_key_decrypt_ok_ = false;
    if (event == KE_EVT_RELAY_ADD_NEW_KEY_RESP) recv_add_new_resp_ = false;
    SetKeyExchangeState(kWaitClientSaveDbOk);
  }
  return kHandled;
}

void RylQuicKeyExchangeManager::SwitchServerEncrypter(RylKeyExchangeServerIf* server) {
  // The encrypter goes first so that the ping leaves under the new key. Opening that ping is what
  // moves the client on to saving its keys.
  InstallEncrypter(server, transport_key_);
  SendPingToClient(server);
}

int RylQuicKeyExchangeManager::ServerKeyExpiry(RylKeyExchangeServerIf* server) {
  LOG(INFO) << " recv KE_EVT_KEY_EXPIRY. host_id:" << server->GetHostId() << " state:" << state_;
  // Layer one closes the connection. Another layer keeps its state, sets a new renewal deadline
  // and reports a connection event, so the device can reconnect and settle the keys in the
  // handshake.
  if (server->GetLayer() == 1) {
    server->OnConnectionTimeoutEvt(kTimeoutError);
    SetKeyExchangeState(kInit);
    return kHandled;
  }
  LOG(INFO) << " host_id: " << server->GetHostId() << " trigger UE to reconnect.";
  SetRemainValidTime(kRenewalValiditySeconds);
  SetConnectionTimeout(server);
  server->ReportConnectionEvent();
  return kHandled;
}

int RylQuicKeyExchangeManager::ServerSaveDbOk(RylKeyExchangeServerIf* server, const char* message,
                                              size_t length) {
  KePingMsg indication;
  if (message == nullptr ||
      !DecodeKePing(kClientSaveDbOkInd, message, length, &indication)) {
    return kUnhandledEvent;
  }
  LOG(INFO) << " recv KE_EVT_CLIENT_SAVE_DB_OK_IND. host_id:" << indication.host_id
            << " client_nonce:" << RylQuicEncrypterIF::HexEncode(indication.client_nonce.value);
  // The renewal finishes even when the database save fails, because the client has already stored
  // and switched to the new keys. OnSaveDBError has then reported the failure.
  if (CommitOnServer(server)) LOG(INFO) << " host_id: " << server->GetHostId() << " SaveOldKey succeed.";
  SetRemainValidTime(KeyExchangeInterval());
  SetConnectionTimeout(server);
  SetKeyExchangeState(kInit);
  return kHandled;
}

bool RylQuicKeyExchangeManager::CommitOnServer(RylKeyExchangeServerIf* server) {
  bool saved = true;
  // Layer two stores the keys itself, while another layer asks the relay to make them current. The
  // in-memory commit below happens in either case, so false tells only of the database failure.
  if (server->GetLayer() == 2) {
    // -2 (no row) is a failure like -1.
    if (server->GetDatabase()->SaveOldKey(server->GetConnectionId(), transport_key_, auth_key_) !=
        0) {
      LOG(ERROR) << " host_id: " << server->GetHostId() << " SaveOldKey failed.";
      server->OnSaveDBError();
      saved = false;
    }
  } else {
    server->TrySendSetCurrentKeyToRelay();
  }
  CommitCurrentKeys();
  return saved;
}

int RylQuicKeyExchangeManager::VerifyKeyExchangeReqMsg(const KeyExchangeReqMsg& message) const {
  const uint32_t host = message.host_id;
  // Each missing item has its own code, which the caller sends back to the client as the result.
  // No key is touched before these checks pass.
  if (message.auth_data.empty()) {
    LOG(ERROR) << " host_id:" << host << " No authentication info in KeyExchangeReq.";
    return kNoAuthData;
  }
  if (message.client_nonce.length == 0) {
    LOG(ERROR) << " host_id:" << host << " No client nonce info in KeyExchangeReq.";
    return kNoClientNonce;
  }
  if (message.algorithm.length == 0) {
    LOG(ERROR) << " host_id:" << host << " No device ECDH public key in KeyExchangeReq.";
    return kNoPublicKey;
  }
  if (message.kt_nonce.length == 0) {
    LOG(ERROR) << " host_id:" << host << " No kt nonce in KeyExchangeReq.";
    return kNoKtNonce;
  }
  if (message.ka_nonce.length == 0) {
    LOG(ERROR) << " host_id:" << host << " No ka nonce in KeyExchangeReq.";
    return kNoKaNonce;
  }
  return kHandled;
}

int RylQuicKeyExchangeManager::ProcessKeyExchangeReq(RylKeyExchangeServerIf* server,
                                                     const KeyExchangeReqMsg& message) {
  // The response has already been sent when this returns kHandled, so a database failure below is
  // reported but does not stop the renewal.
  const int result = HandleKeyExchangeReq(server, message);
  if (result != kHandled) return result;
  if (server->GetLayer() == 2) {
    if (server->GetDatabase()->SaveCurrentKey(server->GetConnectionId(), transport_key_,
                                              auth_key_) != 0) {
      LOG(ERROR) << " host_id: " << server->GetHostId() << " SaveCurrentKey failed.";
      server->OnSaveDBError();
    }
  } else {
    // Cleared before the key is sent, so that an answer arriving during the call is not
    // overwritten.
    recv_add_new_resp_ = false;
    server->TrySendAddNewKeyToRelay(static_cast<uint32_t>(transport_key_.size()),
                                    static_cast<uint32_t>(auth_key_.size()),
                                    transport_key_.data(), auth_key_.data());
  }
  // Only the receiving side learns the new key here. The server keeps sending under the old one
  // until SwitchServerEncrypter, because the client may not have the response yet.
  InstallAlternativeDecrypter(server, transport_key_);
  return kHandled;
}

int RylQuicKeyExchangeManager::HandleKeyExchangeReq(RylKeyExchangeServerIf* server,
                                                    const KeyExchangeReqMsg& message) {
  const int verified = VerifyKeyExchangeReqMsg(message);
  if (verified != kHandled) {
    SendKeyExchangeResp(server, message.host_id, static_cast<uint32_t>(verified), {});
    return verified;
  }
  // No proof holds under an empty master key: anyone can compute it.
  std::string expected;
  const bool made = !master_key_.empty() &&
                    RylQuicEncrypterIF::GenerateAuthData(master_key_, message.host_id,
                                                         message.client_nonce.value,
                                                         message.public_key.value, &expected);
  const bool match = made && SameText(expected, message.auth_data);
  Wipe(&expected);
  if (!match) {
    LOG(ERROR) << " accessLog: client key rotation authentication failed.";
    // The client is told kAuthMismatch while the caller receives kAuthFailed, so the codes in the
    // two logs differ for the same refusal.
    SendKeyExchangeResp(server, message.host_id, kAuthMismatch, {});
    return kAuthFailed;
  }
  // Taken over only once the proof holds, so a refused request cannot change the nonce that later
  // responses and pings quote.
  Wipe(&client_nonce_);
  client_nonce_ = message.client_nonce.value;
  LOG(INFO) << " accessLog: client key rotation authentication succeed.";
  // A fresh pair for each accepted request, gone before this returns.
  std::unique_ptr<Curve25519KeyExchange> pair = RylQuicEncrypterIF::CreateRenewalKeyExchange();
  std::string shared;
  // Each step runs only if the one before it succeeded. DeriveKeys comes last, so after a failed
  // agreement the current keys are still the earlier ones.
  const bool derived =
      pair != nullptr &&
      RylQuicEncrypterIF::KE_CalculateSharedKey(*pair, message.public_key.value, &shared) &&
      DeriveKeys(shared, message.kt_nonce.value, message.ka_nonce.value);
  Wipe(&shared);
  if (!derived) {
    LOG(ERROR) << " host_id: " << message.host_id << " key agreement failed.";
    SendKeyExchangeResp(server, message.host_id, kKeyAgreementFailed, {});
    return kKeyAgreementFailed;
  }
  // The public value is a view into |pair|, so the response has to be built while the pair is
  // alive.
  SendKeyExchangeResp(server, message.host_id, kHandled, pair->GetPublicValue());
  return kHandled;
}

void RylQuicKeyExchangeManager::SendKeyExchangeResp(RylKeyExchangeServerIf* server,
                                                    uint32_t host_id, uint32_t result,
                                                    std::string_view public_key) {
  KeyExchangeRespMsg response;
  response.host_id = host_id;
  response.result = result;
  response.version = TransferItem::Of(version_);
  response.mode = TransferItem::Of(mode_);
  response.client_nonce = TransferItem::Of(client_nonce_);
  // A refusal carries only the result, the version, the mode and the client nonce. The server
  // nonce, the public key and the proof are added for an accepted request alone. The item holds
  // its own copy of the nonce, so the local string may end with this block, before encoding.
  if (result == kHandled) {
    std::string server_nonce;
    RylQuicEncrypterIF::GetRandom(kNonceSize, &server_nonce);
    response.server_nonce = TransferItem::Of(server_nonce);
    response.algorithm = TransferItem::Of(RylQuicEncrypterIF::GetKeyExchangeName());
    response.public_key = TransferItem::Of(public_key);
    RylQuicEncrypterIF::GenerateAuthData(master_key_, host_id, server_nonce, public_key,
                                         &response.auth_data);
  }
  std::string body = EncodeKeyExchangeResp(response);
  LOG(INFO) << " accessLog: Send KeyExchangeResp to client. host_id:" << host_id
            << " result:" << result;
  server->SendTransferMessage(kKeyExchangeResp, body.data(), static_cast<int32_t>(body.size()));
  Wipe(&body);
  Wipe(&response.auth_data);
}

void RylQuicKeyExchangeManager::SendKeyExpiredInd(RylKeyExchangeServerIf* server) {
  const std::string body = EncodeKeyExpiredInd({server->GetHostId()});
  LOG(INFO) << " accessLog: Send KeyExpiredInd to client. host_id: " << server->GetHostId();
  server->SendTransferMessage(kKeyExpiredInd, body.data(), static_cast<int32_t>(body.size()));
}

void RylQuicKeyExchangeManager::SendPingToClient(RylKeyExchangeServerIf* server) {
  SendPing(server, kKePing, server->GetHostId(), " accessLog: Send ping to client. host_id: ");
}

// ---------------------------------------------------------------------------
// Handshake proofs.

bool RylQuicKeyExchangeManager::AddDeviceCommonAuthInfo(RylConnectionOption* options) {
  if (!options->IsSetting(RYL_TAG_HOST_ID)) {
    LOG(ERROR) << " Add authentication info in " << kChlo << " failed: no host id";
    return false;
  }
  // The host id must already be in the options, because the proof is computed over it and the peer
  // reads it from the same message.
  const uint32_t host_id = options->GetValue32(RYL_TAG_HOST_ID);
  std::string nonce;
  if (!RylQuicEncrypterIF::GetRandom(kNonceSize, &nonce)) return false;
  std::string proof = RylQuicEncrypterIF::GenerateCommonAuthData(auth_key_, host_id, nonce, kChlo);
  if (proof.empty()) {
    LOG(ERROR) << " Add authentication info in " << kChlo << " host_id: " << host_id << " failed";
    return false;
  }
  // The nonce is kept only when a proof was made with it. VerifyServerCommonAuthInfo needs this
  // very nonce to check the server's answer.
  Wipe(&device_auth_nonce_);
  device_auth_nonce_ = std::move(nonce);
  // Both values travel as hexadecimal text, because raw bytes may contain zeros that would end an
  // option text early. The 32-byte proof becomes 64 characters.
  options->SetString(RYL_TAG_AUTH_NONCE, RylQuicEncrypterIF::HexEncode(device_auth_nonce_));
  options->SetString(RYL_TAG_AUTH_DATA, RylQuicEncrypterIF::HexEncode(proof));
  Wipe(&proof);
  LOG(INFO) << " Add authentication info in " << kChlo << " host_id: " << host_id;
  return true;
}

bool RylQuicKeyExchangeManager::VerifyServerCommonAuthInfo(RylConnectionOption* options) {
  if (!options->IsSetting(RYL_TAG_AUTH_DATA)) {
    LOG(ERROR) << " No authentication info in SHLO.";
    return false;
  }
  char text[kMaxOptionText + 1];
  if (!options->GetStringPiece(RYL_TAG_AUTH_DATA, text, sizeof(text))) {
    LOG(ERROR) << " get server common auth info failed.";
    return false;
  }
  const uint32_t host_id =
      options->IsSetting(RYL_TAG_HOST_ID) ? options->GetValue32(RYL_TAG_HOST_ID) : 0;
  // The size test fails when no device nonce was made before, so an SHLO cannot pass without an
  // earlier AddDeviceCommonAuthInfo. The tag is part of the hashed data, so the client's own CHLO
  // proof sent back to it does not match either.
  const bool ok = device_auth_nonce_.size() == kNonceSize &&
                  ProofMatches(auth_key_, host_id, device_auth_nonce_, kShlo, text);
  OPENSSL_cleanse(text, sizeof(text));
  LOG(INFO) << " message_tag: " << kShlo << " host_id: " << host_id
            << (ok ? " authentication succeed." : " authentication failed.");
  return ok;
}

bool RylQuicKeyExchangeManager::ProofMatches(const std::string& key, uint32_t host_id,
                                             const std::string& nonce, const char* tag,
                                             const char* text) {
  // Anyone can compute a proof under an empty key.
  if (key.empty()) return false;
  std::string proof = RylQuicEncrypterIF::GenerateCommonAuthData(key, host_id, nonce, tag);
  // The computed proof is turned into text instead of decoding the received one. HexEncode writes
  // lower case, so a proof in upper-case digits does not match. |text| must end with a zero byte.
  std::string expected = RylQuicEncrypterIF::HexEncode(proof);
  const bool ok = !proof.empty() && SameText(expected, std::string(text));
  Wipe(&proof);
  Wipe(&expected);
  return ok;
}

bool RylQuicKeyExchangeManager::VerifyDeviceCommonAuthInfo(RylKeyExchangeServerIf* server) {
  RylConnectionOption* options = server->GetConnectionOption();
  if (!options->IsSetting(RYL_TAG_AUTH_DATA)) {
    LOG(ERROR) << " No authentication info in CHLO.";
    return false;
  }
  if (!options->IsSetting(RYL_TAG_AUTH_NONCE)) {
    LOG(ERROR) << " No device authentication nonce info in CHLO.";
    return false;
  }
  char proof[kMaxOptionText + 1];
  char nonce_text[kMaxOptionText + 1];
  // GetString reads a received (raw) text and one set here alike.
  if (!options->GetString(RYL_TAG_AUTH_DATA, proof, sizeof(proof))) {
    LOG(ERROR) << " get server common auth info failed.";
    return false;
  }
  bool ok = false;
  if (!options->GetString(RYL_TAG_AUTH_NONCE, nonce_text, sizeof(nonce_text))) {
    LOG(ERROR) << " get device auth nonce info failed.";
  } else {
    std::string nonce = RylQuicEncrypterIF::HexDecode(nonce_text);
    // The size is checked after decoding. Text of odd length or with a character outside
    // hexadecimal decodes to an empty string and is refused here as well.
    if (nonce.size() != kNonceSize) {
      LOG(ERROR) << " get device auth nonce info failed.";
      Wipe(&nonce);
    } else {
      // Stored before the proof is checked, because AddServerCommonAuthInfo later answers over the
      // same nonce.
      Wipe(&device_auth_nonce_);
      device_auth_nonce_ = std::move(nonce);
      const uint32_t host_id =
          options->IsSetting(RYL_TAG_HOST_ID) ? options->GetValue32(RYL_TAG_HOST_ID) : 0;
      LOG(INFO) << " message_tag: " << kChlo << " host_id: " << host_id;
      // The current key is tried first. The old one counts only when that fails, which happens
      // when the server derived new keys that the device never stored.
      ok = ProofMatches(auth_key_, host_id, device_auth_nonce_, kChlo, proof);
      if (!ok) {
        LOG(INFO) << " host_id: " << host_id
                  << " authentication with the current auth key failed, trying the old auth key.";
        // The fall-back holds only while a committed key exists: after the
        // first stored layer-two keys the old key is empty.
        ok = ProofMatches(old_auth_key_, host_id, device_auth_nonce_, kChlo, proof);
        if (ok) {
          LOG(INFO) << " host_id: " << host_id << " authentication with the old auth key succeed.";
          // Success under the old key is passed on through this flag, since the return value is
          // true for both keys. VerifyDeviceAuthInfo and AddServerCommonAuthInfo read it.
          auth_with_old_key_ = true;
        } else {
          LOG(ERROR) << " host_id: " << host_id
                     << " authentication with the old auth key failed too.";
        }
      }
      if (ok) LOG(INFO) << " authentication succeed.";
    }
  }
  OPENSSL_cleanse(proof, sizeof(proof));
  OPENSSL_cleanse(nonce_text, sizeof(nonce_text));
  return ok;
}

bool RylQuicKeyExchangeManager::VerifyDeviceAuthInfo(RylKeyExchangeServerIf* server) {
  // A peer's timing can reach this before the session has its options.
  if (server->GetConnectionOption() == nullptr) {
    LOG(ERROR) << " host_id: " << server->GetHostId() << " no connection options to verify.";
    return false;
  }
  // Cleared so that an earlier handshake cannot cause a rollback in this one.
  auth_with_old_key_ = false;
  if (!VerifyDeviceCommonAuthInfo(server)) return false;
  if (auth_with_old_key_) {
    // The device holds only the committed keys: go back to them.
    InstallEncrypter(server, old_transport_key_);
    Wipe(&transport_key_);
    Wipe(&auth_key_);
    // Copied, not moved: the old pair must stay filled, so that both pairs are equal again and a
    // later handshake does not see an open renewal.
    transport_key_ = old_transport_key_;
    auth_key_ = old_auth_key_;
    // The current auth key is now the old one, so AddServerCommonAuthInfo signs correctly without
    // the flag.
    auth_with_old_key_ = false;
    LOG(INFO) << " host_id: " << server->GetHostId() << " rollback to old_transport_key!";
    // The short renewal time replaces the full interval, so the restored keys soon expire again
    // and another renewal can begin.
    SetRemainValidTime(kRenewalValiditySeconds);
    SetConnectionTimeout(server);
    LOG(INFO) << " key exchange state change from " << state_ << " to " << kInit;
    SetKeyExchangeState(kInit);
    return true;
  }
  // The device proved the current auth key, so the server may send under the transport key derived
  // along with it, even if the renewal had not reached SwitchServerEncrypter.
  InstallEncrypter(server, transport_key_);
  // Equal transport keys mean that nothing is pending. If they differ, the commit below decides
  // the result, and a failed database save refuses the handshake.
  if (SameText(transport_key_, old_transport_key_)) return true;
  // The device proved the new keys of a renewal whose last message never
  // arrived: commit them now.
  if (!CommitOnServer(server)) return false;
  LOG(INFO) << " host_id: " << server->GetHostId() << " SaveOldKey succeed triggered by new CHLO.";
  SetRemainValidTime(KeyExchangeInterval());
  SetConnectionTimeout(server);
  SetKeyExchangeState(kInit);
  return true;
}

void RylQuicKeyExchangeManager::AddServerCommonAuthInfo(RylKeyExchangeServerIf* server) {
  RylConnectionOption* options = server->GetConnectionOption();
  if (options == nullptr) {
    LOG(ERROR) << " host_id: " << server->GetHostId() << " no connection options for the SHLO.";
    return;
  }
  const uint32_t host_id =
      options->IsSetting(RYL_TAG_HOST_ID) ? options->GetValue32(RYL_TAG_HOST_ID) : 0;
  const std::string* key = &auth_key_;
  // The answer has to use the key the device proved, or the device could not check it. After a
  // rollback in VerifyDeviceAuthInfo the flag is already false, and auth_key_ holds that key.
  if (auth_with_old_key_) {
    LOG(INFO) << " Generate auth data with old auth key, and reset connection encrypter with old "
                 "tranpsport key.";
    key = &old_auth_key_;
    InstallEncrypter(server, old_transport_key_);
    auth_with_old_key_ = false;
  }
  // The device nonce comes from the CHLO check, so that check must run first. With no nonce or an
  // empty key, no proof is written.
  if (key->empty() || device_auth_nonce_.size() != kNonceSize) {
    LOG(ERROR) << " Add authentication info in " << kShlo << " host_id: " << host_id
               << " failed";
    return;
  }
  std::string proof = RylQuicEncrypterIF::GenerateCommonAuthData(*key, host_id,
                                                                 device_auth_nonce_, kShlo);
  if (proof.empty()) {
    LOG(ERROR) << " Add authentication info in " << kShlo << " host_id: " << host_id
               << " failed";
    return;
  }
  // The proof goes into the options object that also served the CHLO check. It covers the device's
  // nonce and the SHLO tag, which shows the device that the server answered this very handshake.
  options->SetString(RYL_TAG_AUTH_DATA, RylQuicEncrypterIF::HexEncode(proof));
  Wipe(&proof);
  LOG(INFO) << " Add authentication info in " << kShlo << " host_id: " << host_id;
}

void RylQuicKeyExchangeManager::AddServerAuthInfo(RylKeyExchangeServerIf* server) {
  AddServerCommonAuthInfo(server);
}

}  // namespace net
