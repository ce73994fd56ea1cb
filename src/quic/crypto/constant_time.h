// Marks for the constant-time check (tests/quic/crypto/constant_time_main.cc
// runs the ciphers under valgrind's memcheck with the secrets marked
// undefined, so that any branch or address that depends on them is
// reported). A value that is public by design, such as whether a tag
// matched, is declared so before it is branched on. Outside valgrind the
// declaration is a few no-op instructions; without valgrind's header it is
// nothing.
#ifndef NET_QUIC_CRYPTO_CONSTANT_TIME_H_
#define NET_QUIC_CRYPTO_CONSTANT_TIME_H_

#include <cstddef>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define OXA_HAVE_MEMCHECK_H 1
#endif

namespace net {

inline void DeclarePublic(const void* data, size_t len) {
#ifdef OXA_HAVE_MEMCHECK_H
  (void)VALGRIND_MAKE_MEM_DEFINED(data, len);
#else
  (void)data;
  (void)len;
#endif
}

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CONSTANT_TIME_H_
