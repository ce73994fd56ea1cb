// Built-in certificate-authority certificates that handshakes may refer to
// by (set hash, index) instead of sending them.
#ifndef NET_QUIC_CRYPTO_COMMON_CERT_SET_H_
#define NET_QUIC_CRYPTO_COMMON_CERT_SET_H_

#include <cstdint>
#include <string_view>

namespace net {

class CommonCertSets {
 public:
  virtual ~CommonCertSets() = default;

  // Never null, never deleted (read-only and shared by every session).
  static const CommonCertSets* GetInstance();

  // The hash of each set held, 8 little-endian bytes per set.
  virtual std::string_view GetCommonHashes() const = 0;
  // The certificate, or empty for an unknown hash or an index out of range.
  virtual std::string_view GetCert(uint64_t hash, uint32_t index) const = 0;
  // Looks |cert| up in the sets named by |common_set_hashes| (8 bytes each);
  // on success sets |*out_hash| and |*out_index|, otherwise leaves them.
  virtual bool MatchCert(std::string_view cert, std::string_view common_set_hashes,
                         uint64_t* out_hash, uint32_t* out_index) const = 0;
};

// FNV-1a, 64 bits.
uint64_t Fnv1a64(const uint8_t* data, size_t len, uint64_t hash = 0xcbf29ce484222325ull);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_COMMON_CERT_SET_H_
