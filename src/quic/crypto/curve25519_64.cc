// The X25519 field on four 64-bit limbs. This file alone is compiled with
// -mbmi2 -madx, and only called once the CPU is known to have them.
//
// An element is any 256-bit number; its value is that number mod
// p = 2^255 - 19. Since 2^256 = 38 mod p, a carry out of the top limb
// comes back as 38 at the bottom; only ToBytes reduces fully.
#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

#include "quic/crypto/curve25519_ladder.h"
#include "quic/crypto/curve25519_paths.h"

namespace net {
namespace {

using u64 = unsigned long long;  // the intrinsics' limb type

// t0..t3 += RAX (at most 39 * 38); a carry out of the top comes back as 38,
// which cannot carry again (the words above the lowest are then zero); the
// result goes to h.
#define OXA_X25519_FOLD_AND_STORE     \
  "addq %%rax, %[t0]\n\t"           \
  "adcq $0, %[t1]\n\t"              \
  "adcq $0, %[t2]\n\t"              \
  "adcq $0, %[t3]\n\t"              \
  "sbbq %%rax, %%rax\n\t"           \
  "andq $38, %%rax\n\t"             \
  "addq %%rax, %[t0]\n\t"           \
  "movq %[t0], 0(%[h])\n\t"         \
  "movq %[t1], 8(%[h])\n\t"         \
  "movq %[t2], 16(%[h])\n\t"        \
  "movq %[t3], 24(%[h])\n\t"

// The 512-bit t0..t7 reduced: t0..t3 += 38 * t4..t7 (t4 then takes the
// top word, below 40), and that folded as well; the result goes to h.
#define OXA_X25519_REDUCE_AND_STORE \
  "movl $38, %%edx\n\t" \
  "xorl %%eax, %%eax\n\t" \
  "mulxq %[t4], %%rax, %%rcx\n\t" \
  "adcxq %%rax, %[t0]\n\t" \
  "adoxq %%rcx, %[t1]\n\t" \
  "mulxq %[t5], %%rax, %%rcx\n\t" \
  "adcxq %%rax, %[t1]\n\t" \
  "adoxq %%rcx, %[t2]\n\t" \
  "mulxq %[t6], %%rax, %%rcx\n\t" \
  "adcxq %%rax, %[t2]\n\t" \
  "adoxq %%rcx, %[t3]\n\t" \
  "mulxq %[t7], %%rax, %%rcx\n\t" \
  "adcxq %%rax, %[t3]\n\t" \
  "movq $0, %[t4]\n\t" \
  "adoxq %%rcx, %[t4]\n\t" \
  "adcq $0, %[t4]\n\t" \
  "imulq $38, %[t4], %%rax\n\t" \
  OXA_X25519_FOLD_AND_STORE

struct Field64 {
  struct Fe {
    u64 v[4];
  };

  static Fe Zero() { return {{0, 0, 0, 0}}; }
  static Fe One() { return {{1, 0, 0, 0}}; }

  static void FromBytes(Fe* h, const uint8_t s[32]) {
    std::memcpy(h->v, s, 32);  // x86-64 is little-endian
    h->v[3] &= 0x7FFFFFFFFFFFFFFFull;
  }

  // h = f * g. The 512-bit product row by row, f[i] in RDX for MULX: the
  // low halves of a row go on the CF chain (ADCX), the high halves on the
  // OF chain (ADOX), so both run side by side; then low + 38 * high, and a
  // carry out of the top folds back as 38 (twice at most). The compiler's
  // intrinsics cannot keep the two flag chains apart, hence the assembly.
  static void Mul(Fe* h, const Fe& f, const Fe& g) {
    u64 t0, t1, t2, t3, t4, t5, t6, t7;
    // One row: t[i..i+4] += f_i * g, t[i+4] new.
#define OXA_X25519_ROW(fi, ti, ti1, ti2, ti3, ti4)            \
  "movq " fi ", %%rdx\n\t"                                    \
  "xorl %%eax, %%eax\n\t"                                     \
  "mulxq 0(%[g]), %%rax, %%rcx\n\t"                           \
  "adcxq %%rax, " ti "\n\t"                                   \
  "adoxq %%rcx, " ti1 "\n\t"                                  \
  "mulxq 8(%[g]), %%rax, %%rcx\n\t"                           \
  "adcxq %%rax, " ti1 "\n\t"                                  \
  "adoxq %%rcx, " ti2 "\n\t"                                  \
  "mulxq 16(%[g]), %%rax, %%rcx\n\t"                          \
  "adcxq %%rax, " ti2 "\n\t"                                  \
  "adoxq %%rcx, " ti3 "\n\t"                                  \
  "mulxq 24(%[g]), %%rax, %%rcx\n\t"                          \
  "adcxq %%rax, " ti3 "\n\t"                                  \
  "movq $0, " ti4 "\n\t"                                      \
  "adoxq %%rcx, " ti4 "\n\t"                                  \
  "adcq $0, " ti4 "\n\t"
    __asm__ volatile(
        // Row 0 into t0..t4.
        "movq 0(%[f]), %%rdx\n\t"
        "mulxq 0(%[g]), %[t0], %[t1]\n\t"
        "mulxq 8(%[g]), %%rax, %[t2]\n\t"
        "addq %%rax, %[t1]\n\t"
        "mulxq 16(%[g]), %%rax, %[t3]\n\t"
        "adcq %%rax, %[t2]\n\t"
        "mulxq 24(%[g]), %%rax, %[t4]\n\t"
        "adcq %%rax, %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        OXA_X25519_ROW("8(%[f])", "%[t1]", "%[t2]", "%[t3]", "%[t4]", "%[t5]")
        OXA_X25519_ROW("16(%[f])", "%[t2]", "%[t3]", "%[t4]", "%[t5]", "%[t6]")
        OXA_X25519_ROW("24(%[f])", "%[t3]", "%[t4]", "%[t5]", "%[t6]", "%[t7]")
        OXA_X25519_REDUCE_AND_STORE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7)
        : [f] "r"(f.v), [g] "r"(g.v), [h] "r"(h->v)
        : "rax", "rcx", "rdx", "cc", "memory");
#undef OXA_X25519_ROW
  }

  // h = f^2: the six cross products once, doubled by an add chain, then
  // the four squares on the diagonal; reduced as in Mul.
  static void Sqr(Fe* h, const Fe& f) {
    u64 t0, t1, t2, t3, t4, t5, t6, t7;
    __asm__ volatile(
        "movq 0(%[f]), %%rdx\n\t"
        "mulxq 8(%[f]), %[t1], %[t2]\n\t"
        "mulxq 16(%[f]), %%rax, %[t3]\n\t"
        "addq %%rax, %[t2]\n\t"
        "mulxq 24(%[f]), %%rax, %[t4]\n\t"
        "adcq %%rax, %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[f]), %%rdx\n\t"
        "xorl %%eax, %%eax\n\t"
        "mulxq 16(%[f]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %[t3]\n\t"
        "adoxq %%rcx, %[t4]\n\t"
        "mulxq 24(%[f]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %[t4]\n\t"
        "movq $0, %[t5]\n\t"
        "adoxq %%rcx, %[t5]\n\t"
        "adcq $0, %[t5]\n\t"
        "movq 16(%[f]), %%rdx\n\t"
        "mulxq 24(%[f]), %%rax, %[t6]\n\t"
        "addq %%rax, %[t5]\n\t"
        "adcq $0, %[t6]\n\t"
        // Doubled; t7 takes the carry.
        "addq %[t1], %[t1]\n\t"
        "adcq %[t2], %[t2]\n\t"
        "adcq %[t3], %[t3]\n\t"
        "adcq %[t4], %[t4]\n\t"
        "adcq %[t5], %[t5]\n\t"
        "adcq %[t6], %[t6]\n\t"
        "movq $0, %[t7]\n\t"
        "adcq $0, %[t7]\n\t"
        // Plus the squares, one carry chain (MULX leaves the flags alone).
        "movq 0(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %%rax\n\t"
        "addq %%rax, %[t1]\n\t"
        "movq 8(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %[t2]\n\t"
        "adcq %%rcx, %[t3]\n\t"
        "movq 16(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %[t4]\n\t"
        "adcq %%rcx, %[t5]\n\t"
        "movq 24(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %[t6]\n\t"
        "adcq %%rcx, %[t7]\n\t"
        OXA_X25519_REDUCE_AND_STORE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7)
        : [f] "r"(f.v), [h] "r"(h->v)
        : "rax", "rcx", "rdx", "cc", "memory");
  }

  // h = f + g; a carry out of the top comes back as 38.
  static void Add(Fe* h, const Fe& f, const Fe& g) {
    u64 t0, t1, t2, t3;
    __asm__ volatile(
        "movq 0(%[f]), %[t0]\n\t"
        "addq 0(%[g]), %[t0]\n\t"
        "movq 8(%[f]), %[t1]\n\t"
        "adcq 8(%[g]), %[t1]\n\t"
        "movq 16(%[f]), %[t2]\n\t"
        "adcq 16(%[g]), %[t2]\n\t"
        "movq 24(%[f]), %[t3]\n\t"
        "adcq 24(%[g]), %[t3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        OXA_X25519_FOLD_AND_STORE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
        : [f] "r"(f.v), [g] "r"(g.v), [h] "r"(h->v)
        : "rax", "cc", "memory");
  }

  // h = f - g; a borrow out of the top means 2^256 too many, so 38 less.
  static void Sub(Fe* h, const Fe& f, const Fe& g) {
    u64 t0, t1, t2, t3;
    __asm__ volatile(
        "movq 0(%[f]), %[t0]\n\t"
        "subq 0(%[g]), %[t0]\n\t"
        "movq 8(%[f]), %[t1]\n\t"
        "sbbq 8(%[g]), %[t1]\n\t"
        "movq 16(%[f]), %[t2]\n\t"
        "sbbq 16(%[g]), %[t2]\n\t"
        "movq 24(%[f]), %[t3]\n\t"
        "sbbq 24(%[g]), %[t3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "subq %%rax, %[t0]\n\t"
        "sbbq $0, %[t1]\n\t"
        "sbbq $0, %[t2]\n\t"
        "sbbq $0, %[t3]\n\t"
        // A second borrow leaves the low word far above 38.
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "subq %%rax, %[t0]\n\t"
        "movq %[t0], 0(%[h])\n\t"
        "movq %[t1], 8(%[h])\n\t"
        "movq %[t2], 16(%[h])\n\t"
        "movq %[t3], 24(%[h])\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3)
        : [f] "r"(f.v), [g] "r"(g.v), [h] "r"(h->v)
        : "rax", "cc", "memory");
  }

  // sum = f + g and diff = f - g in one pass over the inputs (the ladder
  // needs both of three pairs), folded as in Add and Sub.
  static void AddSub(Fe* sum, Fe* diff, const Fe& f, const Fe& g) {
    u64 a0, a1, a2, a3, s0, s1, s2, s3;
    __asm__ volatile(
        "movq 0(%[f]), %[a0]\n\t"
        "movq 8(%[f]), %[a1]\n\t"
        "movq 16(%[f]), %[a2]\n\t"
        "movq 24(%[f]), %[a3]\n\t"
        "movq %[a0], %[s0]\n\t"
        "movq %[a1], %[s1]\n\t"
        "movq %[a2], %[s2]\n\t"
        "movq %[a3], %[s3]\n\t"
        "addq 0(%[g]), %[a0]\n\t"
        "adcq 8(%[g]), %[a1]\n\t"
        "adcq 16(%[g]), %[a2]\n\t"
        "adcq 24(%[g]), %[a3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "addq %%rax, %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "adcq $0, %[a3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "addq %%rax, %[a0]\n\t"
        "subq 0(%[g]), %[s0]\n\t"
        "sbbq 8(%[g]), %[s1]\n\t"
        "sbbq 16(%[g]), %[s2]\n\t"
        "sbbq 24(%[g]), %[s3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "subq %%rax, %[s0]\n\t"
        "sbbq $0, %[s1]\n\t"
        "sbbq $0, %[s2]\n\t"
        "sbbq $0, %[s3]\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andq $38, %%rax\n\t"
        "subq %%rax, %[s0]\n\t"
        "movq %[a0], 0(%[sum])\n\t"
        "movq %[a1], 8(%[sum])\n\t"
        "movq %[a2], 16(%[sum])\n\t"
        "movq %[a3], 24(%[sum])\n\t"
        "movq %[s0], 0(%[diff])\n\t"
        "movq %[s1], 8(%[diff])\n\t"
        "movq %[s2], 16(%[diff])\n\t"
        "movq %[s3], 24(%[diff])\n\t"
        : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [s0] "=&r"(s0),
          [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3)
        : [f] "r"(f.v), [g] "r"(g.v), [sum] "r"(sum->v), [diff] "r"(diff->v)
        : "rax", "cc", "memory");
  }

  // h = f * 121665.
  static void MulA24(Fe* h, const Fe& f) {
    u64 t0, t1, t2, t3, t4;
    __asm__ volatile(
        "movl $121665, %%edx\n\t"
        "mulxq 0(%[f]), %[t0], %[t1]\n\t"
        "mulxq 8(%[f]), %%rax, %[t2]\n\t"
        "addq %%rax, %[t1]\n\t"
        "mulxq 16(%[f]), %%rax, %[t3]\n\t"
        "adcq %%rax, %[t2]\n\t"
        "mulxq 24(%[f]), %%rax, %[t4]\n\t"
        "adcq %%rax, %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "imulq $38, %[t4], %%rax\n\t"
        OXA_X25519_FOLD_AND_STORE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4)
        : [f] "r"(f.v), [h] "r"(h->v)
        : "rax", "rdx", "cc", "memory");
  }

  // Fully reduced, 32 little-endian bytes.
  static void ToBytes(uint8_t s[32], const Fe& f) {
    u64 r[4];
    std::memcpy(r, f.v, sizeof(r));
    // Bit 255 back in as 19: now below 2^255 + 19 * 2.
    u64 top = r[3] >> 63;
    r[3] &= 0x7FFFFFFFFFFFFFFFull;
    unsigned char cf = _addcarryx_u64(0, r[0], top * 19, &r[0]);
    cf = _addcarryx_u64(cf, r[1], 0, &r[1]);
    cf = _addcarryx_u64(cf, r[2], 0, &r[2]);
    cf = _addcarryx_u64(cf, r[3], 0, &r[3]);
    // r >= p exactly when r + 19 reaches 2^255; then r - p = r + 19 - 2^255.
    u64 q[4];
    cf = _addcarryx_u64(0, r[0], 19, &q[0]);
    cf = _addcarryx_u64(cf, r[1], 0, &q[1]);
    cf = _addcarryx_u64(cf, r[2], 0, &q[2]);
    cf = _addcarryx_u64(cf, r[3], 0, &q[3]);
    const u64 mask = 0 - (q[3] >> 63);
    q[3] &= 0x7FFFFFFFFFFFFFFFull;
    for (int i = 0; i < 4; ++i) r[i] = (q[i] & mask) | (r[i] & ~mask);
    std::memcpy(s, r, 32);
    OPENSSL_cleanse(r, sizeof(r));
    OPENSSL_cleanse(q, sizeof(q));
  }

  static void CSwap(Fe* f, Fe* g, uint64_t swap) {
    const u64 mask = 0 - static_cast<u64>(swap);
    for (int i = 0; i < 4; ++i) {
      const u64 x = mask & (f->v[i] ^ g->v[i]);
      f->v[i] ^= x;
      g->v[i] ^= x;
    }
  }
};

}  // namespace

#undef OXA_X25519_FOLD_AND_STORE
#undef OXA_X25519_REDUCE_AND_STORE

void X25519Limbs64(uint8_t out[kX25519Size], const uint8_t k[kX25519Size],
                   const uint8_t u[kX25519Size]) {
  X25519Ladder<Field64>::Run(out, k, u);
}

}  // namespace net
