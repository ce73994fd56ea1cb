// OpenSSL 3's libcrypto links: SHA-256 of "abc" (FIPS 180-2 test vector).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <string>

namespace {

// Hashes a three-byte message in one call and compares the digest, as lowercase hex, with the
// known answer.
TEST(OpensslTest, Sha256KnownAnswer) {
  static_assert(OPENSSL_VERSION_MAJOR >= 3);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating NUL that snprintf writes.
    char byte[3];
    std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
