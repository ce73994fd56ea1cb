/*
 * Runs one side of an SM2 key agreement on a context that carries its state from call to call.
 * Init checks and copies the keys and hashes both identities, prepare makes the point R to send,
 * and compute_key combines the peer's R with the stored scalar t into the shared point U, from
 * which the key and confirmation values come. With confirmation on, verify_checksum compares the
 * peer's value with the one compute_key kept. The calls must come in that order; ready, pt_buf_len
 * and checksum_len show which steps have succeeded.
 */
#include "quic/crypto/sm2_kap.h"

#include <openssl/crypto.h>

#include <vector>

#include "quic/crypto/sm2_kap_for_testing.h"

namespace net {
namespace {

// Wipes key material held in a vector when it goes.
struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
  void Append(const uint8_t* p, size_t n) { v.insert(v.end(), p, p + n); }
};

// Shared by the normal and the testing entry. The context is released first, so neither key may be
// one the context itself holds. The digests, and fixed_r if given, are kept as pointers and must
// outlive the agreement. Failure at any step leaves the context released, with ready false.
bool InitWithDigests(SM2_KAP_CTX* ctx, const Sm2DigestSet& digests, const BIGNUM* fixed_r,
                     const Sm2Key& my_key, const Sm2Key& peer_key, int is_initiator,
                     int do_checksum) {
  SM2_KAP_CTX_release(ctx);
  ctx->id_dgst_md = digests.id_digest;
  ctx->kdf_md = digests.kdf_digest;
  ctx->checksum_md = digests.checksum_digest;
  ctx->point_form = POINT_CONVERSION_UNCOMPRESSED;
  ctx->kdf = digests.kdf;
  ctx->fixed_r = fixed_r;
  if (!ctx->id_dgst_md || !ctx->kdf_md || !ctx->checksum_md || !ctx->kdf) {
    SM2_KAP_CTX_release(ctx);
    return false;
  }
  ctx->is_initiator = is_initiator ? 1 : 0;
  ctx->do_checksum = do_checksum ? 1 : 0;

  bool ok = [&] {
    if (my_key.group == nullptr || peer_key.group == nullptr || !my_key.private_key ||
        !my_key.public_key || !peer_key.public_key) {
      return false;
    }
    BnCtxPtr bn_ctx(BN_CTX_new());
    if (!bn_ctx || EC_GROUP_cmp(my_key.group, peer_key.group, bn_ctx.get()) != 0) return false;
    size_t len = 0;
    if (!SM2_compute_z_value(*ctx->id_dgst_md, ctx->my_z, &len, my_key)) return false;
    ctx->my_zlen = static_cast<int32_t>(len);
    if (!SM2_compute_z_value(*ctx->id_dgst_md, ctx->peer_z, &len, peer_key)) return false;
    ctx->peer_zlen = static_cast<int32_t>(len);
    // The copies let the caller drop its keys after init. The group is not copied: Sm2KeyDup
    // carries the pointer over, so the curve must outlive the context.
    ctx->my_key = Sm2KeyDup(my_key);
    ctx->peer_key = Sm2KeyDup(peer_key);
    if (!ctx->my_key || !ctx->peer_key) return false;
    ctx->group = ctx->my_key->group;
    ctx->bn_ctx = std::move(bn_ctx);
    ctx->order.reset(BN_dup(EC_GROUP_get0_order(ctx->group)));
    ctx->two_pow_w.reset(BN_new());
    ctx->t.reset(BN_new());
    ctx->point.reset(EC_POINT_new(ctx->group));
    if (!ctx->order || !ctx->two_pow_w || !ctx->t || !ctx->point) return false;
    BN_set_flags(ctx->t.get(), BN_FLG_CONSTTIME);
    // w = ceil(bits(n) / 2) - 1.
    const int w = (BN_num_bits(ctx->order.get()) + 1) / 2 - 1;
    // For a 256-bit order w is (256 + 1) / 2 - 1 = 127, so the stored number is 2^127, a single
    // set bit.
    if (BN_set_word(ctx->two_pow_w.get(), 0) != 1 || BN_set_bit(ctx->two_pow_w.get(), w) != 1) {
      return false;
    }
    return true;
  }();
  if (!ok) {
    SM2_KAP_CTX_release(ctx);
    return false;
  }
  ctx->ready = true;
  return true;
}

// x' = 2^w + (x mod 2^w).
bool ReduceX(SM2_KAP_CTX* ctx, BIGNUM* x) {
  // The single set bit gives w back as the bit length less one. BN_mask_bits fails on a number
  // already shorter than w bits, hence the length test. With w = 127, x = 2^130 + 5 is cut to 5
  // and becomes 2^127 + 5.
  const int w = BN_num_bits(ctx->two_pow_w.get()) - 1;
  if (BN_num_bits(x) > w && BN_mask_bits(x, w) != 1) return false;
  return BN_add(x, x, ctx->two_pow_w.get()) == 1;
}

// The affine coordinates of |encoded| as field-size numbers.
bool Coordinates(SM2_KAP_CTX* ctx, const uint8_t* encoded, size_t len, uint8_t* x, uint8_t* y) {
  const size_t field = Sm2FieldSize(ctx->group);
  EcPointPtr p(EC_POINT_new(ctx->group));
  BnPtr bx(BN_new()), by(BN_new());
  return p && bx && by &&
         EC_POINT_oct2point(ctx->group, p.get(), encoded, len, ctx->bn_ctx.get()) == 1 &&
         EC_POINT_get_affine_coordinates(ctx->group, p.get(), bx.get(), by.get(),
                                         ctx->bn_ctx.get()) == 1 &&
         BN_bn2binpad(bx.get(), x, static_cast<int>(field)) >= 0 &&
         BN_bn2binpad(by.get(), y, static_cast<int>(field)) >= 0;
}

}  // namespace

SM2_KAP_CTX::~SM2_KAP_CTX() { SM2_KAP_CTX_release(this); }

Sm2DigestSet Sm2Sha256DigestSet() {
  // Static because the returned set carries pointers to the hash, which contexts keep after this
  // call returns.
  static const EvpHashFunction sha256(EVP_sha256());
  return {&sha256, &sha256, &sha256, KDF_select_x963(EVP_sha256())};
}

bool SM2_KAP_CTX_init(SM2_KAP_CTX* ctx, const Sm2Key& my_key, const Sm2Key& peer_key,
                      int is_initiator, int do_checksum) {
  return InitWithDigests(ctx, Sm2Sha256DigestSet(), nullptr, my_key, peer_key, is_initiator,
                         do_checksum);
}

bool SM2_KAP_CTX_init_for_testing(SM2_KAP_CTX* ctx, const Sm2DigestSet& digests,
                                  const BIGNUM* fixed_r, const Sm2Key& my_key,
                                  const Sm2Key& peer_key, int is_initiator, int do_checksum) {
  return InitWithDigests(ctx, digests, fixed_r, my_key, peer_key, is_initiator, do_checksum);
}

// Can run again on a released context, since pointers are reset and lengths zeroed. Init uses it
// to start afresh and to undo a partial setup.
void SM2_KAP_CTX_release(SM2_KAP_CTX* ctx) {
  ctx->my_key.reset();
  ctx->peer_key.reset();
  ctx->point.reset();
  ctx->t.reset();
  ctx->two_pow_w.reset();
  ctx->order.reset();
  ctx->bn_ctx.reset();
  OPENSSL_cleanse(ctx->my_z, sizeof(ctx->my_z));
  OPENSSL_cleanse(ctx->peer_z, sizeof(ctx->peer_z));
  OPENSSL_cleanse(ctx->pt_buf, sizeof(ctx->pt_buf));
  OPENSSL_cleanse(ctx->checksum, sizeof(ctx->checksum));
  ctx->id_dgst_md = ctx->kdf_md = ctx->checksum_md = nullptr;
  ctx->kdf = nullptr;
  ctx->point_form = POINT_CONVERSION_UNCOMPRESSED;
  ctx->is_initiator = ctx->do_checksum = 0;
  ctx->my_zlen = ctx->peer_zlen = 0;
  ctx->group = nullptr;
  ctx->pt_buf_len = ctx->checksum_len = 0;
  ctx->fixed_r = nullptr;
  ctx->ready = false;
}

bool SM2_KAP_prepare(SM2_KAP_CTX* ctx, uint8_t* r_out, size_t* r_out_len) {
  if (!ctx->ready || r_out == nullptr || r_out_len == nullptr) return false;
  BN_CTX* bn_ctx = ctx->bn_ctx.get();
  BnPtr r(BN_new()), x1(BN_new()), h(BN_new());
  if (!r || !x1 || !h) return false;
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  if (ctx->fixed_r != nullptr) {
    // Zero and anything from n upwards is refused; the random branch stays within 1 to n-1 by
    // drawing again on zero.
    if (!BN_copy(r.get(), ctx->fixed_r) || BN_is_zero(r.get()) ||
        BN_cmp(r.get(), ctx->order.get()) >= 0) {
      return false;
    }
  } else {
    do {
      if (BN_priv_rand_range(r.get(), ctx->order.get()) != 1) return false;
    } while (BN_is_zero(r.get()));
  }
  // The generator multiplication gives R = [r]G, and only its x coordinate enters t. The cofactor
  // is multiplied into t last, without reduction, and compute_key relies on it being there.
  if (EC_POINT_mul(ctx->group, ctx->point.get(), r.get(), nullptr, nullptr, bn_ctx) != 1 ||
      EC_POINT_get_affine_coordinates(ctx->group, ctx->point.get(), x1.get(), nullptr,
                                      bn_ctx) != 1 ||
      !ReduceX(ctx, x1.get())) {
    return false;
  }
  // t = (d + x1' r) mod n, then t h.
  if (BN_mod_mul(ctx->t.get(), x1.get(), r.get(), ctx->order.get(), bn_ctx) != 1 ||
      BN_mod_add(ctx->t.get(), ctx->t.get(), ctx->my_key->private_key.get(), ctx->order.get(),
                 bn_ctx) != 1 ||
      EC_GROUP_get_cofactor(ctx->group, h.get(), bn_ctx) != 1 ||
      BN_mul(ctx->t.get(), ctx->t.get(), h.get(), bn_ctx) != 1) {
    return false;
  }
  size_t len = EC_POINT_point2oct(ctx->group, ctx->point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                  ctx->pt_buf, sizeof(ctx->pt_buf), bn_ctx);
  // An uncompressed point takes 1 + 2 * 32 = 65 bytes on a 256-bit curve. pt_buf_len is set only
  // once the caller's room is known to suffice, so after a first prepare that fails here
  // compute_key still refuses.
  if (len == 0 || len > *r_out_len) return false;
  ctx->pt_buf_len = len;
  std::copy(ctx->pt_buf, ctx->pt_buf + len, r_out);
  *r_out_len = len;
  return true;
}

// Needs a successful prepare, whose t and own R it uses. Both sides reach the same U, h (d1 + x1'
// r1)(d2 + x2' r2) G, each from its own secrets and the peer's points. The outputs count only on a
// true return, since the key is written before the confirmation values are worked out.
bool SM2_KAP_compute_key(SM2_KAP_CTX* ctx, const uint8_t* peer_r, size_t peer_r_len,
                         uint8_t* key_out, size_t key_len, uint8_t* checksum_out,
                         size_t* checksum_out_len) {
  if (!ctx->ready || ctx->pt_buf_len == 0 || peer_r == nullptr) return false;
  BN_CTX* bn_ctx = ctx->bn_ctx.get();
  const EC_GROUP* group = ctx->group;
  const size_t field = Sm2FieldSize(group);
  EcPointPtr rb(EC_POINT_new(group)), sum(EC_POINT_new(group));
  BnPtr x2(BN_new()), xu(BN_new()), yu(BN_new());
  if (!rb || !sum || !x2 || !xu || !yu) return false;
  // OpenSSL refuses encodings of points off the curve; infinity is ours to refuse.
  if (EC_POINT_oct2point(group, rb.get(), peer_r, peer_r_len, bn_ctx) != 1 ||
      EC_POINT_is_at_infinity(group, rb.get()) ||
      EC_POINT_get_affine_coordinates(group, rb.get(), x2.get(), nullptr, bn_ctx) != 1 ||
      !ReduceX(ctx, x2.get())) {
    return false;
  }
  // U = [t](P_peer + [x2'] R_peer).
  EC_POINT* u = ctx->point.get();
  // With the cofactor inside t, a sum whose order divides the cofactor ends at infinity and is
  // refused here.
  if (EC_POINT_mul(group, sum.get(), nullptr, rb.get(), x2.get(), bn_ctx) != 1 ||
      EC_POINT_add(group, sum.get(), sum.get(), ctx->peer_key->public_key.get(), bn_ctx) != 1 ||
      EC_POINT_mul(group, u, nullptr, sum.get(), ctx->t.get(), bn_ctx) != 1 ||
      EC_POINT_is_at_infinity(group, u) ||
      EC_POINT_get_affine_coordinates(group, u, xu.get(), yu.get(), bn_ctx) != 1) {
    return false;
  }
  SecretBytes xu_bytes, yu_bytes;
  xu_bytes.v.resize(field);
  yu_bytes.v.resize(field);
  // Leading zeros are kept: a coordinate that fits in 31 bytes still fills 32 on a 256-bit field,
  // so the hash inputs have fixed widths.
  if (BN_bn2binpad(xu.get(), xu_bytes.v.data(), static_cast<int>(field)) < 0 ||
      BN_bn2binpad(yu.get(), yu_bytes.v.data(), static_cast<int>(field)) < 0) {
    return false;
  }
  // The initiator's Z comes first in the hash inputs on both sides, so the choice goes by role,
  // not by own and peer; otherwise the two ends would derive different keys.
  const bool initiator = ctx->is_initiator != 0;
  const uint8_t* za = initiator ? ctx->my_z : ctx->peer_z;
  const size_t za_len = static_cast<size_t>(initiator ? ctx->my_zlen : ctx->peer_zlen);
  const uint8_t* zb = initiator ? ctx->peer_z : ctx->my_z;
  const size_t zb_len = static_cast<size_t>(initiator ? ctx->peer_zlen : ctx->my_zlen);

  SecretBytes kdf_in;
  kdf_in.Append(xu_bytes.v.data(), field);
  kdf_in.Append(yu_bytes.v.data(), field);
  kdf_in.Append(za, za_len);
  kdf_in.Append(zb, zb_len);
  // The input is xU, yU, ZA, ZB: 4 * 32 = 128 bytes with a 256-bit field and SHA-256.
  if (!ctx->kdf(kdf_in.v.data(), kdf_in.v.size(), key_out, key_len)) return false;

  if (!ctx->do_checksum) return true;
  if (checksum_out == nullptr || checksum_out_len == nullptr) return false;
  // (x1, y1) is the initiator's R, (x2, y2) the responder's.
  std::vector<uint8_t> own_xy(2 * field), peer_xy(2 * field);
  // ctx->point holds U by now, so the own R is decoded again from pt_buf.
  if (!Coordinates(ctx, ctx->pt_buf, ctx->pt_buf_len, own_xy.data(), own_xy.data() + field) ||
      !Coordinates(ctx, peer_r, peer_r_len, peer_xy.data(), peer_xy.data() + field)) {
    return false;
  }
  const std::vector<uint8_t>& r1 = initiator ? own_xy : peer_xy;
  const std::vector<uint8_t>& r2 = initiator ? peer_xy : own_xy;
  const HashFunction& h = *ctx->checksum_md;
  const size_t hlen = h.OutputSize();
  SecretBytes d_in;
  d_in.Append(xu_bytes.v.data(), field);
  d_in.Append(za, za_len);
  d_in.Append(zb, zb_len);
  d_in.Append(r1.data(), r1.size());
  d_in.Append(r2.data(), r2.size());
  uint8_t d[EVP_MAX_MD_SIZE];
  if (!h.Hash(d_in.v.data(), d_in.v.size(), d)) return false;
  auto confirmation = [&](uint8_t prefix, uint8_t* out) {
    SecretBytes in;
    in.Append(&prefix, 1);
    in.Append(yu_bytes.v.data(), field);
    in.Append(d, hlen);
    return h.Hash(in.v.data(), in.v.size(), out);
  };
  // The initiator sends the 0x03 value and expects the 0x02 one; the
  // responder the other way round.
  const uint8_t send_prefix = initiator ? 0x03 : 0x02;
  const uint8_t expect_prefix = initiator ? 0x02 : 0x03;
  bool ok = confirmation(send_prefix, checksum_out) && confirmation(expect_prefix, ctx->checksum);
  OPENSSL_cleanse(d, sizeof(d));
  if (!ok) return false;
  *checksum_out_len = hlen;
  ctx->checksum_len = hlen;
  return true;
}

// Without confirmation the result is true whatever the input, so it then says nothing about the
// peer. With it, a checksum_len of 0 means compute_key has not yet stored an expected value, and
// the check fails.
bool SM2_KAP_verify_checksum(const SM2_KAP_CTX* ctx, const uint8_t* checksum, size_t len) {
  if (!ctx->do_checksum) return true;
  if (ctx->checksum_len == 0 || ctx->checksum_md == nullptr ||
      len != ctx->checksum_md->OutputSize() || checksum == nullptr) {
    return false;
  }
  return CRYPTO_memcmp(ctx->checksum, checksum, len) == 0;
}

}  // namespace net
