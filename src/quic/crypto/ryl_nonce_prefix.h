// The 4-byte nonce prefixes of the system's AES-128-GCM keys. Both ends of
// every connection must use the same values, so they are fixed here rather
// than carried by a device setting; a GCM nonce prefix is no secret. Nonces
// under one key stay unique through the packet number that follows the
// prefix (the two directions of a connection number their packets from
// disjoint ranges).
#ifndef NET_QUIC_CRYPTO_RYL_NONCE_PREFIX_H_
#define NET_QUIC_CRYPTO_RYL_NONCE_PREFIX_H_

#include <string_view>

namespace net {

// Prefix of the packet keys that a session installs on its connection.
inline constexpr std::string_view kSessionNoncePrefix{"RyQs", 4};
// Prefix of the process-wide crypto engine's key.
inline constexpr std::string_view kEngineNoncePrefix{"RyEn", 4};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_RYL_NONCE_PREFIX_H_
