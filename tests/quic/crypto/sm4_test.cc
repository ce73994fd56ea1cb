#include "quic/crypto/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "quic/crypto/crypto_test_util.h"

namespace net::test {
namespace {

const char kStandardKey[] = "0123456789abcdeffedcba9876543210";

Bytes OpenSslSm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + len, &fin));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(len + fin);
  return out;
}

Bytes Ctr(const Bytes& key, Bytes counter, const Bytes& in) {
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, key.data());
  uint8_t stream[16];
  unsigned int pos = 0;
  Bytes out(in.size());
  SM4_CtrEncrypt(in.data(), out.data(), in.size(), &ks, counter.data(), stream, &pos);
  return out;
}

TEST(Sm4Test, StandardExamples) {
  Bytes key = FromHex(kStandardKey);
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, key.data());
  uint8_t block[16];
  SM4_EncryptBlock(key.data(), block, &ks);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(block, 16));

  std::memcpy(block, key.data(), 16);
  for (int i = 0; i < 1000000; ++i) SM4_EncryptBlock(block, block, &ks);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", ToHex(block, 16));
}

TEST(Sm4Test, DecryptionScheduleInvertsAndMatchesOpenSsl) {
  std::mt19937 rng(21);
  for (int i = 0; i < 50; ++i) {
    Bytes key = RandomBytes(rng, 16);
    Bytes plain = RandomBytes(rng, 16);
    Sm4Key enc, dec;
    SM4_SetEncryptKey(&enc, key.data());
    SM4_SetDecryptKey(&dec, key.data());
    Bytes cipher(16), back(16);
    SM4_EncryptBlock(plain.data(), cipher.data(), &enc);
    EXPECT_EQ(ToHex(OpenSslSm4(EVP_sm4_ecb(), key, {}, plain)), ToHex(cipher));
    SM4_EncryptBlock(cipher.data(), back.data(), &dec);
    EXPECT_EQ(ToHex(plain), ToHex(back));
  }
}

TEST(Sm4CtrTest, MatchesOpenSslForEveryLengthUpTo100) {
  std::mt19937 rng(22);
  Bytes key = RandomBytes(rng, 16);
  Bytes counter = RandomBytes(rng, 16);
  for (size_t len = 0; len <= 100; ++len) {
    Bytes in = RandomBytes(rng, len);
    EXPECT_EQ(ToHex(OpenSslSm4(EVP_sm4_ctr(), key, counter, in)), ToHex(Ctr(key, counter, in)))
        << len;
  }
}

TEST(Sm4CtrTest, PositionCarriesKeystreamAcrossCalls) {
  std::mt19937 rng(23);
  Bytes key = RandomBytes(rng, 16);
  Bytes iv = RandomBytes(rng, 16);
  iv[15] = 0x10;  // no carry out of the last byte in this case
  Bytes in = RandomBytes(rng, 32);
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, key.data());
  Bytes counter = iv;
  uint8_t stream[16];
  unsigned int pos = 0;
  Bytes out(32);
  SM4_CtrEncrypt(in.data(), out.data(), 17, &ks, counter.data(), stream, &pos);
  EXPECT_EQ(1u, pos);
  EXPECT_EQ(0x12, counter[15]);  // two keystream blocks made
  SM4_CtrEncrypt(in.data() + 17, out.data() + 17, 15, &ks, counter.data(), stream, &pos);
  EXPECT_EQ(0u, pos);
  EXPECT_EQ(0x12, counter[15]);  // the second call used the rest of block two
  EXPECT_EQ(ToHex(OpenSslSm4(EVP_sm4_ctr(), key, iv, in)), ToHex(out));
}

// The counter is one 128-bit number: the carry crosses the last word and
// the all-ones block wraps to zero.
TEST(Sm4CtrTest, CounterCarriesThroughAllSixteenBytes) {
  std::mt19937 rng(24);
  Bytes key = RandomBytes(rng, 16);
  struct Case {
    const char* counter;
    const char* after_two_blocks;
  } cases[] = {
      {"00112233445566778899aabbffffffff", "00112233445566778899aabc00000001"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    Bytes counter = FromHex(c.counter);
    Bytes in = RandomBytes(rng, 32);
    Bytes expected = OpenSslSm4(EVP_sm4_ctr(), key, counter, in);
    Bytes out(32);
    Sm4Key ks;
    SM4_SetEncryptKey(&ks, key.data());
    Bytes work = counter;
    uint8_t stream[16];
    unsigned int pos = 0;
    SM4_CtrEncrypt(in.data(), out.data(), 32, &ks, work.data(), stream, &pos);
    EXPECT_EQ(c.after_two_blocks, ToHex(work));
    EXPECT_EQ(ToHex(expected), ToHex(out));
  }
}

TEST(Sm4CtrTest, AgreesWithPython) {
  std::mt19937 rng(25);
  Bytes key = RandomBytes(rng, 16);
  Bytes counter = FromHex("0102030405060708090a0b0cfffffffe");
  Bytes in = RandomBytes(rng, 77);
  EXPECT_EQ(RunOracle({"sm4-ctr", ToHex(key), ToHex(counter), ToHex(in)}),
            ToHex(Ctr(key, counter, in)));
}

}  // namespace
}  // namespace net::test
