/*
 * Static helpers for the transport's hashing, key agreement, key derivation, proofs and text
 * encodings. Work that depends on the selected key exchange or cipher goes to the shared cipher
 * engine, while a key renewal uses a Curve25519 pair of its own. In a renewal, the agreement is
 * cut to 16 bytes, PBKDF2 turns it into a transport key and an auth key, and HMAC proofs
 * authenticate the messages around it. Provisioning starts from a PIN or secret instead and
 * stretches it before the HMAC.
 */
#include "client/ryl_quic_encrypter_if.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/logging.h"
#include "client/ryl_quic_cipher_engine.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/quic_random.h"

namespace {

constexpr size_t kMaxRandomBytes = 128;
// The sizes and iteration counts below are part of the protocol: if one end changes any of them,
// the two ends derive different keys and their proofs no longer match.
constexpr size_t kSharedKeySize = 16;
constexpr size_t kDerivedKeySize = 16;
constexpr int kRenewalIterations = 10;
constexpr int kProvisionIterations = 21122;
constexpr size_t kProvisionKeySize = 32;
constexpr char kKeyExchangeName[] = "Curve25519";

RylQuicCipherEngine* Engine() { return RylQuicCipherEngine::GetInstance(); }

// Shifts fix the byte order whatever the processor: 0x01020304 becomes the bytes 04 03 02 01. The
// explicit length keeps zero bytes, which a C-string constructor would stop at.
std::string LittleEndianHostId(uint32_t host_id) {
  const char id[4] = {static_cast<char>(host_id), static_cast<char>(host_id >> 8),
                      static_cast<char>(host_id >> 16), static_cast<char>(host_id >> 24)};
  return std::string(id, 4);
}

// The parts are joined in the order given, with no separators, so both ends must pass the same
// parts in the same order. The false argument asks for the raw 32 bytes; CaculatePinHashForOTAP
// passes true to get hexadecimal.
bool HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts,
                std::string* out) {
  std::string message;
  for (std::string_view part : parts) message.append(part);
  return RylQuicCipherEngine::HMAC_Compute(RylQuicCipherEngine::kSha256, key, message, false, out);
}

// The nonce is the salt. The transport key and the auth key come from the same shared key through
// this one function, so only their different nonces keep them apart.
bool DeriveRenewalKey(std::string_view shared_key, std::string_view nonce, std::string* out) {
  return RylQuicCipherEngine::DeriveKeyPbkdf2(shared_key, nonce, kRenewalIterations,
                                              kDerivedKeySize, out);
}

// PBKDF2 of the secret, then HMAC under it; the derived key is cleansed.
bool ProvisionProof(std::string_view secret, std::string_view salt,
                    std::initializer_list<std::string_view> parts, std::string* out) {
  std::string key;
  // A failed derivation skips the HMAC, and the cleansing below still runs on both paths.
  const bool ok =
      RylQuicCipherEngine::DeriveKeyPbkdf2(secret, salt, kProvisionIterations, kProvisionKeySize,
                                           &key) &&
      HmacSha256(key, parts, out);
  OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

// Returns 0 to 15, or -1 for any other character; 'b' gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RylQuicEncrypterIF::RylQuicEncrypterIF() { Engine(); }

std::string& RylQuicEncrypterIF::CaculatePinHashForOTAP(std::string& output,
                                                        const std::string& key,
                                                        const std::string& message) {
  if (!RylQuicCipherEngine::HMAC_Compute(RylQuicCipherEngine::kSha256, key, message, true,
                                         &output)) {
    // The return value is |output| itself and carries no status, so an empty string is how a
    // caller learns of the failure.
    LOG(ERROR) << "CaculatePinHashForOTAP fail!";
    output.clear();
  }
  return output;
}

std::string RylQuicEncrypterIF::HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type matters: a negative char would shift to a negative index. The byte 0xAF
  // gives index 10 and then 15, written as "af".
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string RylQuicEncrypterIF::HexDecode(std::string_view text) {
  // An empty result also stands for an error, so a caller that expects data must check the size.
  // For example, "4f" gives (4 << 4) | 15 = 79, one byte.
  if (text.size() % 2 != 0) return std::string();
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::string();
    out[i] = static_cast<char>((high << 4) | low);
  }
  return out;
}

bool RylQuicEncrypterIF::GetRandom(size_t length, std::string* out) {
  // A refused length leaves |out| as it was.
  if (length == 0 || length > kMaxRandomBytes) {
    LOG(ERROR) << "------------GetRandom() fail,input param len is invalid, len=" << length
               << "------------------";
    return false;
  }
  out->resize(length);
  net::QuicRandom::GetInstance()->RandBytes(out->data(), length);
  return true;
}

std::string RylQuicEncrypterIF::GetKeyExchangeName() { return kKeyExchangeName; }

void RylQuicEncrypterIF::GetKeyExchangePublicKey(std::string* out) {
  *out = Engine()->GetKeyExchangePublicKey();
}

bool RylQuicEncrypterIF::SelectKeyExchange(int32_t selector) {
  return Engine()->SelectKeyExchange(selector);
}

bool RylQuicEncrypterIF::KE_CalculateSharedKey(std::string_view peer_public_key,
                                               std::string* out) {
  // This overload uses the engine's own, shared key pair and its current selector. The renewal
  // overload below takes a pair made for a single exchange.
  if (!Engine()->KE_ComputeSharedKey(peer_public_key, RylQuicCipherEngine::k128Bits, out)) {
    LOG(ERROR) << "------------------KE_CalculateSharedKey fail-----------------------------";
    return false;
  }
  return true;
}

std::unique_ptr<net::Curve25519KeyExchange> RylQuicEncrypterIF::CreateRenewalKeyExchange() {
  std::string private_key =
      net::Curve25519KeyExchange::NewPrivateKey(net::QuicRandom::GetInstance());
  std::unique_ptr<net::Curve25519KeyExchange> pair = net::Curve25519KeyExchange::New(private_key);
  // The exchange object has its own copy of the private key by now, so this local one is wiped.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return pair;
}

bool RylQuicEncrypterIF::KE_CalculateSharedKey(const net::Curve25519KeyExchange& own,
                                               std::string_view peer_public_key,
                                               std::string* out) {
  // Cleared first, so a failed agreement cannot leave an earlier key in |out|.
  out->clear();
  std::string shared;
  if (!own.CalculateSharedKey(peer_public_key, &shared)) {
    LOG(ERROR) << "------------------KE_CalculateSharedKey fail-----------------------------";
    return false;
  }
  // Only the first 16 of the 32 agreed bytes are used. The full value is then wiped, because it
  // contains the key.
  out->assign(shared, 0, kSharedKeySize);
  OPENSSL_cleanse(shared.data(), shared.size());
  return true;
}

bool RylQuicEncrypterIF::GenerateTransportKey(std::string_view shared_key,
                                              std::string_view kt_nonce, std::string* out) {
  return DeriveRenewalKey(shared_key, kt_nonce, out);
}

bool RylQuicEncrypterIF::GenerateAuthKey(std::string_view shared_key, std::string_view ka_nonce,
                                         std::string* out) {
  return DeriveRenewalKey(shared_key, ka_nonce, out);
}

bool RylQuicEncrypterIF::GenerateAuthData(std::string_view key, uint32_t host_id,
                                          std::string_view nonce, std::string_view public_key,
                                          std::string* out) {
  // The temporary host id string lives until the end of this full expression, so the view of it in
  // the list stays valid during the call.
  return HmacSha256(key, {LittleEndianHostId(host_id), nonce, public_key}, out);
}

std::string RylQuicEncrypterIF::GenerateCommonAuthData(std::string_view key, uint32_t host_id,
                                                       std::string_view nonce,
                                                       std::string_view tag) {
  std::string out;
  // The status is dropped because an empty result already tells the caller of a failure.
  HmacSha256(key, {LittleEndianHostId(host_id), nonce, tag}, &out);
  return out;
}

bool RylQuicEncrypterIF::GenerateDeviceAuthDataForProvision(uint32_t host_id,
                                                            std::string_view pin,
                                                            std::string_view device_nonce,
                                                            std::string_view device_public_key,
                                                            std::string* out) {
  // The PIN is stretched with the device nonce as salt. Putting the public key and the algorithm
  // name under the HMAC ties the proof to this key exchange, so another key cannot be put in its
  // place without the PIN.
  if (!ProvisionProof(pin, device_nonce,
                      {LittleEndianHostId(host_id), device_public_key, kKeyExchangeName}, out)) {
    LOG(ERROR) << "------------------GenerateDeviceAuthDataForProvision "
                  "fail-----------------------------";
    return false;
  }
  return true;
}

bool RylQuicEncrypterIF::GenerateServerAuthDataForProvision(std::string_view secret,
                                                            std::string_view salt,
                                                            std::string_view data,
                                                            std::string* out) {
  // The caller composes |data|; its bytes must be exactly those the other end hashes.
  if (!ProvisionProof(secret, salt, {data}, out)) {
    LOG(ERROR) << "------------------GenerateServerAuthDataForProvision "
                  "fail-----------------------------";
    return false;
  }
  return true;
}

bool RylQuicEncrypterIF::EncryptData(std::string_view key, std::string_view plaintext,
                                     std::string* out) {
  return Engine()->EncryptData(key, plaintext, out);
}

bool RylQuicEncrypterIF::DecryptData(std::string_view key, std::string_view input,
                                     std::string* out) {
  return Engine()->DecryptData(key, input, out);
}

std::string RylQuicEncrypterIF::Base64Encode(std::string_view bytes) {
  return base::Base64Encode(bytes);
}

std::string RylQuicEncrypterIF::Base64Decode(std::string_view text) {
  std::string bytes;
  // The decoder's status is dropped, so invalid text and empty text both give an empty string.
  base::Base64Decode(text, &bytes);
  return bytes;
}
