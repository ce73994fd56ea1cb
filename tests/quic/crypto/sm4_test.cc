/*
 * Checks the SM4 block function, its decryption schedule and counter mode against the standard's
 * examples, OpenSSL and an external oracle. The first tests use the public calls; Sm4PathTest then
 * repeats the work for each implementation path in kSm4Paths and skips those the CPU cannot run.
 * In counter mode the counter, the keystream block and the position form one state that the caller
 * owns and passes on from call to call, so several tests split a message and compare with
 * OpenSSL's result for the whole.
 */
#include "quic/crypto/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quic/crypto/crypto_test_util.h"
#include "quic/crypto/sm4_paths.h"

namespace net::test {
namespace {

// The standard's example uses these 16 bytes both as key and as plaintext.
const char kStandardKey[] = "0123456789abcdeffedcba9876543210";

Bytes OpenSslSm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()));
  // Padding is off so that the output is as long as the input. With it, ECB would append a full
  // block to a 16-byte input and the comparison with the bare block function would fail.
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
  // counter is a copy because SM4_CtrEncrypt advances it in place, while the caller still needs
  // the start value. stream may start uninitialised, since position 0 means no keystream is left
  // over.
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
  // Each step encrypts the previous result in place, so one wrong step among the million changes
  // the final block.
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
    // SM4 decrypts with the same rounds and the round keys in reverse order. The schedule alone
    // sets the direction, which is why SM4_EncryptBlock is also used with dec below.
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
  // Covers the empty input and every remainder modulo 16, with up to six full blocks in front.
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
  // 17 bytes use the block for 0x10 whole and one byte of the block for 0x11, so the counter
  // stands at 0x12 and pos at 1. The next call takes the other 15 bytes and brings pos back to 0
  // without a new block.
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
  // 32 bytes take two blocks, so the counter grows by 2: aabbffffffff becomes aabc00000000, then
  // aabc00000001. A counter of only 32 bits would leave the bb unchanged.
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
  // 77 bytes take five blocks, and the third carries out of the low word: 0cfffffffe, 0cffffffff,
  // 0d00000000.
  Bytes counter = FromHex("0102030405060708090a0b0cfffffffe");
  Bytes in = RandomBytes(rng, 77);
  EXPECT_EQ(RunOracle({"sm4-ctr", ToHex(key), ToHex(counter), ToHex(in)}),
            ToHex(Ctr(key, counter, in)));
}

// Every implementation this CPU runs, forced one by one; the public calls use
// one of them (Sm4SelectedPath).
class Sm4PathTest : public ::testing::TestWithParam<Sm4Path> {
 protected:
  // A skip in SetUp keeps the test body from running, so instructions the CPU lacks are not
  // executed and the case is reported as skipped, not failed.
  void SetUp() override {
    if (!Sm4PathAvailable(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run the " << Sm4PathName(GetParam()) << " path";
    }
  }
  Sm4Path path() const { return GetParam(); }
};

// The S-box table of GB/T 32907-2016.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

TEST_P(Sm4PathTest, SboxEqualsTheStandardTableInEveryLane) {
  // Lane position i sees input (x + i) mod 256, so each position meets all 256.
  for (int x = 0; x < 256; ++x) {
    uint8_t in[32], out[32];
    for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(x + i);
    // The return value is the number of lanes this path handles, and only those outputs are
    // compared. With x = 250, lane 10 sees 260 mod 256, which is 4.
    const size_t width = Sm4SboxOn(path(), in, out);
    ASSERT_GE(width, 8u);
    for (size_t i = 0; i < width; ++i) {
      ASSERT_EQ(kSbox[in[i]], out[i]) << "input " << int{in[i]} << " lane " << i;
    }
  }
}

TEST_P(Sm4PathTest, StandardExamples) {
  Bytes key = FromHex(kStandardKey);
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, key.data());
  uint8_t block[16];
  Sm4EncryptBlocksOn(path(), &ks, key.data(), block, 1);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", ToHex(block, 16));
  std::memcpy(block, key.data(), 16);
  for (int i = 0; i < 1000000; ++i) Sm4EncryptBlocksOn(path(), &ks, block, block, 1);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", ToHex(block, 16));
}

// Every block count up to three double sets of the widest path, in place and
// apart, against OpenSSL's ECB; decryption schedule inverts.
TEST_P(Sm4PathTest, BlocksMatchOpenSslEcbAndInvert) {
  std::mt19937 rng(26);
  // Starting at 0 covers the call with nothing to do; the other counts leave varying remainders
  // after a path's full batches.
  for (size_t blocks = 0; blocks <= 48; ++blocks) {
    Bytes key = RandomBytes(rng, 16);
    Bytes plain = RandomBytes(rng, 16 * blocks);
    Sm4Key enc, dec;
    SM4_SetEncryptKey(&enc, key.data());
    SM4_SetDecryptKey(&dec, key.data());
    Bytes cipher(plain.size());
    Sm4EncryptBlocksOn(path(), &enc, plain.data(), cipher.data(), blocks);
    EXPECT_EQ(ToHex(OpenSslSm4(EVP_sm4_ecb(), key, {}, plain)), ToHex(cipher)) << blocks;
    Bytes back = cipher;
    // Input and output are one buffer here, so a path must not overwrite blocks it has yet to
    // read.
    Sm4EncryptBlocksOn(path(), &dec, back.data(), back.data(), blocks);
    EXPECT_EQ(ToHex(plain), ToHex(back)) << blocks;
  }
}

// Random lengths split at random points, with counters whose low bytes are
// FF so the carry crosses lanes, batches and calls.
TEST_P(Sm4PathTest, CounterModeMatchesOpenSslAcrossSplitCalls) {
  std::mt19937 rng(27);
  for (int round = 0; round < 60; ++round) {
    Bytes key = RandomBytes(rng, 16);
    Bytes iv = RandomBytes(rng, 16);
    const size_t ff_bytes = rng() % 17;
    for (size_t i = 0; i < ff_bytes; ++i) iv[15 - i] = 0xFF;
    // The last byte lands in 0xEC to 0xFF and overflows after 1 to 20 blocks. With ff_bytes at 3
    // and an iv ending in FF FF EC, the 20th step carries into the fourth byte from the end.
    iv[15] = static_cast<uint8_t>(0xFF - rng() % 20);  // the carry lands inside a batch
    if (ff_bytes == 0) iv[15] = static_cast<uint8_t>(rng());
    const size_t len = rng() % 5001;
    Bytes in = RandomBytes(rng, len);
    Sm4Key ks;
    SM4_SetEncryptKey(&ks, key.data());
    Bytes counter = iv, out(len);
    uint8_t stream[16];
    unsigned int pos = 0;
    for (size_t done = 0; done < len;) {
      // Pieces are 0 to 699 bytes long and need not end on a block boundary, so counter, stream
      // and pos are declared outside the loop and carry over.
      size_t piece = std::min<size_t>(len - done, rng() % 700);
      Sm4CtrEncryptOn(path(), in.data() + done, out.data() + done, piece, &ks, counter.data(),
                      stream, &pos);
      done += piece;
    }
    ASSERT_EQ(ToHex(OpenSslSm4(EVP_sm4_ctr(), key, iv, in)), ToHex(out))
        << "length " << len << " iv " << ToHex(iv);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sm4PathTest, ::testing::ValuesIn(kSm4Paths),
                         [](const ::testing::TestParamInfo<Sm4Path>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so hyphens in the path names are replaced.
                           std::string name = Sm4PathName(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace net::test
