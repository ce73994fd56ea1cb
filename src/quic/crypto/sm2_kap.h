// SM2 key agreement (GB/T 32918.3), with SHA-256 in place of SM3 for the
// user digests, the key derivation and the confirmation values.
#ifndef NET_QUIC_CRYPTO_SM2_KAP_H_
#define NET_QUIC_CRYPTO_SM2_KAP_H_

#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/crypto/kdf_x963.h"
#include "quic/crypto/sm2_lib.h"

namespace net {

// The three hashes and the key derivation of one agreement.
struct Sm2DigestSet {
  const HashFunction* id_digest;        // user digest Z
  const HashFunction* kdf_digest;
  const HashFunction* checksum_digest;  // confirmation values
  X963Kdf kdf;
};

// SHA-256 everywhere: what every agreement of the system uses.
Sm2DigestSet Sm2Sha256DigestSet();

constexpr size_t kSm2MaxPointSize = 256;

struct SM2_KAP_CTX {
  const HashFunction* id_dgst_md = nullptr;
  const HashFunction* kdf_md = nullptr;
  const HashFunction* checksum_md = nullptr;
  point_conversion_form_t point_form = POINT_CONVERSION_UNCOMPRESSED;
  X963Kdf kdf = nullptr;
  int32_t is_initiator = 0;
  int32_t do_checksum = 0;
  std::unique_ptr<Sm2Key> my_key;
  uint8_t my_z[EVP_MAX_MD_SIZE] = {};
  int32_t my_zlen = 0;
  std::unique_ptr<Sm2Key> peer_key;
  uint8_t peer_z[EVP_MAX_MD_SIZE] = {};
  int32_t peer_zlen = 0;
  const EC_GROUP* group = nullptr;  // borrowed from my_key
  BnCtxPtr bn_ctx;
  BnPtr order;
  BnPtr two_pow_w;
  BnPtr t;
  // The agreement's working point; after SM2_KAP_compute_key it holds U.
  EcPointPtr point;
  uint8_t pt_buf[kSm2MaxPointSize] = {};  // own R, uncompressed
  size_t pt_buf_len = 0;
  uint8_t checksum[EVP_MAX_MD_SIZE] = {};  // the value expected from the peer
  size_t checksum_len = 0;
  // Set only through SM2_KAP_CTX_init_for_testing: the random r to use.
  const BIGNUM* fixed_r = nullptr;
  // True between a successful SM2_KAP_CTX_init and the release.
  bool ready = false;

  SM2_KAP_CTX() = default;
  ~SM2_KAP_CTX();
  SM2_KAP_CTX(const SM2_KAP_CTX&) = delete;
  SM2_KAP_CTX& operator=(const SM2_KAP_CTX&) = delete;
};

// Clears |ctx| and starts an agreement between |my_key| (with its private
// number) and |peer_key|. On failure |ctx| is released.
bool SM2_KAP_CTX_init(SM2_KAP_CTX* ctx, const Sm2Key& my_key, const Sm2Key& peer_key,
                      int is_initiator, int do_checksum);
// Frees everything |ctx| holds and wipes its secrets.
void SM2_KAP_CTX_release(SM2_KAP_CTX* ctx);
// Draws r, computes R = [r]G and t; writes R uncompressed to |r_out|.
// |*r_out_len| is the room on entry and the length on return.
bool SM2_KAP_prepare(SM2_KAP_CTX* ctx, uint8_t* r_out, size_t* r_out_len);
// U from the peer's R; the key of |key_len| bytes and, with confirmation on,
// the value to send in |checksum_out| (room for the digest size).
bool SM2_KAP_compute_key(SM2_KAP_CTX* ctx, const uint8_t* peer_r, size_t peer_r_len,
                         uint8_t* key_out, size_t key_len, uint8_t* checksum_out,
                         size_t* checksum_out_len);
// With confirmation on: true only for the kept value, compared in constant time.
bool SM2_KAP_verify_checksum(const SM2_KAP_CTX* ctx, const uint8_t* checksum, size_t len);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM2_KAP_H_
