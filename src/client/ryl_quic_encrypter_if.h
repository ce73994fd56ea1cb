// The transport's crypto facade: static entry points that the rest of the
// system calls without knowing the cipher engine behind them.
#ifndef CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
#define CLIENT_RYL_QUIC_ENCRYPTER_IF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class RylQuicEncrypterIF {
 public:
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
  // The handshake proof: HMAC-SHA-256 keyed by |key| over the host id (4
  // bytes little-endian), |nonce| and the letters of |tag| ("CHLO" or
  // "SHLO"). 32 bytes, or empty when the computation fails. Nothing of it
  // is logged.
  static std::string GenerateCommonAuthData(std::string_view key, uint32_t host_id,
                                            std::string_view nonce, std::string_view tag);
};

#endif  // CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
