// Peer public values through the key exchanges.
//
// C255: the first 32 bytes are a private key and the next 32 a peer value
// (zero-padded when short); our X25519 must agree with OpenSSL's, and the
// exchange must refuse exactly the wrong lengths and the all-zero products.
// The whole input is also offered as a peer value of any length.
//
// SM2: the first 33 bytes are the peer's static key (compressed) and the rest
// its R, given to one initiator whose key pair is made once per run.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "quic/crypto/curve25519.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/curve_sm2_key_exchange.h"

namespace net {
namespace {

// OpenSSL's X25519 for the same inputs; false when it finds an all-zero
// product.
bool OpensslX25519(const uint8_t scalar[kX25519Size], const uint8_t u[kX25519Size],
                   uint8_t out[kX25519Size]) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, kX25519Size);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, kX25519Size);
  if (own == nullptr || peer == nullptr) std::abort();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t length = kX25519Size;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out, &length) == 1 && length == kX25519Size;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return ok;
}

void CheckC255(std::string_view input) {
  uint8_t bytes[2 * kX25519Size] = {};
  std::memcpy(bytes, input.data(), std::min(input.size(), sizeof(bytes)));
  const uint8_t* scalar = bytes;
  const uint8_t* u = bytes + kX25519Size;

  uint8_t ours[kX25519Size];
  X25519(ours, scalar, u);
  uint8_t theirs[kX25519Size];
  const bool theirs_ok = OpensslX25519(scalar, u, theirs);
  uint8_t any = 0;
  for (uint8_t b : ours) any |= b;
  if (theirs_ok != (any != 0)) std::abort();
  if (theirs_ok && std::memcmp(ours, theirs, kX25519Size) != 0) std::abort();

  auto exchange = Curve25519KeyExchange::New(
      std::string_view(reinterpret_cast<const char*>(scalar), kX25519Size));
  if (!exchange) std::abort();
  std::string shared;
  const std::string_view peer(reinterpret_cast<const char*>(u), kX25519Size);
  if (exchange->CalculateSharedKey(peer, &shared) != theirs_ok) std::abort();
  if (theirs_ok && shared != std::string_view(reinterpret_cast<const char*>(ours), kX25519Size))
    std::abort();

  std::string untouched = "untouched";
  const bool whole_ok = exchange->CalculateSharedKey(input, &untouched);
  if (input.size() != kX25519Size && (whole_ok || untouched != "untouched")) std::abort();
}

CurveSm2KeyExchange& Sm2Initiator() {
  static CurveSm2KeyExchange* initiator = [] {
    auto* exchange = new CurveSm2KeyExchange;
    if (!exchange->SM2_kap_Init(1)) std::abort();
    return exchange;
  }();
  return *initiator;
}

void CheckSm2(std::string_view input) {
  constexpr size_t kCompressedPointSize = 33;
  CurveSm2KeyExchange& initiator = Sm2Initiator();
  std::string own_r;
  if (!initiator.SM2_kap_GetPub_R(input.substr(0, kCompressedPointSize), &own_r)) return;
  std::string shared;
  std::string checksum;
  const std::string_view peer_r =
      input.size() > kCompressedPointSize ? input.substr(kCompressedPointSize) : std::string_view();
  if (initiator.SM2_kap_CalculateSharedKey(peer_r, &shared, &checksum) &&
      (shared.size() != 32 || checksum.empty())) {
    std::abort();
  }
}

}  // namespace
}  // namespace net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refusals are logged at error level; keep the run quiet and fast.
  static const bool quiet = (base::SetMinLogLevel(base::LOG_FATAL), true);
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  net::CheckC255(input);
  net::CheckSm2(input);
  return 0;
}
