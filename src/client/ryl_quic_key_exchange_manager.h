// RylQuicKeyExchangeManager: the key material of one Ryl connection (the
// long-lived master key, the current and the last committed transport and
// auth keys) with the time at which the current keys expire, and the
// handshake proofs made with it. The key renewal's two state machines are
// not built yet: HandleClientEvent says so and changes nothing.
//
// Validity is a deadline on the owner's monotonic clock; a stored key time
// (a wall-clock date) is turned into remaining seconds once, when loaded.
// No key, nonce or proof reaches a log line. All calls run on the owning
// connection's loop.
#ifndef CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_
#define CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/quic_time.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

class QuicClock;
class RylConnectionOption;
class RylQuicClient;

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
  // HandleClientEvent's answer for an event the state does not handle.
  static constexpr int kUnhandledEvent = 5;
  static constexpr size_t kNonceSize = 32;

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
  // Seconds until the current keys expire; negative after.
  int64_t GetRemainValidTime() const;
  void SetRemainValidTime(int64_t seconds);
  void SetKeyExchangeState(int32_t state);
  int32_t state() const { return state_; }

  // --- Renewal (client machine not built yet) ---
  int HandleClientEvent(int event, RylQuicClient* client, const char* message, size_t length);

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

  bool has_transport_key() const { return transport_key_.size() >= 16; }
  bool auth_with_old_key() const { return auth_with_old_key_; }

 private:
  void Expire(int64_t remaining_seconds);
  // The wall-clock date of the deadline, for log lines only.
  int64_t AbsoluteExpiryForLog() const;

  const QuicClock* clock_;
  std::string version_;
  std::string mode_;
  std::string device_auth_nonce_;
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
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_KEY_EXCHANGE_MANAGER_H_
