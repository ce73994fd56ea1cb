/*
 * Checks the crypto facade's static helpers and the STUN client factory from the outside. Expected
 * HMAC values come from published vectors or from OpenSSL called directly, and the factory's
 * threads are observed through /proc instead of through its own counters alone. The installed
 * factory is process-wide state, so the test that sets it also clears it.
 */
#include <dirent.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "client/korvane_stun_client_factory.h"
#include "client/ryl_quic_encrypter_if.h"

namespace {

// Collects the names of this process's threads from the comm file of each task. Equal names
// collapse into one entry, and the set is empty when /proc cannot be opened. Linux keeps 15
// characters of a name, enough for "stunclient0".
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips the directory's own "." and ".." entries; the rest are thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(PinHashForOtap, MatchesRfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(RylQuicEncrypterIF::CaculatePinHashForOTAP(out, c.key, c.data), c.hex);
    // The hash is delivered twice, as return value and through the first argument, whose old
    // content must be replaced.
    EXPECT_EQ(out, c.hex);
  }
  // Empty key and message are valid HMAC inputs (RFC 2104), not failures.
  std::string empty;
  EXPECT_EQ(RylQuicEncrypterIF::CaculatePinHashForOTAP(empty, "", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(StunClientFactory, StartsNamedThreadsAndKeepsServerOrder) {
  auto factory = std::make_shared<KorvaneSTUNClientFactory>(
      2, std::vector<std::string>{"b.invalid", "a.invalid"}, 3478);
  EXPECT_EQ(factory->thread_count(), 2u);
  // The names are read right after construction, so each thread must carry its name by the time
  // the constructor returns.
  const auto names = ThreadNames();
  EXPECT_TRUE(names.count("stunclient0"));
  EXPECT_TRUE(names.count("stunclient1"));
  EXPECT_EQ(factory->GetServerList(), (std::vector<std::string>{"b.invalid", "a.invalid"}));
  EXPECT_EQ(factory->server_port(), 3478);
}

TEST(StunClientFactory, InstalledFactoryIsReplacedAndReleased) {
  // A weak pointer watches the first factory without keeping it alive, which makes its release
  // observable.
  std::weak_ptr<KorvaneSTUNClientFactory> first_weak;
  {
    auto first = std::make_shared<KorvaneSTUNClientFactory>(1, std::vector<std::string>{"x"}, 1);
    first_weak = first;
    SetSTUNClientFactory(first);
  }
  // The local shared pointer is gone here, so the factory survives through the installed reference
  // alone.
  EXPECT_EQ(GetSTUNClientFactory(), first_weak.lock());
  auto second = std::make_shared<KorvaneSTUNClientFactory>(1, std::vector<std::string>{"y"}, 2);
  SetSTUNClientFactory(second);
  EXPECT_EQ(GetSTUNClientFactory(), second);
  EXPECT_TRUE(first_weak.expired());  // released, not kept
  SetSTUNClientFactory(nullptr);
  EXPECT_EQ(GetSTUNClientFactory(), nullptr);
}

TEST(StunClientFactoryDeathTest, ZeroThreadsIsABrokenCaller) {
  // The constructor runs in a child process, which has to die with the text of the failed check on
  // its error output.
  EXPECT_DEATH(KorvaneSTUNClientFactory(0, {"x"}, 1), "thread_number > 0");
}

TEST(CryptoFacade, HexCodec) {
  EXPECT_EQ("00abff", RylQuicEncrypterIF::HexEncode(std::string("\x00\xAB\xFF", 3)));
  EXPECT_EQ("", RylQuicEncrypterIF::HexEncode(""));
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"00ABff", std::string("\x00\xAB\xFF", 3)},
      {"0aF9", std::string("\x0A\xF9", 2)},
      {"", ""},
      {"abc", ""},     // odd length
      {"0g", ""},      // not hexadecimal
      {"00 1", ""},
      {"-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, RylQuicEncrypterIF::HexDecode(c.text)) << c.text;
}

TEST(CryptoFacade, RandomBytesOnlyOneTo128PerCall) {
  const std::pair<size_t, bool> cases[] = {{0, false}, {1, true}, {128, true}, {129, false}};
  for (const auto& [length, ok] : cases) {
    std::string out = "kept";
    EXPECT_EQ(ok, RylQuicEncrypterIF::GetRandom(length, &out)) << length;
    // A refused length must leave the output as it was: the 4 bytes of "kept" remain.
    EXPECT_EQ(ok ? length : 4u, out.size()) << length;
  }
  std::string a, b;
  ASSERT_TRUE(RylQuicEncrypterIF::GetRandom(32, &a));
  ASSERT_TRUE(RylQuicEncrypterIF::GetRandom(32, &b));
  EXPECT_NE(a, b);
}

TEST(CryptoFacade, CommonAuthDataIsHmacOverHostIdNonceAndTag) {
  std::string nonce(32, '\0');
  // The pattern starts with a zero byte and passes 127 from index 19 on (19 * 7 = 133), so a
  // helper that treats the nonce as text would give another digest.
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<char>(i * 7);
  const std::string key = "0123456789abcdef";
  // Computed apart, with OpenSSL over the bytes laid out by hand.
  const std::string message = std::string("\x04\x03\x02\x01", 4) + nonce + "SHLO";
  unsigned char digest[32];
  unsigned int length = 0;
  ASSERT_NE(nullptr, HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                          digest, &length));
  const std::string expected(reinterpret_cast<const char*>(digest), length);

  EXPECT_EQ(expected, RylQuicEncrypterIF::GenerateCommonAuthData(key, 0x01020304, nonce, "SHLO"));
  EXPECT_NE(expected, RylQuicEncrypterIF::GenerateCommonAuthData(key, 0x01020304, nonce, "CHLO"));
  // Swapping the id's bytes must change the result; a helper that wrote the id big-endian would
  // produce the expected digest here instead.
  EXPECT_NE(expected, RylQuicEncrypterIF::GenerateCommonAuthData(key, 0x04030201, nonce, "SHLO"));
}

}  // namespace
