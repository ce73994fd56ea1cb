/*
 * Runs one side of an SM2 key agreement and keeps its state between calls. SM2_kap_Init builds the
 * curve and a static key pair, SM2_kap_GetPub_R binds the context to the peer's static key and
 * produces R, and SM2_kap_CalculateSharedKey combines the peer's R with that context. The key
 * objects refer to the curve through group_, so the group has to outlive them. A non-zero
 * my_r_len_ records that an R was produced, and the last step depends on it.
 */
#include "quic/crypto/curve_sm2_key_exchange.h"

#include <openssl/crypto.h>

#include <new>

#include "base/logging.h"

namespace net {
namespace {

// The 256-bit example curve over a prime field published with GB/T 32918.
const char kP[] = "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3";
const char kA[] = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
const char kB[] = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
const char kGx[] = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
const char kGy[] = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";
const char kN[] = "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";
// With cofactor 1 the curve has no small subgroup, so a point on it other than infinity has the
// full order kN.
const char kH[] = "1";

}  // namespace

CurveSm2KeyExchange::CurveSm2KeyExchange() {
  // Registers OpenSSL's exit clean-up before this object can be a static
  // whose destructor frees EC objects.
  OPENSSL_init_crypto(0, nullptr);
  // A constructor cannot return failure, so a failed allocation leaves a null pointer that the
  // later steps test before using the context or key.
  ctx_.reset(new (std::nothrow) SM2_KAP_CTX);
  if (!ctx_) LOG(ERROR) << "SM2_kap malloc SM2_KAP_CTX fail.\n";
  key_.reset(new (std::nothrow) Sm2Key);
  if (!key_) LOG(ERROR) << "SM2_kap EC_KEY_new() fail.\n";
}

CurveSm2KeyExchange::~CurveSm2KeyExchange() {
  // The context and the key hold duplicates of the group's key; free them
  // before the group.
  ctx_.reset();
  key_.reset();
  group_.reset();
  OPENSSL_cleanse(checksum_, sizeof(checksum_));
}

bool CurveSm2KeyExchange::SM2_kap_Init(int is_initiator) {
  if (!ctx_ || !key_) return false;
  // Any non-zero flag is stored as 1, so 5 and -1 both mean initiator.
  is_initiator_ = is_initiator ? 1 : 0;
  // On a repeated call the old context contents and the old key go first, because assigning group_
  // below releases the group they were built on.
  SM2_KAP_CTX_release(ctx_.get());
  key_ = std::make_unique<Sm2Key>();
  group_ = SM2_new_curve_group(1, kP, kA, kB, kGx, kGy, kN, kH);
  if (!group_) return false;
  // Borrowed pointer: group_ keeps ownership. It must be set before key generation, which needs
  // the curve.
  key_->group = group_.get();
  if (!Sm2KeyGenerate(key_.get())) {
    LOG(ERROR) << "\n\nxxxxxxxxxxxxx SM2_kap_Init() fail: EC_KEY_generate_key return invalid "
                  "value.\n\n";
    return false;
  }
  const int field_bits = EC_GROUP_get_degree(group_.get());
  // Rounds bits up to whole bytes: for this 256-bit field (256 + 7) / 8 = 32.
  shared_key_len_ = (field_bits + 7) / 8;
  VLOG(1) << "xxxxxxxxx  field_size=" << field_bits << ", shared_key_len_=" << shared_key_len_;
  if (!key_->public_key) {
    LOG(ERROR) << "\n\nxxxxxxxxxxxxx SM2_kap_Init() fail: EC_KEY_get0_public_key return NULL\n\n";
    return false;
  }
  uint8_t buf[kSm2MaxPointSize];
  size_t publen = EC_POINT_point2oct(group_.get(), key_->public_key.get(),
                                     POINT_CONVERSION_COMPRESSED, buf, sizeof(buf), nullptr);
  // EC_POINT_point2oct returns 0 on error; stopping here keeps an empty public key from being
  // handed out.
  CHECK(publen > 0);
  my_pub_.assign(reinterpret_cast<const char*>(buf), publen);
  return true;
}

bool CurveSm2KeyExchange::SM2_kap_GetPub(std::string* out) const {
  *out = my_pub_;
  return true;
}

bool CurveSm2KeyExchange::SM2_kap_GetPub_R(std::string_view peer_pub, std::string* out_r) {
  if (!ctx_ || !key_) return false;
  // The length is 0 until SM2_kap_Init has derived it, so this range check also rejects a call
  // made too early.
  if (!(shared_key_len_ > 1 && shared_key_len_ < 1024)) {
    LOG(ERROR) << "Check failed: shared_key_len_ >1 && shared_key_len_ <1024. ";
    return false;
  }
  if (!group_ || !key_->private_key) return false;
  // Cancels any earlier R. If a step below fails, the length stays 0 and
  // SM2_kap_CalculateSharedKey refuses to run.
  my_r_len_ = 0;
  // Both sides must use the same compressed form, so a 65-byte uncompressed point is turned away
  // before any decoding.
  if (peer_pub.size() != my_pub_.size()) {
    LOG(ERROR) << "\n\n SM2_kap_GetPub_R fail, peer_pub.length != my_pub_.length().\n\n";
    return false;
  }
  EcPointPtr point(EC_POINT_new(group_.get()));
  // The order matters: the allocation is tested before decoding, and infinity is tested only on a
  // point that decoded.
  if (!point ||
      EC_POINT_oct2point(group_.get(), point.get(),
                         reinterpret_cast<const uint8_t*>(peer_pub.data()), peer_pub.size(),
                         nullptr) != 1 ||
      EC_POINT_is_at_infinity(group_.get(), point.get())) {
    LOG(ERROR) << "\n\n SM2_kap_GetPub_R fail, EC_POINT_oct2point err.\n\n";
    return false;
  }
  std::unique_ptr<Sm2Key> peer(new (std::nothrow) Sm2Key);
  if (!peer) {
    LOG(ERROR) << "\n\n SM2_kap_GetPub_R fail, EC_KEY_new() err.\n\n";
    return false;
  }
  peer->group = group_.get();
  // The call returns 1 for on the curve, 0 for off it and -1 for an error, hence the comparison
  // with 1 instead of a plain truth test.
  if (EC_POINT_is_on_curve(group_.get(), point.get(), nullptr) != 1) {
    LOG(ERROR) << "\n\n SM2_kap_GetPub_R fail, EC_KEY_set_public_key err.\n\n";
    return false;
  }
  peer->public_key = std::move(point);
  if (!SM2_KAP_CTX_init(ctx_.get(), *key_, *peer, is_initiator_, 1)) {
    LOG(ERROR) << "\n\n SM2_kap_GetPub_R fail, SM2_KAP_CTX_init err.\n\n";
    return false;
  }
  // Passed in as the capacity of my_r_ and read back as the length of R.
  size_t len = sizeof(my_r_);
  if (!SM2_KAP_prepare(ctx_.get(), my_r_, &len)) {
    LOG(ERROR) << "\n\n SM2_kap_Init fail, SM2_KAP_prepare err.\n\n";
    return false;
  }
  my_r_len_ = len;
  out_r->assign(reinterpret_cast<const char*>(my_r_), len);
  return true;
}

bool CurveSm2KeyExchange::SM2_kap_CalculateSharedKey(std::string_view peer_r,
                                                     std::string* shared_key,
                                                     std::string* checksum) {
  // Needs a successful SM2_kap_GetPub_R first: that call sets my_r_len_, and the context must also
  // report itself ready.
  if (!ctx_ || my_r_len_ == 0 || !ctx_->ready) return false;
  uint8_t key[32];
  size_t checksum_len = 0;
  if (!SM2_KAP_compute_key(ctx_.get(), reinterpret_cast<const uint8_t*>(peer_r.data()),
                           peer_r.size(), key, sizeof(key), checksum_, &checksum_len)) {
    LOG(ERROR) << "\n\n SM2_kap_CalculateSharedKey fail, SM2_KAP_compute_key err.\n\n";
    OPENSSL_cleanse(key, sizeof(key));
    return false;
  }
  checksum_len_ = checksum_len;
  // Takes the smaller of the field length and the key buffer, so the copy below cannot read past
  // key. Here both are 32.
  const size_t len = static_cast<size_t>(shared_key_len_) < sizeof(key)
                         ? static_cast<size_t>(shared_key_len_)
                         : sizeof(key);
  // The outputs are assigned only after the computation succeeded; on failure the caller's strings
  // keep their old contents.
  shared_key->assign(reinterpret_cast<const char*>(key), len);
  checksum->assign(reinterpret_cast<const char*>(checksum_), checksum_len_);
  OPENSSL_cleanse(key, sizeof(key));
  return true;
}

}  // namespace net
