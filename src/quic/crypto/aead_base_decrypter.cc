/*
 * Opens packets with either AES-128-GCM from OpenSSL or SM4 counter mode with an HMAC-SM3 tag,
 * chosen at construction. The owner sets the key and the nonce prefix, then calls DecryptPacket
 * for each packet, which checks the sizes, builds the nonce and takes the path of the mode. The
 * GCM path keeps its key in ctx_, the SM4 path in sm4_key_ and keyed_hmac_. A failed set-up
 * (init_ok_) or a missing key (has_key_) makes DecryptPacket return false before any cipher work.
 */
#include "quic/crypto/aead_base_decrypter.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/logging.h"
#include "quic/crypto/constant_time.h"
#include "quic/crypto/openssl_error.h"

namespace net {

AeadBaseDecrypter::AeadBaseDecrypter(int cipher_mode, size_t key_size, size_t auth_tag_size,
                                     size_t nonce_prefix_size)
    : cipher_mode_(cipher_mode),
      key_size_(key_size),
      auth_tag_size_(auth_tag_size),
      nonce_prefix_size_(nonce_prefix_size) {
  // Both sizes govern copies into fixed arrays, here and on DecryptPacket's stack, so a larger one
  // must stop the process.
  CHECK(key_size_ <= kAeadMaxKeySize && nonce_prefix_size_ <= kAeadMaxNoncePrefixSize);
  std::memset(&sm4_key_, 0, sizeof(sm4_key_));
  std::memset(&keyed_hmac_, 0, sizeof(keyed_hmac_));
  // This path needs no OpenSSL context: ctx_ stays null, which EVP_CIPHER_CTX_free accepts.
  if (cipher_mode_ != kCipherModeAesGcm) {
    init_ok_ = true;
    return;
  }
  // Registers OpenSSL's exit clean-up before a static owner's destructor.
  OPENSSL_init_crypto(0, nullptr);
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr ||
      EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
    LOG(ERROR) << "EVP_DecryptInit_ex fail\n\n";
    return;
  }
  // The nonce length is a setting of the chosen cipher, so it comes after the cipher and before
  // any nonce. On failure init_ok_ stays false and SetKey refuses every key.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(nonce_prefix_size_ + kAeadPacketNumberSize),
                          nullptr) != 1) {
    return;
  }
  init_ok_ = true;
}

AeadBaseDecrypter::~AeadBaseDecrypter() {
  EVP_CIPHER_CTX_free(ctx_);
  // A plain memset of memory about to die may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_, sizeof(key_));
  OPENSSL_cleanse(&sm4_key_, sizeof(sm4_key_));
  OPENSSL_cleanse(&keyed_hmac_, sizeof(keyed_hmac_));
}

bool AeadBaseDecrypter::SetCipherKey(const uint8_t* key) {
  // The null cipher and nonce keep what the context already has, so only the key changes.
  return EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key, nullptr) == 1;
}

bool AeadBaseDecrypter::SetKey(std::string_view key) {
  if (key.size() != key_size_ || !init_ok_) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  if (cipher_mode_ == kCipherModeSm4Hmac) {
    SM4_SetEncryptKey(&sm4_key_, bytes);  // counter mode only ever encrypts
    Hmac_SM3_SetKey(&keyed_hmac_, bytes, key_size_);
  } else if (!SetCipherKey(bytes)) {
    LOG(ERROR) << "SetKey  EVP_DecryptInit_ex fail. \n\n\n";
    // The refused call may have disturbed the context. key_ still holds the previous key, since it
    // is overwritten only on success, so that key is put back. If this fails too, DecryptPacket
    // must refuse until a new key is accepted.
    if (has_key_ && !SetCipherKey(key_)) has_key_ = false;
    return false;
  }
  std::memcpy(key_, bytes, key_size_);
  has_key_ = true;
  return true;
}

bool AeadBaseDecrypter::SetNoncePrefix(std::string_view nonce_prefix) {
  if (nonce_prefix.size() != nonce_prefix_size_) return false;
  std::memcpy(nonce_prefix_, nonce_prefix.data(), nonce_prefix_size_);
  return true;
}

bool AeadBaseDecrypter::DecryptAesGcm(const uint8_t* nonce, std::string_view associated_data,
                                      std::string_view ciphertext, uint8_t* output,
                                      size_t* output_length) {
  // Relies on DecryptPacket's length check; a ciphertext shorter than the tag would wrap around.
  const size_t payload = ciphertext.size() - auth_tag_size_;
  const auto* in = reinterpret_cast<const uint8_t*>(ciphertext.data());
  // Starts a new message under the key from SetKey; only the nonce is new.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) {
    LOG(ERROR) << "DecryptPacket, EVP_DecryptInit_ex() set nonce fail.\n\n";
    return false;
  }
  int len = 0;
  // The null output marks these bytes as associated data: authenticated but not decrypted. They
  // must go in before any ciphertext.
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx_, nullptr, &len,
                        reinterpret_cast<const uint8_t*>(associated_data.data()),
                        static_cast<int>(associated_data.size())) != 1) {
    LOG(ERROR) << "DecryptPacket, EVP_DecryptUpdate() set aad fail. aad.size="
               << associated_data.size() << "\n\n";
    return false;
  }
  len = 0;
  if (payload > 0 &&
      EVP_DecryptUpdate(ctx_, output, &len, in, static_cast<int>(payload)) != 1) {
    LOG(ERROR) << "DecryptPacket, EVP_DecryptUpdate() fail.\n\n";
    return false;
  }
  *output_length = static_cast<size_t>(len);
  // OpenSSL takes the expected tag through a non-const pointer.
  uint8_t tag[EVP_GCM_TLS_TAG_LEN];
  std::memcpy(tag, in + payload, auth_tag_size_);
  // The expected tag must be in place before EVP_DecryptFinal_ex, the call that compares it with
  // the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(auth_tag_size_), tag) !=
      1) {
    LOG(ERROR) << "---------------DecryptPacket, EVP_CTRL_GCM_SET_TAG fail.--------------\n\n";
    return false;
  }
  int final_len = 0;
  // Fails when the tag does not match, so only a true return vouches for |output| and
  // |output_length|.
  if (EVP_DecryptFinal_ex(ctx_, output + len, &final_len) != 1) {
    LOG(ERROR) << "---------------DecryptPacket, EVP_DecryptFinal_ex() fail.\n\n";
    return false;
  }
  *output_length += static_cast<size_t>(final_len);
  return true;
}

bool AeadBaseDecrypter::DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                                      std::string_view ciphertext, char* output,
                                      size_t* output_length, size_t max_output_length) {
  // Must come before the subtraction below. With a 12-byte tag, 100 bytes leave a payload of 88
  // and 12 bytes a valid empty one, but 10 would wrap to a huge size.
  if (ciphertext.size() < auth_tag_size_) {
    LOG(ERROR) << " failed decryption, data length:" << ciphertext.size()
               << " auth_tag_size:" << auth_tag_size_;
    return false;
  }
  const size_t payload = ciphertext.size() - auth_tag_size_;
  if (max_output_length < payload || !init_ok_ || !has_key_) return false;
  uint8_t nonce[kAeadMaxNoncePrefixSize + kAeadPacketNumberSize];
  std::memcpy(nonce, nonce_prefix_, nonce_prefix_size_);
  for (size_t i = 0; i < kAeadPacketNumberSize; ++i) {
    // Low byte first: packet number 0x0102 appends 02, 01 and then zeros. The sender must build
    // the same nonce.
    nonce[nonce_prefix_size_ + i] = static_cast<uint8_t>(packet_number >> (8 * i));
  }
  const size_t nonce_size = nonce_prefix_size_ + kAeadPacketNumberSize;
  auto* out = reinterpret_cast<uint8_t*>(output);
  const auto* in = reinterpret_cast<const uint8_t*>(ciphertext.data());

  if (cipher_mode_ == kCipherModeAesGcm) {
    // The limit on the tag size also keeps the tag copy in DecryptAesGcm inside its buffer.
    if (nonce_size != 12 || auth_tag_size_ > EVP_GCM_TLS_TAG_LEN) return false;
    return DecryptAesGcm(nonce, associated_data, ciphertext, out, output_length);
  }

  if (nonce_size != 12 || auth_tag_size_ > kHmacSm3MacSize) return false;
  uint8_t mac[kHmacSm3MacSize];
  Hmac_SM3_KeyedDigest(&keyed_hmac_,
                       reinterpret_cast<const uint8_t*>(associated_data.data()),
                       associated_data.size(), in, payload, mac);
  // Whether the tag matched is the one outcome that is public.
  const int mismatch = CRYPTO_memcmp(mac, in + payload, auth_tag_size_);
  DeclarePublic(&mismatch, sizeof(mismatch));
  if (mismatch != 0) {
    LOG(ERROR) << "Hmac_SM3 verify fail.\n\n";
    return false;
  }
  uint8_t counter[kSm4BlockSize] = {};
  // The nonce fills the first 12 bytes of the block; the rest starts at zero and counts blocks.
  std::memcpy(counter, nonce, nonce_size);
  uint8_t keystream[kSm4BlockSize];
  unsigned int position = 0;
  // Counter mode decrypts with the same XOR it encrypts with, hence the encrypt call.
  SM4_CtrEncrypt(in, out, payload, &sm4_key_, counter, keystream, &position);
  OPENSSL_cleanse(keystream, sizeof(keystream));
  *output_length = payload;
  return true;
}

// The view points into key_, so it must not outlive the object, and a later SetKey changes what it
// shows.
std::string_view AeadBaseDecrypter::GetKey() const {
  return {reinterpret_cast<const char*>(key_), key_size_};
}

std::string_view AeadBaseDecrypter::GetNoncePrefix() const {
  if (nonce_prefix_size_ == 0) return {};
  return {reinterpret_cast<const char*>(nonce_prefix_), nonce_prefix_size_};
}

}  // namespace net
