/*
 * Checks the AES-GCM and SM4 packet ciphers, both with 12-byte tags, mostly through the common
 * encrypter and decrypter interfaces. MakePair creates both directions from one tag with the same
 * key and nonce prefix, and Seal and Open then pass packets through them. Expected bytes come from
 * published vectors, an external oracle and a second construction built directly on OpenSSL.
 * Parameterized tests hold both modes to the same rules for sizes, refusals and tampering, and the
 * closing tests show that a refused key leaves the old one working.
 */
#include "quic/crypto/aes_128_gcm_12_decrypter.h"
#include "quic/crypto/aes_128_gcm_12_encrypter.h"
#include "quic/crypto/sm4_hmac_12_decrypter.h"
#include "quic/crypto/sm4_hmac_12_encrypter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/crypto_test_util.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net::test {
namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string HexOf(std::string_view s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads the last eight IV bytes as a packet number, which reverses the nonce layout of a 4-byte
// prefix followed by the number, lowest byte first. The IV cafebabefacedbaddecaf888 gives the
// prefix cafebabe and the number 0x88F8CADEADDBCEFA.
uint64_t LittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Seals with |encrypter|; empty on failure.
std::string Seal(QuicEncrypter* encrypter, uint64_t pn, std::string_view aad,
                 std::string_view plaintext) {
  // Sealed data is the ciphertext plus a 12-byte tag. Even an empty plaintext gives 12 bytes, so
  // an empty result cannot be mistaken for success.
  std::string out(plaintext.size() + 12, '\0');
  size_t len = 0;
  if (!encrypter->EncryptPacket(pn, aad, plaintext, out.data(), &len, out.size())) return "";
  out.resize(len);
  return out;
}

// Assigns |plaintext| only on success; after a failure it still holds what the caller left there.
bool Open(QuicDecrypter* decrypter, uint64_t pn, std::string_view aad, std::string_view sealed,
          std::string* plaintext) {
  std::string out(sealed.size(), '\0');
  size_t len = 0;
  if (!decrypter->DecryptPacket(pn, aad, sealed, out.data(), &len, out.size())) return false;
  plaintext->assign(out.data(), len);
  return true;
}

struct Pair {
  std::unique_ptr<QuicEncrypter> encrypter;
  std::unique_ptr<QuicDecrypter> decrypter;
};

// The key must have 16 bytes and the prefix 4, or the setters refuse them and the expectations
// here fail.
Pair MakePair(QuicTag tag, std::string_view key, std::string_view prefix) {
  Pair p{QuicEncrypter::Create(tag), QuicDecrypter::Create(tag)};
  EXPECT_TRUE(p.encrypter && p.decrypter);
  EXPECT_TRUE(p.encrypter->SetKey(key));
  EXPECT_TRUE(p.decrypter->SetKey(key));
  EXPECT_TRUE(p.encrypter->SetNoncePrefix(prefix));
  EXPECT_TRUE(p.decrypter->SetNoncePrefix(prefix));
  return p;
}

// Test cases 1 to 4 of the GCM specification (AES-128, 96-bit IVs); the tag
// is compared truncated to 12 bytes.
struct GcmVector {
  const char* key;
  const char* iv;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};
const GcmVector kGcmVectors[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(Aes128Gcm12Test, PublishedVectorsThroughBothTags) {
  // Both tags are held to the same table, so they must produce identical bytes.
  for (QuicTag tag : {kAESG, kCC12}) {
    for (const auto& v : kGcmVectors) {
      SCOPED_TRACE(v.tag);
      Bytes iv = FromHex(v.iv);
      const uint64_t pn = LittleEndian64(iv.data() + 4);
      Pair p = MakePair(tag, Str(FromHex(v.key)), Str(Bytes(iv.begin(), iv.begin() + 4)));
      std::string aad = Str(FromHex(v.aad)), plaintext = Str(FromHex(v.plaintext));
      std::string sealed = Seal(p.encrypter.get(), pn, aad, plaintext);
      // The table holds hex text, so 24 characters of the tag stand for its first 12 bytes.
      EXPECT_EQ(std::string(v.ciphertext) + std::string(v.tag, 24), HexOf(sealed));
      std::string opened;
      ASSERT_TRUE(Open(p.decrypter.get(), pn, aad, sealed, &opened));
      EXPECT_EQ(plaintext, opened);
    }
  }
}

TEST(Aes128Gcm12Test, PythonOpensOurOutput) {
  std::mt19937 rng(51);
  Bytes key = RandomBytes(rng, 16), prefix = RandomBytes(rng, 4);
  Bytes aad = RandomBytes(rng, 15), plaintext = RandomBytes(rng, 1225);
  // Eight different byte values make a wrong byte order visible: after the prefix the nonce must
  // continue with 08, 07 and so on down to 01.
  const uint64_t pn = 0x0102030405060708ull;
  Pair p = MakePair(kAESG, Str(key), Str(prefix));
  std::string sealed = Seal(p.encrypter.get(), pn, Str(aad), Str(plaintext));
  Bytes nonce = prefix;
  for (int i = 0; i < 8; ++i) nonce.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  EXPECT_EQ(ToHex(plaintext),
            RunOracle({"aes-gcm12-open", ToHex(key), ToHex(nonce), ToHex(aad), HexOf(sealed)}));
}

// The three tags report the same name and id, SM4G included, so neither value tells which cipher
// is in use.
TEST(AeadCipherTest, DecryptersReportTheSuite) {
  for (QuicTag tag : {kAESG, kCC12, kSM4G}) {
    auto decrypter = QuicDecrypter::Create(tag);
    ASSERT_NE(nullptr, decrypter);
    EXPECT_STREQ("ECDHE-RSA-AES128-GCM-SHA256", decrypter->GetCipherName());
    EXPECT_EQ(0x0300C02Fu, decrypter->GetCipherId());
  }
}

// The same rules in both AEAD modes.
class AeadModeTest : public testing::TestWithParam<QuicTag> {};

TEST_P(AeadModeTest, SizesAndEmptyPlaintext) {
  Pair p = MakePair(GetParam(), std::string(16, 'k'), "pfx1");
  EXPECT_EQ(16u, p.encrypter->GetKeySize());
  EXPECT_EQ(4u, p.encrypter->GetNoncePrefixSize());
  EXPECT_EQ(112u, p.encrypter->GetCiphertextSize(100));
  EXPECT_EQ(88u, p.encrypter->GetMaxPlaintextSize(100));
  // 11 bytes cannot hold the tag. The result stops at 0, where an unsigned 11 - 12 would wrap to a
  // huge size.
  EXPECT_EQ(0u, p.encrypter->GetMaxPlaintextSize(11));
  EXPECT_EQ(std::string(16, 'k'), p.encrypter->GetKey());
  EXPECT_EQ("pfx1", p.encrypter->GetNoncePrefix());
  EXPECT_EQ("pfx1", p.decrypter->GetNoncePrefix());

  std::string sealed = Seal(p.encrypter.get(), 1, "aad", "");
  EXPECT_EQ(12u, sealed.size());
  // The starting text shows that a successful open of an empty packet really replaces the output.
  std::string opened = "x";
  ASSERT_TRUE(Open(p.decrypter.get(), 1, "aad", sealed, &opened));
  EXPECT_EQ("", opened);
  // Deterministic nonce: same inputs, same bytes; another packet number
  // changes the keystream (and in GCM the tag; the SM4G tag covers only the
  // associated data and the ciphertext).
  EXPECT_EQ(sealed, Seal(p.encrypter.get(), 1, "aad", ""));
  EXPECT_EQ(Seal(p.encrypter.get(), 1, "aad", "x"), Seal(p.encrypter.get(), 1, "aad", "x"));
  // Only the single ciphertext byte is compared. With another key, prefix or packet number the two
  // bytes could be equal by chance, about once in 256 choices.
  EXPECT_NE(Seal(p.encrypter.get(), 1, "aad", "x").substr(0, 1),
            Seal(p.encrypter.get(), 2, "aad", "x").substr(0, 1));

  LogCapture log;
  // Input shorter than the tag is refused, and the log names both lengths.
  EXPECT_FALSE(Open(p.decrypter.get(), 1, "aad", sealed.substr(0, 11), &opened));
  EXPECT_TRUE(log.Contains(" failed decryption, data length:11 auth_tag_size:12"));
}

TEST_P(AeadModeTest, RefusesWrongKeyAndPrefixLengthsAndShortBuffers) {
  Pair p = MakePair(GetParam(), std::string(16, 'k'), "pfx1");
  LogCapture log;
  // Both lengths are wrong for a 16-byte key, one too short and one too long. The packets sealed
  // further down also depend on these refusals leaving the first key in place.
  for (size_t len : {15, 32}) {
    EXPECT_FALSE(p.encrypter->SetKey(std::string(len, 'z'))) << len;
    EXPECT_FALSE(p.decrypter->SetKey(std::string(len, 'z'))) << len;
  }
  EXPECT_TRUE(log.Contains("SetKey  key.size() is invalid, key.size()=15.\n\n\n"));
  for (size_t len : {3, 5}) {
    EXPECT_FALSE(p.encrypter->SetNoncePrefix(std::string(len, 'p'))) << len;
    EXPECT_FALSE(p.decrypter->SetNoncePrefix(std::string(len, 'p'))) << len;
  }
  EXPECT_EQ(std::string(16, 'k'), p.encrypter->GetKey());
  EXPECT_EQ("pfx1", p.decrypter->GetNoncePrefix());

  const std::string plaintext(100, 'q');
  char out[200];
  size_t len = 0;
  // 100 bytes of plaintext and the tag need 112 bytes of output, so 111 is one too few. When
  // opening, the capacity counts plaintext alone: 100 is enough for the 112-byte packet.
  EXPECT_FALSE(p.encrypter->EncryptPacket(7, "h", plaintext, out, &len, 111));
  ASSERT_TRUE(p.encrypter->EncryptPacket(7, "h", plaintext, out, &len, 112));
  std::string sealed(out, len);
  char opened[200];
  EXPECT_FALSE(p.decrypter->DecryptPacket(7, "h", sealed, opened, &len, 99));
  EXPECT_TRUE(p.decrypter->DecryptPacket(7, "h", sealed, opened, &len, 100));
  EXPECT_EQ(plaintext, std::string(opened, len));
}

TEST_P(AeadModeTest, TamperedPacketsFail) {
  Pair p = MakePair(GetParam(), std::string(16, 'k'), "pfx1");
  const std::string aad = "header", plaintext = "some payload bytes";
  const std::string sealed = Seal(p.encrypter.get(), 9, aad, plaintext);
  std::string opened;
  if (GetParam() == kAESG) {
    // GCM binds the nonce. SM4G does not: its peers rely on the packet
    // number inside the header that is the associated data.
    EXPECT_FALSE(Open(p.decrypter.get(), 10, aad, sealed, &opened));
  }
  for (size_t i = 0; i < aad.size(); ++i) {
    std::string bad = aad;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Open(p.decrypter.get(), 9, bad, sealed, &opened)) << i;
  }
  // The packet is 18 bytes of ciphertext and 12 of tag, so the loop damages both parts, one bit at
  // a time.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(Open(p.decrypter.get(), 9, aad, bad, &opened)) << i;
  }
  // The genuine packet must still open on the same decrypter after the failed attempts.
  ASSERT_TRUE(Open(p.decrypter.get(), 9, aad, sealed, &opened));
  EXPECT_EQ(plaintext, opened);
}

TEST_P(AeadModeTest, UsableOnlyAfterSetKey) {
  auto encrypter = QuicEncrypter::Create(GetParam());
  char out[64];
  size_t len = 0;
  // The buffer has room for the 15 bytes this packet would need, so lack of space is not the
  // reason for the refusal.
  EXPECT_FALSE(encrypter->EncryptPacket(1, "", "abc", out, &len, sizeof(out)));
}

// kCC12 is left to the vector and interworking tests. The name function knows two names only: a
// third tag would also be called SM4G, and gtest does not accept duplicate names.
INSTANTIATE_TEST_SUITE_P(Modes, AeadModeTest, testing::Values(kAESG, kSM4G),
                         [](const testing::TestParamInfo<QuicTag>& info) {
                           return info.param == kAESG ? std::string("AESG") : std::string("SM4G");
                         });

// Packets pass between kCC12 and kAESG because both use the same AES mode and layout. Between AES
// and SM4G the tags are computed differently, so opening fails even with an equal key, prefix and
// packet number.
TEST(AeadCipherTest, TagsInterworkOnlyWithinTheirCipher) {
  const std::string key(16, 'K');
  Pair cc12 = MakePair(kCC12, key, "abcd");
  Pair aesg = MakePair(kAESG, key, "abcd");
  Pair sm4g = MakePair(kSM4G, key, "abcd");
  std::string opened;
  std::string sealed = Seal(cc12.encrypter.get(), 3, "aad", "hello");
  ASSERT_TRUE(Open(aesg.decrypter.get(), 3, "aad", sealed, &opened));
  EXPECT_EQ("hello", opened);
  EXPECT_FALSE(Open(aesg.decrypter.get(), 3, "aad",
                    Seal(sm4g.encrypter.get(), 3, "aad", "hello"), &opened));
  EXPECT_FALSE(Open(sm4g.decrypter.get(), 3, "aad",
                    Seal(aesg.encrypter.get(), 3, "aad", "hello"), &opened));
}

// The oracle for SM4G: OpenSSL's SM4-CTR and HMAC-SM3.
std::string OpenSslSm4gSeal(const Bytes& key, const Bytes& prefix, uint64_t pn, const Bytes& aad,
                            const Bytes& plaintext) {
  // The 16-byte counter block is the 4-byte prefix, the packet number lowest byte first, and four
  // zero bytes in which the cipher counts blocks. For packet 1 the bytes after the prefix are 01
  // and then eleven zeros.
  Bytes counter = prefix;
  for (int i = 0; i < 8; ++i) counter.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  counter.insert(counter.end(), 4, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16 spare bytes give OpenSSL a real output buffer even when the plaintext is empty; the
  // resize below removes them. Counter mode adds no padding, so no final call is needed.
  Bytes ct(plaintext.size() + 16);
  int len = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, key.data(), counter.data()));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, ct.data(), &len, plaintext.data(),
                                 static_cast<int>(plaintext.size())));
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(plaintext.size());
  // The MAC covers the associated data followed by the ciphertext, under the same 16-byte key as
  // the cipher, and 12 of its 32 bytes are kept. The packet number is not part of this input.
  Bytes mac_input = aad;
  mac_input.insert(mac_input.end(), ct.begin(), ct.end());
  uint8_t mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sm3(), key.data(), 16, mac_input.data(), mac_input.size(), mac, &mac_len);
  return ToHex(ct) + ToHex(mac, 12);
}

TEST(Sm4Hmac12Test, LayoutMatchesOracles) {
  std::mt19937 rng(61);
  const Bytes key = RandomBytes(rng, 16), prefix = RandomBytes(rng, 4);
  const Bytes aad = RandomBytes(rng, 15);
  Pair p = MakePair(kSM4G, Str(key), Str(prefix));
  // The third number sets the top bit, so the full 64-bit width reaches the counter block.
  for (uint64_t pn : {uint64_t{1}, uint64_t{2}, (uint64_t{1} << 63) + 5}) {
    // The lengths cover no data, a partial block, exactly one 16-byte block, one byte more, and
    // 1225 bytes, which is 76 blocks and 9 bytes.
    for (size_t len : {0, 1, 16, 17, 1225}) {
      SCOPED_TRACE(testing::Message() << "pn " << pn << " len " << len);
      Bytes plaintext = RandomBytes(rng, len);
      std::string sealed = Seal(p.encrypter.get(), pn, Str(aad), Str(plaintext));
      ASSERT_EQ(len + 12, sealed.size());
      EXPECT_EQ(OpenSslSm4gSeal(key, prefix, pn, aad, plaintext), HexOf(sealed));
      // Only the large packet number goes through the external oracle as well; 1 and 2 are
      // compared with the OpenSSL construction alone.
      if (pn > 2) {
        EXPECT_EQ(RunOracle({"sm4g-seal", ToHex(key), ToHex(prefix), std::to_string(pn),
                             ToHex(aad), ToHex(plaintext)}),
                  HexOf(sealed));
      }
      std::string opened;
      ASSERT_TRUE(Open(p.decrypter.get(), pn, Str(aad), sealed, &opened));
      EXPECT_EQ(Str(plaintext), opened);
    }
  }
}

// Mode 0 verifies before decrypting: a forged packet writes nothing.
TEST(Sm4Hmac12Test, ForgeryFailsAndLeavesOutputUntouched) {
  Pair p = MakePair(kSM4G, std::string(16, 'k'), "pfx1");
  const std::string aad = "0123456789abcde", plaintext(40, 'p');
  const std::string sealed = Seal(p.encrypter.get(), 77, aad, plaintext);
  // The fill pattern and the odd starting length reveal any write by a failed call. The log
  // capture is created anew for each attempt, so an earlier message cannot satisfy the check.
  auto attempt = [&](const std::string& a, const std::string& s) {
    char out[64];
    std::memset(out, 0xA5, sizeof(out));
    size_t len = 12345;
    LogCapture log;
    bool ok = p.decrypter->DecryptPacket(77, a, s, out, &len, sizeof(out));
    EXPECT_TRUE(log.Contains("Hmac_SM3 verify fail.\n\n"));
    for (unsigned char c : out) EXPECT_EQ(0xA5, c);
    EXPECT_EQ(12345u, len);
    return ok;
  };
  for (size_t i = 0; i < aad.size(); ++i) {
    std::string bad = aad;
    bad[i] ^= 0x10;
    EXPECT_FALSE(attempt(bad, sealed)) << "aad " << i;
  }
  // Indexes 0 to 39 damage the ciphertext and 40 to 51 the tag; both must end in the same
  // verification failure.
  for (size_t i = 0; i < sealed.size(); ++i) {  // ciphertext, then tag
    std::string bad = sealed;
    bad[i] ^= 0x10;
    EXPECT_FALSE(attempt(aad, bad)) << "sealed " << i;
  }
}

// Seams that make OpenSSL's re-keying fail for one poisoned key.
const std::string kPoisonKey(16, '\xEE');

// Overrides the step that hands the key to the cipher. The poisoned key has the right length, so
// it passes the length check and fails only here, while other keys go on to the real
// implementation.
class RefusingEncrypter : public Aes128Gcm12Encrypter {
 protected:
  bool SetCipherKey(const uint8_t* key) override {
    if (std::memcmp(key, kPoisonKey.data(), 16) == 0) return false;
    return Aes128Gcm12Encrypter::SetCipherKey(key);
  }
};

// The same hook for the opening direction, so the two classes can be checked for the same
// behaviour after a failure.
class RefusingDecrypter : public Aes128Gcm12Decrypter {
 protected:
  bool SetCipherKey(const uint8_t* key) override {
    if (std::memcmp(key, kPoisonKey.data(), 16) == 0) return false;
    return Aes128Gcm12Decrypter::SetCipherKey(key);
  }
};

TEST(AeadSetKeyTest, FailedSetKeyKeepsTheOldKeyInBothDirections) {
  const std::string old_key(16, 'o');
  RefusingEncrypter encrypter;
  RefusingDecrypter decrypter;
  ASSERT_TRUE(encrypter.SetKey(old_key));
  ASSERT_TRUE(decrypter.SetKey(old_key));
  ASSERT_TRUE(encrypter.SetNoncePrefix("abcd"));
  ASSERT_TRUE(decrypter.SetNoncePrefix("abcd"));
  // Sealed under the old key before any failure. Since sealing is deterministic, equal bytes later
  // prove that key and prefix are still in effect.
  const std::string expected = Seal(&encrypter, 4, "aad", "payload");

  LogCapture log;
  EXPECT_FALSE(encrypter.SetKey(kPoisonKey));
  EXPECT_TRUE(log.Contains("SetKey  EVP_EncryptInit_ex fail. \n\n\n"));
  EXPECT_FALSE(decrypter.SetKey(kPoisonKey));
  // These two fail on length alone, so together with the poisoned key both ways of refusing a key
  // are covered.
  EXPECT_FALSE(encrypter.SetKey(std::string(15, 'n')));
  EXPECT_FALSE(decrypter.SetKey(std::string(17, 'n')));
  EXPECT_EQ(old_key, encrypter.GetKey());
  EXPECT_EQ(old_key, decrypter.GetKey());

  // GetKey shows only the stored copy of the key. Sealing and opening again also show that the
  // cipher state did not move to the refused key.
  EXPECT_EQ(HexOf(expected), HexOf(Seal(&encrypter, 4, "aad", "payload")));
  std::string opened;
  ASSERT_TRUE(Open(&decrypter, 4, "aad", expected, &opened));
  EXPECT_EQ("payload", opened);

  // A good key afterwards still takes effect.
  ASSERT_TRUE(encrypter.SetKey(std::string(16, 'n')));
  // Different output shows that the new key reached the cipher, and that the equality check above
  // can tell two keys apart.
  EXPECT_NE(HexOf(expected), HexOf(Seal(&encrypter, 4, "aad", "payload")));
}

// The SM4 pair has no refusing subclass here, so only wrong lengths are tried: 32 when sealing and
// 15 when opening. The comparison with earlier output works as in the AES test.
TEST(AeadSetKeyTest, Sm4WrongLengthKeepsTheOldKey) {
  Pair p = MakePair(kSM4G, std::string(16, 'o'), "abcd");
  const std::string expected = Seal(p.encrypter.get(), 4, "aad", "payload");
  EXPECT_FALSE(p.encrypter->SetKey(std::string(32, 'n')));
  EXPECT_FALSE(p.decrypter->SetKey(std::string(15, 'n')));
  EXPECT_EQ(std::string(16, 'o'), p.encrypter->GetKey());
  EXPECT_EQ(std::string(16, 'o'), p.decrypter->GetKey());
  EXPECT_EQ(HexOf(expected), HexOf(Seal(p.encrypter.get(), 4, "aad", "payload")));
  std::string opened;
  EXPECT_TRUE(Open(p.decrypter.get(), 4, "aad", expected, &opened));
}

}  // namespace
}  // namespace net::test
