/*
 * Queries CPUID on the first call and caches the result; a leaf the processor lacks leaves its
 * flags false.
 */
#include "quic/crypto/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace net {
namespace {

// XCR0 bits 1 and 2: the OS saves the SSE and AVX register state.
bool OsSavesAvxState() {
  uint32_t eax, edx;
  __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (eax & 6) == 6;
}

CpuFeatures Detect() {
  CpuFeatures f;
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.ssse3 = (ecx >> 9) & 1;
  f.aesni = (ecx >> 25) & 1;
  // Bit 27 says the OS has enabled XGETBV, which faults otherwise, so OsSavesAvxState has to stay
  // last in this chain.
  const bool avx = ((ecx >> 27) & 1) && ((ecx >> 28) & 1) && OsSavesAvxState();
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  f.bmi1 = (ebx >> 3) & 1;
  f.avx2 = avx && ((ebx >> 5) & 1);
  f.bmi2 = (ebx >> 8) & 1;
  f.adx = (ebx >> 19) & 1;
  f.vaes = avx && ((ecx >> 9) & 1);
  return f;
}

}  // namespace

const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}

}  // namespace net
