/*
 * Translates between certificate bytes and a (set hash, index) pair for one built-in table. The
 * constructor hashes the whole table, MatchCert finds a certificate's index if the given list
 * names that hash, and GetCert turns the pair back into bytes. The table's order fixes the indexes
 * and the hash, and the binary search depends on it.
 */
#include "quic/crypto/common_cert_set.h"

#include <cstring>

#include "quic/crypto/common_cert_data.h"

namespace net {

// Passing an earlier result as hash continues it over more data; zero length returns it unchanged.
uint64_t Fnv1a64(const uint8_t* data, size_t len, uint64_t hash) {
  for (size_t i = 0; i < len; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {

// memcmp over the shorter length, then the shorter one first: the order the
// certificates are stored in.
int CompareCerts(std::string_view a, const uint8_t* b, size_t b_len) {
  size_t n = a.size() < b_len ? a.size() : b_len;
  int c = n == 0 ? 0 : std::memcmp(a.data(), b, n);
  if (c != 0) return c;
  if (a.size() < b_len) return -1;
  return a.size() > b_len ? 1 : 0;
}

class CommonCertSetsImpl : public CommonCertSets {
 public:
  CommonCertSetsImpl() {
    // Hash over (length as LE32, bytes) per certificate, in order.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < kCommonCertCount; ++i) {
      // Hashing the lengths too keeps "ab","c" distinct from "a","bc".
      uint8_t len[4];
      for (int b = 0; b < 4; ++b) len[b] = static_cast<uint8_t>(kCommonCertLengths[i] >> (8 * b));
      hash = Fnv1a64(len, 4, hash);
      hash = Fnv1a64(kCommonCerts[i], kCommonCertLengths[i], hash);
    }
    set_hash_ = hash;
    for (int b = 0; b < 8; ++b) hash_bytes_[b] = static_cast<char>(hash >> (8 * b));
  }

  std::string_view GetCommonHashes() const override { return {hash_bytes_, 8}; }

  std::string_view GetCert(uint64_t hash, uint32_t index) const override {
    if (hash != set_hash_ || index >= kCommonCertCount) return {};
    return {reinterpret_cast<const char*>(kCommonCerts[index]), kCommonCertLengths[index]};
  }

  bool MatchCert(std::string_view cert, std::string_view common_set_hashes, uint64_t* out_hash,
                 uint32_t* out_index) const override {
    if (common_set_hashes.empty() || common_set_hashes.size() % 8 != 0) return false;
    for (size_t off = 0; off < common_set_hashes.size(); off += 8) {
      uint64_t hash = 0;
      // Starts at the last byte so that the first ends up lowest, matching hash_bytes_.
      for (int b = 7; b >= 0; --b) {
        hash = hash << 8 | static_cast<uint8_t>(common_set_hashes[off + b]);
      }
      if (hash != set_hash_) continue;
      size_t lo = 0, hi = kCommonCertCount - 1;
      while (hi >= lo) {
        size_t mid = lo + (hi - lo) / 2;
        int c = CompareCerts(cert, kCommonCerts[mid], kCommonCertLengths[mid]);
        if (c < 0) {
          // The indexes are unsigned: mid - 1 would wrap at 0 and the loop would run on.
          if (mid == 0) break;
          hi = mid - 1;
        } else if (c > 0) {
          lo = mid + 1;
        } else {
          *out_hash = hash;
          *out_index = static_cast<uint32_t>(mid);
          return true;
        }
      }
    }
    return false;
  }

 private:
  uint64_t set_hash_;
  char hash_bytes_[8];
};

}  // namespace

const CommonCertSets* CommonCertSets::GetInstance() {
  // Initialised once even under concurrent first calls, and never destroyed, so it stays usable
  // during exit.
  static const CommonCertSets* const instance = new CommonCertSetsImpl;
  return instance;
}

}  // namespace net
