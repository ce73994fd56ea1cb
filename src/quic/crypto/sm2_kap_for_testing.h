// Test-only entry to the SM2 agreement: other digests and a fixed r, so the
// worked example of GB/T 32918.3 can be reproduced. Production code never
// includes this header.
#ifndef NET_QUIC_CRYPTO_SM2_KAP_FOR_TESTING_H_
#define NET_QUIC_CRYPTO_SM2_KAP_FOR_TESTING_H_

#include "quic/crypto/sm2_kap.h"

namespace net {

// As SM2_KAP_CTX_init, with |digests| and, when |fixed_r| is not null, that r
// (borrowed; it must outlive the agreement) in place of a random one.
bool SM2_KAP_CTX_init_for_testing(SM2_KAP_CTX* ctx, const Sm2DigestSet& digests,
                                  const BIGNUM* fixed_r, const Sm2Key& my_key,
                                  const Sm2Key& peer_key, int is_initiator, int do_checksum);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM2_KAP_FOR_TESTING_H_
