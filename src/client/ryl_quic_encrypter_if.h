// The transport's crypto facade: static entry points that the rest of the
// system calls without knowing the cipher engine behind them.
#ifndef CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
#define CLIENT_RYL_QUIC_ENCRYPTER_IF_H_

#include <string>

class RylQuicEncrypterIF {
 public:
  // HMAC-SHA-256 keyed with the bytes of |key| over the bytes of |message|,
  // written into |output| as 64 lowercase hexadecimal characters; |output| is
  // emptied when the computation fails. Returns |output|. Neither the inputs
  // nor the hash are logged. No lock; any thread.
  static std::string& CaculatePinHashForOTAP(std::string& output, const std::string& key,
                                             const std::string& message);
};

#endif  // CLIENT_RYL_QUIC_ENCRYPTER_IF_H_
