// The crypto records a session hands to its crypto stream: the offered
// key-exchange and AEAD tags with the common certificate sets, and the
// parameters a handshake negotiates (kept for the endpoints' crypto streams;
// nothing in the base fills them).
#ifndef QUIC_SESSION_QUIC_CRYPTO_CONFIG_H_
#define QUIC_SESSION_QUIC_CRYPTO_CONFIG_H_

#include <memory>
#include <string>
#include <vector>

#include "quic/core/quic_tag.h"

namespace net {

class CommonCertSets;
class KeyExchange;
class QuicDecrypter;
class QuicEncrypter;

struct QuicCryptoConfig {
  QuicCryptoConfig();
  ~QuicCryptoConfig();

  QuicTagVector kexs;
  QuicTagVector aead;
  // Process-wide; not owned.
  const CommonCertSets* common_cert_sets;
};

struct QuicCryptoNegotiatedParameters {
  QuicCryptoNegotiatedParameters();
  ~QuicCryptoNegotiatedParameters();
  QuicCryptoNegotiatedParameters(const QuicCryptoNegotiatedParameters&) = delete;
  QuicCryptoNegotiatedParameters& operator=(const QuicCryptoNegotiatedParameters&) = delete;

  QuicTag key_exchange = 0;
  QuicTag aead = 0;
  std::string initial_premaster_secret;
  std::string forward_secure_premaster_secret;
  std::string subkey_secret;
  std::unique_ptr<QuicEncrypter> initial_encrypter;
  std::unique_ptr<QuicDecrypter> initial_decrypter;
  std::unique_ptr<QuicEncrypter> forward_secure_encrypter;
  std::unique_ptr<QuicDecrypter> forward_secure_decrypter;
  std::string cached_certs;
  std::string sni;
  std::string client_nonce;
  std::string server_nonce;
  std::vector<std::string> cached_common_certs;
  std::unique_ptr<KeyExchange> client_key_exchange;
  std::string channel_id;
  bool x509_ecdsa_supported = false;
  std::string hkdf_input_suffix;
  std::string source_address_token;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_CRYPTO_CONFIG_H_
