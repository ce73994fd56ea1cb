// Helpers shared by the crypto tests: hex, seeded bytes and the python oracle.
#ifndef TESTS_QUIC_CRYPTO_CRYPTO_TEST_UTIL_H_
#define TESTS_QUIC_CRYPTO_CRYPTO_TEST_UTIL_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace net::test {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);  // spaces are ignored
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
Bytes RandomBytes(std::mt19937& rng, size_t len);

// Runs tests/quic/crypto/crypto_oracle.py with the arguments and returns its
// trimmed standard output; fails the test if the script does not exit with 0.
std::string RunOracle(const std::vector<std::string>& args);

// Collects the messages of the log lines written while it lives (and keeps
// them off stderr). Not for concurrent use.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // All messages so far, concatenated.
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  void Clear();
};

}  // namespace net::test

#endif  // TESTS_QUIC_CRYPTO_CRYPTO_TEST_UTIL_H_
