// RylQuicKeyExchangeManager: the key material of one Ryl connection (the
// long-lived master key, the current and the last committed transport and
// auth keys) with the time at which the current keys expire, and the
// handshake proofs made with it, and the key renewal's two state machines
// (the client's and the server's), which run the four-message exchange over
// transfer messages and commit the new keys.
//
// Each renewal agrees on its keys with fresh Curve25519 pairs on both ends
// (destroyed once the keys are derived), salted by random nonces. An empty
// key never authenticates: anyone could compute an HMAC under it. The
// manager reaches its owner only through the owner interfaces.
//
// Validity is a deadline on the owner's monotonic clock; a stored key time
// (a wall-clock date) is turned into remaining seconds once, when loaded.
// No key, nonce or proof reaches a log line. All calls run on the owning
// connection's loop.
#ifndef CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_
#define CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/ryl_key_exchange_owner.h"
#include "client/ryl_key_exchange_server_if.h"
#include "quic/core/quic_time.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class Curve25519KeyExchange;
class QuicClock;
class RylConnectionOption;
struct KeyExchangeReqMsg;
struct KeyExchangeRespMsg;

class RylQuicKeyExchangeManager {
 public:
  enum KeyExchangeState : int32_t {
    kInit = 0,
    // Server states.
    kWaitKeyExchangeReq = 2,
    kWaitAlternativeKeyValid = 3,
    kWaitClientSaveDbOk = 4,
    // Client states.
    kWaitKeyExchangeResp = 5,
    kWaitNewKeyDecryptOk = 6,
  };
  // Key-exchange events.
  enum KeyExchangeEvent : int {
    KE_EVT_KEY_EXPIRY = 2,
    KE_EVT_ALTERNATIVE_KEY_SUCCEED = 9,
    KE_EVT_AUTH_FAILED = 10,
    KE_EVT_KEY_EXPIRED_IND = 11,
    KE_EVT_KEY_EX_REQ = 12,
    KE_EVT_KEY_EX_RESP = 13,
    KE_EVT_PING = 14,
    KE_EVT_CLIENT_SAVE_DB_OK_IND = 15,
    KE_EVT_RELAY_ADD_NEW_KEY_RESP = 16,
  };
  // Results of the machines and of message processing.
  enum Result : int {
    kHandled = 0,
    kNoAuthData = 1,  // also: a client without a master key starts nothing
    kNoClientNonce = 2,
    kSaveDbFailed = 2,  // the client's commit
    kNoServerNonce = 3,
    kAuthFailed = 3,  // the server's answer to a request it could not authenticate
    kNoPublicKey = 4,
    kNoKtNonce = 5,
    kNoKaNonce = 6,
    kAuthMismatch = 7,
    kWrongHost = 8,
    kKeyAgreementFailed = 9,
  };
  // The answer for an event the state does not handle, an unknown state,
  // or a body that does not decode.
  static constexpr int kUnhandledEvent = 5;
  static constexpr size_t kNonceSize = 32;
  // The QUIC error with which a failed renewal times the connection out.
  static constexpr int32_t kTimeoutError = 25;
  // The validity a started renewal has to complete in.
  static constexpr int64_t kRenewalValiditySeconds = 20;

  // |clock| is the owner's helper clock and outlives the manager. The keys
  // are the transport's initial keys, or empty.
  RylQuicKeyExchangeManager(const QuicClock* clock, std::string master_key, std::string auth_key,
                            std::string transport_key);
  ~RylQuicKeyExchangeManager();
  RylQuicKeyExchangeManager(const RylQuicKeyExchangeManager&) = delete;
  RylQuicKeyExchangeManager& operator=(const RylQuicKeyExchangeManager&) = delete;

  // --- Key state ---
  // Takes the connection's stored keys. No stored keys (the call fails, or
  // finds no transport key) logs " LoadAllKey failed." and keeps the keys
  // held; the result says whether stored keys were taken.
  bool LoadAllKey(uint64_t connection_id, oxa::DatabaseServiceIf* db);
  // A gateway's copy from the relay: master key, transport key, old
  // transport key (transport_length each), auth key, old auth key
  // (auth_length each), valid for |validity_seconds|.
  void SaveKeyFromRelay(const char* data, size_t master_length, size_t transport_length,
                        size_t auth_length, int64_t validity_seconds);
  void GetTransportKey(std::string* out) const { *out = transport_key_; }
  void GetOldTransportKey(std::string* out) const { *out = old_transport_key_; }
  void GetAuthKey(std::string* out) const { *out = auth_key_; }
  void GetOldAuthKey(std::string* out) const { *out = old_auth_key_; }
  // Seconds until the current keys expire; negative after.
  int64_t GetRemainValidTime() const;
  void SetRemainValidTime(int64_t seconds);
  void SetKeyExchangeState(int32_t state);
  int32_t state() const { return state_; }

  // --- Renewal ---
  // The machines' entries. |message| is the body of the transfer message
  // that caused the event, or null. Results: 0 handled, 5 not handled,
  // otherwise the failure code of the processing.
  int HandleClientEvent(int event, RylKeyExchangeClientIf* client, const char* message,
                        size_t length);
  int HandleServerEvent(int event, RylKeyExchangeServerIf* server, const char* message,
                        size_t length);

  // --- Handshake proofs ---
  // Draws a fresh device nonce and sets option 7 (the nonce) and option 8
  // (the proof for "CHLO" with the current auth key), both as lower-case
  // hexadecimal. False, setting nothing, without option 3 (the host id) or
  // when no nonce or proof could be made.
  bool AddDeviceCommonAuthInfo(RylConnectionOption* options);
  // Checks option 8 of a server hello against the proof for "SHLO" over
  // the nonce of the last CHLO, in constant time; upper-case hexadecimal
  // does not match.
  bool VerifyServerCommonAuthInfo(RylConnectionOption* options);
  // The server's check of the CHLO (the options of |server|): the proof
  // under the current auth key, or else under the last committed one, when
  // that is not empty. Installs the encrypter of the key the device holds;
  // a device holding only the committed keys rolls the server back to them,
  // one proving uncommitted new keys has them committed.
  bool VerifyDeviceAuthInfo(RylKeyExchangeServerIf* server);
  // Sets option 8 of the answer: the proof for "SHLO" over the CHLO's nonce.
  void AddServerAuthInfo(RylKeyExchangeServerIf* server);

  bool has_transport_key() const { return transport_key_.size() >= 16; }
  bool auth_with_old_key() const { return auth_with_old_key_; }
  // The public value of the renewal pair this client holds while it waits
  // for a response; empty otherwise.
  std::string renewal_public_key() const;

 private:
  // --- Client machine ---
  int ClientInit(int event, RylKeyExchangeClientIf* client);
  int ClientWaitResp(int event, RylKeyExchangeClientIf* client, const char* message,
                     size_t length);
  int ClientWaitNewKey(int event, RylKeyExchangeClientIf* client);
  int ClientKeyExpiry(RylKeyExchangeClientIf* client);
  void SendKeyExchangeReq(RylKeyExchangeClientIf* client);
  int HandleKeyExchangeResp(RylKeyExchangeClientIf* client, const KeyExchangeRespMsg& message);
  int VerifyKeyExchangeRespMsg(RylKeyExchangeClientIf* client,
                               const KeyExchangeRespMsg& message) const;
  void SendPingToServer(RylKeyExchangeClientIf* client);
  void SendSaveDbOkInd(RylKeyExchangeClientIf* client);

  // --- Server machine ---
  int ServerRequest(RylKeyExchangeServerIf* server, const char* message, size_t length,
                    bool* processed);
  int ServerWaitAlternative(int event, RylKeyExchangeServerIf* server);
  int ServerKeyExpiry(RylKeyExchangeServerIf* server);
  int ServerSaveDbOk(RylKeyExchangeServerIf* server, const char* message, size_t length);
  int ProcessKeyExchangeReq(RylKeyExchangeServerIf* server, const KeyExchangeReqMsg& message);
  int HandleKeyExchangeReq(RylKeyExchangeServerIf* server, const KeyExchangeReqMsg& message);
  int VerifyKeyExchangeReqMsg(const KeyExchangeReqMsg& message) const;
  void SendKeyExchangeResp(RylKeyExchangeServerIf* server, uint32_t host_id, uint32_t result,
                           std::string_view public_key);
  void SendKeyExpiredInd(RylKeyExchangeServerIf* server);
  void SendPingToClient(RylKeyExchangeServerIf* server);
  // The server's switch of its own sending to the new key, and the ping
  // that tells the client.
  void SwitchServerEncrypter(RylKeyExchangeServerIf* server);

  // --- Both ---
  // A ping, consumed in every state.
  int AllStateProcessing(const char* side, const char* message, size_t length);
  void SendPing(RylKeyExchangeOwnerIf* owner, uint8_t type, uint32_t host_id,
                const char* access_log);
  // Takes the derived keys as the current ones.
  bool DeriveKeys(std::string_view shared_key, std::string_view kt_nonce,
                  std::string_view ka_nonce);
  void InstallEncrypter(RylKeyExchangeOwnerIf* owner, const std::string& key);
  void InstallAlternativeDecrypter(RylKeyExchangeOwnerIf* owner, const std::string& key);
  // Old keys := current keys.
  void CommitCurrentKeys();
  // The server's commit of the current keys: the database on layer two,
  // the relay on layer one. False when the database save failed.
  bool CommitOnServer(RylKeyExchangeServerIf* server);
  void SetConnectionTimeout(RylKeyExchangeOwnerIf* owner);

  // --- Server proofs ---
  // |text| is the lower-case hexadecimal proof for |tag| under |key|
  // (constant time); never under an empty key.
  static bool ProofMatches(const std::string& key, uint32_t host_id, const std::string& nonce,
                           const char* tag, const char* text);
  bool VerifyDeviceCommonAuthInfo(RylKeyExchangeServerIf* server);
  void AddServerCommonAuthInfo(RylKeyExchangeServerIf* server);

  void Expire(int64_t remaining_seconds);
  // The wall-clock date of the deadline, for log lines only.
  int64_t AbsoluteExpiryForLog() const;

  const QuicClock* clock_;
  std::string version_;
  std::string mode_;
  std::string device_auth_nonce_;
  std::string client_nonce_;
  std::string ka_nonce_;
  std::string kt_nonce_;
  std::string master_key_;
  std::string transport_key_;
  std::string auth_key_;
  std::string old_transport_key_;
  std::string old_auth_key_;
  // When the current keys expire, on the monotonic clock.
  QuicTime expiry_ = QuicTime::Zero();
  int64_t remain_valid_time_ = 0;
  int32_t state_ = kInit;
  bool auth_with_old_key_ = false;
  bool recv_add_new_resp_ = true;
  bool alternative_key_decrypt_ok_ = false;
  // The client's pair for the renewal in progress (state 5 only).
  std::unique_ptr<Curve25519KeyExchange> renewal_pair_;
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_
