// The transport's crypto facade: static entry points that the rest of the
// system calls without knowing the cipher engine behind them
// (RylQuicCipherEngine, which each call makes sure is initialised). No key,
// secret or result of these calls is logged.
#ifndef CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
#define CLIENT_RYL_QUIC_ENCRYPTER_IF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace net {
class Curve25519KeyExchange;
}

class RylQuicEncrypterIF {
 public:
  // Makes sure the engine is initialised.
  RylQuicEncrypterIF();

  // HMAC-SHA-256 keyed with the bytes of |key| over the bytes of |message|,
  // written into |output| as 64 lowercase hexadecimal characters; |output| is
  // emptied when the computation fails. Returns |output|. Neither the inputs
  // nor the hash are logged. No lock; any thread.
  static std::string& CaculatePinHashForOTAP(std::string& output, const std::string& key,
                                             const std::string& message);

  // Lower-case hexadecimal, two characters per byte, high nibble first.
  static std::string HexEncode(std::string_view bytes);
  // The inverse; takes upper and lower case. A text of odd length or with
  // any other character gives an empty result.
  static std::string HexDecode(std::string_view text);
  // |length| bytes of the process random source into |out|; 1 to 128 per
  // call, otherwise false.
  static bool GetRandom(size_t length, std::string* out);

  // --- Key agreement ---
  // "Curve25519", the name key-exchange messages carry.
  static std::string GetKeyExchangeName();
  // The engine's own public key (selector 1: the 32-byte Curve25519 value).
  static void GetKeyExchangePublicKey(std::string* out);
  // 1 Curve25519, 3 ECDH prime256v1, 4 ECDH secp521r1; anything else fails
  // and keeps the selector.
  static bool SelectKeyExchange(int32_t selector);
  // The first 16 bytes of the agreement of the engine's own key with
  // |peer_public_key|; false (|out| empty) when it fails.
  static bool KE_CalculateSharedKey(std::string_view peer_public_key, std::string* out);
  // A fresh Curve25519 pair for one key renewal; its destructor cleanses
  // the private key.
  static std::unique_ptr<net::Curve25519KeyExchange> CreateRenewalKeyExchange();
  // The same 16-byte rule with a renewal pair.
  static bool KE_CalculateSharedKey(const net::Curve25519KeyExchange& own,
                                    std::string_view peer_public_key, std::string* out);

  // --- Key derivation and proofs (HMAC-SHA256 and PBKDF2-HMAC-SHA256) ---
  // 16 bytes: PBKDF2 of |shared_key| salted with the nonce, 10 iterations.
  static bool GenerateTransportKey(std::string_view shared_key, std::string_view kt_nonce,
                                   std::string* out);
  static bool GenerateAuthKey(std::string_view shared_key, std::string_view ka_nonce,
                              std::string* out);
  // HMAC keyed by |key| over host id (4 bytes little-endian), nonce and
  // public key: the key-exchange messages' auth data.
  static bool GenerateAuthData(std::string_view key, uint32_t host_id, std::string_view nonce,
                               std::string_view public_key, std::string* out);
  // The handshake proof: HMAC-SHA-256 keyed by |key| over the host id (4
  // bytes little-endian), |nonce| and the letters of |tag| ("CHLO" or
  // "SHLO"). 32 bytes, or empty when the computation fails.
  static std::string GenerateCommonAuthData(std::string_view key, uint32_t host_id,
                                            std::string_view nonce, std::string_view tag);
  // Provisioning proofs: a PBKDF2 key (21122 iterations, 32 bytes) from the
  // PIN or secret, then HMAC over host id, device public key and
  // "Curve25519" (device) or over |data| (server).
  static bool GenerateDeviceAuthDataForProvision(uint32_t host_id, std::string_view pin,
                                                 std::string_view device_nonce,
                                                 std::string_view device_public_key,
                                                 std::string* out);
  static bool GenerateServerAuthDataForProvision(std::string_view secret, std::string_view salt,
                                                 std::string_view data, std::string* out);

  // --- Small encryption under the engine key pair's cipher ---
  static bool EncryptData(std::string_view key, std::string_view plaintext, std::string* out);
  static bool DecryptData(std::string_view key, std::string_view input, std::string* out);

  // --- RFC 4648 Base64, the tree's one codec ---
  static std::string Base64Encode(std::string_view bytes);
  // Stops at the first "="; empty for a text outside the alphabet.
  static std::string Base64Decode(std::string_view text);
};

#endif  // CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
