// The server's half of the handshake proofs: the CHLO check with its
// fall-back to the committed key, the roll-back and the late commit, and the
// SHLO proof, against HMACs computed here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>

#include "client/key_exchange_test_support.h"
#include "client/ryl_quic_encrypter_if.h"
#include "quic/core/log_capture.h"

namespace net {
namespace {

// Four different bytes make a mistake in byte order show: in little-endian order they are 0D 0C 0B
// 0A, and any other order gives another HMAC.
constexpr uint32_t kHost = 0x0A0B0C0D;

// Builds the expected proof apart from the code under test: HMAC-SHA256 over the host id, the raw
// nonce and the tag without its terminating zero. A 32-byte nonce and "CHLO" make 4 + 32 + 4 = 40
// bytes of input, and the result is 64 lower-case hex digits.
std::string Proof(const std::string& key, const std::string& nonce, const char* tag) {
  const std::string data = std::string{static_cast<char>(kHost), static_cast<char>(kHost >> 8),
                                       static_cast<char>(kHost >> 16),
                                       static_cast<char>(kHost >> 24)} +
                           nonce + tag;
  unsigned char code[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), code, &length);
  return RylQuicEncrypterIF::HexEncode(std::string(reinterpret_cast<char*>(code), length));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One letter per key, so a mix-up of transport with auth key, or of old with new, shows in the
// compared value.
const std::string kT(16, 'T'), kA(16, 'A'), kT2(16, 'U'), kA2(16, 'B');

// One row of the table. A non-zero save_result arms one failing database save with that result. An
// empty encrypter or line means that nothing is checked there, not that nothing happened.
struct Case {
  const char* name;
  bool committed;        // current = old (else current T2/A2, old T/A)
  bool old_keys_empty;   // a manager as first built: no committed keys
  std::string chlo_key;  // the key the device proved
  std::string nonce;
  bool has_nonce;
  bool upper;
  int32_t save_result;
  bool ok;
  std::string encrypter;  // installed on success
  const char* line;
};

TEST(HandshakeProofs, ServerChecksTheChloAndMakesTheShlo) {
  const std::string nonce(32, '\x5a');
  const Case cases[] = {
      {"current key", true, false, kA, nonce, true, false, 0, true, kT, " authentication succeed."},
      {"old key", false, false, kA, nonce, true, false, 0, true, kT,
       " rollback to old_transport_key!"},
      {"upper case", true, false, kA, nonce, true, true, 0, false, "", ""},
      {"no option 7", true, false, kA, nonce, false, false, 0, false, "",
       " No device authentication nonce info in CHLO."},
      {"31-byte nonce", true, false, kA, nonce.substr(1), true, false, 0, false, "",
       " get device auth nonce info failed."},
      {"33-byte nonce", true, false, kA, nonce + "x", true, false, 0, false, "",
       " get device auth nonce info failed."},
      {"forged under the empty old key", true, true, "", nonce, true, false, 0, false, "", ""},
      {"new keys proved", false, false, kA2, nonce, true, false, 0, true, kT2,
       " SaveOldKey succeed triggered by new CHLO."},
      {"new keys, no row", false, false, kA2, nonce, true, false, -2, false, kT2,
       " SaveOldKey failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each row keeps options, databases and installed keys of one row out of the
    // next. It lends the server owner and the clock; the manager under test is built separately
    // below.
    test::RenewalPair pair(2, "proof");
    test::TestServerOwner& server = pair.server;
    std::unique_ptr<RylQuicKeyExchangeManager> manager;
    if (c.old_keys_empty) {
      // The constructor takes the auth key before the transport key, whereas the relay's block
      // below puts both transport keys first. Swapping them here would still compile.
      manager = std::make_unique<RylQuicKeyExchangeManager>(&pair.clock, "m", kA, kT);
    } else {
      manager = std::make_unique<RylQuicKeyExchangeManager>(&pair.clock, "m", "", "");
      // The block is the one-byte master key, current and old transport key, then current and old
      // auth key: 1 + 4 * 16 = 65 bytes. An uncommitted row gives "m", 16 U, 16 T, 16 B, 16 A.
      const std::string keys = "m" + (c.committed ? kT : kT2) + kT + (c.committed ? kA : kA2) + kA;
      manager->SaveKeyFromRelay(keys.data(), 1, 16, 16, 1000);
    }
    if (c.save_result != 0) {
      pair.server_db.fail_saves = 1;
      pair.server_db.fail_result = c.save_result;
    }
    RylConnectionOption& chlo = *server.options;
    // The proof is made over the same nonce that is sent, even in the 31- and 33-byte rows, so
    // those are refused for the length and not for a proof that doesn't match.
    const std::string proof = Proof(c.chlo_key, c.nonce, "CHLO");
    chlo.SetStringPiece(RYL_TAG_AUTH_DATA, c.upper ? Upper(proof) : proof);
    if (c.has_nonce) chlo.SetStringPiece(RYL_TAG_AUTH_NONCE, RylQuicEncrypterIF::HexEncode(c.nonce));
    test::ScopedLogCapture log;
    EXPECT_EQ(c.ok, manager->VerifyDeviceAuthInfo(&server));
    if (*c.line != 0) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_FALSE(log.Contains(proof));
    // The last row expects kT2 here although its check fails: the key is already on the encrypter
    // when the save goes wrong.
    if (!c.encrypter.empty()) {
      EXPECT_EQ(c.encrypter, server.encrypter_key);
    }
    if (!c.ok) continue;
    // The SHLO: the proof under the key the device holds.
    manager->AddServerAuthInfo(&server);
    // Room for 64 hex digits and the terminating zero. The server's proof replaces the device's in
    // the same option, so a value left from the CHLO would fail on the tag.
    char shlo[80];
    ASSERT_TRUE(chlo.GetString(RYL_TAG_AUTH_DATA, shlo, sizeof(shlo)));
    EXPECT_EQ(Proof(c.chlo_key, c.nonce, "SHLO"), shlo);
    std::string transport, old_transport;
    manager->GetTransportKey(&transport);
    manager->GetOldTransportKey(&old_transport);
    // Roll-back and late commit both end with current and old key equal, and with no renewal
    // pending.
    EXPECT_EQ(c.encrypter, transport);
    EXPECT_EQ(transport, old_transport);
    EXPECT_EQ(RylQuicKeyExchangeManager::kInit, manager->state());
  }
}

// Without options the check must return false and the second call must simply return; that one has
// no expectation beyond not crashing.
TEST(HandshakeProofs, ACheckWithoutASessionFails) {
  test::RenewalPair pair(2, "nosession");
  pair.server.options.reset();
  EXPECT_FALSE(pair.server.manager()->VerifyDeviceAuthInfo(&pair.server));
  pair.server.manager()->AddServerAuthInfo(&pair.server);
}

// A device holding only the committed keys rolls the server back: 20 s of
// validity, so a new renewal starts soon.
TEST(HandshakeProofs, TheRollBackShortensTheValidity) {
  test::RenewalPair pair(2, "rollback");
  RylQuicKeyExchangeManager manager(&pair.clock, "m", "", "");
  const std::string keys = "m" + kT2 + kT + kA2 + kA;
  manager.SaveKeyFromRelay(keys.data(), 1, 16, 16, 1000);
  const std::string nonce(32, '\x11');
  pair.server.options->SetStringPiece(RYL_TAG_AUTH_DATA, Proof(kA, nonce, "CHLO"));
  pair.server.options->SetStringPiece(RYL_TAG_AUTH_NONCE, RylQuicEncrypterIF::HexEncode(nonce));
  ASSERT_TRUE(manager.VerifyDeviceAuthInfo(&pair.server));
  EXPECT_EQ(20, manager.GetRemainValidTime());
  EXPECT_FALSE(pair.server.connection_timeouts.empty());
  // The roll-back takes effect without any database save.
  EXPECT_TRUE(pair.server_db.saves.empty());
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// A device whose auth key is empty takes no SHLO proof: anyone could have
// made it.
TEST(HandshakeProofs, AClientWithAnEmptyAuthKeyTakesNoProof) {
  // The proof built here is correct for an empty key: the client's own nonce is read back from its
  // CHLO and signed under "". So the refusal must come from the empty key itself.
  test::MockClock clock;
  RylQuicKeyExchangeManager manager(&clock, "m", "", std::string(16, 't'));
  RylConnectionOption chlo;
  chlo.SetValue32(RYL_TAG_HOST_ID, kHost);
  ASSERT_TRUE(manager.AddDeviceCommonAuthInfo(&chlo));
  char nonce_hex[80];
  ASSERT_TRUE(chlo.GetString(RYL_TAG_AUTH_NONCE, nonce_hex, sizeof(nonce_hex)));
  RylConnectionOption shlo;
  // The SHLO carries the host id as decimal text, 168496141, while the CHLO above holds it as a
  // 32-bit value.
  shlo.SetStringPiece(RYL_TAG_HOST_ID, std::to_string(kHost));
  shlo.SetStringPiece(RYL_TAG_AUTH_DATA,
                      Proof("", RylQuicEncrypterIF::HexDecode(nonce_hex), "SHLO"));
  EXPECT_FALSE(manager.VerifyServerCommonAuthInfo(&shlo));
}

}  // namespace
}  // namespace net
