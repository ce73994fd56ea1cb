/*
 * Compares SM3 and HMAC-SM3 with published digests, with OpenSSL and with an external oracle.
 * Small wrappers give both implementations the same Bytes-in, Bytes-out shape, so a test is mostly
 * one comparison of hex text. The rest covers state: each compression path is run directly on
 * hand-padded blocks, and contexts are fed in pieces, initialised again or kept with an absorbed
 * key. The generators have fixed seeds, so a failing input comes back on the next run.
 */
#include "quic/crypto/hmac_sm3.h"
#include "quic/crypto/sm3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quic/crypto/crypto_test_util.h"
#include "quic/crypto/sm3_paths.h"

namespace net::test {
namespace {

Bytes Sm3(const Bytes& in) {
  Bytes out(kSm3DigestSize);
  SM3_Digest(in.data(), in.size(), out.data());
  return out;
}

Bytes OpenSslSm3(const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr));
  out.resize(len);
  return out;
}

Bytes OpenSslHmacSm3(const Bytes& key, const Bytes& msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // OpenSSL takes a null key pointer as "no key given"; an empty key needs a real one.
  static const uint8_t kEmpty = 0;
  EXPECT_NE(nullptr, HMAC(EVP_sm3(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), msg.data(),
                          msg.size(), out.data(), &len));
  out.resize(len);
  return out;
}

Bytes Hmac(const Bytes& key, const Bytes& msg) {
  Bytes out(kHmacSm3MacSize);
  // The message comes before the key here, the reverse of OpenSSL's HMAC.
  Hmac_SM3_Digest(msg.data(), msg.size(), key.data(), key.size(), out.data());
  return out;
}

TEST(Sm3Test, StandardExamples) {
  const std::string abc = "abc";
  EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0",
            ToHex(Sm3(Bytes(abc.begin(), abc.end()))));
  std::string abcd;
  // 64 bytes fill one block exactly, so the padding needs a second block of its own.
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732",
            ToHex(Sm3(Bytes(abcd.begin(), abcd.end()))));
}

// Each compression this CPU runs, forced: the standard examples padded by
// hand, and random chaining values and blocks against the portable one.
TEST(Sm3Test, EveryCompressionPathGivesTheSameDigests) {
  std::string abcd;
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  Bytes one_block(64, 0);
  std::memcpy(one_block.data(), "abc\x80", 4);
  one_block[63] = 24;  // bits
  Bytes two_blocks(abcd.begin(), abcd.end());
  two_blocks.resize(128, 0);
  two_blocks[64] = 0x80;
  // 512 is 0x0200 in the big-endian length field, so byte 126 holds 02 and byte 127 stays zero.
  two_blocks[126] = 0x02;  // 512 bits
  struct Case {
    const Bytes* padded;
    const char* digest;
  } cases[] = {
      {&one_block, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {&two_blocks, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  std::mt19937 rng(8);
  for (Sm3Path path : kSm3Paths) {
    if (!Sm3PathAvailable(path)) continue;
    SCOPED_TRACE(Sm3PathName(path));
    for (const Case& c : cases) {
      // Set up again for each case, because the compression updates the chaining value in place.
      uint32_t v[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
      Sm3CompressOn(path, v, c.padded->data(), c.padded->size() / 64);
      char hex[65];
      // Each call writes 8 digits and a terminator that the next call overwrites. The last
      // terminator lands in hex[64], hence 65 bytes.
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", v[i]);
      EXPECT_EQ(c.digest, std::string(hex));
    }
    for (int i = 0; i < 200; ++i) {
      uint32_t v[8], ref[8];
      for (uint32_t& word : v) word = static_cast<uint32_t>(rng());
      std::memcpy(ref, v, sizeof(v));
      // One to three blocks per call, so the step from block to block is tested too.
      Bytes data = RandomBytes(rng, 64 * (1 + i % 3));
      Sm3CompressOn(path, v, data.data(), data.size() / 64);
      Sm3CompressOn(Sm3Path::kPortable, ref, data.data(), data.size() / 64);
      ASSERT_EQ(0, std::memcmp(v, ref, sizeof(v))) << i;
    }
  }
}

// Lengths around the padding boundaries (55/56 bytes fit/do not fit the
// length field in the last block), fed whole and in random pieces.
TEST(Sm3Test, MatchesOpenSslWholeAndInPieces) {
  std::mt19937 rng(7);
  // 119 and 120 are the same boundary one block later: 119 + 1 + 8 is exactly 128, while 120 needs
  // a third block.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
    SCOPED_TRACE(len);
    Bytes msg = RandomBytes(rng, len);
    Bytes expected = OpenSslSm3(msg);
    EXPECT_EQ(ToHex(expected), ToHex(Sm3(msg)));

    Sm3Context ctx;
    SM3_Init(&ctx);
    size_t pos = 0;
    while (pos < len) {
      // A piece can be empty, since the remainder may be 0. Such an update must leave the context
      // unchanged, and the loop then draws again.
      size_t piece = std::min<size_t>(len - pos, rng() % 150);
      SM3_Update(&ctx, msg.data() + pos, piece);
      pos += piece;
    }
    Bytes out(kSm3DigestSize);
    SM3_Final(&ctx, out.data());
    EXPECT_EQ(ToHex(expected), ToHex(out));
  }
}

TEST(HmacSm3Test, MatchesOpenSslOverKeyAndMessageLengths) {
  std::mt19937 rng(11);
  for (size_t key_len : {0, 16, 63, 64, 65, 200}) {
    for (size_t msg_len : {0, 1, 63, 64, 1300}) {
      SCOPED_TRACE(testing::Message() << "key " << key_len << " msg " << msg_len);
      Bytes key = RandomBytes(rng, key_len);
      Bytes msg = RandomBytes(rng, msg_len);
      EXPECT_EQ(ToHex(OpenSslHmacSm3(key, msg)), ToHex(Hmac(key, msg)));
    }
  }
}

TEST(HmacSm3Test, LongKeyIsReplacedByItsDigest) {
  std::mt19937 rng(12);
  // 65 bytes is the shortest key that exceeds the 64-byte block and so has to be hashed first.
  Bytes key = RandomBytes(rng, 65);
  Bytes msg = RandomBytes(rng, 100);
  EXPECT_EQ(ToHex(Hmac(Sm3(key), msg)), ToHex(Hmac(key, msg)));
  // A 64-byte key is used as it is, not hashed.
  Bytes key64(key.begin(), key.begin() + 64);
  EXPECT_NE(ToHex(Hmac(Sm3(key64), msg)), ToHex(Hmac(key64, msg)));
}

TEST(HmacSm3Test, ContextReinitialisedForEachMessage) {
  std::mt19937 rng(13);
  Bytes key = RandomBytes(rng, 16);
  // One context serves all the messages without being cleared, so Init has to drop whatever the
  // previous message left in it.
  HmacSm3Context ctx;
  for (size_t len : {0, 5, 64, 1252, 3}) {
    Bytes msg = RandomBytes(rng, len);
    Hmac_SM3_Init(&ctx, key.data(), key.size());
    // Two updates: the MAC must not depend on how the message is split.
    Hmac_SM3_Update(&ctx, msg.data(), len / 2);
    Hmac_SM3_Update(&ctx, msg.data() + len / 2, len - len / 2);
    Bytes mac(kHmacSm3MacSize);
    Hmac_SM3_Final(&ctx, mac.data());
    EXPECT_EQ(ToHex(OpenSslHmacSm3(key, msg)), ToHex(mac)) << len;
  }
}

// One key absorbed once serves many MACs; each equals OpenSSL's, for keys
// shorter than, equal to and longer than the block.
TEST(HmacSm3Test, KeyAbsorbedOnceServesEveryMessage) {
  std::mt19937 rng(15);
  for (size_t key_len : {0, 16, 64, 65, 200}) {
    Bytes key = RandomBytes(rng, key_len);
    HmacSm3Key keyed;
    Hmac_SM3_SetKey(&keyed, key.data(), key.size());
    for (size_t len : {0, 1, 55, 56, 64, 1350}) {
      Bytes msg = RandomBytes(rng, len);
      // The message goes in as two parts: length 1 gives 0 and 1 bytes, length 1350 gives 450 and
      // 900. The digest call must not alter keyed, since the next message uses it again.
      const size_t split = len / 3;
      Bytes mac(kHmacSm3MacSize);
      Hmac_SM3_KeyedDigest(&keyed, msg.data(), split, msg.data() + split, len - split,
                           mac.data());
      EXPECT_EQ(ToHex(OpenSslHmacSm3(key, msg)), ToHex(mac)) << key_len << " " << len;
    }
  }
}

TEST(HmacSm3Test, AgreesWithPython) {
  std::mt19937 rng(14);
  Bytes key = RandomBytes(rng, 65);
  Bytes msg = RandomBytes(rng, 1300);
  // Key, message and result cross as hex text, so the result compares directly with ToHex.
  EXPECT_EQ(RunOracle({"hmac-sm3", ToHex(key), ToHex(msg)}), ToHex(Hmac(key, msg)));
}

}  // namespace
}  // namespace net::test
