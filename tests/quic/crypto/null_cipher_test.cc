/*
 * Pins the packet layout and error handling of the null cipher, which adds a 12-byte header but
 * does not encrypt, and checks how the cipher factories treat unknown tags. Most cases create the
 * cipher through its tag, as a caller would. Rejections are matched against captured log text as
 * well as the return value, so the log is cleared between cases.
 */
#include "quic/crypto/null_decrypter.h"
#include "quic/crypto/null_encrypter.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/crypto_test_util.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net::test {
namespace {

TEST(NullCipherTest, SealsPacketNumberZerosAndPlaintext) {
  auto encrypter = QuicEncrypter::Create(kNULN);
  ASSERT_NE(nullptr, encrypter);
  char out[32];
  size_t len = 0;
  ASSERT_TRUE(encrypter->EncryptPacket(5, "ignored aad", "abc", out, &len, sizeof(out)));
  // The packet number 5 takes eight little-endian bytes, then come four zero bytes and "abc": 8 +
  // 4 + 3 = 15. The associated data leaves no trace.
  EXPECT_EQ("050000000000000000000000616263", ToHex(reinterpret_cast<uint8_t*>(out), len));
  // Exactly enough room works, one byte less does not.
  EXPECT_TRUE(encrypter->EncryptPacket(5, "", "abc", out, &len, 15));
  EXPECT_FALSE(encrypter->EncryptPacket(5, "", "abc", out, &len, 14));
  EXPECT_EQ(15u, encrypter->GetCiphertextSize(3));
  EXPECT_EQ(3u, encrypter->GetMaxPlaintextSize(15));
  // 11 is less than the 12-byte overhead; the result must stop at 0, not wrap around as an
  // unsigned 11 - 12 would.
  EXPECT_EQ(0u, encrypter->GetMaxPlaintextSize(11));
  EXPECT_EQ(0u, encrypter->GetKeySize());
  EXPECT_EQ(0u, encrypter->GetNoncePrefixSize());
  EXPECT_TRUE(encrypter->GetKey().empty());
  EXPECT_TRUE(encrypter->GetNoncePrefix().empty());
}

TEST(NullCipherTest, OpensOwnPacketAndRejectsMismatches) {
  auto decrypter = QuicDecrypter::Create(kNULN);
  ASSERT_NE(nullptr, decrypter);
  EXPECT_STREQ("NULL", decrypter->GetCipherName());
  EXPECT_EQ(0u, decrypter->GetCipherId());
  // The explicit length is needed because the string would otherwise end at the first zero byte.
  std::string packet = std::string("\x05\0\0\0\0\0\0\0\0\0\0\0", 12) + "abc";
  char out[8];
  size_t len = 0;
  // Room for exactly the three plaintext bytes is enough.
  ASSERT_TRUE(decrypter->DecryptPacket(5, "", packet, out, &len, 3));
  EXPECT_EQ("abc", std::string(out, len));

  LogCapture log;
  EXPECT_FALSE(decrypter->DecryptPacket(6, "", packet, out, &len, sizeof(out)));
  EXPECT_TRUE(log.Contains("NullDecrypter::DecryptPacket failed  expected packet_number=6"));
  // Each of the four zero bytes is spoiled alone, so a check that skips one of them is caught. The
  // packet number still matches, yet the same message is expected.
  for (int i = 8; i < 12; ++i) {
    std::string bad = packet;
    bad[i] = 1;
    log.Clear();
    EXPECT_FALSE(decrypter->DecryptPacket(5, "", bad, out, &len, sizeof(out))) << i;
    EXPECT_TRUE(log.Contains("NullDecrypter::DecryptPacket failed  expected packet_number=5"));
  }
  log.Clear();
  EXPECT_FALSE(decrypter->DecryptPacket(5, "", packet, out, &len, 2));
  EXPECT_TRUE(log.Contains("Output buffer must be larger than the plaintext."));
  // One byte short of the header, so there is nothing to parse.
  EXPECT_FALSE(decrypter->DecryptPacket(5, "", packet.substr(0, 11), out, &len, sizeof(out)));
}

TEST(NullCipherTest, KeyAndPrefixMustBeEmpty) {
  NullEncrypter encrypter;
  NullDecrypter decrypter;
  EXPECT_TRUE(encrypter.SetKey(""));
  EXPECT_TRUE(encrypter.SetNoncePrefix(""));
  EXPECT_TRUE(decrypter.SetKey(""));
  EXPECT_TRUE(decrypter.SetNoncePrefix(""));
  EXPECT_FALSE(encrypter.SetKey("k"));
  EXPECT_FALSE(encrypter.SetNoncePrefix("p"));
  EXPECT_FALSE(decrypter.SetKey("k"));
  EXPECT_FALSE(decrypter.SetNoncePrefix("p"));
}

TEST(CipherFactoryTest, UnknownTagLogsItInDecimal) {
  LogCapture log;
  EXPECT_EQ(nullptr, QuicEncrypter::Create(MakeQuicTag('X', 'Y', 'Z', 'W')));
  EXPECT_TRUE(log.Contains("Unsupported algorithm: " +
                           std::to_string(MakeQuicTag('X', 'Y', 'Z', 'W'))));
  log.Clear();
  EXPECT_EQ(nullptr, QuicDecrypter::Create(0x12345678));
  // 0x12345678 is 305419896 in decimal.
  EXPECT_TRUE(log.Contains("Unsupported algorithm: 305419896"));
}

}  // namespace
}  // namespace net::test
