/*
 * Checks X25519 and Curve25519KeyExchange against published vectors, OpenSSL and the python
 * oracle. The first group of tests goes through the default X25519 entry point and the key
 * exchange class; the parameterised suite at the end repeats the arithmetic checks on each field
 * path by calling X25519On. Results are compared as hex text, so that a mismatch prints readably.
 * Random inputs come from fixed seeds, which makes a failing case repeatable.
 */
#include "quic/crypto/curve25519_key_exchange.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/crypto_test_util.h"
#include "quic/crypto/curve25519_paths.h"
#include "quic/crypto/quic_random.h"

namespace net::test {
namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string HexOf(std::string_view s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Both vectors must hold 32 bytes: only their data pointers are passed on, so a shorter one would
// be read past its end.
std::string X25519Hex(const Bytes& scalar, const Bytes& u) {
  uint8_t out[32];
  X25519(out, scalar.data(), u.data());
  return ToHex(out, 32);
}

// OpenSSL's X25519 as the oracle; "fail" where it refuses to derive.
std::string OpenSslX25519Hex(const Bytes& scalar, const Bytes& u) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  uint8_t out[32];
  size_t len = sizeof(out);
  // The chain stops at the first step that fails. OpenSSL refuses to derive an all-zero secret, so
  // a small-order u ends up as "fail" here.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out, &len) == 1;
  // These calls accept null, so one clean-up path serves every failure above.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return ok ? ToHex(out, len) : "fail";
}

TEST(X25519Test, Rfc7748Vectors) {
  EXPECT_EQ("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
            X25519Hex(FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                      FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957",
            X25519Hex(FromHex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                      FromHex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")));

  // k = X25519(k, u), u = the old k, starting from k = u = 9.
  uint8_t k[32] = {9}, u[32] = {9}, next[32];
  // The product goes to a separate buffer because the old k is still needed as the next u; u must
  // be copied before k is overwritten. An error in any round carries into the later ones, so the
  // value after 1000 rounds covers them all.
  for (int i = 1; i <= 1000; ++i) {
    X25519(next, k, u);
    std::memcpy(u, k, 32);
    std::memcpy(k, next, 32);
    if (i == 1) {
      EXPECT_EQ("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079", ToHex(k, 32));
    }
  }
  EXPECT_EQ("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51", ToHex(k, 32));
}

TEST(X25519Test, AliceAndBobAgree) {
  auto alice = Curve25519KeyExchange::New(
      Str(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  auto bob = Curve25519KeyExchange::New(
      Str(FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
            HexOf(alice->GetPublicValue()));
  EXPECT_EQ("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
            HexOf(bob->GetPublicValue()));
  std::string a_shared, b_shared;
  // Each side combines its own private key with the other's public value, and both must arrive at
  // the same secret.
  ASSERT_TRUE(alice->CalculateSharedKey(bob->GetPublicValue(), &a_shared));
  ASSERT_TRUE(bob->CalculateSharedKey(alice->GetPublicValue(), &b_shared));
  EXPECT_EQ("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742", HexOf(a_shared));
  EXPECT_EQ(a_shared, b_shared);
  EXPECT_EQ(kC255, alice->GetTag());
  // The tag's bytes are the characters C, 2, 5, 5 from the lowest up: 0x43, 0x32, 0x35, 0x35. This
  // pins the numeric value as well as the constant's name.
  EXPECT_EQ(0x35353243u, alice->GetTag());
}

// Random scalars (unclamped) and u-coordinates, including u with the top
// bit set and non-canonical u in [p, 2^255).
TEST(X25519Test, MatchesOpenSsl) {
  std::mt19937 rng(31);
  for (int i = 0; i < 200; ++i) {
    Bytes scalar = RandomBytes(rng, 32);
    Bytes u = RandomBytes(rng, 32);
    // X25519 ignores bit 255 of u, so both implementations have to mask it to agree.
    if (i % 4 == 1) u[31] |= 0x80;
    if (i % 4 == 2) {  // p + 2 .. p + 18 (p and p + 1 are small-order), maybe with the top bit
      u.assign(32, 0xFF);
      // p = 2^255 - 19 starts with the byte 0xED in little-endian order. Adding 0 to 16 to 0xEF
      // gives 0xEF to 0xFF, that is p + 2 to p + 18, which reduce to 2 to 18.
      u[0] = static_cast<uint8_t>(0xEF + rng() % 17);
      u[31] = (rng() & 1) ? 0x7F : 0xFF;
    }
    SCOPED_TRACE(ToHex(scalar) + " " + ToHex(u));
    std::string expected = OpenSslX25519Hex(scalar, u);
    // The special cases above avoid small-order values, so a refusal by OpenSSL would mean a
    // broken test input or set-up, not a case to skip.
    ASSERT_NE("fail", expected);
    EXPECT_EQ(expected, X25519Hex(scalar, u));
  }
}

TEST(X25519Test, ScalarIsClampedInsideTheMultiplication) {
  Bytes key(32, 0x5A);
  key[0] = 0xFF;
  key[31] = 0xFF;
  Bytes clamped = key;
  // Clamping clears the low three bits of the first byte (0xFF becomes 0xF8) and the top bit of
  // the last (0xFF becomes 0x7F). The two keys can give the same public value only if the raw one
  // is clamped on the way.
  clamped[0] = 0xF8;
  clamped[31] = 0x7F;
  auto raw = Curve25519KeyExchange::New(Str(key));
  auto tidy = Curve25519KeyExchange::New(Str(clamped));
  ASSERT_TRUE(raw && tidy);
  EXPECT_EQ(HexOf(tidy->GetPublicValue()), HexOf(raw->GetPublicValue()));
}

TEST(X25519Test, NewPrivateKeyIsClamped) {
  QuicRandom* rand = QuicRandom::GetInstance();
  // The OR collects bits that were ever 1 and the AND keeps bits that were never 0. A bit stuck at
  // 0 would leave seen_or below 0xFF, and one stuck at 1 would leave seen_and above 0. With 500
  // random keys a false alarm is practically impossible.
  uint8_t seen_or = 0, seen_and = 0xFF;
  for (int i = 0; i < 500; ++i) {
    std::string key = Curve25519KeyExchange::NewPrivateKey(rand);
    ASSERT_EQ(32u, key.size());
    EXPECT_EQ(0, key[0] & 0x07);
    // The mask looks at the top two bits together: bit 255 must be clear and bit 254 set.
    EXPECT_EQ(0x40, key[31] & 0xC0);
    seen_or |= static_cast<uint8_t>(key[15]);
    seen_and &= static_cast<uint8_t>(key[15]);
  }
  EXPECT_EQ(0xFF, seen_or);  // the rest is random
  EXPECT_EQ(0x00, seen_and);
  auto pair = Curve25519KeyExchange::New(std::string(32, 1))->NewKeyPair(rand);
  ASSERT_NE(nullptr, pair);
  EXPECT_EQ(kC255, pair->GetTag());
}

TEST(X25519Test, WrongLengthsLeaveOutputUntouched) {
  EXPECT_EQ(nullptr, Curve25519KeyExchange::New(std::string(31, 1)));
  EXPECT_EQ(nullptr, Curve25519KeyExchange::New(std::string(33, 1)));
  auto ka = Curve25519KeyExchange::New(std::string(32, 1));
  // The marker text shows that a rejected length does not clear or partly write the caller's
  // string.
  std::string out = "untouched";
  EXPECT_FALSE(ka->CalculateSharedKey(std::string(31, 9), &out));
  EXPECT_FALSE(ka->CalculateSharedKey(std::string(33, 9), &out));
  EXPECT_EQ("untouched", out);
}

// Points of order 1, 2 and 4 and their non-canonical forms give an all-zero
// product, which is refused (as python's X25519 refuses it).
TEST(X25519Test, SmallOrderPeerValuesAreRefused) {
  // Coordinates are little-endian, so the first byte written is the lowest: "ec" followed by ff
  // bytes and "7f" is p - 1.
  const char* kSmallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  Bytes priv = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto ka = Curve25519KeyExchange::New(Str(priv));
  for (const char* hex : kSmallOrder) {
    SCOPED_TRACE(hex);
    std::string out = "untouched";
    // Checking the string as well as the return value makes sure the all-zero product never
    // reaches the caller as a key.
    EXPECT_FALSE(ka->CalculateSharedKey(Str(FromHex(hex)), &out));
    EXPECT_EQ("untouched", out);
    EXPECT_EQ("refused", RunOracle({"x25519", ToHex(priv), hex}));
  }
}

// Each field implementation this CPU runs, forced one by one; X25519 uses
// one of them (X25519SelectedPath).
class X25519PathTest : public ::testing::TestWithParam<X25519Path> {
 protected:
  // A skip in SetUp keeps the test body from running, so instructions the CPU lacks are not
  // executed and the path is reported as skipped, not passed.
  void SetUp() override {
    if (!X25519PathAvailable(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run the " << X25519PathName(GetParam()) << " path";
    }
  }
  // Forces the parameter's path instead of the default choice. As with X25519Hex, both inputs must
  // be 32 bytes long.
  std::string Run(const Bytes& scalar, const Bytes& u) const {
    uint8_t out[32];
    X25519On(GetParam(), out, scalar.data(), u.data());
    return ToHex(out, 32);
  }
};

TEST_P(X25519PathTest, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: both public values and the shared secret from each side.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Run(FromHex(c.scalar), FromHex(c.u)));

  // Section 5.2, iterated: k = X25519(k, u), u = the old k, from k = u = 9.
  Bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // Run returns hex, so each round converts it back. The result is held in next until u has
    // taken the old k.
    Bytes next = FromHex(Run(k, u));
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079", ToHex(k));
    }
  }
  EXPECT_EQ("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51", ToHex(k));
}

// Random unclamped scalars against OpenSSL, with u carrying the top bit,
// non-canonical u in [p, 2^256) and u near 2^255 and 0, where the limbs'
// carries and the final reduction are stressed.
TEST_P(X25519PathTest, MatchesOpenSsl) {
  std::mt19937 rng(32);
  for (int i = 0; i < 300; ++i) {
    Bytes scalar = RandomBytes(rng, 32);
    Bytes u = RandomBytes(rng, 32);
    // Each remainder gets 60 of the 300 rounds; remainder 0 has no case and keeps the plain random
    // u.
    switch (i % 5) {
      case 1:
        u[31] |= 0x80;
        break;
      case 2:  // p + 2 .. p + 18, maybe with the top bit
        u.assign(32, 0xFF);
        u[0] = static_cast<uint8_t>(0xEF + rng() % 17);
        u[31] = (rng() & 1) ? 0x7F : 0xFF;
        break;
      case 3:  // mostly all-ones limbs
        // Bytes 1 to 30 become 0xFF about three times in four, while bytes 0 and 31 stay random.
        // Long runs of ones make carries travel across limbs.
        for (size_t b = 1; b < 31; ++b) u[b] = (rng() % 4 == 0) ? u[b] : 0xFF;
        break;
      case 4:  // a small u
        // Keeps the first 1 to 8 bytes and zeroes the rest, so u is below 2^64. If only one byte
        // is kept it may be 0 or 1, which are small-order values.
        std::fill(u.begin() + 1 + rng() % 8, u.end(), 0);
        break;
    }
    SCOPED_TRACE(ToHex(scalar) + " " + ToHex(u));
    std::string expected = OpenSslX25519Hex(scalar, u);
    // Unlike the earlier OpenSSL comparison, this one can draw such values, so a refusal is
    // skipped here instead of failing the test.
    if (expected == "fail") continue;  // a small-order u by chance
    EXPECT_EQ(expected, Run(scalar, u));
  }
}

// Points of order 1, 2 and 4 (and their non-canonical forms) give the
// all-zero product on every path.
TEST_P(X25519PathTest, SmallOrderPointsGiveZero) {
  // The last entry is p with bit 255 set; it gives zero only if that bit is masked before the
  // reduction.
  const char* kSmallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  std::mt19937 rng(33);
  for (const char* hex : kSmallOrder) {
    // A clamped scalar is a multiple of 8, so it takes a point of order 1, 2 or 4 to the neutral
    // element whatever its other bits are. That is why random scalars will do. The 64 zero digits
    // are the 32-byte product itself: at this level it is returned, and the refusal belongs to
    // CalculateSharedKey.
    EXPECT_EQ(std::string(64, '0'), Run(RandomBytes(rng, 32), FromHex(hex))) << hex;
  }
}

// The path's name becomes part of the test's name. GoogleTest allows only letters, digits and
// underscores there and needs the names to be unique, which X25519PathName has to respect for a
// new path.
INSTANTIATE_TEST_SUITE_P(Paths, X25519PathTest, ::testing::ValuesIn(kX25519Paths),
                         [](const ::testing::TestParamInfo<X25519Path>& info) {
                           return std::string(X25519PathName(info.param));
                         });

}  // namespace
}  // namespace net::test
