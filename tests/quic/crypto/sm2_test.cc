/*
 * Tests the SM2 key agreement, its identity hash and the X9.63 key derivation against the worked
 * example of GB/T 32918 and against OpenSSL. RunExample drives both sides through the raw context
 * calls with fixed scalars, while Handshake drives two CurveSm2KeyExchange objects. In both, each
 * side first produces its ephemeral point R, the points are swapped, and only then are key and
 * checksum computed. The remaining exchange tests pass malformed keys and points or call out of
 * order, and expect false with the caller's output left as it was.
 */
#include "quic/crypto/curve_sm2_key_exchange.h"
#include "quic/crypto/kdf_x963.h"
#include "quic/crypto/sm2_kap.h"
#include "quic/crypto/sm2_kap_for_testing.h"
#include "quic/crypto/sm2_lib.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>

#include "quic/crypto/crypto_test_util.h"

namespace net::test {
namespace {

[[maybe_unused]] std::string HexOf(std::string_view s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The example curve of GB/T 32918 (the one CurveSm2KeyExchange uses).
EcGroupPtr ExampleCurve() {
  // The hex strings are, in order, the prime p, the coefficients a and b, the base point's x and
  // y, its order and the cofactor.
  return SM2_new_curve_group(1, "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3",
                             "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498",
                             "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A",
                             "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D",
                             "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2",
                             "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7",
                             "1");
}

BnPtr Bn(const char* hex) {
  // BN_hex2bn allocates a number only if the pointer it gets is null; BnPtr then takes ownership
  // of it.
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex);
  return BnPtr(bn);
}

std::unique_ptr<Sm2Key> KeyFromPrivate(const EC_GROUP* group, const char* d_hex) {
  auto key = std::make_unique<Sm2Key>();
  // The key gets a plain pointer to the group, so the group must outlive it. Callers declare the
  // group before the keys, which makes it the last to be destroyed.
  key->group = group;
  key->private_key = Bn(d_hex);
  key->public_key.reset(EC_POINT_new(group));
  // With no second point and factor, EC_POINT_mul computes just d times the base point, which is
  // the public key for d.
  EC_POINT_mul(group, key->public_key.get(), key->private_key.get(), nullptr, nullptr, nullptr);
  return key;
}

std::string PointHex(const EC_GROUP* group, const EC_POINT* p) {
  BnPtr x(BN_new()), y(BN_new());
  EC_POINT_get_affine_coordinates(group, p, x.get(), y.get(), nullptr);
  uint8_t buf[64];
  // Both coordinates are padded with leading zeros to 32 bytes. Otherwise a coordinate whose top
  // byte is zero would come out short, and the text would not line up with the constants.
  BN_bn2binpad(x.get(), buf, 32);
  BN_bn2binpad(y.get(), buf + 32, 32);
  return ToHex(buf, 64);
}

// GB/T 32918.3-2016 Annex A, key exchange over Fp-256.
constexpr char kDa[] = "6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE";
constexpr char kDb[] = "5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53";
constexpr char kRa[] = "83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563";
constexpr char kRb[] = "33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80";
constexpr char kIdA[] = "ALICE123@YAHOO.COM";
constexpr char kIdB[] = "BILL456@YAHOO.COM";
constexpr char kPa[] =
    "3099093bf3c137d8fcbbcdf4a2ae50f3b0f216c3122d79425fe03a45dbfe1655"
    "3df79e8dac1cf0ecbaa2f2b49d51a4b387f2efaf482339086a27a8e05baed98b";
constexpr char kPb[] =
    "245493d446c38d8cc0f118374690e7df633a8a4bfb3329b5ece604b2b4f37f43"
    "53c0869f4b9e17773de68fec45e14904e0dea45bf6cecf9918c85ea047c60a4c";
constexpr char kRaPoint[] =
    "6cb5633816f4dd560b1dec458310cbcc6856c09505324a6d23150c408f162bf0"
    "0d6fcf62f1036c0a1b6daccf57399223a65f7d7bf2d9637e5bbbeb857961bf1a";
constexpr char kRbPoint[] =
    "1799b2a2c778295300d9a2325c686129b8f2b5337b3dcf4514e8bbc19d900ee5"
    "54c9288c82733efdf7808ae7f27d0e732f7c73a7d9ac98b7d8740a91d0db3cf4";
constexpr char kZa[] = "e4d1d0c3ca4c7f11bc8ff8cb3f4c02a78f108fa098e51a668487240f75e20f31";
constexpr char kZb[] = "6b4b6d0e276691bd4a11bf72f4fb501ae309fdacb72fa6cc336e6656119abd67";
constexpr char kU[] =
    "47c826534dc2f6f1fbf28728dd658f21e174f48179acef2900f8b7f566e40905"
    "2af86efe732cf12ad0e09a1f2556cc650d9ccce3e249866bbb5c6846a4c4a295";
constexpr char kSharedKey[] = "55b0ac62a6b927ba23703832c853ded4";  // klen = 128 bits
constexpr char kSb[] = "284c8f198f141b502e81250f1581c7e9eeb4ca6990f9e02df388b45471f5bc5c";
constexpr char kSa[] = "23444daf8ed7534366cb901c84b3bdbb63504f4065c1116c91a4c00697e6cf7a";

// Gives the hash-object form of KDF_x963 the plain function signature that the last member of
// Sm2DigestSet takes.
bool Sm3Kdf(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  return KDF_x963(Sm3HashFunction(), in, in_len, out, out_len);
}

// Results of one run as hex, _a from the initiator and _b from the responder. sent_ is the
// checksum a side hands out and kept_ the one it expects to receive, so sent_a pairs with kept_b
// and sent_b with kept_a.
struct ExampleRun {
  std::string ra, rb, u_a, u_b, key_a, key_b, sent_a, sent_b, kept_a, kept_b;
};

// Both sides of the example with fixed d and r, through the test hook.
ExampleRun RunExample(const Sm2DigestSet& digests, size_t key_len) {
  ExampleRun run;
  auto group = ExampleCurve();
  auto a = KeyFromPrivate(group.get(), kDa);
  auto b = KeyFromPrivate(group.get(), kDb);
  EXPECT_TRUE(SM2_set_user_id(a.get(), kIdA));
  EXPECT_TRUE(SM2_set_user_id(b.get(), kIdB));
  BnPtr ra = Bn(kRa), rb = Bn(kRb);
  SM2_KAP_CTX ca, cb;
  // Each side passes its own key first and the peer's second; the flag after the keys is 1 for the
  // initiator and 0 for the responder.
  EXPECT_TRUE(SM2_KAP_CTX_init_for_testing(&ca, digests, ra.get(), *a, *b, 1, 1));
  EXPECT_TRUE(SM2_KAP_CTX_init_for_testing(&cb, digests, rb.get(), *b, *a, 0, 1));
  uint8_t ra_enc[256], rb_enc[256];
  size_t ra_len = sizeof(ra_enc), rb_len = sizeof(rb_enc);
  EXPECT_TRUE(SM2_KAP_prepare(&ca, ra_enc, &ra_len));
  EXPECT_TRUE(SM2_KAP_prepare(&cb, rb_enc, &rb_len));
  EXPECT_EQ(65u, ra_len);
  EXPECT_EQ(0x04, ra_enc[0]);  // own R is written uncompressed
  // Skips the format byte, leaving 64 bytes of x and y as in kRaPoint.
  run.ra = ToHex(ra_enc + 1, 64);
  run.rb = ToHex(rb_enc + 1, 64);
  uint8_t key_a[64], key_b[64], sa[64], sb[64];
  size_t sa_len = 0, sb_len = 0;
  // Needs the other side's encoded R, so both prepare calls come first. Besides the key it fills
  // the outgoing checksum, and it leaves the common point and the expected incoming checksum in
  // the context.
  EXPECT_TRUE(SM2_KAP_compute_key(&ca, rb_enc, rb_len, key_a, key_len, sa, &sa_len));
  EXPECT_TRUE(SM2_KAP_compute_key(&cb, ra_enc, ra_len, key_b, key_len, sb, &sb_len));
  run.u_a = PointHex(group.get(), ca.point.get());
  run.u_b = PointHex(group.get(), cb.point.get());
  run.key_a = ToHex(key_a, key_len);
  run.key_b = ToHex(key_b, key_len);
  run.sent_a = ToHex(sa, sa_len);
  run.sent_b = ToHex(sb, sb_len);
  run.kept_a = ToHex(ca.checksum, ca.checksum_len);
  run.kept_b = ToHex(cb.checksum, cb.checksum_len);
  EXPECT_TRUE(SM2_KAP_verify_checksum(&ca, sb, sb_len));
  EXPECT_TRUE(SM2_KAP_verify_checksum(&cb, sa, sa_len));
  return run;
}

TEST(Sm2KapTest, StandardExampleWithSm3) {
  // Checks the values in the order they are calculated: public keys, Z, R, common point, key,
  // checksums. A wrong early value spoils the later ones, so the first mismatch shows which stage
  // broke.
  auto group = ExampleCurve();
  ASSERT_TRUE(group);
  auto a = KeyFromPrivate(group.get(), kDa);
  auto b = KeyFromPrivate(group.get(), kDb);
  EXPECT_EQ(kPa, PointHex(group.get(), a->public_key.get()));
  EXPECT_EQ(kPb, PointHex(group.get(), b->public_key.get()));
  ASSERT_TRUE(SM2_set_user_id(a.get(), kIdA));
  ASSERT_TRUE(SM2_set_user_id(b.get(), kIdB));
  Sm3HashFunction sm3;
  uint8_t z[32];
  size_t z_len = 0;
  ASSERT_EQ(1, SM2_compute_z_value(sm3, z, &z_len, *a));
  EXPECT_EQ(kZa, ToHex(z, z_len));
  ASSERT_EQ(1, SM2_compute_z_value(sm3, z, &z_len, *b));
  EXPECT_EQ(kZb, ToHex(z, z_len));

  ExampleRun run = RunExample({&sm3, &sm3, &sm3, &Sm3Kdf}, 16);
  EXPECT_EQ(kRaPoint, run.ra);
  EXPECT_EQ(kRbPoint, run.rb);
  EXPECT_EQ(kU, run.u_a);  // U of the initiator
  EXPECT_EQ(kU, run.u_b);  // V of the responder
  EXPECT_EQ(kSharedKey, run.key_a);
  EXPECT_EQ(kSharedKey, run.key_b);
  EXPECT_EQ(kSb, run.sent_b);  // SB, sent by the responder
  EXPECT_EQ(kSb, run.kept_a);  // S1, what the initiator expects
  EXPECT_EQ(kSa, run.sent_a);  // SA, sent by the initiator
  EXPECT_EQ(kSa, run.kept_b);  // S2, what the responder expects
}

// The production digests change only the hash-derived values.
TEST(Sm2KapTest, StandardExampleWithSha256KeepsTheCurveValues) {
  ExampleRun run = RunExample(Sm2Sha256DigestSet(), 32);
  EXPECT_EQ(kRaPoint, run.ra);
  EXPECT_EQ(kRbPoint, run.rb);
  EXPECT_EQ(kU, run.u_a);
  EXPECT_EQ(kU, run.u_b);
  EXPECT_EQ(run.key_a, run.key_b);
  // The key is 32 bytes here, 64 digits, and is cut to the 32 digits of kSharedKey. Uncut, the
  // strings would differ by length alone and the check would prove nothing.
  EXPECT_NE(kSharedKey, run.key_a.substr(0, 32));
  EXPECT_EQ(run.sent_b, run.kept_a);
  EXPECT_EQ(run.sent_a, run.kept_b);
  EXPECT_NE(kSb, run.sent_b);
}

TEST(Sm2LibTest, DefaultIdentityAndIdentityLimits) {
  // A key without an identity must hash as if it carried 1234567812345678, although
  // SM2_get_user_id reports null for it. Both keys have the same private key, so only the identity
  // could make Z differ.
  auto group = ExampleCurve();
  auto plain = KeyFromPrivate(group.get(), kDa);
  auto with_id = KeyFromPrivate(group.get(), kDa);
  EXPECT_EQ(nullptr, SM2_get_user_id(*plain));
  ASSERT_TRUE(SM2_set_user_id(with_id.get(), "1234567812345678"));
  ASSERT_NE(nullptr, SM2_get_user_id(*with_id));
  EXPECT_EQ("1234567812345678", *SM2_get_user_id(*with_id));
  EXPECT_FALSE(SM2_set_user_id(with_id.get(), "other"));  // one identity per key

  EvpHashFunction sha256(EVP_sha256());
  uint8_t z1[32], z2[32];
  size_t len1 = 0, len2 = 0;
  ASSERT_EQ(1, SM2_compute_z_value(sha256, z1, &len1, *plain));
  ASSERT_EQ(1, SM2_compute_z_value(sha256, z2, &len2, *with_id));
  EXPECT_EQ(ToHex(z2, len2), ToHex(z1, len1));

  // Z input: ENTL 00 80, the identity, then six 32-byte numbers.
  uint8_t input[2 + 16 + 192] = {0x00, 0x80};
  std::memcpy(input + 2, "1234567812345678", 16);
  ASSERT_EQ(192, SM2_get_z_input(input + 18, 192, *plain));
  uint8_t expected[32];
  sha256.Hash(input, sizeof(input), expected);
  EXPECT_EQ(ToHex(expected, 32), ToHex(z1, len1));

  auto key = KeyFromPrivate(group.get(), kDb);
  // The identity's length in bits has to fit the 16-bit ENTL field. 8191 bytes are 65528 bits,
  // 0xFFF8, and fit; 8192 bytes are 65536 bits and do not. The refused call leaves the key without
  // an identity, so the next one can still set it.
  EXPECT_FALSE(SM2_set_user_id(key.get(), std::string(8192, 'x')));
  EXPECT_TRUE(SM2_set_user_id(key.get(), std::string(8191, 'x')));
}

// Reference result from OpenSSL, without shared info. A failure comes back as "fail", which is not
// hex text and therefore shows up as a mismatch in the caller's comparison.
std::string OpenSslX963(const char* digest, const Bytes& secret, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), len, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? ToHex(out) : "fail";
}

TEST(KdfX963Test, MatchesOpenSslForEveryDigest) {
  struct Digest {
    const char* name;
    const EVP_MD* md;
  } digests[] = {{"MD5", EVP_md5()},       {"RIPEMD160", EVP_ripemd160()},
                 {"SHA1", EVP_sha1()},     {"SHA224", EVP_sha224()},
                 {"SHA256", EVP_sha256()}, {"SHA384", EVP_sha384()},
                 {"SHA512", EVP_sha512()}};
  std::mt19937 rng(41);
  Bytes secret = RandomBytes(rng, 129);
  for (const auto& d : digests) {
    X963Kdf kdf = KDF_select_x963(d.md);
    ASSERT_NE(nullptr, kdf) << d.name;
    // The lengths fall on and around block ends of the different digests: 40 bytes are exactly two
    // SHA-1 blocks, 64 are one SHA-512 block, and 100 need seven MD5 blocks but only two of
    // SHA-512.
    for (size_t len : {1, 31, 32, 33, 40, 64, 100}) {
      SCOPED_TRACE(testing::Message() << d.name << " " << len);
      Bytes ours(len), selected(len);
      ASSERT_TRUE(KDF_x963(d.md, secret.data(), secret.size(), ours.data(), len));
      ASSERT_TRUE(kdf(secret.data(), secret.size(), selected.data(), len));
      EXPECT_EQ(OpenSslX963(d.name, secret, len), ToHex(ours));
      EXPECT_EQ(ToHex(ours), ToHex(selected));
    }
  }
  // Our SM3 through the same function (the test hook's KDF).
  for (size_t len : {1, 32, 33, 100}) {
    Bytes ours(len);
    ASSERT_TRUE(KDF_x963(Sm3HashFunction(), secret.data(), secret.size(), ours.data(), len));
    EXPECT_EQ(OpenSslX963("SM3", secret, len), ToHex(ours)) << len;
  }
}

TEST(KdfX963Test, BlocksAndEmptyOutput) {
  Bytes secret = FromHex("00112233445566778899");
  Bytes out(40);
  ASSERT_TRUE(KDF_x963(EVP_sha256(), secret.data(), secret.size(), out.data(), 40));
  uint8_t block[32];
  Bytes in = secret;
  // Block i of the output is the hash of the secret followed by i as a 32-bit big-endian number,
  // counting from 1.
  in.insert(in.end(), {0, 0, 0, 1});
  EvpHashFunction(EVP_sha256()).Hash(in.data(), in.size(), block);
  EXPECT_EQ(ToHex(block, 32), ToHex(out.data(), 32));
  in.back() = 2;
  EvpHashFunction(EVP_sha256()).Hash(in.data(), in.size(), block);
  // 40 bytes are one full block and the first 8 bytes of block 2; the rest of that block is
  // dropped.
  EXPECT_EQ(ToHex(block, 8), ToHex(out.data() + 32, 8));

  uint8_t untouched[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  EXPECT_TRUE(KDF_x963(EVP_sha256(), secret.data(), secret.size(), untouched, 0));
  EXPECT_EQ("a5a5a5a5", ToHex(untouched, 4));
}

TEST(KdfX963Test, OnlyTheSevenDigestsAreOffered) {
  // Selection answers null for a digest it does not offer, so callers have to test the result
  // before calling through it.
  EXPECT_EQ(nullptr, KDF_select_x963(EVP_sha3_256()));
  EXPECT_EQ(nullptr, KDF_select_x963(EVP_sm3()));
  EXPECT_EQ(nullptr, KDF_select_x963(nullptr));

  auto group = ExampleCurve();
  auto a = KeyFromPrivate(group.get(), kDa);
  auto b = KeyFromPrivate(group.get(), kDb);
  EvpHashFunction sha3(EVP_sha3_256());
  SM2_KAP_CTX ctx;
  // The null KDF goes into the digest set. Init must return false and leave ready unset, and
  // prepare must then refuse the context.
  EXPECT_FALSE(SM2_KAP_CTX_init_for_testing(&ctx, {&sha3, &sha3, &sha3,
                                                   KDF_select_x963(EVP_sha3_256())},
                                            nullptr, *a, *b, 1, 1));
  EXPECT_FALSE(ctx.ready);
  uint8_t r[256];
  size_t r_len = sizeof(r);
  EXPECT_FALSE(SM2_KAP_prepare(&ctx, r, &r_len));
}

struct Pair {
  CurveSm2KeyExchange initiator, responder;
  std::string pub_i, pub_r, r_i, r_r;
};

void Handshake(Pair* p) {
  // Init comes first on each side, and GetPub_R takes the peer's public key, so both keys are
  // fetched before it. The ASSERT macros return from the enclosing function and need it to be
  // void, so the results travel through the Pair.
  ASSERT_TRUE(p->initiator.SM2_kap_Init(1));
  ASSERT_TRUE(p->responder.SM2_kap_Init(0));
  ASSERT_TRUE(p->initiator.SM2_kap_GetPub(&p->pub_i));
  ASSERT_TRUE(p->responder.SM2_kap_GetPub(&p->pub_r));
  ASSERT_TRUE(p->initiator.SM2_kap_GetPub_R(p->pub_r, &p->r_i));
  ASSERT_TRUE(p->responder.SM2_kap_GetPub_R(p->pub_i, &p->r_r));
}

TEST(CurveSm2KeyExchangeTest, BothSidesAgreeAndConfirm) {
  Pair p;
  Handshake(&p);
  for (const std::string* pub : {&p.pub_i, &p.pub_r}) {
    EXPECT_EQ(33u, pub->size());
    EXPECT_TRUE((*pub)[0] == 0x02 || (*pub)[0] == 0x03);
  }
  std::string key_i, key_r, sum_i, sum_r;
  ASSERT_TRUE(p.initiator.SM2_kap_CalculateSharedKey(p.r_r, &key_i, &sum_i));
  ASSERT_TRUE(p.responder.SM2_kap_CalculateSharedKey(p.r_i, &key_r, &sum_r));
  EXPECT_EQ(32u, key_i.size());
  EXPECT_EQ(HexOf(key_i), HexOf(key_r));
  EXPECT_EQ(HexOf(sum_i), ToHex(p.responder.kap_ctx()->checksum, 32));
  EXPECT_EQ(HexOf(sum_r), ToHex(p.initiator.kap_ctx()->checksum, 32));
  auto u8 = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  EXPECT_TRUE(SM2_KAP_verify_checksum(p.initiator.kap_ctx(), u8(sum_r), sum_r.size()));
  EXPECT_TRUE(SM2_KAP_verify_checksum(p.responder.kap_ctx(), u8(sum_i), sum_i.size()));
  // One flipped bit and a checksum cut to 31 correct bytes must both fail, so a matching prefix is
  // not enough.
  std::string bad = sum_r;
  bad[31] ^= 1;
  EXPECT_FALSE(SM2_KAP_verify_checksum(p.initiator.kap_ctx(), u8(bad), bad.size()));
  EXPECT_FALSE(SM2_KAP_verify_checksum(p.initiator.kap_ctx(), u8(sum_r), 31));
  // The initiator does not accept its own value back.
  EXPECT_FALSE(SM2_KAP_verify_checksum(p.initiator.kap_ctx(), u8(sum_i), sum_i.size()));
}

TEST(CurveSm2KeyExchangeTest, RefusesBadPeerKeys) {
  CurveSm2KeyExchange kx;
  ASSERT_TRUE(kx.SM2_kap_Init(1));
  std::string pub, r = "untouched";
  kx.SM2_kap_GetPub(&pub);
  LogCapture log;
  EXPECT_FALSE(kx.SM2_kap_GetPub_R(std::string(65, '\x04'), &r));
  EXPECT_TRUE(log.Contains("\n\n SM2_kap_GetPub_R fail, peer_pub.length != my_pub_.length().\n\n"));

  // Compressed x values without a point on the curve, and an all-zero key
  // (not even the one-byte infinity encoding).
  int off_curve = 0;
  for (int i = 0; i < 40 && off_curve < 3; ++i) {
    std::string bad = pub;
    // Adds 1 to 40 to the last byte of x, modulo 256, so the key always differs from the valid
    // one. About half of all x values have no point on the curve, so three refusals come up within
    // a few tries; accepted keys are passed over.
    bad[32] = static_cast<char>(bad[32] + 1 + i);
    log.Clear();
    std::string probe_r = "untouched";
    if (!kx.SM2_kap_GetPub_R(bad, &probe_r)) {
      EXPECT_TRUE(log.Contains("\n\n SM2_kap_GetPub_R fail, EC_POINT_oct2point err.\n\n"));
      EXPECT_EQ("untouched", probe_r);
      ++off_curve;
    }
  }
  EXPECT_EQ(3, off_curve);
  log.Clear();
  EXPECT_FALSE(kx.SM2_kap_GetPub_R(std::string(33, '\0'), &r));
  EXPECT_TRUE(log.Contains("EC_POINT_oct2point err."));
  EXPECT_EQ("untouched", r);
}

TEST(CurveSm2KeyExchangeTest, RefusesBadPeerR) {
  Pair p;
  Handshake(&p);
  std::string off_curve = p.r_r;
  off_curve[64] ^= 1;  // y no longer matches x
  const std::string bad_r[] = {std::string(1, '\0'),  // the point at infinity
                               off_curve, p.r_r.substr(0, 64), ""};
  for (const auto& r : bad_r) {
    LogCapture log;
    std::string key = "untouched", sum;
    EXPECT_FALSE(p.initiator.SM2_kap_CalculateSharedKey(r, &key, &sum)) << r.size();
    EXPECT_TRUE(log.Contains("\n\n SM2_kap_CalculateSharedKey fail, SM2_KAP_compute_key err.\n\n"));
    EXPECT_EQ("untouched", key);
  }
  // The compressed form of a valid R is accepted.
  std::string compressed(33, '\0');
  // The prefix carries the lowest bit of y, 02 for even and 03 for odd. Byte 64 is the last byte
  // of y in the uncompressed form.
  compressed[0] = static_cast<char>(0x02 | (p.r_r[64] & 1));
  compressed.replace(1, 32, p.r_r.substr(1, 32));
  std::string key_i, key_r, sum;
  // The same initiator is used after four refused points, so a failed calculation must not spoil
  // its context. Equal keys also show that the encoding of R does not enter the key.
  EXPECT_TRUE(p.initiator.SM2_kap_CalculateSharedKey(compressed, &key_i, &sum));
  EXPECT_TRUE(p.responder.SM2_kap_CalculateSharedKey(p.r_i, &key_r, &sum));
  EXPECT_EQ(HexOf(key_r), HexOf(key_i));
}

TEST(CurveSm2KeyExchangeTest, OutOfOrderCallsFailCleanly) {
  CurveSm2KeyExchange fresh;
  std::string out = "untouched", sum;
  LogCapture log;
  // Before Init the key length is not yet in the range 2 to 1023. The failed check is logged and
  // the call returns false instead of ending the process.
  EXPECT_FALSE(fresh.SM2_kap_GetPub_R(std::string(33, '\x02'), &out));
  EXPECT_TRUE(log.Contains("Check failed: shared_key_len_ >1 && shared_key_len_ <1024. "));
  EXPECT_FALSE(fresh.SM2_kap_CalculateSharedKey(std::string(65, '\x04'), &out, &sum));

  CurveSm2KeyExchange inited;
  ASSERT_TRUE(inited.SM2_kap_Init(0));
  EXPECT_FALSE(inited.SM2_kap_CalculateSharedKey(std::string(65, '\x04'), &out, &sum));
  EXPECT_EQ("untouched", out);
}

}  // namespace
}  // namespace net::test
