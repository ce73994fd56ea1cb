/*
 * Builds curve groups, makes and copies SM2 keys, and computes the digest Z that ties a user id
 * and public key to the curve. SM2_get_z_input lays out the curve and key numbers,
 * SM2_compute_z_value puts the id in front and hashes the whole, and SM2_compute_message_hash
 * hashes that Z ahead of a message. Keys only borrow their EC_GROUP, so a group from
 * SM2_new_curve_group must outlive the keys that point to it.
 */
#include "quic/crypto/sm2_lib.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace net {
namespace {

// A macro, so that __FILE__ and __LINE__ name the place that failed.
#define SM2_ERROR() std::fprintf(stderr, "error: %s %d\n", __FILE__, __LINE__)

BnPtr HexToBn(const char* hex) {
  BIGNUM* bn = nullptr;
  if (hex == nullptr || BN_hex2bn(&bn, hex) == 0) return nullptr;
  return BnPtr(bn);
}

}  // namespace

size_t Sm2FieldSize(const EC_GROUP* group) {
  // Rounds up to whole bytes: 256 bits give 32, 257 give 33.
  return (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
}

// Copies the private number, the point and the user id but shares the group pointer. A part the
// source lacks stays absent in the copy; null means that duplicating a part failed.
std::unique_ptr<Sm2Key> Sm2KeyDup(const Sm2Key& key) {
  auto copy = std::make_unique<Sm2Key>();
  copy->group = key.group;
  if (key.private_key) {
    copy->private_key.reset(BN_dup(key.private_key.get()));
    if (!copy->private_key) return nullptr;
    BN_set_flags(copy->private_key.get(), BN_FLG_CONSTTIME);
  }
  if (key.public_key) {
    copy->public_key.reset(EC_POINT_dup(key.public_key.get(), key.group));
    if (!copy->public_key) return nullptr;
  }
  copy->user_id = key.user_id;
  return copy;
}

bool Sm2KeyGenerate(Sm2Key* key) {
  if (key->group == nullptr) return false;
  const BIGNUM* order = EC_GROUP_get0_order(key->group);
  BnPtr d(BN_secure_new());
  EcPointPtr pub(EC_POINT_new(key->group));
  BnCtxPtr ctx(BN_CTX_new());
  if (!d || !pub || !ctx || order == nullptr) return false;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // A zero d would put the public key at infinity, so it is drawn again.
  do {
    if (BN_priv_rand_range(d.get(), order) != 1) return false;
  } while (BN_is_zero(d.get()));
  if (EC_POINT_mul(key->group, pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return false;
  }
  // Moved in only after everything has succeeded, so a failure leaves the old key pair in place.
  key->private_key = std::move(d);
  key->public_key = std::move(pub);
  return true;
}

EcGroupPtr SM2_new_curve_group(int field_kind, const char* p_hex, const char* a_hex,
                               const char* b_hex, const char* gx_hex, const char* gy_hex,
                               const char* n_hex, const char* h_hex) {
  BnPtr p = HexToBn(p_hex), a = HexToBn(a_hex), b = HexToBn(b_hex);
  BnPtr gx = HexToBn(gx_hex), gy = HexToBn(gy_hex), n = HexToBn(n_hex), h = HexToBn(h_hex);
  BnCtxPtr ctx(BN_CTX_new());
  if (!p || !a || !b || !gx || !gy || !n || !h || !ctx) return nullptr;
  EcGroupPtr group;
  if (field_kind == 1) {
    group.reset(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
  } else {
#ifndef OPENSSL_NO_EC2M
    // Where OpenSSL is built without binary curves, group stays null and the check below ends the
    // call.
    group.reset(EC_GROUP_new_curve_GF2m(p.get(), a.get(), b.get(), ctx.get()));
#endif
  }
  if (!group) return nullptr;
  EcPointPtr g(EC_POINT_new(group.get()));
  if (!g ||
      EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
      EC_GROUP_set_generator(group.get(), g.get(), n.get(), h.get()) != 1) {
    return nullptr;
  }
  // Flag 0 makes OpenSSL encode the curve by its explicit parameters instead of by a curve name.
  EC_GROUP_set_asn1_flag(group.get(), 0);
  EC_GROUP_set_point_conversion_form(group.get(), POINT_CONVERSION_UNCOMPRESSED);
  return group;
}

// The id can be set once; a second call fails and keeps the first. An empty id counts as set,
// unlike an absent one, for which SM2_compute_z_value takes the default.
bool SM2_set_user_id(Sm2Key* key, std::string_view id) {
  if (key->user_id.has_value() || id.size() >= kSm2MaxUserIdLength) return false;
  key->user_id.emplace(id);
  return true;
}

const std::string* SM2_get_user_id(const Sm2Key& key) {
  return key.user_id.has_value() ? &*key.user_id : nullptr;
}

// Writes a, b, the generator and the public key as six field-size numbers and returns the byte
// count, 6 * 32 = 192 for a 256-bit field, or -1 on failure. Each is padded with leading zeros,
// because Z depends on fixed widths.
int SM2_get_z_input(uint8_t* out, size_t out_size, const Sm2Key& key) {
  const EC_GROUP* group = key.group;
  if (group == nullptr || !key.public_key) return -1;
  const size_t field = Sm2FieldSize(group);
  if (out_size < 6 * field) return -1;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!ctx || !p || !a || !b || !x || !y) return -1;
  // EC_GROUP_get_curve and the affine coordinates read prime and binary
  // fields alike.
  if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1) return -1;
  const EC_POINT* g = EC_GROUP_get0_generator(group);
  if (g == nullptr) return -1;
  uint8_t* q = out;
  auto put = [&](const BIGNUM* bn) {
    if (BN_bn2binpad(bn, q, static_cast<int>(field)) < 0) return false;
    q += field;
    return true;
  };
  if (!put(a.get()) || !put(b.get())) return -1;
  if (EC_POINT_get_affine_coordinates(group, g, x.get(), y.get(), ctx.get()) != 1 ||
      !put(x.get()) || !put(y.get())) {
    return -1;
  }
  if (EC_POINT_get_affine_coordinates(group, key.public_key.get(), x.get(), y.get(),
                                      ctx.get()) != 1 ||
      !put(x.get()) || !put(y.get())) {
    return -1;
  }
  return static_cast<int>(q - out);
}

int SM2_compute_z_value(const HashFunction& md, uint8_t* out, size_t* out_len,
                        const Sm2Key& key) {
  if (key.group == nullptr) {
    SM2_ERROR();
    return 0;
  }
  std::string_view id = key.user_id.has_value() ? std::string_view(*key.user_id)
                                                : kSm2DefaultUserId;
  if (id.size() >= kSm2MaxUserIdLength) {
    SM2_ERROR();
    return 0;
  }
  const size_t field = Sm2FieldSize(key.group);
  std::vector<uint8_t> input(2 + id.size() + 6 * field);
  // The length prefix counts bits, big-endian: a 16-byte id gives 128, stored as 00 80. Two bytes
  // suffice for ids up to 8191 bytes.
  const size_t entl = id.size() * 8;
  input[0] = static_cast<uint8_t>(entl >> 8);
  input[1] = static_cast<uint8_t>(entl);
  if (!id.empty()) std::memcpy(input.data() + 2, id.data(), id.size());
  int n = SM2_get_z_input(input.data() + 2 + id.size(), 6 * field, key);
  if (n < 0) {
    SM2_ERROR();
    return 0;
  }
  if (!md.Hash(input.data(), input.size(), out)) {
    SM2_ERROR();
    return 0;
  }
  *out_len = md.OutputSize();
  return 1;
}

// Hashes Z followed by the message, so the result depends on the key's user id, curve and public
// key as well. The buffer out needs room for the output of msg_md.
int SM2_compute_message_hash(const HashFunction& id_md, const HashFunction& msg_md,
                             const uint8_t* msg, size_t msg_len, uint8_t* out, size_t* out_len,
                             const Sm2Key& key) {
  uint8_t z[EVP_MAX_MD_SIZE];
  size_t z_len = 0;
  if (!SM2_compute_z_value(id_md, z, &z_len, key)) return 0;
  std::vector<uint8_t> input(z, z + z_len);
  input.insert(input.end(), msg, msg + msg_len);
  if (!msg_md.Hash(input.data(), input.size(), out)) return 0;
  *out_len = msg_md.OutputSize();
  return 1;
}

int SM2_compute_message_hash(const uint8_t* msg, size_t msg_len, uint8_t* out, size_t* out_len,
                             const Sm2Key& key) {
  const EvpHashFunction sha256(EVP_sha256());
  return SM2_compute_message_hash(sha256, sha256, msg, msg_len, out, out_len, key);
}

}  // namespace net
