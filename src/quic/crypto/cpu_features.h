// The instruction-set extensions the crypto paths dispatch on, read once
// from CPUID (and XGETBV for the OS's AVX state). Both GCC and clang build
// it (clang's __builtin_cpu_supports knows neither VAES nor ADX).
#ifndef NET_QUIC_CRYPTO_CPU_FEATURES_H_
#define NET_QUIC_CRYPTO_CPU_FEATURES_H_

namespace net {

struct CpuFeatures {
  bool ssse3 = false;
  bool aesni = false;
  bool avx2 = false;  // and the OS saves the 256-bit registers
  bool vaes = false;  // likewise
  bool bmi1 = false;
  bool bmi2 = false;
  bool adx = false;
};

const CpuFeatures& GetCpuFeatures();

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CPU_FEATURES_H_
