#include "client/ryl_quic_key_exchange_manager.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "device/db/database_service_if.h"
#include "engine/registered_parameters.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"

namespace net {
namespace {

constexpr char kChlo[] = "CHLO";
constexpr char kShlo[] = "SHLO";
// The longest option text a check reads.
constexpr size_t kMaxOptionText = 255;

int64_t KeyExchangeInterval() { return oxa::param::system_key_exchange_interval().value(); }

void Wipe(std::string* key) {
  if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
  key->clear();
}

// Equal-length texts compared without an early exit.
bool SameText(const std::string& a, const std::string& b) {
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
  remain_valid_time_ = KeyExchangeInterval();
  Expire(remain_valid_time_);
}

RylQuicKeyExchangeManager::~RylQuicKeyExchangeManager() {
  for (std::string* key : {&device_auth_nonce_, &master_key_, &transport_key_, &auth_key_,
                           &old_transport_key_, &old_auth_key_})
    Wipe(key);
}

void RylQuicKeyExchangeManager::Expire(int64_t remaining_seconds) {
  expiry_ = clock_->Now().Add(QuicTime::Delta::FromSeconds(remaining_seconds));
}

int64_t RylQuicKeyExchangeManager::GetRemainValidTime() const {
  return expiry_.Subtract(clock_->Now()).ToSeconds();
}

int64_t RylQuicKeyExchangeManager::AbsoluteExpiryForLog() const {
  return static_cast<int64_t>(clock_->WallNow().ToUNIXSeconds()) + GetRemainValidTime();
}

void RylQuicKeyExchangeManager::SetRemainValidTime(int64_t seconds) {
  remain_valid_time_ = seconds;
  Expire(seconds);
  LOG(INFO) << " absolute_expiry_time_:" << AbsoluteExpiryForLog();
}

bool RylQuicKeyExchangeManager::LoadAllKey(uint64_t connection_id, oxa::DatabaseServiceIf* db) {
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
  Expire(key_time + KeyExchangeInterval() - now_wall);
  LOG(INFO) << " LoadAllKey succeeded." << "connection_id:" << connection_id
            << " absolute_expiry_time_:" << AbsoluteExpiryForLog();
  return true;
}

void RylQuicKeyExchangeManager::SaveKeyFromRelay(const char* data, size_t master_length,
                                                 size_t transport_length, size_t auth_length,
                                                 int64_t validity_seconds) {
  size_t at = 0;
  auto take = [&](std::string* key, size_t length) {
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
  if (state == kInit) {
    recv_add_new_resp_ = true;
    auth_with_old_key_ = false;
    alternative_key_decrypt_ok_ = false;
  }
}

int RylQuicKeyExchangeManager::HandleClientEvent(int event, RylQuicClient* /*client*/,
                                                 const char* /*message*/, size_t /*length*/) {
  LOG(WARNING) << "RylQuicKeyExchangeManager::HandleClientEvent event " << event << " in state "
               << state_ << ": key renewal not built";
  return kUnhandledEvent;
}

bool RylQuicKeyExchangeManager::AddDeviceCommonAuthInfo(RylConnectionOption* options) {
  if (!options->IsSetting(RYL_TAG_HOST_ID)) {
    LOG(ERROR) << " Add authentication info in " << kChlo << " failed: no host id";
    return false;
  }
  const uint32_t host_id = options->GetValue32(RYL_TAG_HOST_ID);
  std::string nonce;
  if (!RylQuicEncrypterIF::GetRandom(kNonceSize, &nonce)) return false;
  std::string proof = RylQuicEncrypterIF::GenerateCommonAuthData(auth_key_, host_id, nonce, kChlo);
  if (proof.empty()) {
    LOG(ERROR) << " Add authentication info in " << kChlo << " host_id: " << host_id << " failed";
    return false;
  }
  Wipe(&device_auth_nonce_);
  device_auth_nonce_ = std::move(nonce);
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
  bool ok = false;
  if (device_auth_nonce_.size() == kNonceSize) {
    const std::string expected = RylQuicEncrypterIF::HexEncode(
        RylQuicEncrypterIF::GenerateCommonAuthData(auth_key_, host_id, device_auth_nonce_, kShlo));
    ok = !expected.empty() && SameText(expected, std::string(text));
  }
  OPENSSL_cleanse(text, sizeof(text));
  LOG(INFO) << " message_tag: " << kShlo << " host_id: " << host_id
            << (ok ? " authentication succeed." : " authentication failed.");
  return ok;
}

}  // namespace net
