// Byte-string helpers for handshake message tests.
#ifndef TESTS_QUIC_CORE_CRYPTO_TEST_UTIL_H_
#define TESTS_QUIC_CORE_CRYPTO_TEST_UTIL_H_

#include <cctype>
#include <string>
#include <string_view>

#include "quic/core/crypto_handshake_message.h"

namespace net {
namespace test {

// "43 48 4C 4F ..." (white space ignored) to bytes.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  // A value of -1 marks that no high digit is waiting; it cannot clash with a real digit, which is
  // 0 to 15.
  int nibble = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::toupper(c) - 'A' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit of a pair fills the high four bits, so "4" then "3" gives 0x43, the letter
      // C.
      out += static_cast<char>(nibble << 4 | v);
      nibble = -1;
    }
  }
  return out;
}

inline std::string Serialized(const CryptoHandshakeMessage& message) {
  // A null result becomes readable text, so a comparison fails with a message instead of a crash.
  const QuicData* data = message.GetSerialized();
  return data ? std::string(data->AsStringPiece()) : std::string("<none>");
}

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_CORE_CRYPTO_TEST_UTIL_H_
