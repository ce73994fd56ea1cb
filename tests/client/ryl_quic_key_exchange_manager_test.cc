// The key manager's key state, its validity on the fake clock, and the
// handshake proofs checked against HMACs computed here with OpenSSL.
#include "client/ryl_quic_key_exchange_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>

#include "client/ryl_quic_encrypter_if.h"
#include "device/db/database_service.h"
#include "quic/core/log_capture.h"
#include "quic/core/mock_clock.h"
#include "quic/core/ryl_connection_option.h"

namespace net {
namespace {

constexpr int64_t kInterval = 1728000;  // system:key_exchange_interval's default

// The message is the host id as four bytes, lowest first, then the raw nonce bytes, then the tag
// without its terminating zero. Host id 0x01020304 starts the message with 04 03 02 01. It is
// built apart from the manager's code, so both sides must agree on this layout.
std::string Hmac(const std::string& key, uint32_t host_id, const std::string& nonce,
                 const char* tag) {
  // The braced list keeps zero bytes: host id 77 gives 4D 00 00 00, where a C string would end
  // after the first byte.
  const std::string message = std::string{static_cast<char>(host_id), static_cast<char>(host_id >> 8),
                                          static_cast<char>(host_id >> 16),
                                          static_cast<char>(host_id >> 24)} +
                              nonce + tag;
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The real database on a file of the test's own directory, with a scripted
// LoadAllKey.
class ScriptedKeys : public oxa::DatabaseService {
 public:
  ScriptedKeys() : oxa::DatabaseService("keys.db", "db-key") {}
  // The outputs are filled even when result_ is -1. The failed case therefore shows that the
  // manager goes by the return value and not by the strings it got back.
  int32_t LoadAllKey(uint64_t, std::string* master, std::string* transport,
                     std::string* old_transport, int64_t* time, std::string* auth,
                     std::string* old_auth) override {
    *master = "M";
    *transport = transport_;
    *old_transport = old_transport_;
    *time = time_;
    *auth = auth_;
    *old_auth = "";
    return result_;
  }
  int32_t result_ = 0;
  std::string transport_, old_transport_, auth_;
  int64_t time_ = 0;
};

class KeyManagerTest : public ::testing::Test {
 protected:
  test::MockClock clock_;
  // Declared after clock_, whose address it takes, so the clock is built first and destroyed last.
  // The 'a' key is the one the proof tests pass to Hmac.
  RylQuicKeyExchangeManager manager_{&clock_, "master", std::string(16, 'a'), std::string(16, 't')};
};

TEST_F(KeyManagerTest, ValidityFollowsTheFakeClock) {
  EXPECT_EQ(kInterval, manager_.GetRemainValidTime());
  clock_.AdvanceTime(QuicTime::Delta::FromSeconds(10));
  EXPECT_EQ(kInterval - 10, manager_.GetRemainValidTime());
  // The new validity counts from the moment it is set. Set to 20 at second 10 and read at second
  // 40, it gives 20 - 30 = -10; counted from construction it would give -20. An expired key reads
  // as negative, not as zero.
  manager_.SetRemainValidTime(20);
  clock_.AdvanceTime(QuicTime::Delta::FromSeconds(30));
  EXPECT_EQ(-10, manager_.GetRemainValidTime());
}

TEST_F(KeyManagerTest, LoadAllKeyTakesStoredKeysOnly) {
  const int64_t wall = static_cast<int64_t>(clock_.WallNow().ToUNIXSeconds());
  struct Case {
    const char* name;
    int32_t result;
    std::string transport;
    bool taken;
  } cases[] = {
      {"failed call", -1, std::string(16, 's'), false},
      {"no rows", 0, "", false},
      {"stored", 0, std::string(16, 's'), true},
  };
  for (const Case& c : cases) {
    // Each row gets its own manager, so a key taken in one row can't hide a refusal in another.
    RylQuicKeyExchangeManager manager(&clock_, "", std::string(16, 'a'), std::string(16, 't'));
    ScriptedKeys db;
    db.result_ = c.result;
    db.transport_ = c.transport;
    // Set in all rows, so in the row without a transport key that empty key alone causes the
    // refusal.
    db.auth_ = std::string(16, 'u');
    // The fake clock stands still in this test, so a taken key is exactly 100 seconds old and has
    // 1728000 - 100 = 1727900 seconds left.
    db.time_ = wall - 100;
    EXPECT_EQ(c.taken, manager.LoadAllKey(42, &db)) << c.name;
    std::string transport, old_transport;
    manager.GetTransportKey(&transport);
    manager.GetOldTransportKey(&old_transport);
    // A refused load must leave the constructor's transport key in place.
    EXPECT_EQ(c.taken ? c.transport : std::string(16, 't'), transport) << c.name;
    EXPECT_EQ("", old_transport) << c.name;
    // A stored key time counts against the validity once, when loaded.
    EXPECT_EQ(c.taken ? kInterval - 100 : kInterval, manager.GetRemainValidTime()) << c.name;
  }
}

TEST_F(KeyManagerTest, KeysFromTheRelay) {
  // The fields lie back to back without lengths of their own: 2 bytes, two keys of 16, two fields
  // of 4, 42 in all. The transport key starts at offset 2 and the old one at 18. The call passes
  // no total size, so the buffer has to match the three lengths given.
  const std::string data = "MM" + std::string(16, 'T') + std::string(16, 'O') + "AAAA" + "BBBB";
  manager_.SaveKeyFromRelay(data.data(), 2, 16, 4, 300);
  std::string transport, old_transport;
  manager_.GetTransportKey(&transport);
  manager_.GetOldTransportKey(&old_transport);
  EXPECT_EQ(std::string(16, 'T'), transport);
  EXPECT_EQ(std::string(16, 'O'), old_transport);
  EXPECT_EQ(300, manager_.GetRemainValidTime());
}

TEST_F(KeyManagerTest, DeviceProofIsHmacOfTheNonceAndNeitherIsLogged) {
  // The capture has to exist before the proof is built, or lines logged while building it would be
  // missed.
  test::ScopedLogCapture log;
  RylConnectionOption chlo;
  // Four different bytes, so a wrong byte order in the manager would change the HMAC.
  chlo.SetValue32(RYL_TAG_HOST_ID, 0x01020304);
  ASSERT_TRUE(manager_.AddDeviceCommonAuthInfo(&chlo));
  // Room for 64 hex digits and the terminating zero.
  char nonce_hex[80], proof_hex[80];
  ASSERT_TRUE(chlo.GetString(RYL_TAG_AUTH_NONCE, nonce_hex, sizeof(nonce_hex)));
  ASSERT_TRUE(chlo.GetString(RYL_TAG_AUTH_DATA, proof_hex, sizeof(proof_hex)));
  ASSERT_EQ(64u, strlen(nonce_hex));
  const std::string nonce = RylQuicEncrypterIF::HexDecode(nonce_hex);
  ASSERT_EQ(32u, nonce.size());
  // The HMAC covers the 32 decoded nonce bytes, not the 64 hex digits that travel in the option.
  EXPECT_EQ(RylQuicEncrypterIF::HexEncode(Hmac(std::string(16, 'a'), 0x01020304, nonce, "CHLO")),
            proof_hex);
  EXPECT_FALSE(log.Contains(nonce_hex));
  EXPECT_FALSE(log.Contains(proof_hex));

  // Without a host id nothing is set.
  RylConnectionOption bare;
  EXPECT_FALSE(manager_.AddDeviceCommonAuthInfo(&bare));
  EXPECT_FALSE(bare.IsSetting(RYL_TAG_AUTH_NONCE));
  EXPECT_FALSE(bare.IsSetting(RYL_TAG_AUTH_DATA));
}

TEST_F(KeyManagerTest, ServerProofChecks) {
  RylConnectionOption chlo;
  chlo.SetValue32(RYL_TAG_HOST_ID, 77);
  // This call must come first: the manager keeps the nonce it makes here and checks the server's
  // proof against it.
  ASSERT_TRUE(manager_.AddDeviceCommonAuthInfo(&chlo));
  char nonce_hex[80];
  ASSERT_TRUE(chlo.GetString(RYL_TAG_AUTH_NONCE, nonce_hex, sizeof(nonce_hex)));
  const std::string nonce = RylQuicEncrypterIF::HexDecode(nonce_hex);
  const std::string right =
      RylQuicEncrypterIF::HexEncode(Hmac(std::string(16, 'a'), 77, nonce, "SHLO"));

  // The rows fix the comparison as exact on the hex text, so upper case fails though it decodes to
  // the same bytes. The CHLO row differs from the right proof only in its tag, so a device's own
  // kind of proof can't pass as the server's.
  struct Case {
    const char* name;
    bool has_proof;
    std::string proof;
    bool ok;
  } cases[] = {
      {"right", true, right, true},
      {"upper case", true, Upper(right), false},
      {"the CHLO proof", true,
       RylQuicEncrypterIF::HexEncode(Hmac(std::string(16, 'a'), 77, nonce, "CHLO")), false},
      {"one character short", true, right.substr(1), false},
      {"empty", true, "", false},
      {"missing", false, "", false},
  };
  test::ScopedLogCapture log;
  for (const Case& c : cases) {
    // A received set holds raw texts, as the handshake stream stores them.
    RylConnectionOption shlo;
    shlo.SetStringPiece(RYL_TAG_HOST_ID, "77");
    if (c.has_proof) shlo.SetStringPiece(RYL_TAG_AUTH_DATA, c.proof);
    EXPECT_EQ(c.ok, manager_.VerifyServerCommonAuthInfo(&shlo)) << c.name;
  }
  EXPECT_TRUE(log.Contains(" No authentication info in SHLO."));
  EXPECT_FALSE(log.Contains(right));
  EXPECT_FALSE(log.Contains(nonce_hex));

  // A manager that built no CHLO has no nonce to check against.
  RylQuicKeyExchangeManager fresh(&clock_, "", std::string(16, 'a'), std::string(16, 't'));
  RylConnectionOption shlo;
  shlo.SetStringPiece(RYL_TAG_HOST_ID, "77");
  shlo.SetStringPiece(RYL_TAG_AUTH_DATA, right);
  // The auth key and the proof are those that passed above, so the refusal comes from the nonce
  // this manager never made.
  EXPECT_FALSE(fresh.VerifyServerCommonAuthInfo(&shlo));
}

}  // namespace
}  // namespace net
