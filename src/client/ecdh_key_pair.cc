/*
 * Makes an elliptic-curve key pair through OpenSSL's EVP interface and derives a raw shared secret
 * from it and a peer's compressed point. Generation builds the new pair in locals and replaces the
 * members together only once every step has passed, so the key, group name, public point and
 * secret length describe the same pair. Derivation reads those members without changing them, uses
 * the held point's size to screen the peer's, and needs one successful generation first. OpenSSL
 * objects sit in owning pointers, except the held key, which the class frees itself.
 */
#include "client/ecdh_key_pair.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <memory>

#include "base/logging.h"

namespace {

// The longest compressed point kept.
constexpr size_t kMaxPublicKey = 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

EcdhKeyPair::EcdhKeyPair() = default;

EcdhKeyPair::~EcdhKeyPair() { EVP_PKEY_free(key_); }

bool EcdhKeyPair::ecdh_Init(int nid) {
  const char* group = OBJ_nid2sn(nid);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (group == nullptr || ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1) {
    LOG(ERROR) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_new_by_curve_name return NULL,nid="
               << nid;
    return false;
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
    LOG(ERROR) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_generate_key return invalid "
                  "value.\n\n";
    return false;
  }
  Pkey key(generated);
  const int field_size = EVP_PKEY_get_bits(key.get());
  // Rounds bits up to whole bytes: 256 gives 263 / 8 = 32, and 521 gives 528 / 8 = 66.
  const size_t shared_key_length = static_cast<size_t>(field_size + 7) / 8;
  LOG(INFO) << "xxxxxxxxx  field_size=" << field_size << ", shared_key_len_=" << shared_key_length;
  unsigned char point[kMaxPublicKey];
  size_t point_length = 0;
  // The public key parameter follows the point format (the encoded-key one
  // stays uncompressed in OpenSSL 3.0).
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) != 1 ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                      sizeof(point), &point_length) != 1) {
    LOG(ERROR) << "\n\nxxxxxxxxxxxxx ecdh_Init() fail: EC_KEY_get0_public_key return NULL\n\n";
    return false;
  }
  CHECK(point_length > 0);
  // The old key is freed only here, after the last step that can fail. EVP_PKEY_free accepts null,
  // which covers the first call.
  EVP_PKEY_free(key_);
  key_ = key.release();
  group_name_ = group;
  public_key_.assign(reinterpret_cast<const char*>(point), point_length);
  shared_key_length_ = shared_key_length;
  LOG(INFO) << "\n\nxxxxxxxxxxxxx _pubkey len=" << public_key_.size();
  return true;
}

bool EcdhKeyPair::ecdh_CalculateSharedKey(std::string_view peer_public_key,
                                          std::string* out) const {
  // Stops a call made before ecdh_Init has succeeded, when the length is still 0. It also means
  // public_key_ is not empty, so the size match below makes reading the first peer byte valid.
  CHECK(shared_key_length_ >= 2 && shared_key_length_ < 1024);
  if (peer_public_key.size() != public_key_.size()) {
    LOG(ERROR) << "\n\necdh_CalculateSharedKey fail, peer_pub.length != my_pub_.length().\n\n";
    return false;
  }
  // A compressed point: one prefix byte and the x coordinate.
  const unsigned char prefix = static_cast<unsigned char>(peer_public_key[0]);
  PkeyCtx from_data(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(group_name_.c_str()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<char*>(peer_public_key.data()),
                                        peer_public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* peer_raw = nullptr;
  // For a 32-byte secret the peer must be 33 bytes and start with 2 or 3. These tests come first,
  // so other encodings never reach the import.
  if (peer_public_key.size() != shared_key_length_ + 1 || (prefix != 2 && prefix != 3) ||
      from_data == nullptr || EVP_PKEY_fromdata_init(from_data.get()) != 1 ||
      EVP_PKEY_fromdata(from_data.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    LOG(ERROR) << "\n\necdh_CalculateSharedKey fail, EC_POINT_oct2point err.\n\n";
    return false;
  }
  Pkey peer(peer_raw);
  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  unsigned char secret[kMaxPublicKey];
  // Passed in as the buffer's capacity; EVP_PKEY_derive replaces it with the number of bytes
  // written.
  size_t secret_length = sizeof(secret);
  if (derive == nullptr || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), secret, &secret_length) != 1 || secret_length < 1 ||
      secret_length > kMaxPublicKey) {
    LOG(ERROR) << "\n\necdh_CalculateSharedKey fail,ECDH_compute_key return value: out_len= "
               << secret_length;
    // The stack buffer is wiped on the failure path too, and |out| stays untouched.
    OPENSSL_cleanse(secret, sizeof(secret));
    return false;
  }
  out->assign(reinterpret_cast<const char*>(secret),
              std::min(secret_length, shared_key_length_));
  OPENSSL_cleanse(secret, sizeof(secret));
  return true;
}
