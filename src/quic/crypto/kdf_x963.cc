/*
 * Stretches a shared secret into any number of key bytes by hashing it together with a running
 * counter. The main KDF_x963 loop sees only the HashFunction interface, so OpenSSL digests and the
 * local SM3 code share it. The EVP_MD overload wraps a digest in that interface, and
 * KDF_select_x963 returns a ready-made function for a known digest.
 */
#include "quic/crypto/kdf_x963.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "quic/crypto/sm3.h"

namespace net {

// OpenSSL reports an error as a negative size; the cast makes it huge, and KDF_x963 then rejects
// it.
size_t EvpHashFunction::OutputSize() const { return static_cast<size_t>(EVP_MD_get_size(md_)); }

bool EvpHashFunction::Hash(const uint8_t* data, size_t len, uint8_t* out) const {
  unsigned int out_len = 0;
  return EVP_Digest(data, len, out, &out_len, md_, nullptr) == 1;
}

size_t Sm3HashFunction::OutputSize() const { return kSm3DigestSize; }

bool Sm3HashFunction::Hash(const uint8_t* data, size_t len, uint8_t* out) const {
  SM3_Digest(data, len, out);
  return true;
}

bool KDF_x963(const HashFunction& hash, const uint8_t* in, size_t in_len, uint8_t* out,
              size_t out_len) {
  const size_t block_size = hash.OutputSize();
  // A zero size would keep the loop below from ever finishing, and a larger one would overflow
  // block.
  if (block_size == 0 || block_size > EVP_MAX_MD_SIZE) return false;
  // in || counter, hashed once per block; keying material, so wiped after.
  struct Buffer {
    uint8_t* p;
    size_t n;
    ~Buffer() {
      // Runs on every return path, including the failed allocation, since OPENSSL_clear_free
      // accepts null.
      OPENSSL_clear_free(p, n);
    }
  } buf{static_cast<uint8_t*>(OPENSSL_malloc(in_len + 4)), in_len + 4};
  if (buf.p == nullptr) return false;
  if (in_len > 0) std::copy(in, in + in_len, buf.p);
  uint8_t block[EVP_MAX_MD_SIZE];
  uint32_t counter = 1;
  bool ok = true;
  while (out_len > 0) {
    // The counter is written big-endian and starts at 1, so block 258 ends in 00 00 01 02.
    buf.p[in_len] = static_cast<uint8_t>(counter >> 24);
    buf.p[in_len + 1] = static_cast<uint8_t>(counter >> 16);
    buf.p[in_len + 2] = static_cast<uint8_t>(counter >> 8);
    buf.p[in_len + 3] = static_cast<uint8_t>(counter);
    // Blocks already copied to out remain there, so the caller must discard the output on false.
    if (!hash.Hash(buf.p, in_len + 4, block)) {
      ok = false;
      break;
    }
    // The last block may be cut short: 48 bytes from a 32-byte hash take 32, then 16. A request
    // for 0 bytes hashes nothing and succeeds.
    size_t n = out_len < block_size ? out_len : block_size;
    std::copy(block, block + n, out);
    out += n;
    out_len -= n;
    ++counter;
  }
  OPENSSL_cleanse(block, sizeof(block));
  return ok;
}

bool KDF_x963(const EVP_MD* md, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  return KDF_x963(EvpHashFunction(md), in, in_len, out, out_len);
}

namespace {

// Fixing the digest at compile time gives each one a plain function that needs no EVP_MD argument.
template <const EVP_MD* (*kMd)()>
bool KdfWith(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  return KDF_x963(kMd(), in, in_len, out, out_len);
}

}  // namespace

X963Kdf KDF_select_x963(const EVP_MD* md) {
  if (md == nullptr) return nullptr;
  // Compares types instead of pointers, so a different EVP_MD object for the same algorithm still
  // matches.
  const int type = EVP_MD_get_type(md);
  if (type == EVP_MD_get_type(EVP_md5())) return KdfWith<EVP_md5>;
  if (type == EVP_MD_get_type(EVP_ripemd160())) return KdfWith<EVP_ripemd160>;
  if (type == EVP_MD_get_type(EVP_sha1())) return KdfWith<EVP_sha1>;
  if (type == EVP_MD_get_type(EVP_sha224())) return KdfWith<EVP_sha224>;
  if (type == EVP_MD_get_type(EVP_sha256())) return KdfWith<EVP_sha256>;
  if (type == EVP_MD_get_type(EVP_sha384())) return KdfWith<EVP_sha384>;
  if (type == EVP_MD_get_type(EVP_sha512())) return KdfWith<EVP_sha512>;
  return nullptr;
}

}  // namespace net
