/*
 * Seals one packet at a time under a stored key and nonce prefix, through either an OpenSSL GCM
 * context or SM4 with HMAC-SM3. The constructor fixes mode and sizes, SetKey and SetNoncePrefix
 * load the per-connection values, and EncryptPacket then derives the nonce and writes ciphertext
 * and tag into the caller's buffer. Failures are returned or remembered in init_ok_ and has_key_,
 * which EncryptPacket tests before it touches a cipher. The context and the key schedules outlive
 * a packet, so calls share them.
 */
#include "quic/crypto/aead_base_encrypter.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/logging.h"
#include "quic/crypto/openssl_error.h"

namespace net {
namespace {

// Low byte first: packet number 0x0102 after a 4-byte prefix gives the prefix, then 02 01 00 00 00
// 00 00 00. Under one key and prefix the packet number alone makes nonces differ, so a repeated
// number repeats the nonce, which neither GCM nor counter mode tolerates.
void BuildNonce(const uint8_t* prefix, size_t prefix_size, uint64_t packet_number,
                uint8_t* nonce) {
  std::memcpy(nonce, prefix, prefix_size);
  for (size_t i = 0; i < kAeadPacketNumberSize; ++i) {
    nonce[prefix_size + i] = static_cast<uint8_t>(packet_number >> (8 * i));
  }
}

}  // namespace

AeadBaseEncrypter::AeadBaseEncrypter(int cipher_mode, size_t key_size, size_t auth_tag_size,
                                     size_t nonce_prefix_size)
    : cipher_mode_(cipher_mode),
      key_size_(key_size),
      auth_tag_size_(auth_tag_size),
      nonce_prefix_size_(nonce_prefix_size) {
  // The later copies into key_, nonce_prefix_ and EncryptPacket's stack nonce rely on these
  // bounds.
  CHECK(key_size_ <= kAeadMaxKeySize && nonce_prefix_size_ <= kAeadMaxNoncePrefixSize);
  std::memset(&sm4_key_, 0, sizeof(sm4_key_));
  std::memset(&keyed_hmac_, 0, sizeof(keyed_hmac_));
  // SM4 needs no OpenSSL context, so ctx_ stays null on this path.
  if (cipher_mode_ != kCipherModeAesGcm) {
    init_ok_ = true;
    return;
  }
  // Registers OpenSSL's exit clean-up before a static owner's destructor.
  OPENSSL_init_crypto(0, nullptr);
  ctx_ = EVP_CIPHER_CTX_new();
  // Selects the cipher alone; key and IV are null because the IV length has to be set before an IV
  // is given. A failure leaves init_ok_ false, and the object then refuses keys and packets.
  if (ctx_ == nullptr ||
      EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText();
    LOG(ERROR) << "EVP_EncryptInit_ex fail\n\n";
    return;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(nonce_prefix_size_ + kAeadPacketNumberSize),
                          nullptr) != 1) {
    LOG(ERROR) << "EVP_CIPHER_CTX_ctrl fail,EVP_CTRL_GCM_SET_IVLEN. \n\n";
    return;
  }
  init_ok_ = true;
}

AeadBaseEncrypter::~AeadBaseEncrypter() {
  // Freeing a null context is a no-op in OpenSSL, which covers the SM4 mode.
  EVP_CIPHER_CTX_free(ctx_);
  // A plain memset of a dying object could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_, sizeof(key_));
  OPENSSL_cleanse(&sm4_key_, sizeof(sm4_key_));
  OPENSSL_cleanse(&keyed_hmac_, sizeof(keyed_hmac_));
}

// The null cipher and IV arguments keep the chosen cipher and IV length and replace just the key.
bool AeadBaseEncrypter::SetCipherKey(const uint8_t* key) {
  return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key, nullptr) == 1;
}

bool AeadBaseEncrypter::SetKey(std::string_view key) {
  if (key.size() != key_size_) {
    LOG(ERROR) << "SetKey  key.size() is invalid, key.size()=" << key.size() << ".\n\n\n";
    return false;
  }
  if (!init_ok_) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  // One key serves both the cipher and the MAC.
  if (cipher_mode_ == kCipherModeSm4Hmac) {
    SM4_SetEncryptKey(&sm4_key_, bytes);
    Hmac_SM3_SetKey(&keyed_hmac_, bytes, key_size_);
  } else if (!SetCipherKey(bytes)) {
    LOG(ERROR) << "SetKey  EVP_EncryptInit_ex fail. \n\n\n";
    // A failed init may have disturbed the context: key it as before.
    if (has_key_ && !SetCipherKey(key_)) has_key_ = false;
    return false;
  }
  // Copied after the cipher has accepted the key, so that on a refusal key_ still holds the
  // previous one for the restore above.
  std::memcpy(key_, bytes, key_size_);
  has_key_ = true;
  return true;
}

bool AeadBaseEncrypter::SetNoncePrefix(std::string_view nonce_prefix) {
  if (nonce_prefix.size() != nonce_prefix_size_) return false;
  std::memcpy(nonce_prefix_, nonce_prefix.data(), nonce_prefix_size_);
  return true;
}

// Runs one GCM message in the order OpenSSL requires: IV, associated data, plaintext, final, tag.
// The caller has already checked that output has room for the tag.
bool AeadBaseEncrypter::EncryptAesGcm(const uint8_t* nonce, std::string_view associated_data,
                                      std::string_view plaintext, uint8_t* output) {
  if (auth_tag_size_ != 12) {
    LOG(ERROR) << "failed to encrypt. auth_tag_size_:" << auth_tag_size_;
    return false;
  }
  int len = 0;
  // Starts a new message with a fresh IV; the null key keeps the key schedule from SetCipherKey.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText() << "EVP_EncryptInit_ex fail. \n\n\n";
    return false;
  }
  // A null output marks the input as associated data, which is authenticated but not encrypted and
  // has to precede the plaintext.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx_, nullptr, &len,
                        reinterpret_cast<const uint8_t*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText()
               << "EVP_EncryptUpdate fail, specify AAD. \n\n\n";
    return false;
  }
  // GCM output is as long as its input, so the tag's offset is plaintext.size() and len is not
  // needed.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx_, output, &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText()
               << "EVP_EncryptUpdate fail, encrypt plaintext. \n\n\n";
    return false;
  }
  // Adds no bytes in GCM but completes the tag, so it has to come before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx_, output + plaintext.size(), &len) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText() << "EVP_EncryptFinal_ex fail\n\n\n";
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(auth_tag_size_),
                          output + plaintext.size()) != 1) {
    LOG(ERROR) << "OPENSSL err:" << OpenSslErrorText()
               << "Encrypt EVP_CIPHER_CTX_ctrl EVP_CTRL_GCM_GET_TAG  fail\n\n\n";
    return false;
  }
  return true;
}

// Sets *output_length on success alone. With a 12-byte tag, 100 bytes of plaintext need 112 bytes
// of room.
bool AeadBaseEncrypter::EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                                      std::string_view plaintext, char* output,
                                      size_t* output_length, size_t max_output_length) {
  const size_t ciphertext_size = GetCiphertextSize(plaintext.size());
  if (max_output_length < ciphertext_size || !init_ok_ || !has_key_) return false;
  uint8_t nonce[kAeadMaxNoncePrefixSize + kAeadPacketNumberSize];
  BuildNonce(nonce_prefix_, nonce_prefix_size_, packet_number, nonce);
  const size_t nonce_size = nonce_prefix_size_ + kAeadPacketNumberSize;
  auto* out = reinterpret_cast<uint8_t*>(output);

  if (cipher_mode_ == kCipherModeAesGcm) {
    if (nonce_size != 12) {
      LOG(ERROR) << "nonce.size() is invalid failed. \n\n\n";
      return false;
    }
    if (!EncryptAesGcm(nonce, associated_data, plaintext, out)) return false;
  } else {
    // The tag is cut from mac, so it cannot be longer than the MAC.
    if (nonce_size != 12 || auth_tag_size_ > kHmacSm3MacSize) return false;
    // The nonce fills 12 of the 16 bytes; the zeroed last four are the starting block count.
    uint8_t counter[kSm4BlockSize] = {};
    std::memcpy(counter, nonce, nonce_size);
    uint8_t keystream[kSm4BlockSize];
    unsigned int position = 0;
    SM4_CtrEncrypt(reinterpret_cast<const uint8_t*>(plaintext.data()), out, plaintext.size(),
                   &sm4_key_, counter, keystream, &position);
    uint8_t mac[kHmacSm3MacSize];
    // The MAC covers the ciphertext in out, so it has to follow the encryption.
    Hmac_SM3_KeyedDigest(&keyed_hmac_,
                         reinterpret_cast<const uint8_t*>(associated_data.data()),
                         associated_data.size(), out, plaintext.size(), mac);
    std::memcpy(out + plaintext.size(), mac, auth_tag_size_);
    // Keystream XOR ciphertext gives back plaintext, so it is not left on the stack.
    OPENSSL_cleanse(keystream, sizeof(keystream));
  }
  *output_length = ciphertext_size;
  return true;
}

size_t AeadBaseEncrypter::GetKeySize() const { return key_size_; }

size_t AeadBaseEncrypter::GetNoncePrefixSize() const { return nonce_prefix_size_; }

// Inverse of GetCiphertextSize: with a 12-byte tag 112 gives 100. The comparison keeps the
// unsigned subtraction from wrapping for, say, 5.
size_t AeadBaseEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  return ciphertext_size < auth_tag_size_ ? 0 : ciphertext_size - auth_tag_size_;
}

size_t AeadBaseEncrypter::GetCiphertextSize(size_t plaintext_size) const {
  return plaintext_size + auth_tag_size_;
}

// The view points into this object: a later SetKey changes what it shows, and it must not outlive
// the encrypter.
std::string_view AeadBaseEncrypter::GetKey() const {
  return {reinterpret_cast<const char*>(key_), key_size_};
}

std::string_view AeadBaseEncrypter::GetNoncePrefix() const {
  if (nonce_prefix_size_ == 0) return {};
  return {reinterpret_cast<const char*>(nonce_prefix_), nonce_prefix_size_};
}

}  // namespace net
