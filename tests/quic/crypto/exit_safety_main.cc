// Holds the OpenSSL-backed crypto objects as statics, the way the transport
// crypto context does, uses them once and exits: destruction at exit must
// come before OpenSSL's own clean-up (status 0, clean under ASan).
#include <cstdio>
#include <string>

#include "quic/crypto/aes_128_gcm_12_decrypter.h"
#include "quic/crypto/aes_128_gcm_12_encrypter.h"
#include "quic/crypto/curve_sm2_key_exchange.h"

namespace {

net::Aes128Gcm12Encrypter g_encrypter;
net::Aes128Gcm12Decrypter g_decrypter;
net::CurveSm2KeyExchange g_sm2;

}  // namespace

int main() {
  const std::string key(16, 'k');
  if (!g_encrypter.SetKey(key) || !g_decrypter.SetKey(key) ||
      !g_encrypter.SetNoncePrefix("abcd") || !g_decrypter.SetNoncePrefix("abcd")) {
    std::fprintf(stderr, "key set-up failed\n");
    return 1;
  }
  char sealed[64], opened[64];
  size_t sealed_len = 0, opened_len = 0;
  if (!g_encrypter.EncryptPacket(1, "aad", "hello", sealed, &sealed_len, sizeof(sealed)) ||
      !g_decrypter.DecryptPacket(1, "aad", std::string_view(sealed, sealed_len), opened,
                                 &opened_len, sizeof(opened)) ||
      std::string(opened, opened_len) != "hello") {
    std::fprintf(stderr, "seal/open failed\n");
    return 1;
  }
  if (!g_sm2.SM2_kap_Init(1)) {
    std::fprintf(stderr, "SM2_kap_Init failed\n");
    return 1;
  }
  return 0;
}
