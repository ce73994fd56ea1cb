// The built-in common certificate set: DER certificates in MatchCert order,
// generated at build time from common_certs/*.der.
#ifndef NET_QUIC_CRYPTO_COMMON_CERT_DATA_H_
#define NET_QUIC_CRYPTO_COMMON_CERT_DATA_H_

#include <cstddef>
#include <cstdint>

namespace net {

extern const size_t kCommonCertCount;
extern const uint8_t* const kCommonCerts[];
extern const size_t kCommonCertLengths[];

}  // namespace net

#endif  // NET_QUIC_CRYPTO_COMMON_CERT_DATA_H_
