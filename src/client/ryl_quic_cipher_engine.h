// RylQuicCipherEngine: the process-wide crypto context behind the crypto
// facade. It exists from load on and is never destroyed (protocol loops may
// still use it while the process exits); it opens no file and starts no
// thread. Its key pair is drawn once, on the first facade use.
//
// EncryptData and DecryptData share one AES-128-GCM encrypter and decrypter
// under the engine mutex; the key pair and the selector are read under the
// same mutex. The other primitives are stateless.
#ifndef CLIENT_RYL_QUIC_CIPHER_ENGINE_H_
#define CLIENT_RYL_QUIC_CIPHER_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/ecdh_key_pair.h"

namespace net {
class Curve25519KeyExchange;
class QuicDecrypter;
class QuicEncrypter;
}  // namespace net

class RylQuicCipherEngine {
 public:
  enum KeyExchangeSelector : int32_t {
    kCurve25519 = 1,
    kEcdhPrime256v1 = 3,
    kEcdhSecp521r1 = 4,
  };
  enum HmacAlgorithm : int32_t { kMd5 = 0, kSha1 = 1, kSha256 = 2, kSha512 = 3 };
  // KE_ComputeSharedKey's key sizes: 16, 24 and 32 bytes.
  enum KeyBits : int32_t { k128Bits = 0, k192Bits = 1, k256Bits = 2 };

  static constexpr size_t kDataKeySize = 16;
  static constexpr size_t kPacketNumberSize = 8;
  static constexpr size_t kTagSize = 12;
  static constexpr size_t kMaxPlaintext = 2028;
  static constexpr size_t kMaxDecrypted = 1452;
  static constexpr size_t kMaxPbkdf2Output = 64;

  // Initialised (once, whatever the number of threads) before it returns.
  static RylQuicCipherEngine* GetInstance();
  // The engine as built at load, before its first use initialises it.
  static RylQuicCipherEngine* Constructed();

  bool SelectKeyExchange(int32_t selector);
  int32_t selector() const;
  std::string GetKeyExchangePublicKey() const;
  bool KE_ComputeSharedKey(std::string_view peer_public_key, int32_t key_size,
                           std::string* out) const;

  // 8-byte random number (little-endian), then ciphertext and 12-byte tag,
  // sealed under |key| with nonce = engine prefix || number and the number
  // as associated data.
  bool EncryptData(std::string_view key, std::string_view plaintext, std::string* out);
  bool DecryptData(std::string_view key, std::string_view input, std::string* out);

  // |out| is the code (lower-case hexadecimal with |hex|); empty on failure.
  static bool HMAC_Compute(int32_t algorithm, std::string_view key, std::string_view data,
                           bool hex, std::string* out);
  // PBKDF2-HMAC-SHA256 of |length| (at most 64) bytes.
  static bool DeriveKeyPbkdf2(std::string_view password, std::string_view salt,
                              int iterations, size_t length, std::string* out);

  // Replaces the cipher pair (a test's AES-GCM cipher that refuses keys);
  // the engine prefix is set on it as at construction.
  void SetCipherPairForTesting(std::unique_ptr<net::QuicEncrypter> encrypter,
                               std::unique_ptr<net::QuicDecrypter> decrypter);

 private:
  RylQuicCipherEngine();
  ~RylQuicCipherEngine() = delete;

  void Initialize();
  bool InstallCipherPair(std::unique_ptr<net::QuicEncrypter> encrypter,
                         std::unique_ptr<net::QuicDecrypter> decrypter);

  std::once_flag initialized_;
  mutable std::mutex mutex_;
  int32_t selector_ = 0;
  std::unique_ptr<net::Curve25519KeyExchange> curve25519_;
  EcdhKeyPair ecdh_;
  std::unique_ptr<net::QuicEncrypter> encrypter_;
  std::unique_ptr<net::QuicDecrypter> decrypter_;
  // The engine prefix took on both ciphers.
  bool nonce_prefix_ok_ = false;
};

#endif  // CLIENT_RYL_QUIC_CIPHER_ENGINE_H_
