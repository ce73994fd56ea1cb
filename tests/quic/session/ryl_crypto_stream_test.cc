// The handshake streams: the CHLO a client sends, the answers a server
// echoes, and how each side takes what it receives.
#include "quic/session/ryl_crypto_stream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quic/core/crypto_handshake_message.h"
#include "quic/core/crypto_protocol.h"
#include "quic/session/ryl_session_test_util.h"

namespace net {
namespace test {
namespace {

// Maps an option slot to the tag it travels under, so the tests can speak in slot numbers.
QuicTag Slot(int slot) { return RylConnectionOption::TagForType(slot); }

CryptoHandshakeMessage Message(QuicTag tag,
                               std::initializer_list<std::pair<int, std::string>> options) {
  CryptoHandshakeMessage message;
  message.SetTag(tag);
  for (const auto& [slot, text] : options) message.SetStringPiece(Slot(slot), text);
  return message;
}

// Holds a client and a server that are not wired to each other: a test hands each side its
// messages through DeliverHandshake. Both observers write to one log, and the name prefix tells
// the sides apart.
class RylCryptoStreamTest : public ::testing::Test {
 protected:
  RylCryptoStreamTest() {
    client_.session->AddObserver(&client_observer_);
    server_.session->AddObserver(&server_observer_);
  }
  // The observers are declared after the harnesses and so are destroyed first, while both sessions
  // still exist. They must be unregistered here, or the sessions would keep pointers to dead
  // observers.
  ~RylCryptoStreamTest() override {
    client_.session->RemoveObserver(&client_observer_);
    server_.session->RemoveObserver(&server_observer_);
  }

  // The cast is unchecked and holds because client_ was built with IS_CLIENT, which decides the
  // type of crypto stream the session makes.
  RylCryptoClientStream* client_stream() {
    return static_cast<RylCryptoClientStream*>(client_.session->GetCryptoStream());
  }
  RylCryptoServerStream* server_stream() {
    return static_cast<RylCryptoServerStream*>(server_.session->GetCryptoStream());
  }

  RylSessionHarness client_{IS_CLIENT};
  RylSessionHarness server_{IS_SERVER};
  std::vector<std::string> log_;
  LoggingObserver client_observer_{"client", &log_};
  LoggingObserver server_observer_{"server", &log_};
};

TEST_F(RylCryptoStreamTest, ChloCarriesTheConfigurationAndEverySetOption) {
  RylConnectionOption options;
  // A value of 0 and the empty string in slot 7 count as set. Both must reach the CHLO, so
  // presence is tracked apart from the value.
  options.SetValue32(1, 0);
  options.SetValue32(3, 4096);
  options.SetValue64(17, 18446744073709551615ULL);
  options.SetString(7, "");
  options.SetString(32, "5.2.1");
  client_stream()->CryptoConnect(options);

  std::vector<std::unique_ptr<CryptoHandshakeMessage>> sent = client_.SentHandshakes();
  ASSERT_EQ(1u, sent.size());
  ASSERT_NE(nullptr, sent[0]);
  // Built by hand: the configuration's values, then each option's text
  // under 'U'+slot 'S' 'R' 0.
  CryptoHandshakeMessage expected;
  expected.SetTag(kCHLO);
  QuicConfig().ToHandshakeMessage(&expected);
  // The explicit length 4 keeps the trailing zero byte, which a plain literal conversion would
  // drop. The first letter follows the slot: 'U'+1 is 'V', 'U'+7 is the backslash, 'U'+32 is 'u'.
  const std::pair<std::string, std::string> by_hand[] = {
      {std::string("VSR\0", 4), "0"},
      {std::string("XSR\0", 4), "4096"},
      {std::string("fSR\0", 4), "18446744073709551615"},
      {std::string("\\SR\0", 4), ""},
      {std::string("uSR\0", 4), "5.2.1"},
  };
  for (const auto& [tag_bytes, text] : by_hand) {
    QuicTag tag;
    // The tag is copied from raw bytes instead of taken from Slot(), so a mistake in the slot
    // mapping cannot cancel itself out.
    memcpy(&tag, tag_bytes.data(), 4);
    expected.SetStringPiece(tag, text);
  }
  EXPECT_EQ(kCHLO, sent[0]->Tag());
  // Comparing whole maps also catches an option that was sent without being set.
  EXPECT_EQ(expected.tag_value_map(), sent[0]->tag_value_map());
}

TEST_F(RylCryptoStreamTest, ServerEchoesOnlyTheSelectedSlots) {
  CryptoHandshakeMessage chlo;
  chlo.SetTag(kCHLO);
  // Each slot carries its own number plus 100, so a value shows where it came from: slot 6 holds
  // "106" and slot 66 holds "166".
  for (int slot = 0; slot < RYL_TAG_TYPE_MAX; ++slot)
    chlo.SetStringPiece(Slot(slot), std::to_string(slot + 100));
  server_.DeliverHandshake(chlo);
  ASSERT_EQ(std::vector<std::string>{"server:chlo"}, log_);

  std::set<QuicTag> echoed = {Slot(0), Slot(1), Slot(2), Slot(3), Slot(6), Slot(8), Slot(9),
                              Slot(10), Slot(17), Slot(18), Slot(32), Slot(33)};
  for (int slot = 34; slot <= 66; ++slot) echoed.insert(Slot(slot));

  struct Case {
    int32_t error;
    QuicTag tag;
    // Slot 6 is the one that varies. With error 0 the client's "106" comes back, while with 10007
    // the error code takes its place in the rejection.
    std::string slot6;
  } cases[] = {{0, kSHLO, "106"}, {10007, kREJ, "10007"}};
  for (const Case& c : cases) {
    // The same stream answers twice, so the earlier write is dropped to let the count of one below
    // cover this answer alone.
    server_.session->writes.clear();
    server_stream()->sendCHLOResponse(c.error);
    std::vector<std::unique_ptr<CryptoHandshakeMessage>> sent = server_.SentHandshakes();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.tag, sent[0]->Tag());
    std::set<QuicTag> tags;
    for (const auto& [tag, value] : sent[0]->tag_value_map()) tags.insert(tag);
    EXPECT_EQ(echoed, tags) << c.error;
    std::string_view value;
    ASSERT_TRUE(sent[0]->GetStringPiece(Slot(6), &value));
    EXPECT_EQ(c.slot6, value);
    ASSERT_TRUE(sent[0]->GetStringPiece(Slot(66), &value));
    EXPECT_EQ("166", value);
  }
  // Only the accepting answer reports a connection.
  EXPECT_EQ((std::vector<std::string>{"server:chlo", "server:connected 1 0"}), log_);
  // The rejection was sent after the acceptance, so this also shows that a later kREJ leaves the
  // handshake confirmed.
  EXPECT_TRUE(server_stream()->handshake_confirmed());
}

// Slot 6 of a rejection decides the outcome. Reasons 10010 and 10011 become a key event and leave
// the connection open. Reason 10008 or no reason at all reports a failed connect first and then
// closes. A CHLO, which a client does not expect, closes without a connect report.
TEST_F(RylCryptoStreamTest, ClientAnswers) {
  struct Case {
    const char* name;
    CryptoHandshakeMessage message;
    std::vector<std::string> log;
    QuicErrorCode close;
  } cases[] = {
      {"shlo", Message(kSHLO, {{1, "1"}}), {"client:connected 1 0"}, QUIC_NO_ERROR},
      {"rej key expired", Message(kREJ, {{6, "10011"}}), {"client:key event 2"}, QUIC_NO_ERROR},
      {"rej auth failed", Message(kREJ, {{6, "10010"}}), {"client:key event 2"}, QUIC_NO_ERROR},
      {"rej host deleted",
       Message(kREJ, {{6, "10008"}}),
       {"client:connected 0 10003", "client:closed 28 0"},
       QUIC_HANDSHAKE_FAILED},
      {"rej without a reason",
       Message(kREJ, {}),
       {"client:connected 0 10003", "client:closed 28 0"},
       QUIC_HANDSHAKE_FAILED},
      {"chlo", Message(kCHLO, {}), {"client:closed 28 0"}, QUIC_HANDSHAKE_FAILED},
  };
  for (Case& c : cases) {
    // A close error stays on the connection, so every row needs a harness of its own.
    RylSessionHarness h(IS_CLIENT);
    std::vector<std::string> log;
    LoggingObserver observer("client", &log);
    h.session->AddObserver(&observer);
    h.DeliverHandshake(c.message);
    EXPECT_EQ(c.log, log) << c.name;
    EXPECT_EQ(c.close, h.connection->close_error()) << c.name;
    // The observer is local and dies before the harness, so it has to leave the session first.
    h.session->RemoveObserver(&observer);
  }
}

TEST_F(RylCryptoStreamTest, ServerClosesOnAnythingButChlo) {
  server_.DeliverHandshake(Message(kSHLO, {}));
  EXPECT_EQ(QUIC_HANDSHAKE_FAILED, server_.connection->close_error());
  EXPECT_EQ(std::vector<std::string>{"server:closed 28 0"}, log_);
}

TEST_F(RylCryptoStreamTest, ReceivedValuesStopAtTheirZeroByte) {
  // The space after \0 ends the octal escape; without it "\034" would be read as one character.
  // The value is six bytes long, and both the text and the number read from it stop at "12". Slot
  // 7 arrives empty and still counts as received, unlike slot 2, which was not in the message.
  client_.DeliverHandshake(Message(kSHLO, {{1, std::string("12\0 34", 6)}, {7, ""}}));
  RylConnectionOption* received = client_stream()->GetConnectionOption();
  ASSERT_NE(nullptr, received);
  char text[16];
  ASSERT_TRUE(received->GetStringPiece(1, text, sizeof(text)));
  EXPECT_STREQ("12", text);
  ASSERT_TRUE(received->GetStringPiece(7, text, sizeof(text)));
  EXPECT_STREQ("", text);
  EXPECT_EQ(12u, received->GetValue32(1));
  EXPECT_FALSE(received->IsSetting(2));
}

}  // namespace
}  // namespace test
}  // namespace net
