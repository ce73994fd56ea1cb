// The text of OpenSSL's first queued error, for log lines.
#ifndef NET_QUIC_CRYPTO_OPENSSL_ERROR_H_
#define NET_QUIC_CRYPTO_OPENSSL_ERROR_H_

#include <string>

namespace net {

// "<error string> err_no:<code> " for the first queued error, then clears
// the queue. Empty (and logged) when there is none. Thread-safe: the text is
// rendered into a local buffer.
std::string OpenSslErrorText();

}  // namespace net

#endif  // NET_QUIC_CRYPTO_OPENSSL_ERROR_H_
