// The X25519 Montgomery ladder of RFC 7748 over a field type F, shared by
// the field implementations (curve25519.cc, curve25519_64.cc). Include it
// only from those: it has internal linkage, so each unit gets code for its
// own instruction set.
//
// F provides: a value type F::Fe; Zero/One; FromBytes (drops bit 255);
// ToBytes (fully reduced); Add, Sub, AddSub (both of one pair), Mul, Sqr,
// MulA24 (times 121665); CSwap (by a 0/1 word, masked, no branch).
#ifndef NET_QUIC_CRYPTO_CURVE25519_LADDER_H_
#define NET_QUIC_CRYPTO_CURVE25519_LADDER_H_

#include <openssl/crypto.h>

#include <cstdint>

namespace net {
namespace {

template <class F>
struct X25519Ladder {
  using Fe = typename F::Fe;

  static void SqrTimes(Fe* h, const Fe& f, int n) {
    F::Sqr(h, f);
    for (int i = 1; i < n; ++i) F::Sqr(h, *h);
  }

  // z^(p - 2) = z^(2^255 - 21), by a fixed chain.
  static void Invert(Fe* out, const Fe& z) {
    struct Powers {
      Fe z2, z9, z11, t, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0;
    } w;
    F::Sqr(&w.z2, z);                     // 2
    SqrTimes(&w.t, w.z2, 2);              // 8
    F::Mul(&w.z9, w.t, z);                // 9
    F::Mul(&w.z11, w.z9, w.z2);           // 11
    F::Sqr(&w.t, w.z11);                  // 22
    F::Mul(&w.z2_5_0, w.t, w.z9);         // 2^5 - 1
    SqrTimes(&w.t, w.z2_5_0, 5);
    F::Mul(&w.z2_10_0, w.t, w.z2_5_0);    // 2^10 - 1
    SqrTimes(&w.t, w.z2_10_0, 10);
    F::Mul(&w.z2_20_0, w.t, w.z2_10_0);   // 2^20 - 1
    SqrTimes(&w.t, w.z2_20_0, 20);
    F::Mul(&w.t, w.t, w.z2_20_0);         // 2^40 - 1
    SqrTimes(&w.t, w.t, 10);
    F::Mul(&w.z2_50_0, w.t, w.z2_10_0);   // 2^50 - 1
    SqrTimes(&w.t, w.z2_50_0, 50);
    F::Mul(&w.z2_100_0, w.t, w.z2_50_0);  // 2^100 - 1
    SqrTimes(&w.t, w.z2_100_0, 100);
    F::Mul(&w.t, w.t, w.z2_100_0);        // 2^200 - 1
    SqrTimes(&w.t, w.t, 50);
    F::Mul(&w.t, w.t, w.z2_50_0);         // 2^250 - 1
    SqrTimes(&w.t, w.t, 5);               // 2^255 - 32
    F::Mul(out, w.t, w.z11);              // 2^255 - 21
    OPENSSL_cleanse(&w, sizeof(w));
  }

  // out = X25519(k, u) for an already clamped scalar k.
  static void Run(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]) {
    struct State {
      Fe x1, x2, z2, x3, z3;
      Fe a, aa, b, bb, e, c, d, da, cb, t, u;
    } s;
    F::FromBytes(&s.x1, u);
    s.x2 = F::One();
    s.z2 = F::Zero();
    s.x3 = s.x1;
    s.z3 = F::One();
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
      const uint64_t bit = (k[pos >> 3] >> (pos & 7)) & 1;
      swap ^= bit;
      F::CSwap(&s.x2, &s.x3, swap);
      F::CSwap(&s.z2, &s.z3, swap);
      swap = bit;

      // RFC 7748's step, ordered so that neighbouring operations do not
      // wait for each other.
      F::AddSub(&s.a, &s.b, s.x2, s.z2);
      F::AddSub(&s.c, &s.d, s.x3, s.z3);
      F::Sqr(&s.aa, s.a);
      F::Sqr(&s.bb, s.b);
      F::Mul(&s.da, s.d, s.a);
      F::Mul(&s.cb, s.c, s.b);
      F::Sub(&s.e, s.aa, s.bb);
      F::AddSub(&s.t, &s.u, s.da, s.cb);
      F::Mul(&s.x2, s.aa, s.bb);
      F::MulA24(&s.a, s.e);
      F::Sqr(&s.x3, s.t);
      F::Sqr(&s.u, s.u);
      F::Add(&s.a, s.aa, s.a);
      F::Mul(&s.z3, s.x1, s.u);
      F::Mul(&s.z2, s.e, s.a);
    }
    F::CSwap(&s.x2, &s.x3, swap);
    F::CSwap(&s.z2, &s.z3, swap);

    Invert(&s.z2, s.z2);
    F::Mul(&s.x2, s.x2, s.z2);
    F::ToBytes(out, s.x2);
    // Every ladder value follows from the secret scalar.
    OPENSSL_cleanse(&s, sizeof(s));
    OPENSSL_cleanse(&swap, sizeof(swap));
  }
};

}  // namespace
}  // namespace net

#endif  // NET_QUIC_CRYPTO_CURVE25519_LADDER_H_
