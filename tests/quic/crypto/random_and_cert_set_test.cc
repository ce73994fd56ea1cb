/*
 * Tests the random source and the built-in set of common certificates, both reached through
 * process-wide instances. The set's own hash, read by SetHash, is the key for the lookups, and
 * HashBytes turns it back into the byte form that MatchCert takes as a list. The python oracle
 * supplies independent values for the hash and the certificate files.
 */
#include "quic/crypto/common_cert_set.h"
#include "quic/crypto/quic_random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quic/crypto/crypto_test_util.h"

namespace net::test {
namespace {

constexpr size_t kCertCount = 62;

std::string CertDir() { return OXA_COMMON_CERT_DIR; }

// Writes the lowest byte first: 0x0102 becomes 02 01 and six zero bytes. Hashes in a list are
// simply joined in this form.
std::string HashBytes(uint64_t hash) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(hash >> (8 * i));
  return s;
}

uint64_t SetHash() {
  std::string_view bytes = CommonCertSets::GetInstance()->GetCommonHashes();
  EXPECT_EQ(8u, bytes.size());
  uint64_t hash = 0;
  // Goes from the last byte to the first to undo the little-endian order. The cast stops a byte
  // above 0x7F from being sign-extended into the higher bits.
  for (int i = 7; i >= 0; --i) hash = hash << 8 | static_cast<uint8_t>(bytes[i]);
  return hash;
}

TEST(QuicRandomTest, FillsBuffersAndLeavesEmptyOnesAlone) {
  QuicRandom* random = QuicRandom::GetInstance();
  uint8_t pattern[16];
  std::memset(pattern, 0xA5, sizeof(pattern));
  // A length of zero must write nothing, which the fixed pattern reveals.
  random->RandBytes(pattern, 0);
  for (uint8_t b : pattern) EXPECT_EQ(0xA5, b);

  uint8_t a[32], b[32];
  random->RandBytes(a, sizeof(a));
  random->RandBytes(b, sizeof(b));
  // Two honest 32-byte draws are equal with a chance of 2^-256, so equality means a fault.
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  EXPECT_NE(random->RandUint64(), random->RandUint64());
}

TEST(QuicRandomTest, RacingFirstCallsGetOneObject) {
  constexpr int kThreads = 16;
  std::vector<QuicRandom*> randoms(kThreads);
  std::vector<const CommonCertSets*> sets(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot, so the vectors need no lock; they are read after all
    // threads have been joined.
    threads.emplace_back([&, i] {
      randoms[i] = QuicRandom::GetInstance();
      sets[i] = CommonCertSets::GetInstance();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(randoms[0], randoms[i]);
    EXPECT_EQ(sets[0], sets[i]);
  }
  EXPECT_NE(nullptr, randoms[0]);
  EXPECT_NE(nullptr, sets[0]);
}

TEST(CommonCertSetsTest, Fnv1a64KnownValues) {
  // Empty input returns the FNV-1a starting value, and the null pointer must not be read.
  EXPECT_EQ(0xcbf29ce484222325ull, Fnv1a64(nullptr, 0));
  EXPECT_EQ(0xaf63dc4c8601ec8cull, Fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1));
  EXPECT_EQ(0x85944171f73967e8ull, Fnv1a64(reinterpret_cast<const uint8_t*>("foobar"), 6));
}

TEST(CommonCertSetsTest, SetHashMatchesTheCommittedFiles) {
  // Sixteen digits and the terminator; the zero padding keeps leading zeros.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(SetHash()));
  EXPECT_EQ(RunOracle({"cert-set-hash", CertDir()}), hex);
}

TEST(CommonCertSetsTest, FilesAreCaCertificatesInTheSizeRange) {
  std::string report = RunOracle({"x509-check", CertDir()});
  std::istringstream lines(report);
  std::string name, verdict;
  size_t size = 0, count = 0;
  const CommonCertSets* sets = CommonCertSets::GetInstance();
  // Reading stops at the end or at the first line that does not parse. The count after the loop
  // catches a report that is empty or breaks off early.
  while (lines >> name >> size >> verdict) {
    SCOPED_TRACE(name);
    EXPECT_EQ("ca", verdict);
    EXPECT_GE(size, 897u);
    EXPECT_LE(size, 1770u);
    // The embedded array holds the files in name order.
    EXPECT_EQ(size, sets->GetCert(SetHash(), static_cast<uint32_t>(count)).size());
    ++count;
  }
  EXPECT_EQ(kCertCount, count);
}

TEST(CommonCertSetsTest, GetCertBounds) {
  const CommonCertSets* sets = CommonCertSets::GetInstance();
  uint64_t hash = SetHash();
  EXPECT_FALSE(sets->GetCert(hash, kCertCount - 1).empty());
  EXPECT_TRUE(sets->GetCert(hash, kCertCount).empty());
  // Index 0 is valid, so only the unknown hash can make this empty.
  EXPECT_TRUE(sets->GetCert(hash + 1, 0).empty());
}

TEST(CommonCertSetsTest, MatchCertFindsEveryCertificateAndNothingElse) {
  const CommonCertSets* sets = CommonCertSets::GetInstance();
  const uint64_t hash = SetHash();
  // Putting an unknown hash first catches a matcher that looks no further than the first entry.
  const std::string list = HashBytes(hash + 1) + HashBytes(hash);  // found via the second
  for (uint32_t i = 0; i < kCertCount; ++i) {
    std::string cert(sets->GetCert(hash, i));
    uint64_t out_hash = 0;
    uint32_t out_index = 999;
    ASSERT_TRUE(sets->MatchCert(cert, list, &out_hash, &out_index)) << i;
    EXPECT_EQ(hash, out_hash);
    EXPECT_EQ(i, out_index);

    out_hash = 7;
    out_index = 999;
    // One extra byte leaves the whole certificate as a prefix, so a comparison that ignores length
    // would wrongly match. The preset 7 and 999 show that a miss leaves both outputs alone.
    EXPECT_FALSE(sets->MatchCert(cert + "x", list, &out_hash, &out_index)) << i;
    EXPECT_EQ(7u, out_hash);
    EXPECT_EQ(999u, out_index);
  }
  // Before the first and after the last certificate.
  uint64_t out_hash = 7;
  uint32_t out_index = 999;
  EXPECT_FALSE(sets->MatchCert("", list, &out_hash, &out_index));
  EXPECT_FALSE(sets->MatchCert(std::string(2000, '\xff'), list, &out_hash, &out_index));
  EXPECT_EQ(7u, out_hash);
  EXPECT_EQ(999u, out_index);
}

TEST(CommonCertSetsTest, MatchCertRejectsMalformedHashLists) {
  const CommonCertSets* sets = CommonCertSets::GetInstance();
  const uint64_t hash = SetHash();
  std::string cert(sets->GetCert(hash, 3));
  uint64_t out_hash = 7;
  uint32_t out_index = 999;
  std::string full = HashBytes(hash) + HashBytes(hash);
  // None of these is a non-zero multiple of 8. At 12 the first eight bytes are a complete, valid
  // hash, yet the whole list must be refused.
  for (size_t len : {0, 7, 12}) {
    EXPECT_FALSE(sets->MatchCert(cert, full.substr(0, len), &out_hash, &out_index)) << len;
  }
  // This list is well formed, but its hash differs in one bit.
  EXPECT_FALSE(sets->MatchCert(cert, HashBytes(hash ^ 1), &out_hash, &out_index));
  EXPECT_EQ(7u, out_hash);
  EXPECT_EQ(999u, out_index);
}

}  // namespace
}  // namespace net::test
