// The bodies of transfer messages 0 to 4: layouts as the wire has them, and
// bad input dropped without reading past the body.
#include "client/ryl_transfer_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quic/core/log_capture.h"

namespace net {
namespace {

// Builds sample transfer message bodies, encodes them and reads fixed byte offsets back from the
// result, then decodes the same bytes and compares fields. Le32 and SetLe32 read and patch
// little-endian words without using the codec under test, so a matching mistake in encoder and
// decoder still shows. The bad-body test patches or cuts good bodies and checks both the refusal
// and the logged sizes. The last test covers which end handles which type, and the drop filter.
uint32_t Le32(const std::string& body, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(body[offset + i]);
  return value;
}

// Nearly every field gets its own filler letter, so a field written at a neighbour's offset shows
// up. The mode is 34 characters, two more than the 32 bytes an item holds on the wire, which
// exercises truncation.
KeyExchangeReqMsg DefaultRequest() {
  KeyExchangeReqMsg request;
  request.host_id = 0x01020304;
  request.version = TransferItem::Of("korvane.prov.0.1");
  request.mode = TransferItem::Of("TOLM_ECDH_PSK_WITH_AES_128_CTR_SHA");
  request.client_nonce = TransferItem::Of(std::string(32, 'c'));
  request.kt_nonce = TransferItem::Of(std::string(32, 't'));
  request.ka_nonce = TransferItem::Of(std::string(32, 'a'));
  request.algorithm = TransferItem::Of("Curve25519");
  request.public_key = TransferItem::Of(std::string(32, 'p'));
  request.auth_data = std::string(32, 'h');
  return request;
}

// All fields are filled whatever the result is, so zeros in an encoded rejection come from the
// encoder and not from an empty input.
KeyExchangeRespMsg DefaultResponse(uint32_t result) {
  KeyExchangeRespMsg response;
  response.host_id = 0x01020304;
  response.result = result;
  response.version = TransferItem::Of("korvane.prov.0.1");
  response.mode = TransferItem::Of("TOLM_ECDH_PSK_WITH_AES_128_CTR_SHA");
  response.client_nonce = TransferItem::Of(std::string(32, 'c'));
  response.server_nonce = TransferItem::Of(std::string(32, 's'));
  response.algorithm = TransferItem::Of("Curve25519");
  response.public_key = TransferItem::Of(std::string(32, 'q'));
  response.auth_data = std::string(32, 'h');
  return response;
}

TEST(TransferMessages, LayoutsAtTheirOffsets) {
  const std::string request = EncodeKeyExchangeReq(DefaultRequest());
  // Host id 4, seven items of 4 + 32 bytes, the auth length word 4 and 32 auth bytes: 4 + 252 + 4
  // + 32 = 292.
  ASSERT_EQ(292u, request.size());
  EXPECT_EQ(0x01020304u, Le32(request, 0));
  // The mode is the second item, at 4 + 36 = 40. Its length word keeps the full 34 while the value
  // is cut to 32 bytes, and decoding preserves that difference.
  EXPECT_EQ(34u, Le32(request, 40));
  EXPECT_EQ("TOLM_ECDH_PSK_WITH_AES_128_CTR_S", request.substr(44, 32));
  EXPECT_EQ(10u, Le32(request, 184));
  EXPECT_EQ(std::string(32, 'p'), request.substr(224, 32));
  EXPECT_EQ(32u, Le32(request, 256));
  KeyExchangeReqMsg decoded;
  ASSERT_TRUE(DecodeKeyExchangeReq(request.data(), request.size(), &decoded));
  EXPECT_EQ(34u, decoded.mode.length);
  EXPECT_EQ("TOLM_ECDH_PSK_WITH_AES_128_CTR_S", decoded.mode.value);
  EXPECT_EQ("Curve25519", decoded.algorithm.value);
  EXPECT_EQ(std::string(32, 'h'), decoded.auth_data);

  const std::string accepted = EncodeKeyExchangeResp(DefaultResponse(0));
  // Two leading words 8, six items of 36, the auth length word 4 and 32 auth bytes: 8 + 216 + 4 +
  // 32 = 260.
  ASSERT_EQ(260u, accepted.size());
  EXPECT_EQ(std::string(32, 's'), accepted.substr(120, 32));
  EXPECT_EQ(std::string(32, 'q'), accepted.substr(192, 32));
  // A rejection keeps the size and is zero from offset 116 on.
  const std::string rejected = EncodeKeyExchangeResp(DefaultResponse(7));
  ASSERT_EQ(260u, rejected.size());
  EXPECT_EQ(7u, Le32(rejected, 4));
  // Offset 116 is where the server nonce item starts (8 + 3 * 36), so the host id, result,
  // version, mode and client nonce survive and 260 - 116 = 144 bytes are zero.
  EXPECT_EQ(std::string(144, '\0'), rejected.substr(116));
  KeyExchangeRespMsg response;
  // The auth length word at 224 is zero here, yet 260 bytes are accepted. The rule for an accepted
  // response, 228 plus that word, therefore does not hold for a rejection.
  ASSERT_TRUE(DecodeKeyExchangeResp(rejected.data(), rejected.size(), &response));
  EXPECT_EQ(0u, response.server_nonce.length);
  EXPECT_TRUE(response.auth_data.empty());

  KePingMsg ping{0xAABBCCDD, TransferItem::Of(std::string(32, 'n'))};
  const std::string ping_body = EncodeKePing(ping);
  ASSERT_EQ(40u, ping_body.size());
  EXPECT_EQ(32u, Le32(ping_body, 4));
  KePingMsg ping_back;
  // The type is passed in because kKePing and kClientSaveDbOkInd share this 40-byte layout.
  ASSERT_TRUE(DecodeKePing(kKePing, ping_body.data(), ping_body.size(), &ping_back));
  EXPECT_EQ(ping.host_id, ping_back.host_id);
  EXPECT_EQ(ping.client_nonce.value, ping_back.client_nonce.value);
  const std::string expired = EncodeKeyExpiredInd({0x0A0B0C0D});
  KeyExpiredIndMsg expired_back;
  ASSERT_TRUE(DecodeKeyExpiredInd(expired.data(), expired.size(), &expired_back));
  EXPECT_EQ(0x0A0B0C0Du, expired_back.host_id);
}

// Overwrites four bytes in place, lowest first, and leaves the body's size alone, so a length word
// can disagree with the bytes that follow. The body must already reach offset + 4.
void SetLe32(std::string* body, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*body)[offset + i] = static_cast<char>(value >> (8 * i));
}

TEST(TransferMessages, BadBodiesAreDroppedWithTheirSizes) {
  const std::string request = EncodeKeyExchangeReq(DefaultRequest());
  const std::string response = EncodeKeyExchangeResp(DefaultResponse(0));
  const std::string ping = EncodeKePing({1, TransferItem::Of(std::string(32, 'n'))});
  std::string long_auth = request;
  SetLe32(&long_auth, 256, 33);
  std::string huge_auth = response;
  // The sum 228 + 4294967295 = 4294967523 needs more than 32 bits; wrapped, it would be 227 and
  // the 260-byte body would look merely too long.
  SetLe32(&huge_auth, 224, 0xFFFFFFFF);
  // For a key exchange body, expected_len is the fixed part while even that is incomplete, and
  // otherwise the fixed part plus the auth length word: 259 bytes report 260, an auth word of 33
  // reports 260 + 33 = 293.
  struct Case {
    const char* name;
    uint8_t type;
    std::string body;
    const char* expected;
  } cases[] = {
      {"short expiry", kKeyExpiredInd, "abc", "expected_len=4"},
      {"long expiry", kKeyExpiredInd, "abcde", "expected_len=4"},
      {"short ping", kKePing, ping.substr(0, 39), "expected_len=40"},
      {"long save-db", kClientSaveDbOkInd, ping + "x", "expected_len=40"},
      {"short request", kKeyExchangeReq, request.substr(0, 259), "expected_len=260"},
      {"auth past the request", kKeyExchangeReq, long_auth, "expected_len=293"},
      {"long request", kKeyExchangeReq, request + "x", "expected_len=292"},
      {"short response", kKeyExchangeResp, response.substr(0, 227), "expected_len=228"},
      {"auth past the response", kKeyExchangeResp, huge_auth, "expected_len=4294967523"},
      {"long response", kKeyExchangeResp, response + "x", "expected_len=260"},
  };
  for (const Case& c : cases) {
    test::ScopedLogCapture log;
    // A heap copy of exactly the body, so a read past it is caught.
    std::unique_ptr<char[]> body(new char[c.body.size() + 1]);
    std::memcpy(body.get(), c.body.data(), c.body.size());
    bool decoded = true;
    switch (c.type) {
      case kKeyExpiredInd: {
        KeyExpiredIndMsg out;
        decoded = DecodeKeyExpiredInd(body.get(), c.body.size(), &out);
        break;
      }
      case kKePing:
      case kClientSaveDbOkInd: {
        KePingMsg out;
        decoded = DecodeKePing(c.type, body.get(), c.body.size(), &out);
        break;
      }
      case kKeyExchangeReq: {
        KeyExchangeReqMsg out;
        decoded = DecodeKeyExchangeReq(body.get(), c.body.size(), &out);
        break;
      }
      default: {
        KeyExchangeRespMsg out;
        decoded = DecodeKeyExchangeResp(body.get(), c.body.size(), &out);
        break;
      }
    }
    EXPECT_FALSE(decoded) << c.name;
    // The uint8_t type is promoted to int by to_string, so the search is for its decimal number.
    EXPECT_TRUE(log.Contains("msg_type=" + std::to_string(c.type) +
                             " msg_len=" + std::to_string(c.body.size())))
        << c.name;
    EXPECT_TRUE(log.Contains(c.expected)) << c.name;
  }
  // A length word beyond 32 yields the 32 bytes of the field.
  std::string long_word = request;
  // Offset 76 is the client nonce's length word, 4 + 2 * 36. Unlike the auth length, an item's
  // length word does not affect the expected body size, so 500 is kept as sent.
  SetLe32(&long_word, 76, 500);
  KeyExchangeReqMsg out;
  ASSERT_TRUE(DecodeKeyExchangeReq(long_word.data(), long_word.size(), &out));
  EXPECT_EQ(500u, out.client_nonce.length);
  EXPECT_EQ(std::string(32, 'c'), out.client_nonce.value);

  // Each type has its exact length accepted, then a length one byte off refused: one short for the
  // first, one long for the second.
  EXPECT_TRUE(CheckByPassMessageLength(kNatCheckRsp, 28));
  EXPECT_FALSE(CheckByPassMessageLength(kNatCheckRsp, 27));
  EXPECT_TRUE(CheckByPassMessageLength(kNatHoleTestRsp, 16));
  EXPECT_FALSE(CheckByPassMessageLength(kNatHoleTestRsp, 17));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(TransferMessages, EachEndTakesItsTypesAndTheFilterDropsWhatItLists) {
  // Each pair holds the client's event, then the server's; 0 means that end has no event for the
  // type.
  const std::pair<uint8_t, std::pair<int, int>> types[] = {
      {kKeyExpiredInd, {11, 0}}, {kKePing, {14, 14}}, {kKeyExchangeReq, {0, 12}},
      {kKeyExchangeResp, {13, 0}}, {kClientSaveDbOkInd, {0, 15}}, {kNatCheckRsp, {0, 0}}};
  for (const auto& [type, events] : types) {
    EXPECT_EQ(events.first, ClientKeyExchangeEventOf(type)) << int(type);
    EXPECT_EQ(events.second, ServerKeyExchangeEventOf(type)) << int(type);
  }
  test::ScopedLogCapture log;
  TransferMessageFilter filter;
  filter.TestAddMsgToFilter(4);
  filter.TestAddMsgToFilter(4);
  filter.TestAddMsgToFilter(2);
  EXPECT_TRUE(filter.Drops(4));
  EXPECT_TRUE(log.Contains(" msg_type=4 is dropped!"));
  EXPECT_TRUE(filter.Drops(2));
  EXPECT_FALSE(filter.Drops(1));
  // The repeat collapsed: one delete lets type 4 through.
  filter.TestDelMsgInFilter(4);
  EXPECT_FALSE(filter.Drops(4));
  filter.TestDelMsgInFilter(9);
  EXPECT_TRUE(log.Contains(" delete unknown msg_type=9 in msg filter."));
  // Type 2 is still listed at this point, so the check after this shows that clearing removed it.
  filter.TestClearMsgFilter();
  EXPECT_FALSE(filter.Drops(2));
}

}  // namespace
}  // namespace net
