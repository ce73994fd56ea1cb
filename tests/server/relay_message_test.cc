// The relay messages byte for byte: the gateway's writers against the known
// layouts and the test peer's independent decoder, and the peer's encoder
// against the gateway's readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "relay_peer_codec.h"
#include "server/relay_message.h"

namespace net {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte must be two adjacent digits, because spaces are skipped only between bytes: "01 13"
// gives {1, 19}. Text that does not start with a hex digit makes std::stoi throw.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// |a| is taken by value, so the append changes a copy and a caller may pass temporaries.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The decoder is new for each call, so bytes from one message cannot reach the next. The checks do
// not stop the test: after a failed decode the caller still compares whatever |m| holds.
relay_peer::Message PeerDecode(const Bytes& bytes) {
  relay_peer::Decoder decoder;
  decoder.Feed(bytes.data(), bytes.size());
  relay_peer::Message m;
  EXPECT_TRUE(decoder.Next(&m));
  EXPECT_EQ(0u, decoder.buffered()) << "one message, nothing left over";
  return m;
}

// What the gateway's reassembler hands on: header with a host-order length.
std::unique_ptr<RelayMessage> AsReceived(const Bytes& bytes) {
  // The length is big-endian in bytes 2 and 3 and leaves out the 4-byte header: 00 0F means 15,
  // for 19 bytes in all. |bytes| must hold at least the header, since it is read before the size
  // check.
  uint16_t length = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  EXPECT_EQ(bytes.size(), 4u + length);
  auto m = std::make_unique<RelayMessage>(bytes[0], bytes[1], length);
  if (length > 0) memcpy(m->payload(), bytes.data() + 4, length);
  return m;
}

// Each message is checked twice: the hex pins every byte, and the peer's decoder must find the
// same field values in those bytes.
TEST(RelayMessageTest, WritersProduceTheLayoutsAndThePeerReadsThem) {
  const uint8_t three[] = {0xAA, 0xBB, 0xCC};
  const uint8_t ab[] = {0x61, 0x62};
  // Integers are big-endian, so 258 is 00 00 01 02, except the datagram sequence, where 1 is 01 00
  // 00 00. The data writers take the source before the target, while the wire has the target
  // first. The first datagram's length is 0F, 12 fixed bytes plus 3 of data. The receive hop
  // 1099512000000 lies above 2^32, so a value cut to 32 bits would show.
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
    // Compared as text with Fields(), which puts a space before each field, hence the leading
    // space.
    const char* peer_fields;
  } cases[] = {
      {"ping", BuildPing(), Hex("01 13 00 00"), " len=0"},
      {"unregistration", BuildUnregiReq(258), Hex("02 04 00 08 00 00 01 02 01 00 00 00"),
       " host=258 marker=2 value=1"},
      {"registration", BuildRegiReq(258), Hex("01 02 00 08 00 00 01 02 00 00 00 00"),
       " host=258 txn=0"},
      {"query", BuildQueryHostReq(5001, 7), Hex("01 00 00 08 00 00 13 89 00 00 00 07"),
       " host=5001 txn=7"},
      {"shutdown answer", BuildShutdownResp(9), Hex("01 12 00 08 00 00 00 09 00 00 00 00"),
       " host=9 txn=0"},
      {"set current key", BuildSetCurrentKeyReq(9), Hex("01 27 00 08 00 00 00 09 00 00 00 00"),
       " host=9 txn=0"},
      {"first datagram", BuildDataGramInd(5, 9, 1, three, 3),
       Cat(Hex("01 07 00 0F 00 00 00 09 00 00 00 05 01 00 00 00"), Hex("AA BB CC")),
       " target=9 source=5 seq=1 len=3"},
      {"second datagram", BuildDataGramInd(5, 9, 2, three, 3),
       Cat(Hex("01 07 00 0F 00 00 00 09 00 00 00 05 02 00 00 00"), Hex("AA BB CC")),
       " target=9 source=5 seq=2 len=3"},
      {"empty stream", BuildDataStreamInd(5, 9, nullptr, 0), Hex("01 06 00 08 00 00 00 09 00 00 00 05"),
       " target=9 source=5 len=0"},
      {"send hop", BuildUpdateSendHopReq(7, 100000),
       Hex("01 21 00 10 00 00 00 07 00 00 00 00 00 00 00 00 00 01 86 A0"), " host=7 hop=100000"},
      {"receive hop", BuildUpdateRecvHopReq(5001, 1099512000000ull),
       Hex("01 23 00 10 00 00 13 89 00 00 00 00 00 00 01 00 00 05 AE 00"),
       " host=5001 hop=1099512000000"},
      {"control indication", BuildControlIndication(9, 5, 65, ab, 2),
       Hex("01 16 00 0B 00 00 00 09 00 00 00 05 41 61 62"), " target=9 origin=5 ind=65 len=2"},
  };
  for (const Case& c : cases) {
    // The trace also names the case for failures raised inside PeerDecode.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.built);
    relay_peer::Message m = PeerDecode(c.built);
    // Byte 1 of the header is the message type.
    EXPECT_EQ(c.expected[1], m.type);
    EXPECT_EQ(c.peer_fields, m.Fields());
  }
}

TEST(RelayMessageTest, KeyRequestAndGatewayRegistration) {
  Bytes keys(32);
  // Every key byte differs, 0x80 to 0x9F, so a shifted or swapped copy would be seen.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(0x80 + i);
  Bytes m = BuildAddNewKeyReq(5001, 77, 16, 16, keys.data());
  // 180 is 4 header, 4 host, 4 transaction, 128 zero bytes, 8 for the two key lengths and 32 of
  // keys. The header's B0 is 176, the same without the header.
  ASSERT_EQ(180u, m.size());
  EXPECT_EQ(Hex("01 25 00 B0 00 00 13 89 00 00 00 4D"), Bytes(m.begin(), m.begin() + 12));
  EXPECT_EQ(Bytes(128, 0), Bytes(m.begin() + 12, m.begin() + 140));
  EXPECT_EQ(Hex("00 00 00 10 00 00 00 10"), Bytes(m.begin() + 140, m.begin() + 148));
  EXPECT_EQ(keys, Bytes(m.begin() + 148, m.end()));
  EXPECT_EQ(" host=5001 txn=77 tlen=16 alen=16", PeerDecode(m).Fields());
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like a short key, so the writer must
  // not rely on a wrapped sum.
  EXPECT_TRUE(BuildAddNewKeyReq(1, 1, 0xFFFFFFFFu, 2, keys.data()).empty())
      << "lengths that cannot fit a message build nothing";

  Bytes g = BuildGwRegiReq();
  // The 4-byte header and 255 one-byte capability entries, hence the length FF.
  ASSERT_EQ(259u, g.size());
  EXPECT_EQ(Hex("01 29 00 FF"), Bytes(g.begin(), g.begin() + 4));
  for (size_t i = 0; i < 255; ++i) {
    // Entries 0 to 41 are 1 except entry 4, which is 2; from 42 on they are 0.
    uint8_t want = i < 42 ? (i == 4 ? 2 : 1) : 0;
    ASSERT_EQ(want, g[4 + i]) << "capability entry " << i;
  }
}

// The comparison is exact, so trailing spaces and spelling belong to the expected names. Tidying a
// literal here breaks the test unless the name table changes with it.
TEST(RelayMessageTest, NamesAsStoredAndLogged) {
  struct Case {
    uint32_t type;
    std::string name;
  } cases[] = {
      {0, "RYL_RELAY_MSG_QUERY_HOST_REQ  "},
      {4, "RYL_RELAY_MSG_UNREGI_REQ    "},
      {5, "RYL_RELAY_MSG_UNREGI_RESP   "},
      {15, "RYL_RELAY_MSG_L2_PROVISION_RES"},
      {19, "RYL_RELAY_MSG_PING            "},
      {22, "RYL_RELAY_MSG_CONTROL_INDICATIION"},
      {42, "RYL_RELAY_MSG_GW_REGI_RESP"},
      {43, "unknown msg"},
      {45, "unknown msg"},
      {255, "unknown msg"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, GetRelayMsgName(c.type)) << c.type;
}

TEST(RelayMessageTest, PeerEncodedAnswersReadByTheGateway) {
  // Query answer with 16-byte keys: 180 + 80 bytes.
  relay_peer::Encoder e(1);
  // The fixed payload is 12 + 24 + 128 + 12 = 176 bytes, which puts the keys at offset 180 once
  // the header is counted.
  e.U32(5001).U32(42).U32(0).U64(600000).U64(1099512000000ull).U64(86400).Zeros(128);
  e.U32(16).U32(16).U32(16);
  // One master key, two transport keys and two auth keys of 16 bytes: 16 + 2*16 + 2*16 = 80.
  Bytes keys(80);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(i);
  e.Raw(keys.data(), keys.size());
  Bytes wire = e.Finish();
  ASSERT_EQ(260u, wire.size());
  // The payload is 176 + 80 = 256 bytes, so the length is 01 00 and the high byte matters.
  EXPECT_EQ(Hex("01 01 01 00"), Bytes(wire.begin(), wire.begin() + 4));
  auto m = AsReceived(wire);
  RelayQueryHostResp q;
  ASSERT_EQ(QueryHostRead::kOk, ReadQueryHostResp(*m, &q));
  EXPECT_EQ(5001u, q.host_id);
  EXPECT_EQ(42u, q.transaction_id);
  EXPECT_EQ(600000u, q.next_send_hop);
  EXPECT_EQ(1099512000000ull, q.next_recv_hop);
  EXPECT_EQ(86400u, q.remain_valid_time);
  EXPECT_EQ(80u, q.key_material_length);
  ASSERT_NE(nullptr, q.key_material);
  // The key pointer leads into the message itself and is no copy, so |m| must outlive the use of
  // |q|.
  EXPECT_EQ(m->data() + 180, q.key_material);
  EXPECT_EQ(0, memcmp(keys.data(), q.key_material, 80));

  auto regi = AsReceived(relay_peer::Encoder(3).U32(258).U32(0).U32(1).Finish());
  RelayAnswer a;
  ASSERT_TRUE(ReadRelayAnswer(*regi, &a));
  EXPECT_EQ(258u, a.host_id);
  EXPECT_EQ(1u, a.result);

  // The sequence is written with U32Le, as it is the one little-endian number in this payload. Raw
  // sends "xyz" without a terminator, so the string below is built from the length.
  auto gram = AsReceived(relay_peer::Encoder(7).U32(9).U32(5).U32Le(3).Raw("xyz", 3).Finish());
  RelayDataInd d;
  ASSERT_TRUE(ReadDataGramInd(*gram, &d));
  EXPECT_EQ(9u, d.target_host_id);
  EXPECT_EQ(5u, d.source_host_id);
  EXPECT_EQ(3u, d.sequence);
  EXPECT_EQ("xyz", std::string(reinterpret_cast<const char*>(d.data), d.length));

  // Nothing follows the type byte: a 9-byte payload is complete, with no data.
  auto ctrl = AsReceived(relay_peer::Encoder(22).U32(9).U32(5).U8(3).Finish());
  RelayControlInd c;
  ASSERT_TRUE(ReadControlIndication(*ctrl, &c));
  EXPECT_EQ(3, c.indication_type);
  EXPECT_EQ(0u, c.length);

  Bytes cap(255, 7);
  auto gw = AsReceived(relay_peer::Encoder(42).U32(0).Raw(cap.data(), cap.size()).Finish());
  RelayGwRegiResp g;
  ASSERT_TRUE(ReadGwRegiResp(*gw, &g));
  EXPECT_EQ(0, memcmp(cap.data(), g.capability, 255));
}

// Every reader refuses a payload one byte short of its layout.
TEST(RelayMessageTest, ReadersRefuseShortPayloads) {
  struct Case {
    uint8_t type;
    // Payload bytes, not counting the 4-byte header.
    size_t needed;
    std::function<bool(const RelayMessage&)> read;
  } cases[] = {
      {3, 12, [](const RelayMessage& m) { RelayAnswer a; return ReadRelayAnswer(m, &a); }},
      {6, 8, [](const RelayMessage& m) { RelayDataInd d; return ReadDataStreamInd(m, &d); }},
      {7, 12, [](const RelayMessage& m) { RelayDataInd d; return ReadDataGramInd(m, &d); }},
      {22, 9, [](const RelayMessage& m) { RelayControlInd c; return ReadControlIndication(m, &c); }},
      {42, 259, [](const RelayMessage& m) { RelayGwRegiResp g; return ReadGwRegiResp(m, &g); }},
  };
  for (const Case& c : cases) {
    // The exact size is tried too, so a refusal of the shorter message can only come from the
    // missing byte.
    RelayMessage exact(1, c.type, static_cast<uint16_t>(c.needed));
    RelayMessage shorter(1, c.type, static_cast<uint16_t>(c.needed - 1));
    // int{} prints the type as a number; a uint8_t would be streamed as a character.
    EXPECT_TRUE(c.read(exact)) << int{c.type};
    EXPECT_FALSE(c.read(shorter)) << int{c.type};
  }
}

// Key lengths the gateway must not follow: a 32-bit wrap, more than the
// key maximum, more than the message holds. The fixed part is still read so
// the answer can be reported as a failed query.
TEST(RelayMessageTest, QueryAnswerKeyBounds) {
  struct Case {
    const char* name;
    // The keys take m + 2*t + 2*a bytes, and 192 is the most allowed: 33 + 80 + 80 = 193 fails, 32
    // + 80 + 80 = 192 passes. With t at 2^31 the doubled length wraps to 0 in 32 bits and would
    // pass for no keys. Three lengths of 16 need 80 bytes, so 79 is one short.
    uint32_t m, t, a;
    size_t key_bytes_present;
    QueryHostRead want;
  } cases[] = {
      {"transport length 2^31", 0, 0x80000000u, 0, 0, QueryHostRead::kBadKeys},
      {"sum 193", 33, 40, 40, 193, QueryHostRead::kBadKeys},
      {"sum 192", 32, 40, 40, 192, QueryHostRead::kOk},
      {"past the message", 16, 16, 16, 79, QueryHostRead::kBadKeys},
      {"no keys", 0, 0, 0, 0, QueryHostRead::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_peer::Encoder e(1);
    e.U32(77).U32(1).U32(0).U64(0).U64(0).U64(0).Zeros(128).U32(c.m).U32(c.t).U32(c.a);
    e.Zeros(c.key_bytes_present);
    auto msg = AsReceived(e.Finish());
    RelayQueryHostResp q;
    EXPECT_EQ(c.want, ReadQueryHostResp(*msg, &q));
    EXPECT_EQ(77u, q.host_id);
    // A null pointer keeps a caller from following key lengths that were refused.
    if (c.want == QueryHostRead::kBadKeys) {
      EXPECT_EQ(nullptr, q.key_material);
    }
  }
  RelayQueryHostResp q;
  // Two limits apply. 11 bytes cannot hold host, transaction and result, so nothing can be
  // reported; 175 hold those but fall one short of the fixed 176, which counts as bad keys.
  EXPECT_EQ(QueryHostRead::kTooShort, ReadQueryHostResp(RelayMessage(1, 1, 11), &q));
  EXPECT_EQ(QueryHostRead::kBadKeys, ReadQueryHostResp(RelayMessage(1, 1, 175), &q));
}

// Builds a record in the machine's own byte order: a 12-byte head, then a 4-byte head and the data
// for each item. |count| and |total| are stored as given, so a case can make them disagree with
// |items|.
Bytes NotifyRecord(uint32_t host, uint32_t count, uint32_t total,
                   const std::vector<std::pair<uint16_t, std::string>>& items) {
  Bytes r(12);
  memcpy(r.data(), &host, 4);
  memcpy(r.data() + 4, &count, 4);
  memcpy(r.data() + 8, &total, 4);
  for (const auto& [type, data] : items) {
    uint16_t len = static_cast<uint16_t>(data.size());
    // An offset is kept instead of a pointer because resize may move the buffer.
    size_t at = r.size();
    r.resize(at + 4);
    memcpy(r.data() + at, &type, 2);
    memcpy(r.data() + at + 2, &len, 2);
    r.insert(r.end(), data.begin(), data.end());
  }
  return r;
}

TEST(RelayMessageTest, NotifyRecordSizesMustAgree) {
  // The total covers the head and both items: 12 + (4 + 3) + (4 + 2) = 25.
  Bytes good = NotifyRecord(5001, 2, 12 + 7 + 6, {{1, "abc"}, {0x0203, "xy"}});
  std::string why;
  auto parsed = ParseRelayNotifyRecord(good.data(), good.size(), &why);
  // Must stop the test here, since |parsed| is dereferenced below.
  ASSERT_TRUE(parsed) << why;
  // The writer turns the record's numbers big-endian behind a new header: total 25 becomes 00 00
  // 00 19 and type 0x0203 becomes 02 03.
  EXPECT_EQ(Cat(Hex("01 2D 00 19 00 00 13 89 00 00 00 02 00 00 00 19"),
                Hex("00 01 00 03 61 62 63 02 03 00 02 78 79")),
            BuildRelayNotifyMsg(good.data(), *parsed));

  // With three items claimed and one present, the total still equals the record's size, so only
  // walking the items finds the fault.
  struct Case {
    const char* name;
    Bytes record;
    // The size passed to the parser, where 0 stands for the whole record; 18 hides the last of 19
    // bytes.
    size_t given;
  } bad[] = {
      {"total one too large", NotifyRecord(1, 1, 12 + 4 + 3 + 1, {{1, "abc"}}), 0},
      {"total one too small", NotifyRecord(1, 1, 12 + 4 + 3 - 1, {{1, "abc"}}), 0},
      {"item past the data", NotifyRecord(1, 1, 19, {{1, "abc"}}), 18},
      {"more items than data", NotifyRecord(1, 3, 19, {{1, "abc"}}), 0},
      {"shorter than the head", Bytes(11), 0},
  };
  for (const Case& c : bad) {
    size_t n = c.given ? c.given : c.record.size();
    EXPECT_FALSE(ParseRelayNotifyRecord(c.record.data(), n, &why)) << c.name;
  }
}

}  // namespace
}  // namespace net
