// One SM2 key agreement on the example curve of GB/T 32918, in calling
// order: SM2_kap_Init, SM2_kap_GetPub (swap static keys), SM2_kap_GetPub_R
// (swap R), SM2_kap_CalculateSharedKey. Any other order fails cleanly.
#ifndef NET_QUIC_CRYPTO_CURVE_SM2_KEY_EXCHANGE_H_
#define NET_QUIC_CRYPTO_CURVE_SM2_KEY_EXCHANGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quic/crypto/sm2_kap.h"
#include "quic/crypto/sm2_lib.h"

namespace net {

class CurveSm2KeyExchange {
 public:
  CurveSm2KeyExchange();
  ~CurveSm2KeyExchange();
  CurveSm2KeyExchange(const CurveSm2KeyExchange&) = delete;
  CurveSm2KeyExchange& operator=(const CurveSm2KeyExchange&) = delete;

  // Builds the curve and a fresh static key pair; any non-zero flag makes
  // this side the initiator.
  bool SM2_kap_Init(int is_initiator);
  // The own static public key, compressed (33 bytes).
  bool SM2_kap_GetPub(std::string* out) const;
  // Starts an agreement with the peer's static key; gives this side's R.
  bool SM2_kap_GetPub_R(std::string_view peer_pub, std::string* out_r);
  // The 32-byte shared key and the confirmation value to send to the peer.
  bool SM2_kap_CalculateSharedKey(std::string_view peer_r, std::string* shared_key,
                                  std::string* checksum);

  // The agreement state, for checking the peer's confirmation value.
  const SM2_KAP_CTX* kap_ctx() const { return ctx_.get(); }

 private:
  std::unique_ptr<SM2_KAP_CTX> ctx_;
  EcGroupPtr group_;
  std::unique_ptr<Sm2Key> key_;
  std::string my_pub_;
  int32_t shared_key_len_ = 0;
  int32_t is_initiator_ = 0;
  uint8_t my_r_[kSm2MaxPointSize] = {};
  size_t my_r_len_ = 0;
  uint8_t checksum_[EVP_MAX_MD_SIZE] = {};
  size_t checksum_len_ = 0;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CURVE_SM2_KEY_EXCHANGE_H_
