/*
 * Checks the NAT-traversal message bodies byte for byte in both directions. Goldens() pairs each
 * encoder's output with hand-written bytes, and DecodeAs() picks a decoder by message type and
 * encodes the result again for comparison. The length and value tests start from the same golden
 * bytes, change the length or one 32-bit word, and expect both a refusal and a matching log line.
 * The exceptions are tested apart: loopback addresses under a looser rule, and a failed answer
 * with empty endpoints.
 */
#include "client/nat_traversal_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log_capture.h"

namespace net {
namespace {

// The address bytes are in network order and the port is a plain number; four bytes make an IPv4
// address.
IPEndPoint Endpoint(std::vector<unsigned char> address, uint16_t port) {
  return IPEndPoint(IPAddressNumber(address.begin(), address.end()), port);
}

// Built from a range, because the bodies contain zero bytes and a C string would end at the first
// one.
std::string Bytes(std::vector<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The six detected ports differ in value or position, so swapped fields or a wrong byte order show
// up in the golden bytes: 0x0102 must come out as 2, 1, 0, 0.
MsgNATCheckReq CheckReq() {
  MsgNATCheckReq message;
  message.transaction = 1;
  message.nat_type = 2;
  message.real = Endpoint({198, 18, 0, 2}, 40000);
  message.local = Endpoint({10, 1, 0, 2}, 40000);
  message.real_ports[0] = 0x0102;
  message.real_ports[1] = 0x0103;
  // Zero is accepted in this list, although a zero port in an answer's endpoint is refused further
  // down.
  message.real_ports[2] = 0;  // a failed earlier detection
  message.local_ports[0] = 0x0201;
  message.local_ports[1] = 0x0202;
  message.local_ports[2] = 0x0203;
  return message;
}

// One field is left at its default, which gives the zero first word in the golden bytes.
MsgNATCheckRsp CheckRsp() {
  MsgNATCheckRsp message;
  message.success = 1;
  message.nat_type = 1;
  message.real = Endpoint({198, 18, 0, 3}, 0x1234);
  message.local = Endpoint({10, 2, 0, 2}, 0x1234);
  return message;
}

// One body per type, with its golden bytes.
struct Golden {
  uint8_t type;
  // Output of the encoder under test; the field below is written by hand and doesn't depend on it.
  std::string encoded;
  std::string expected;
};

std::vector<Golden> Goldens() {
  // Numbers are 32-bit little-endian words, while addresses keep network order. Port 40000 is
  // 0x9C40 and so becomes 0x40, 0x9c, 0, 0. The check request is 48 bytes: two words, two
  // endpoints of 8 bytes, then six port words.
  return {
      {kNatCheckReqType, EncodeNatCheckReq(CheckReq()),
       Bytes({1, 0, 0, 0, 2, 0, 0, 0, 198, 18, 0, 2, 0x40, 0x9c, 0, 0, 10, 1, 0, 2, 0x40, 0x9c, 0, 0,
              0x02, 1, 0, 0, 0x03, 1, 0, 0, 0, 0, 0, 0, 0x01, 2, 0, 0, 0x02, 2, 0, 0, 0x03, 2, 0, 0})},
      {kNatCheckRspType, EncodeNatCheckRsp(CheckRsp()),
       Bytes({0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 198, 18, 0, 3, 0x34, 0x12, 0, 0, 10, 2, 0, 2,
              0x34, 0x12, 0, 0})},
      {kNatHoleTestReqType, EncodeNatHoleTestReq({1, 5}), Bytes({1, 0, 0, 0, 5, 0, 0, 0})},
      {kNatHoleTestRspType, EncodeNatHoleTestRsp({1, 1, 26, 0x0102}),
       Bytes({1, 0, 0, 0, 1, 0, 0, 0, 26, 0, 0, 0, 2, 1, 0, 0})},
      {kNatByPassStartType, EncodeNatByPassTransaction({0}), Bytes({0, 0, 0, 0})},
      {kNatByPassStopType, EncodeNatByPassTransaction({7}), Bytes({7, 0, 0, 0})},
  };
}

// Decodes |body| as |type|; re-encoded, an accepted body gives itself back.
bool DecodeAs(uint8_t type, const std::string& body, const NatValueRules& rules = {},
              std::string* again = nullptr) {
  std::string round;
  bool ok = false;
  switch (type) {
    case kNatCheckReqType: {
      MsgNATCheckReq m;
      ok = DecodeNatCheckReq(body.data(), body.size(), rules, &m);
      // Encoded even when decoding failed; the result means something only if ok is true.
      round = EncodeNatCheckReq(m);
      break;
    }
    case kNatCheckRspType: {
      MsgNATCheckRsp m;
      ok = DecodeNatCheckRsp(body.data(), body.size(), rules, &m);
      round = EncodeNatCheckRsp(m);
      break;
    }
    case kNatHoleTestReqType: {
      MsgNATHoleTestReq m;
      ok = DecodeNatHoleTestReq(body.data(), body.size(), &m);
      round = EncodeNatHoleTestReq(m);
      break;
    }
    case kNatHoleTestRspType: {
      MsgNATHoleTestRsp m;
      ok = DecodeNatHoleTestRsp(body.data(), body.size(), &m);
      round = EncodeNatHoleTestRsp(m);
      break;
    }
    // The start and stop messages share one struct, so the decoder is also given the type.
    default: {
      MsgNATByPassTransaction m;
      ok = DecodeNatByPassTransaction(type, body.data(), body.size(), &m);
      round = EncodeNatByPassTransaction(m);
    }
  }
  if (again) *again = round;
  return ok;
}

TEST(NatTraversalMessagesTest, GoldenBytesAndBack) {
  for (const Golden& golden : Goldens()) {
    EXPECT_EQ(golden.encoded, golden.expected) << int(golden.type);
    std::string again;
    // Decodes the hand-written bytes, not the encoder's output, so an error made alike in encoder
    // and decoder can't cancel out.
    EXPECT_TRUE(DecodeAs(golden.type, golden.expected, {}, &again)) << int(golden.type);
    EXPECT_EQ(again, golden.expected) << int(golden.type);
  }
}

TEST(NatTraversalMessagesTest, OnlyTheExactLengthIsTaken) {
  oxa_test::LogCapture log;
  for (const Golden& golden : Goldens()) {
    // One byte short and one byte long: for the 48-byte check request these are 47 and 49, both
    // refused with expected_len=48.
    const std::string shorter = golden.expected.substr(0, golden.expected.size() - 1);
    const std::string longer = golden.expected + '\0';
    for (const std::string& body : {shorter, longer}) {
      EXPECT_FALSE(DecodeAs(golden.type, body)) << int(golden.type) << " " << body.size();
      // Exactly one line is expected per body. Start and stop have equal lengths, but the type in
      // the line keeps them apart.
      EXPECT_EQ(log.Count("msg_type=" + std::to_string(golden.type) + " msg_len=" +
                          std::to_string(body.size()) + " expected_len=" +
                          std::to_string(golden.expected.size())),
                1);
    }
  }
}

TEST(NatTraversalMessagesTest, ValuesNoPeerMayNameAreRefused) {
  // Each row overwrites one word of a valid body. Offsets count from the start of the body: in the
  // request, 8 and 12 are the real address and port, and 16 is the local address. Ports take a
  // whole word on the wire, so {0, 0, 1, 0} is 65536, one more than a port can hold.
  struct Row {
    const char* name;
    uint8_t type;
    size_t offset;  // the word overwritten
    std::vector<unsigned char> word;
    const char* refused;
  } rows[] = {
      {"real 0.0.0.0", kNatCheckReqType, 8, {0, 0, 0, 0}, "address=0.0.0.0"},
      {"local loopback", kNatCheckReqType, 16, {127, 0, 0, 5}, "address=127.0.0.5"},
      {"multicast", kNatCheckReqType, 8, {224, 0, 0, 1}, "address=224.0.0.1"},
      {"broadcast", kNatCheckRspType, 12, {255, 255, 255, 255}, "address=255.255.255.255"},
      {"port 0", kNatCheckRspType, 24, {0, 0, 0, 0}, "port=0"},
      {"port above 16 bits", kNatCheckReqType, 12, {0, 0, 1, 0}, "port=65536"},
      {"NAT type 7", kNatCheckReqType, 4, {7, 0, 0, 0}, "nat_type=7"},
      {"NAT type 7 in an answer", kNatCheckRspType, 8, {7, 0, 0, 0}, "nat_type=7"},
      {"test seconds 0", kNatHoleTestReqType, 4, {0, 0, 0, 0}, "test_seconds=0"},
      {"test seconds 3600", kNatHoleTestReqType, 4, {0x10, 0x0e, 0, 0}, "test_seconds=3600"},
  };
  oxa_test::LogCapture log;
  for (const Row& row : rows) {
    std::string body;
    for (const Golden& golden : Goldens())
      if (golden.type == row.type) body = golden.expected;
    // Replaces four bytes with four, so the length stays right and the refusal must come from the
    // value.
    body.replace(row.offset, 4, Bytes(row.word));
    const std::string line = "msg_type=" + std::to_string(row.type) + " msg_len=" +
                             std::to_string(body.size()) + " refused " + row.refused;
    // Compared as a difference, so lines logged by earlier rows don't count.
    const int before = log.Count(line);
    EXPECT_FALSE(DecodeAs(row.type, body)) << row.name;
    EXPECT_EQ(log.Count(line), before + 1) << row.name;
  }
  // Loopback only for a receiver whose own by-pass address is loopback.
  MsgNATCheckReq loopback = CheckReq();
  loopback.local = Endpoint({127, 0, 0, 5}, 40000);
  // The same loopback address was refused above under the default rules; the true here is what
  // lets it through.
  EXPECT_TRUE(DecodeAs(kNatCheckReqType, EncodeNatCheckReq(loopback), {true}));
}

TEST(NatTraversalMessagesTest, AFailedAnswerIsTakenWithItsEmptyFields) {
  // The target answers even when its detection failed: success 0 and a
  // default record, which names no probe target.
  MsgNATCheckRsp failed;
  failed.real = Endpoint({0, 0, 0, 0}, 0);
  failed.local = Endpoint({0, 0, 0, 0}, 0);
  const std::string body = EncodeNatCheckRsp(failed);
  MsgNATCheckRsp out;
  // The zero endpoints pass because success is 0; the "port 0" row shows that an answer with
  // success 1 is refused for one.
  ASSERT_TRUE(DecodeNatCheckRsp(body.data(), body.size(), {}, &out));
  EXPECT_EQ(out.success, 0u);
}

}  // namespace
}  // namespace net
