/*
 * Holds one process-wide engine that agrees on shared keys, seals and opens data blocks, and
 * computes HMACs and PBKDF2 keys. One mutex guards the cipher pair and the key-exchange state,
 * because each call sets its own key in the same cipher objects. GetInstance creates the key pair
 * on first use; callers then exchange public keys, derive a shared key and pass a key to
 * EncryptData or DecryptData. The HMAC and PBKDF2 methods touch no shared state and take no lock.
 * Methods that fill an output string clear it first, so a failure leaves it empty.
 */
#include "client/ryl_quic_cipher_engine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/quic_random.h"
#include "quic/crypto/ryl_nonce_prefix.h"

namespace {

// Shifting fixes the byte order on the wire whatever the host's own order is: 0x0102 is written as
// 02 01 and six zero bytes.
void PutLe64(uint64_t value, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

// The cast to uint8_t matters: a plain char of 0x80 or more may be negative and would sign-extend
// over the bytes already gathered.
uint64_t GetLe64(const char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[i]);
  return value;
}

// Null marks an unknown selector, which HMAC_Compute turns into a failure.
const EVP_MD* HmacDigest(int32_t algorithm) {
  switch (algorithm) {
    case RylQuicCipherEngine::kMd5: return EVP_md5();
    case RylQuicCipherEngine::kSha1: return EVP_sha1();
    case RylQuicCipherEngine::kSha256: return EVP_sha256();
    case RylQuicCipherEngine::kSha512: return EVP_sha512();
    default: return nullptr;
  }
}

// Built at load, so that the engine exists before any thread does; its key
// pair waits for the first use.
RylQuicCipherEngine* const g_engine_at_load = RylQuicCipherEngine::Constructed();

}  // namespace

// A refused cipher pair does not stop construction; it leaves nonce_prefix_ok_ false, and
// EncryptData and DecryptData then fail on each call.
RylQuicCipherEngine::RylQuicCipherEngine() {
  InstallCipherPair(net::QuicEncrypter::Create(net::kAESG), net::QuicDecrypter::Create(net::kAESG));
}

// The local static is built once even if several threads arrive together. No key pair exists yet,
// so callers that need one go through GetInstance.
RylQuicCipherEngine* RylQuicCipherEngine::Constructed() {
  // Never destroyed: protocol loops that are not joined at exit keep it.
  static RylQuicCipherEngine* const engine = new RylQuicCipherEngine();
  return engine;
}

RylQuicCipherEngine* RylQuicCipherEngine::GetInstance() {
  RylQuicCipherEngine* engine = Constructed();
  // Concurrent first callers wait here until Initialize returns, so none of them sees the engine
  // half set up.
  std::call_once(engine->initialized_, [engine] { engine->Initialize(); });
  return engine;
}

// Failure is only logged, and call_once does not run this again; a later SelectKeyExchange can
// still install a pair.
void RylQuicCipherEngine::Initialize() {
  (void)g_engine_at_load;
  if (!SelectKeyExchange(kCurve25519)) {
    LOG(ERROR) << "RylQuicCipherEngine::Initialize: no key pair";
  }
}

// Takes no lock itself: the constructor runs before the engine is shared, and
// SetCipherPairForTesting already holds mutex_. The pair is stored even when the prefix is
// refused, so the flag, not the pointers, tells whether it may be used. The null tests come first
// to guard the calls after them.
bool RylQuicCipherEngine::InstallCipherPair(std::unique_ptr<net::QuicEncrypter> encrypter,
                                            std::unique_ptr<net::QuicDecrypter> decrypter) {
  nonce_prefix_ok_ = encrypter != nullptr && decrypter != nullptr &&
                     encrypter->SetNoncePrefix(net::kEngineNoncePrefix) &&
                     decrypter->SetNoncePrefix(net::kEngineNoncePrefix);
  if (!nonce_prefix_ok_) LOG(ERROR) << "RylQuicCipherEngine: the engine nonce prefix did not take";
  encrypter_ = std::move(encrypter);
  decrypter_ = std::move(decrypter);
  return nonce_prefix_ok_;
}

void RylQuicCipherEngine::SetCipherPairForTesting(std::unique_ptr<net::QuicEncrypter> encrypter,
                                                  std::unique_ptr<net::QuicDecrypter> decrypter) {
  std::lock_guard<std::mutex> lock(mutex_);
  InstallCipherPair(std::move(encrypter), std::move(decrypter));
}

// Creates the key pair for the chosen algorithm and switches to it under one lock, so readers
// never pair a selector with another algorithm's keys. Selecting Curve25519 again makes a fresh
// pair, after which a public key handed out earlier no longer matches.
bool RylQuicCipherEngine::SelectKeyExchange(int32_t selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (selector) {
    case kCurve25519: {
      std::string private_key =
          net::Curve25519KeyExchange::NewPrivateKey(net::QuicRandom::GetInstance());
      std::unique_ptr<net::Curve25519KeyExchange> pair =
          net::Curve25519KeyExchange::New(private_key);
      // Wiped before the null check, so that both ways out leave no private key in this buffer.
      OPENSSL_cleanse(private_key.data(), private_key.size());
      if (pair == nullptr) return false;
      curve25519_ = std::move(pair);
      break;
    }
    case kEcdhPrime256v1:
      if (!ecdh_.ecdh_Init(NID_X9_62_prime256v1)) return false;
      break;
    case kEcdhSecp521r1:
      if (!ecdh_.ecdh_Init(NID_secp521r1)) return false;
      break;
    default:
      LOG(ERROR) << "-----------undefined KeyExchange algorithm-------------";
      return false;
  }
  // Reached only on success; a failed call keeps the previous selector.
  selector_ = selector;
  return true;
}

int32_t RylQuicCipherEngine::selector() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selector_;
}

// Returns a copy made under the lock, so a later SelectKeyExchange cannot change it. It is empty
// when Curve25519 is selected but has no pair.
std::string RylQuicCipherEngine::GetKeyExchangePublicKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selector_ == kCurve25519) {
    return curve25519_ == nullptr ? std::string() : std::string(curve25519_->GetPublicValue());
  }
  return ecdh_.GetPublicKey();
}

// Fits the raw shared secret to the requested key size: a 32-byte secret with k128Bits yields its
// first 16 bytes, and a secret shorter than the key is filled up with zero bytes. Both ends must
// therefore ask for the same size.
bool RylQuicCipherEngine::KE_ComputeSharedKey(std::string_view peer_public_key, int32_t key_size,
                                              std::string* out) const {
  out->clear();
  std::string shared;
  bool computed;
  {
    // The lock covers only the use of the key pair; the rest works on locals.
    std::lock_guard<std::mutex> lock(mutex_);
    computed = selector_ == kCurve25519
                   ? curve25519_ != nullptr &&
                         curve25519_->CalculateSharedKey(peer_public_key, &shared)
                   : ecdh_.ecdh_CalculateSharedKey(peer_public_key, &shared);
  }
  if (!computed) {
    LOG(ERROR) << "--------------KE_ComputeSharedKey() fail---------------";
    return false;
  }
  size_t size;
  switch (key_size) {
    case k128Bits: size = 16; break;
    case k192Bits: size = 24; break;
    case k256Bits: size = 32; break;
    default:
      LOG(ERROR) << "--------------Invalid KeyBits---------------";
      // The secret is already computed here, so this exit must wipe it too.
      OPENSSL_cleanse(shared.data(), shared.size());
      return false;
  }
  out->assign(size, '\0');
  std::copy_n(shared.begin(), std::min(size, shared.size()), out->begin());
  OPENSSL_cleanse(shared.data(), shared.size());
  return true;
}

// The output is the packet number in eight little-endian bytes, then the ciphertext with its tag.
// The lock is held from SetKey to the end, since another caller's SetKey in between would seal
// this data under the wrong key.
bool RylQuicCipherEngine::EncryptData(std::string_view key, std::string_view plaintext,
                                      std::string* out) {
  out->clear();
  if (key.size() != kDataKeySize) {
    LOG(ERROR) << "--------------EncryptData() fail: key's length is unsupported.------------------";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused key would leave the last caller's key in the shared cipher.
  if (!nonce_prefix_ok_ || !encrypter_->SetKey(key)) {
    LOG(ERROR) << "--------------EncryptData() fail: SetKey.------------------";
    return false;
  }
  // No counter is kept between calls, so each message draws a random number and carries it in
  // front for DecryptData to read back.
  const uint64_t packet_number = net::QuicRandom::GetInstance()->RandUint64();
  LOG(INFO) << "--------------EncryptData() packet number=" << packet_number;
  if (plaintext.size() > kMaxPlaintext) {
    LOG(ERROR) << "--------------EncryptData() fail: EncryptPacket.------------------";
    return false;
  }
  // Sealed in place in the output: no scratch buffer to fill and copy.
  out->resize(kPacketNumberSize + plaintext.size() + kTagSize);
  // Must be written before sealing, because these bytes are also passed as associated data;
  // changing them afterwards makes decryption fail.
  PutLe64(packet_number, out->data());
  size_t length = 0;
  if (!encrypter_->EncryptPacket(packet_number, std::string_view(out->data(), kPacketNumberSize),
                                 plaintext, out->data() + kPacketNumberSize, &length,
                                 out->size() - kPacketNumberSize)) {
    out->clear();
    LOG(ERROR) << "--------------EncryptData() fail: EncryptPacket.------------------";
    return false;
  }
  // Trims the buffer to the length the cipher actually reported.
  out->resize(kPacketNumberSize + length);
  return true;
}

// Reverses EncryptData: reads the packet number, then opens the rest with the same eight bytes as
// associated data.
bool RylQuicCipherEngine::DecryptData(std::string_view key, std::string_view input,
                                      std::string* out) {
  out->clear();
  if (key.size() != kDataKeySize) {
    LOG(ERROR) << "--------------DecryptData() fail: key's length is unsupported.------------------";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!nonce_prefix_ok_ || !decrypter_->SetKey(key)) {
    LOG(ERROR) << "--------------DecryptData() fail: SetKey.------------------";
    return false;
  }
  // Guards both the eight-byte read and the subtraction of kTagSize below, which would wrap on
  // shorter input. Exactly this size is allowed and stands for an empty plaintext.
  if (input.size() < kPacketNumberSize + kTagSize) {
    LOG(ERROR) << "--------------DecryptData() fail: DecryptPacket.------------------";
    return false;
  }
  const uint64_t packet_number = GetLe64(input.data());
  LOG(INFO) << "--------------DecryptData() received packet number=" << packet_number;
  // Opened in place; the room never exceeds kMaxDecrypted, so a longer
  // plaintext fails rather than overflows.
  const std::string_view sealed = input.substr(kPacketNumberSize);
  out->resize(std::min(sealed.size() - kTagSize, kMaxDecrypted));
  size_t length = 0;
  if (!decrypter_->DecryptPacket(packet_number, input.substr(0, kPacketNumberSize), sealed,
                                 out->data(), &length, out->size())) {
    // clear() only resets the length, so any bytes written before the failure are wiped first.
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    LOG(ERROR) << "--------------DecryptData() fail: DecryptPacket.------------------";
    return false;
  }
  out->resize(length);
  return true;
}

// Gives the raw code, such as 32 bytes for SHA-256, or its HexEncode form when hex is set.
bool RylQuicCipherEngine::HMAC_Compute(int32_t algorithm, std::string_view key,
                                       std::string_view data, bool hex, std::string* out) {
  out->clear();
  const EVP_MD* md = HmacDigest(algorithm);
  if (md == nullptr) {
    LOG(ERROR) << "--------------Invalid HMAC Algorithm---------------";
    return false;
  }
  // HMAC() with a null key or data pointer would pick a static buffer; an
  // empty key or message is valid, so hand it a real (empty) buffer.
  static const unsigned char kEmpty[1] = {0};
  const void* key_bytes = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  const unsigned char* bytes =
      data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  // EVP_MAX_MD_SIZE has room for the largest digest offered, the 64 bytes of SHA-512.
  unsigned char code[EVP_MAX_MD_SIZE];
  unsigned int code_length = 0;
  if (HMAC(md, key_bytes, static_cast<int>(key.size()), bytes, data.size(), code,
           &code_length) == nullptr) {
    LOG(ERROR) << "--------------HMAC_Compute fail---------------";
    return false;
  }
  const std::string_view raw(reinterpret_cast<const char*>(code), code_length);
  *out = hex ? RylQuicEncrypterIF::HexEncode(raw) : std::string(raw);
  OPENSSL_cleanse(code, sizeof(code));
  return true;
}

bool RylQuicCipherEngine::DeriveKeyPbkdf2(std::string_view password, std::string_view salt,
                                          int iterations, size_t length, std::string* out) {
  out->clear();
  // The limit must be checked before the derivation writes length bytes into the fixed stack
  // buffer.
  if (length > kMaxPbkdf2Output) {
    LOG(ERROR) << "Output buffer is not large enough.";
    return false;
  }
  unsigned char key[kMaxPbkdf2Output];
  static const char kEmpty[1] = {0};
  // OpenSSL returns 1 on success. Empty passwords and salts get a real pointer with length 0, as
  // in HMAC_Compute.
  if (PKCS5_PBKDF2_HMAC(password.empty() ? kEmpty : password.data(),
                        static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.empty() ? kEmpty : salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), key) != 1) {
    LOG(ERROR) << "call PKCS5_PBKDF2_HMAC failed.";
    return false;
  }
  out->assign(reinterpret_cast<const char*>(key), length);
  // Wipes the stack copy; the key in the output string is the caller's to clear.
  OPENSSL_cleanse(key, sizeof(key));
  return true;
}
