// Tags of handshake messages and of the values they carry. The cipher and
// key-exchange tags live with the ciphers (quic/crypto/crypto_tags.h).
#ifndef NET_QUIC_CRYPTO_PROTOCOL_H_
#define NET_QUIC_CRYPTO_PROTOCOL_H_

#include <cstddef>

#include "quic/core/quic_tag.h"

namespace net {

// Message tags.
constexpr QuicTag kCHLO = MakeQuicTag('C', 'H', 'L', 'O');  // client hello
constexpr QuicTag kSHLO = MakeQuicTag('S', 'H', 'L', 'O');  // server hello
constexpr QuicTag kREJ = MakeQuicTag('R', 'E', 'J', '\0');  // reject

// The padding entry; its zero fourth byte sorts it before most tags.
constexpr QuicTag kPAD = MakeQuicTag('P', 'A', 'D', '\0');

// Configuration values (QuicConfig).
constexpr QuicTag kICSL = MakeQuicTag('I', 'C', 'S', 'L');  // idle connection state lifetime
constexpr QuicTag kSCLS = MakeQuicTag('S', 'C', 'L', 'S');  // silent close
constexpr QuicTag kMSPC = MakeQuicTag('M', 'S', 'P', 'C');  // max streams per connection
constexpr QuicTag kTCID = MakeQuicTag('T', 'C', 'I', 'D');  // bytes of connection id
constexpr QuicTag kIRTT = MakeQuicTag('I', 'R', 'T', 'T');  // initial RTT, microseconds
constexpr QuicTag kSFCW = MakeQuicTag('S', 'F', 'C', 'W');  // initial stream flow-control window
constexpr QuicTag kCFCW = MakeQuicTag('C', 'F', 'C', 'W');  // initial session flow-control window
constexpr QuicTag kSRBF = MakeQuicTag('S', 'R', 'B', 'F');  // socket receive buffer
constexpr QuicTag kCOPT = MakeQuicTag('C', 'O', 'P', 'T');  // connection options

// Other tags that DebugString renders specially.
constexpr QuicTag kSNI = MakeQuicTag('S', 'N', 'I', '\0');
constexpr QuicTag kUAID = MakeQuicTag('U', 'A', 'I', 'D');
constexpr QuicTag kVER = MakeQuicTag('V', 'E', 'R', '\0');
constexpr QuicTag kAEAD = MakeQuicTag('A', 'E', 'A', 'D');
constexpr QuicTag kPDMD = MakeQuicTag('P', 'D', 'M', 'D');
constexpr QuicTag kKEXS = MakeQuicTag('K', 'E', 'X', 'S');
constexpr QuicTag kSWND = MakeQuicTag('S', 'W', 'N', 'D');
constexpr QuicTag kSCFG = MakeQuicTag('S', 'C', 'F', 'G');

// At most this many entries in one message, the padding entry included.
constexpr size_t kMaxHandshakeEntries = 128;

// Handshake connection option slot i travels under kRylOptionTagBase + i
// (wire bytes 0x55 + i, 'S', 'R', 0x00).
constexpr QuicTag kRylOptionTagBase = 0x00525355;

// Tags whose values carry a key, a proof or a nonce. DebugString (which the
// crypto stream logs for every message) shows only their length. Add every
// new key-bearing tag here.
constexpr QuicTag kRedactedTags[] = {
    kRylOptionTagBase + 4,  // layer-one verify host id: host id AND layer-one key
    kRylOptionTagBase + 7,  // authentication nonce
    kRylOptionTagBase + 8,  // authentication proof
};

constexpr bool IsRedactedTag(QuicTag tag) {
  for (QuicTag redacted : kRedactedTags) {
    if (redacted == tag) return true;
  }
  return false;
}

static_assert(kPAD == 0x00444150 && kSNI == 0x00494E53 && kVER == 0x00524556);
static_assert(kICSL == 0x4C534349 && kSCLS == 0x534C4353 && kMSPC == 0x4350534D &&
              kTCID == 0x44494354 && kIRTT == 0x54545249 && kSFCW == 0x57434653 &&
              kCFCW == 0x57434643 && kSRBF == 0x46425253 && kCOPT == 0x54504F43);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_PROTOCOL_H_
