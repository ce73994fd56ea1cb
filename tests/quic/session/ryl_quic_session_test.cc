// The Ryl session: observers, stream creation and deletion, the handshake
// event mapping and the key installation.
#include "quic/session/ryl_quic_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "quic/crypto/aes_128_gcm_12_encrypter.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_session_test_util.h"

namespace net {
namespace test {
namespace {

// The peer opens a stream on the id this side was about to use. The session accepts it and must
// then skip that id, or two streams would share it. The next one handed out is two higher, since
// ids of one side advance in steps of two.
TEST(RylQuicSessionTest, PeerStreamOnTheNextOutgoingIdMovesOursByTwo) {
  RylSessionHarness h(IS_CLIENT);
  const QuicStreamId next = h.session->next_outgoing_stream_id();
  h.Deliver(next, 0, "x");
  ASSERT_NE(nullptr, h.session->dynamic_streams().at(next));
  EXPECT_EQ(next + 2, h.session->CreateOutgoingStream()->id());
}

TEST(RylQuicSessionTest, ObserversHearEveryEventInSetOrder) {
  RylSessionHarness h(IS_CLIENT);
  std::vector<std::string> log;
  // Two observers in one array: the lower address comes first in the set.
  LoggingObserver observers[2] = {{"a", &log}, {"b", &log}};
  // Added in reverse on purpose: "a" still comes first in every pair below, so the address decides
  // and not the order of adding.
  h.session->AddObserver(&observers[1]);
  h.session->AddObserver(&observers[0]);

  h.session->CreateStreamWithId(9);
  h.connection->OnSaveDBError(3);
  h.session->OnPacketHopReceived(600001, 399999);
  // The three handshake events map to two reports. First establishment and confirmation both give
  // "connected 1 0", while re-establishment is reported as a failed connect with 10003.
  h.session->OnCryptoHandshakeEvent(QuicSession::ENCRYPTION_FIRST_ESTABLISHED);
  h.session->OnCryptoHandshakeEvent(QuicSession::ENCRYPTION_REESTABLISHED);
  h.session->OnCryptoHandshakeEvent(QuicSession::HANDSHAKE_CONFIRMED);
  h.session->NotifyCHLOMessageIn();
  h.session->OnConnectionTimeout(QUIC_CONNECTION_TIMED_OUT);
  EXPECT_EQ((std::vector<std::string>{
                "a:created 9", "b:created 9", "a:key event 3", "b:key event 3",
                "a:hop 600001 399999", "b:hop 600001 399999", "a:connected 1 0",
                "b:connected 1 0", "a:connected 0 10003", "b:connected 0 10003",
                "a:connected 1 0", "b:connected 1 0", "a:chlo", "b:chlo", "a:timeout 25",
                "b:timeout 25"}),
            log);

  // Only the first observer answers a public reset.
  log.clear();
  // A true answer ends the round, so "b" is not asked. With no observers left the session answers
  // false.
  observers[0].public_reset_answer = true;
  EXPECT_TRUE(h.session->OnPublicReset(QuicPublicResetPacket()));
  EXPECT_EQ(std::vector<std::string>{"a:public reset"}, log);
  h.session->RemoveObserver(&observers[0]);
  h.session->RemoveObserver(&observers[1]);
  EXPECT_FALSE(h.session->OnPublicReset(QuicPublicResetPacket()));
}

// EXPECT_DEATH runs its statement in a child process, so the parent's session is unchanged by it.
// That is why the observer still has to be added between the two checks and can be removed
// normally at the end.
TEST(RylQuicSessionDeathTest, ObserverMisuseEndsTheProcess) {
  RylSessionHarness h(IS_CLIENT);
  std::vector<std::string> log;
  LoggingObserver observer("o", &log);
  EXPECT_DEATH(h.session->RemoveObserver(&observer),
               "Check failed: observers_\\.contains\\(observer\\)\\. ");
  h.session->AddObserver(&observer);
  EXPECT_DEATH(h.session->AddObserver(&observer),
               "Check failed: !observers_\\.contains\\(observer\\)\\. ");
  h.session->RemoveObserver(&observer);
}

TEST(RylQuicSessionTest, ClosesReachObserversBeforeTheStreams) {
  RylSessionHarness h(IS_CLIENT);
  std::vector<std::string> log;
  LoggingObserver observer("o", &log);
  h.session->AddObserver(&observer);
  h.session->CreateStreamWithId(3);
  // One reset frame yields two reports, the stream's close first and the reset itself after it.
  // Stream 3 is already closed when the connection goes, so no further stream line follows "closed
  // 28 1", whose last digit reflects the true passed below.
  h.connection->visitor()->OnRstStream(QuicRstStreamFrame(3, QUIC_STREAM_CANCELLED, 0));
  h.connection->CloseConnection(QUIC_HANDSHAKE_FAILED, true);
  EXPECT_EQ((std::vector<std::string>{"o:created 3", "o:stream closed 3", "o:reset 3",
                                      "o:closed 28 1"}),
            log);
  h.session->RemoveObserver(&observer);
}

TEST(RylQuicSessionTest, DeleteClosedStreamKeepsTheOrderOfTheRest) {
  RylSessionHarness h(IS_CLIENT);
  for (QuicStreamId id : {5u, 7u, 9u, 7u + 4u}) h.session->CreateStreamWithId(id);
  // Streams are listed in the order they were closed: 9, 5, 11, 7. Taking 5 out of the middle must
  // give 9, 11, 7; filling the gap with the last entry would give 9, 7, 11.
  for (QuicStreamId id : {9u, 5u, 11u, 7u}) h.session->CloseStream(id);
  EXPECT_TRUE(h.session->DeleteClosedStream(5));
  // False covers both an id that was already deleted and one that never existed, so a repeated
  // delete is harmless.
  EXPECT_FALSE(h.session->DeleteClosedStream(5));
  EXPECT_FALSE(h.session->DeleteClosedStream(300));
  std::vector<QuicStreamId> left;
  for (ReliableQuicStream* stream : *h.session->closed_streams()) left.push_back(stream->id());
  EXPECT_EQ((std::vector<QuicStreamId>{9, 11, 7}), left);
}

TEST(RylQuicSessionTest, LargeConnectionWindowConsumesOnReceipt) {
  RylSessionHarness h(IS_CLIENT);
  h.session->EnableLargeConnectionWindow();
  // The limit is 1 GiB, 2 to the power of 30.
  EXPECT_EQ(1073741824u, h.session->flow_controller()->receive_window_size_limit());
  EXPECT_TRUE(h.session->flow_controller()->consume_on_receipt());
}

TEST(RylQuicSessionTest, CryptoStreamOfTheRoleMadeOnFirstUse) {
  RylSessionHarness client(IS_CLIENT);
  RylSessionHarness server(IS_SERVER);
  // Initialize asked for it once; later calls give the same object.
  ASSERT_NE(nullptr, client.session->crypto_stream());
  EXPECT_EQ(client.session->crypto_stream(), client.session->GetCryptoStream());
  // dynamic_cast verifies the real type for each role, which code that casts the crypto stream
  // statically depends on.
  EXPECT_NE(nullptr, dynamic_cast<RylCryptoClientStream*>(client.session->crypto_stream()));
  EXPECT_NE(nullptr, dynamic_cast<RylCryptoServerStream*>(server.session->crypto_stream()));
}

// --- Keys ---

// AES-128-GCM with a 12-byte tag, opened by OpenSSL alone.
std::optional<std::string> OpenWithOpenSsl(std::string_view key, std::string_view prefix,
                                           uint64_t packet_number, std::string_view aad,
                                           std::string_view sealed) {
  // Without this check the subtraction of the 12-byte tag would wrap around for short input and
  // ask for a huge string.
  if (sealed.size() < 12) return std::nullopt;
  unsigned char nonce[12];
  memcpy(nonce, prefix.data(), 4);
  // The nonce is the 4-byte prefix followed by the packet number, lowest byte first. The number
  // 1099511800001 used below is 0x1000002A0C1 and gives c1 a0 02 00 00 01 00 00; being above 32
  // bits, it would expose a truncated packet number.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(packet_number >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 12, '\0');
  int len = 0;
  // The order matters to OpenSSL: cipher, nonce length, then key and nonce, then the associated
  // data through a null output, then the ciphertext. The tag is the last 12 bytes and must be set
  // before the final call, which is the one that verifies it. The && chain stops at the first
  // failure.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12,
                                const_cast<char*>(sealed.data() + plain.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Decrypted bytes exist even when the tag does not match, so they are returned only after the
  // final call succeeded.
  if (!ok) return std::nullopt;
  return plain;
}

// An AES-GCM encrypter that reports its destruction, and optionally refuses
// every key through the cipher seam.
class WatchedEncrypter : public Aes128Gcm12Encrypter {
 public:
  // The flag belongs to the caller and has to outlive the encrypter, since the destructor writes
  // to it.
  WatchedEncrypter(bool refuse, bool* destroyed) : refuse_(refuse), destroyed_(destroyed) {}
  ~WatchedEncrypter() override { *destroyed_ = true; }

 protected:
  bool SetCipherKey(const uint8_t* key) override {
    // A refusal returns before the base class sees the key, so it looks to the caller like a
    // cipher that rejected it.
    return !refuse_ && Aes128Gcm12Encrypter::SetCipherKey(key);
  }

 private:
  bool refuse_;
  bool* destroyed_;
};

// Replaces the session's encrypter maker with one that counts its calls and gives every encrypter
// its own destruction flag. Entry n of destroyed_ thus tells whether the encrypter made by call n
// + 1 is gone. Decrypters are the ordinary ones.
class RylSessionKeyTest : public ::testing::Test {
 protected:
  RylSessionKeyTest() {
    h_.session->SetCipherMakers(
        [this]() -> std::unique_ptr<QuicEncrypter> {
          ++encrypters_made_;
          // The encrypter keeps a raw pointer to its flag. Allocating each flag separately keeps
          // that address valid when the vector grows.
          destroyed_.push_back(std::make_unique<bool>(false));
          auto encrypter = std::make_unique<WatchedEncrypter>(refuse_, destroyed_.back().get());
          // Not owned: the pointer is good for as long as the session keeps this encrypter, so it
          // must not be used after a refused key or a replacement.
          last_ = encrypter.get();
          return encrypter;
        },
        [] { return QuicDecrypter::Create(kAESG); });
  }

  // Before the harness: the connection's ciphers write their flag when it
  // goes.
  std::vector<std::unique_ptr<bool>> destroyed_;
  RylSessionHarness h_{IS_CLIENT};
  bool refuse_ = false;
  int encrypters_made_ = 0;
  QuicEncrypter* last_ = nullptr;
};

TEST_F(RylSessionKeyTest, LongKeySealsWithItsFirstSixteenBytes) {
  // Twenty characters, of which the cipher takes "0123456789abcdef". The last sixteen,
  // "456789abcdefWXYZ", are tried at the end and must fail to open the packet.
  const std::string key = "0123456789abcdefWXYZ";
  ASSERT_TRUE(h_.session->ResetEncrypter(key));
  EXPECT_EQ(kSessionNoncePrefix, last_->GetNoncePrefix());
  char sealed[64];
  size_t sealed_length = 0;
  ASSERT_TRUE(last_->EncryptPacket(1099511800001ULL, "head", "payload", sealed, &sealed_length,
                                   sizeof(sealed)));
  const std::string_view bytes(sealed, sealed_length);
  // Opening with OpenSSL directly checks key, nonce layout and tag length independently of the
  // project's own decrypter.
  EXPECT_EQ("payload", OpenWithOpenSsl(key.substr(0, 16), kSessionNoncePrefix, 1099511800001ULL,
                                       "head", bytes)
                           .value_or("not opened"));
  EXPECT_FALSE(OpenWithOpenSsl(key.substr(4, 16), kSessionNoncePrefix, 1099511800001ULL, "head",
                               bytes));
}

TEST_F(RylSessionKeyTest, ShortKeysAreRefusedAndTheOldCipherStays) {
  ASSERT_TRUE(h_.session->ResetConnectionKey(std::string(16, 'k')));
  ASSERT_EQ(1, encrypters_made_);
  const std::string ten(10, 'k');
  EXPECT_FALSE(h_.session->ResetEncrypter(ten));
  EXPECT_FALSE(h_.session->ResetDecrypter(ten));
  EXPECT_FALSE(h_.session->ResetAlternativeDecrypter(ten));
  EXPECT_FALSE(h_.session->ResetConnectionKey(ten));
  // Fifteen bytes is the longest key that is still too short.
  EXPECT_FALSE(h_.session->UpdateAlternativeDecryptKey(std::string(15, 'k')));
  // The count has not moved, so the length is checked before an encrypter is even made.
  EXPECT_EQ(1, encrypters_made_);
  EXPECT_FALSE(*destroyed_[0]);
}

TEST_F(RylSessionKeyTest, RefusedCipherKeyLeavesTheInstalledOne) {
  ASSERT_TRUE(h_.session->ResetEncrypter(std::string(16, 'k')));
  refuse_ = true;
  EXPECT_FALSE(h_.session->ResetEncrypter(std::string(16, 'n')));
  EXPECT_FALSE(h_.session->ResetConnectionKey(std::string(16, 'n')));
  // One encrypter from the first key and one from each refused call. The key is tried on the new
  // object before it is installed, so the two refused ones are destroyed while the first stays in
  // use.
  ASSERT_EQ(3, encrypters_made_);
  EXPECT_FALSE(*destroyed_[0]);
  EXPECT_TRUE(*destroyed_[1]);
  EXPECT_TRUE(*destroyed_[2]);
  // A new key is installed once the cipher takes it, replacing the old one.
  refuse_ = false;
  EXPECT_TRUE(h_.session->ResetEncrypter(std::string(16, 'n')));
  EXPECT_TRUE(*destroyed_[0]);
}

}  // namespace
}  // namespace test
}  // namespace net
