// Tags of the packet ciphers and key exchanges.
#ifndef NET_QUIC_CRYPTO_CRYPTO_TAGS_H_
#define NET_QUIC_CRYPTO_CRYPTO_TAGS_H_

#include "quic/core/quic_tag.h"

namespace net {

constexpr QuicTag kAESG = MakeQuicTag('A', 'E', 'S', 'G');  // AES-128-GCM, 12-byte tag
constexpr QuicTag kCC12 = MakeQuicTag('C', 'C', '1', '2');  // served by the AES-128-GCM classes
constexpr QuicTag kSM4G = MakeQuicTag('S', 'M', '4', 'G');  // SM4 counter mode + HMAC-SM3 tag
constexpr QuicTag kNULN = MakeQuicTag('N', 'U', 'L', 'N');  // null cipher, no integrity
constexpr QuicTag kC255 = MakeQuicTag('C', '2', '5', '5');  // Curve25519 key exchange

static_assert(kAESG == 0x47534541 && kCC12 == 0x32314343 && kSM4G == 0x47344D53 &&
              kNULN == 0x4E4C554E && kC255 == 0x35353243);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CRYPTO_TAGS_H_
