// The cipher engine and the crypto facade against OpenSSL computed apart and
// the published vectors (RFC 2202, RFC 4231, RFC 7914 section 11, RFC 4648).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>

#include "client/ryl_quic_cipher_engine.h"
#include "client/ryl_quic_encrypter_if.h"
#include "quic/core/log_capture.h"
#include "quic/crypto/aes_128_gcm_12_decrypter.h"
#include "quic/crypto/aes_128_gcm_12_encrypter.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/ryl_nonce_prefix.h"

namespace {

using Facade = RylQuicEncrypterIF;
using Engine = RylQuicCipherEngine;

std::string Unhex(const std::string& text) { return Facade::HexDecode(text); }

// Lets unique_ptr own an OpenSSL key: an EVP_PKEY is reference counted and must go back through
// EVP_PKEY_free, not delete.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives the raw shared secret of own's private half and peer's public half, or an empty string
// when a step before the final derive fails. Both keys stay owned by the caller.
std::string Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t length = 0;
  std::string secret;
  // The derive call with a null buffer reports just the size needed; the secret itself comes from
  // the second call, into a buffer of that size.
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &length) == 1) {
    secret.resize(length);
    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &length);
    // The second call writes back the number of bytes it produced, so the string is trimmed to
    // that rather than left at the estimate.
    secret.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  return secret;
}

// Fits X25519 keys, whose raw public value is 32 bytes. The length goes in as the buffer's
// capacity, so a key with a longer raw form would not be written.
std::string RawPublic(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t length = out.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length);
  return out;
}

// The reference HMAC-SHA-256, taken straight from OpenSSL so that the engine is not checked
// against itself. It returns the 32 raw bytes, not hex.
std::string Hmac256(const std::string& key, const std::string& data) {
  unsigned char code[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), code, &length);
  return std::string(reinterpret_cast<char*>(code), length);
}

// The reference PBKDF2 with HMAC-SHA-256. The caller picks iteration count and output length,
// which lets the tests below pin both numbers for each derivation.
std::string Pbkdf2(const std::string& password, const std::string& salt, int iterations,
                   size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Runs one published vector per digest, in both output forms, then checks that an unknown selector
// is refused, logged and leaves no old output behind.
TEST(CipherEngine, HmacMatchesRfc2202AndRfc4231) {
  struct Case {
    int algorithm;
    std::string key, data, hex;
  } cases[] = {
      {Engine::kMd5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {Engine::kSha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Engine::kSha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Engine::kSha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f6"
       "5f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const Case& c : cases) {
    std::string hex, raw;
    // The fourth argument picks the form of the result: true gives lowercase hex text, false the
    // raw digest bytes, which must equal the same hex decoded.
    ASSERT_TRUE(Engine::HMAC_Compute(c.algorithm, c.key, c.data, true, &hex));
    EXPECT_EQ(c.hex, hex) << c.algorithm;
    ASSERT_TRUE(Engine::HMAC_Compute(c.algorithm, c.key, c.data, false, &raw));
    EXPECT_EQ(Unhex(c.hex), raw) << c.algorithm;
  }
  net::test::ScopedLogCapture log;
  // Starting from a non-empty string makes the emptiness check mean something: a failed call has
  // to clear the output, not merely leave it alone.
  std::string out = "stale";
  EXPECT_FALSE(Engine::HMAC_Compute(4, "k", "d", true, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("--------------Invalid HMAC Algorithm---------------"));
}

// Fixes the limit on the output length from both sides: 64 bytes is accepted and matches the
// published key, 65 is refused.
TEST(CipherEngine, Pbkdf2MatchesRfc7914AndRefusesMoreThan64Bytes) {
  std::string key;
  ASSERT_TRUE(Engine::DeriveKeyPbkdf2("passwd", "salt", 1, 64, &key));
  EXPECT_EQ(
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
      "9d77ef317c71b845b1e30bd509112041d3a19783",
      Facade::HexEncode(key));
  net::test::ScopedLogCapture log;
  EXPECT_FALSE(Engine::DeriveKeyPbkdf2("passwd", "salt", 1, 65, &key));
  // The string still held the 64-byte key of the call above, so finding it empty shows that the
  // refusal clears old key material.
  EXPECT_TRUE(key.empty());
  EXPECT_TRUE(log.Contains("Output buffer is not large enough."));
}

// Rebuilds each facade derivation from plain PBKDF2 and HMAC. A change to an iteration count, a
// length or the order of the concatenated fields breaks the match, and with it agreement with a
// peer that uses the old layout.
TEST(CipherEngine, DerivationsAndProofsAreTheOpenSslCompositions) {
  const std::string shared = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string nonce(32, 'n');
  const std::string public_key(32, 'p');
  // The host id enters the proofs as four little-endian bytes, so 0x12345678 becomes 78 56 34 12.
  const std::string host = std::string("\x78\x56\x34\x12", 4);
  std::string out;
  ASSERT_TRUE(Facade::GenerateTransportKey(shared, nonce, &out));
  // Transport and authentication keys use the same recipe, 10 iterations cut to 16 bytes; what
  // separates them is the salt the caller passes.
  EXPECT_EQ(Pbkdf2(shared, nonce, 10, 16), out);
  ASSERT_TRUE(Facade::GenerateAuthKey(shared, "other salt", &out));
  EXPECT_EQ(Pbkdf2(shared, "other salt", 10, 16), out);
  ASSERT_TRUE(Facade::GenerateAuthData("master", 0x12345678, nonce, public_key, &out));
  EXPECT_EQ(Hmac256("master", host + nonce + public_key), out);
  // Same layout as the proof above, but with the message tag where the public key stood.
  EXPECT_EQ(Hmac256("auth", host + nonce + "CHLO"),
            Facade::GenerateCommonAuthData("auth", 0x12345678, nonce, "CHLO"));
  ASSERT_TRUE(Facade::GenerateDeviceAuthDataForProvision(0x12345678, "1234", nonce, public_key,
                                                         &out));
  // The PIN is first stretched to a 32-byte key with the nonce as salt and 21122 iterations. The
  // nonce therefore does not appear in the HMAC message, which is host id, public key and the name
  // of the key exchange.
  EXPECT_EQ(Hmac256(Pbkdf2("1234", nonce, 21122, 32), host + public_key + "Curve25519"), out);
  ASSERT_TRUE(Facade::GenerateServerAuthDataForProvision("secret", "salt", "data", &out));
  // The server side stretches its secret with the same count and length, but authenticates the
  // caller's data as given, with no host id or name added.
  EXPECT_EQ(Hmac256(Pbkdf2("secret", "salt", 21122, 32), "data"), out);
  std::string pin;
  EXPECT_EQ(Facade::HexEncode(Hmac256("k", "m")), Facade::CaculatePinHashForOTAP(pin, "k", "m"));
}

// OpenSSL's X25519 with a key of its own must give a secret whose first 16
// bytes are ours, for the engine's pair and for a renewal pair.
TEST(CipherEngine, X25519AgreesWithOpenSsl) {
  // keygen allocates the key into this raw pointer; the unique_ptr below takes it over once both
  // calls have succeeded.
  EVP_PKEY* generated = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
  ASSERT_EQ(1, EVP_PKEY_keygen(ctx, &generated));
  EVP_PKEY_CTX_free(ctx);
  Pkey peer(generated);
  const std::string peer_public = RawPublic(peer.get());

  std::string engine_public;
  Facade::GetKeyExchangePublicKey(&engine_public);
  ASSERT_EQ(32u, engine_public.size());
  std::unique_ptr<net::Curve25519KeyExchange> renewal = Facade::CreateRenewalKeyExchange();
  ASSERT_NE(nullptr, renewal);
  // A renewal has to bring new key material: its pair must differ from the engine's own, and the
  // next check wants two renewals to differ from each other.
  EXPECT_NE(engine_public, std::string(renewal->GetPublicValue()));
  EXPECT_NE(std::string(renewal->GetPublicValue()),
            std::string(Facade::CreateRenewalKeyExchange()->GetPublicValue()));

  for (const std::string& own_public : {engine_public, std::string(renewal->GetPublicValue())}) {
    // OpenSSL is given just our public half. Equal secrets then prove that the private half we
    // keep belongs to the public value we hand out.
    Pkey own(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(own_public.data()),
                                         own_public.size()));
    // X25519 yields 32 bytes, of which the facade keeps the first 16, the size of an AES-128 key.
    const std::string expected = Derive(peer.get(), own.get()).substr(0, 16);
    std::string ours;
    // The engine's pair goes through the overload without a pair argument, the renewal pair
    // through the one that names it.
    if (own_public == engine_public) {
      ASSERT_TRUE(Facade::KE_CalculateSharedKey(peer_public, &ours));
    } else {
      ASSERT_TRUE(Facade::KE_CalculateSharedKey(*renewal, peer_public, &ours));
    }
    EXPECT_EQ(expected, ours);
  }
  // A failed agreement (wrong length, all-zero product) derives nothing.
  net::test::ScopedLogCapture log;
  std::string out = "stale";
  EXPECT_FALSE(Facade::KE_CalculateSharedKey(std::string(31, 'x'), &out));
  EXPECT_TRUE(out.empty());
  // An all-zero public value is a low-order point: multiplying it by a private scalar gives zero,
  // a secret that does not depend on our key, so it must count as a failure.
  EXPECT_FALSE(Facade::KE_CalculateSharedKey(*renewal, std::string(32, '\0'), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("------------------KE_CalculateSharedKey fail"));
}

// The second argument of KE_ComputeSharedKey is a size selector, not a number of bits. Selectors
// 0, 1 and 2 give 16, 24 and 32 bytes, and 3 is refused.
TEST(CipherEngine, KeySizesCutOrPadTheSecret) {
  std::unique_ptr<net::Curve25519KeyExchange> peer = Facade::CreateRenewalKeyExchange();
  std::string engine_public, full;
  Facade::GetKeyExchangePublicKey(&engine_public);
  // The full secret is computed from the peer's side and the engine's from its own, so the loop
  // checks the agreement as well as the cut.
  ASSERT_TRUE(peer->CalculateSharedKey(engine_public, &full));
  Engine* engine = Engine::GetInstance();
  const std::pair<int, size_t> sizes[] = {{0, 16}, {1, 24}, {2, 32}};
  for (const auto& [bits, size] : sizes) {
    std::string out;
    ASSERT_TRUE(engine->KE_ComputeSharedKey(peer->GetPublicValue(), bits, &out));
    EXPECT_EQ(full.substr(0, size), out) << bits;
  }
  std::string out;
  EXPECT_FALSE(engine->KE_ComputeSharedKey(peer->GetPublicValue(), 3, &out));
}

// ECDH on the named curves: nothing selects them, but the pair must agree
// with OpenSSL through compressed points.
TEST(CipherEngine, EcdhSelectorsAgreeWithOpenSslAndTwoIsRefused) {
  // The selector lives in the shared engine, so the test first makes sure that it starts from
  // X25519, then that a refused selector leaves that choice in place.
  ASSERT_EQ(Engine::kCurve25519, Engine::GetInstance()->selector());
  EXPECT_FALSE(Facade::SelectKeyExchange(2));
  EXPECT_EQ(Engine::kCurve25519, Engine::GetInstance()->selector());

  struct Case {
    int selector;
    const char* group;
    // A compressed point is one sign byte plus the x coordinate, and the secret is an x coordinate
    // alone. For P-256 that is 1 + 32 = 33 and 32 bytes; for P-521 the coordinate takes 66 bytes,
    // as 521 bits round up, hence 67 and 66.
    size_t point, secret;
  } cases[] = {{3, "prime256v1", 33, 32}, {4, "secp521r1", 67, 66}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Facade::SelectKeyExchange(c.selector)) << c.group;
    std::string engine_public;
    Facade::GetKeyExchangePublicKey(&engine_public);
    ASSERT_EQ(c.point, engine_public.size()) << c.group;

    Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.group));
    ASSERT_NE(nullptr, peer);
    // By default OpenSSL exports the uncompressed form, 65 bytes on P-256, while the engine takes
    // a point of exactly the compressed length.
    EVP_PKEY_set_utf8_string_param(peer.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   "compressed");
    // 200 bytes is ample for either curve; the call reports the real length and the string is cut
    // to it.
    std::string peer_point(200, '\0');
    size_t length = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(
                     peer.get(), OSSL_PKEY_PARAM_PUB_KEY,
                     reinterpret_cast<unsigned char*>(peer_point.data()), peer_point.size(),
                     &length));
    peer_point.resize(length);
    // The engine's point, decoded by OpenSSL.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The parameter array holds pointers, not copies, so the group name and the engine's point
    // must stay alive until EVP_PKEY_fromdata has run. A size of 0 tells OpenSSL to measure the
    // name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, engine_public.data(),
                                          engine_public.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* decoded = nullptr;
    ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &decoded, EVP_PKEY_PUBLIC_KEY, params));
    EVP_PKEY_CTX_free(ctx);
    Pkey engine_key(decoded);
    const std::string secret = Derive(peer.get(), engine_key.get());
    ASSERT_EQ(c.secret, secret.size());

    std::string out;
    // Selector 2 asks for 32 bytes: the whole secret on P-256, but the first 32 of 66 on P-521.
    ASSERT_TRUE(Engine::GetInstance()->KE_ComputeSharedKey(peer_point, 2, &out)) << c.group;
    EXPECT_EQ(secret.substr(0, 32), out) << c.group;
    ASSERT_TRUE(Engine::GetInstance()->KE_ComputeSharedKey(peer_point, 0, &out));
    EXPECT_EQ(secret.substr(0, 16), out);
    // A point of another length, or not on the curve, is refused.
    EXPECT_FALSE(Engine::GetInstance()->KE_ComputeSharedKey(peer_point.substr(1), 2, &out));
    std::string bad = peer_point;
    // A compressed point starts with 02 or 03. Changing that byte keeps the length right, so this
    // refusal has to come from decoding the point and not from the length check.
    bad[0] = 0x05;
    EXPECT_FALSE(Engine::GetInstance()->KE_ComputeSharedKey(bad, 2, &out));
  }
  // The engine is shared by the whole process; left on P-521 it would hand 67-byte points to the
  // X25519 tests when they run later, as under shuffling or repetition.
  ASSERT_TRUE(Facade::SelectKeyExchange(1));
}

// AES-128-GCM with a 12-byte tag, done by OpenSSL alone. Sealing returns ciphertext followed by
// tag. Opening needs at least 12 bytes of input and returns the decrypted bytes even when the tag
// is wrong, so the caller must look at ok.
std::string OpenSslGcm(bool seal, const std::string& key, const std::string& nonce,
                       const std::string& aad, const std::string& in, bool* ok) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int length = 0, total = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  *ok = false;
  if (seal) {
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k, iv);
    // A null output pointer marks the bytes as additional authenticated data. They have to go in
    // before the message itself.
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    total = length;
    // For GCM this adds no bytes, but it completes the tag, which cannot be read before it.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &length);
    total += length;
    // GCM computes a 16-byte tag; asking for 12 takes its leading bytes, the shortened form used
    // on the wire here.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, out.data() + total);
    out.resize(total + 12);
    *ok = true;
  } else {
    const std::string body = in.substr(0, in.size() - 12);
    std::string tag = in.substr(in.size() - 12);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k, iv);
    EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(body.data()),
                      static_cast<int>(body.size()));
    total = length;
    // The expected tag must be in place before the final call, as that call does the comparison
    // and reports a mismatch by its result.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, tag.data());
    *ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total,
                              &length) == 1;
    out.resize(total);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A cipher whose key never takes, as when OpenSSL refuses it.
class RefusingEncrypter : public net::Aes128Gcm12Encrypter {
 protected:
  // Everything but the installing of the key stays the production cipher, so what the tests see is
  // the engine's reaction to this one failure.
  bool SetCipherKey(const uint8_t*) override { return false; }
};
class RefusingDecrypter : public net::Aes128Gcm12Decrypter {
 protected:
  bool SetCipherKey(const uint8_t*) override { return false; }
};

// Takes the sealed format apart: an 8-byte number, the ciphertext, then a 12-byte tag. Each side
// opens what the other sealed, and then the limits and failures are tried.
TEST(CipherEngine, SmallEncryptionIsAesGcmUnderTheEnginePrefix) {
  const std::string key = Unhex("00112233445566778899aabbccddeeff");
  const std::string plaintext = "the engine's small encryption";
  std::string sealed;
  ASSERT_TRUE(Facade::EncryptData(key, plaintext, &sealed));
  // The overhead is 8 bytes of number plus 12 bytes of tag.
  ASSERT_EQ(plaintext.size() + 20, sealed.size());
  const std::string number = sealed.substr(0, 8);
  // The nonce is rebuilt from the fixed prefix and the number sent in front. OpenSSL's default GCM
  // nonce is 12 bytes, so the prefix has to supply 4.
  const std::string nonce = std::string(net::kEngineNoncePrefix) + number;
  bool ok = false;
  // The number serves twice, as the end of the nonce and as authenticated data, so altering it in
  // transit makes opening fail.
  EXPECT_EQ(plaintext, OpenSslGcm(false, key, nonce, number, sealed.substr(8), &ok));
  EXPECT_TRUE(ok);
  // And OpenSSL's sealing opens with DecryptData.
  const std::string theirs_number("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const std::string theirs =
      theirs_number + OpenSslGcm(true, key, std::string(net::kEngineNoncePrefix) + theirs_number,
                                 theirs_number, plaintext, &ok);
  std::string opened;
  ASSERT_TRUE(Facade::DecryptData(key, theirs, &opened));
  EXPECT_EQ(plaintext, opened);

  std::string flipped = sealed;
  // Index 10 lies behind the 8-byte number, so this damages the ciphertext and leaves the nonce
  // intact.
  flipped[10] ^= 1;
  // The sizes sit just outside the limits: 15 bytes is one short of a key, 2029 one more than can
  // be sealed, and 19 one less than the 20 bytes of overhead.
  struct Case {
    const char* name;
    bool encrypt;
    std::string key, input;
    const char* line;
  } cases[] = {
      {"flipped byte", false, key, flipped, "DecryptData() fail: DecryptPacket."},
      {"15-byte key", true, key.substr(1), plaintext, "EncryptData() fail: key's length"},
      {"15-byte key", false, key.substr(1), sealed, "DecryptData() fail: key's length"},
      {"2029 bytes", true, key, std::string(2029, 'x'), "EncryptData() fail: EncryptPacket."},
      {"19 bytes", false, key, sealed.substr(0, 19), "DecryptData() fail: DecryptPacket."},
  };
  for (const Case& c : cases) {
    net::test::ScopedLogCapture log;
    std::string out = "stale";
    EXPECT_FALSE(c.encrypt ? Facade::EncryptData(c.key, c.input, &out)
                           : Facade::DecryptData(c.key, c.input, &out))
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
  }
  // 2028 bytes is the largest accepted plaintext; with the 20 bytes of overhead it seals to
  // exactly 2048.
  std::string most;
  ASSERT_TRUE(Facade::EncryptData(key, std::string(2028, 'x'), &most));
  // Opened data is bounded by 1452 bytes.
  EXPECT_FALSE(Facade::DecryptData(key, most, &opened));
}

// After a refused key the shared cipher still holds the last caller's key:
// it must not seal or open under it.
TEST(CipherEngine, ARefusedKeyFailsInsteadOfUsingTheLastOne) {
  const std::string first = Unhex("0f0e0d0c0b0a09080706050403020100");
  const std::string second = Unhex("101112131415161718191a1b1c1d1e1f");
  Engine* engine = Engine::GetInstance();
  std::string sealed;
  // Sealing here also leaves the first key in use, the state a later refused key must not fall
  // back on.
  ASSERT_TRUE(Facade::EncryptData(first, "under the first key", &sealed));
  engine->SetCipherPairForTesting(std::make_unique<RefusingEncrypter>(),
                                  std::make_unique<RefusingDecrypter>());
  {
    net::test::ScopedLogCapture log;
    std::string out = "stale";
    EXPECT_FALSE(Facade::EncryptData(second, "x", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Contains("--------------EncryptData() fail: SetKey.------------------"));
    EXPECT_FALSE(Facade::DecryptData(second, sealed, &out));
    EXPECT_TRUE(log.Contains("--------------DecryptData() fail: SetKey.------------------"));
  }
  // Working ciphers go back into the shared engine, or the tests that follow would fail on each
  // key they set.
  engine->SetCipherPairForTesting(std::make_unique<net::Aes128Gcm12Encrypter>(),
                                  std::make_unique<net::Aes128Gcm12Decrypter>());
  std::string opened;
  // The sealed text still opens under its own key, so the refusal above came from the key and not
  // from damaged input.
  ASSERT_TRUE(Facade::DecryptData(first, sealed, &opened));
  EXPECT_EQ("under the first key", opened);
}

// The vectors run through lengths 0 to 6, which covers two, one and no padding characters, in both
// directions.
TEST(CipherEngine, Base64IsTheRfc4648Codec) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(text, Facade::Base64Encode(bytes));
    EXPECT_EQ(bytes, Facade::Base64Decode(text));
  }
  // The first four characters alone would decode to "foo"; one bad character must discard the
  // whole result rather than return the good part.
  EXPECT_EQ("", Facade::Base64Decode("Zm9v!"));
  EXPECT_EQ("Curve25519", Facade::GetKeyExchangeName());
}

}  // namespace
