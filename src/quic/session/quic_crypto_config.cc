/*
 * Starts a config with empty tag lists and the common certificate sets already set.
 */
#include "quic/session/quic_crypto_config.h"

#include "quic/crypto/common_cert_set.h"
#include "quic/crypto/key_exchange.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {

QuicCryptoConfig::QuicCryptoConfig() : common_cert_sets(CommonCertSets::GetInstance()) {}

QuicCryptoConfig::~QuicCryptoConfig() = default;

QuicCryptoNegotiatedParameters::QuicCryptoNegotiatedParameters() = default;

// Defined here because the unique_ptr members need complete cipher and key-exchange types to
// delete, which the header only forward-declares.
QuicCryptoNegotiatedParameters::~QuicCryptoNegotiatedParameters() = default;

}  // namespace net
