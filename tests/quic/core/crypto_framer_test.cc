/*
 * Checks the handshake message format in both directions: messages are serialized and compared
 * byte for byte, and well-formed, cut or malformed bytes are fed to CryptoFramer. A message is a
 * header with tag and entry count, a table of tags with cumulative end offsets, and then the
 * values back to back. Incremental parsing reports through a visitor and keeps incomplete input
 * buffered, while ParseMessage accepts exactly one whole message. Serialized bytes are cached
 * inside the message, so the order of setters, invalidation and serialization matters in many
 * tests. The last tests cover the typed getters and the debug text, including which values it
 * hides.
 */
#include "quic/core/crypto_framer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "log_capture.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_data_writer.h"

namespace net {
namespace {

using test::HexBytes;
using test::Serialized;

// Records every delivery and error of a framer.
class RecordingVisitor : public CryptoFramerVisitorInterface {
 public:
  // Reads the code during the callback, so the framer must have stored its error before it
  // notifies the visitor.
  void OnError(CryptoFramer* framer) override { errors.push_back(framer->Error()); }
  // Stores a copy, so the tests can inspect the message after the callback has returned.
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override {
    messages.push_back(message);
  }
  std::vector<QuicErrorCode> errors;
  std::vector<CryptoHandshakeMessage> messages;
};

// A table and values built by hand, so that malformed inputs can be made.
std::string RawMessage(QuicTag tag, const std::vector<std::pair<QuicTag, uint32_t>>& table,
                       const std::string& values, uint16_t count_override = 0) {
  // The header takes 8 bytes (tag, 16-bit count, 16-bit filler) and each table entry another 8
  // (tag, end offset). The writer fills this buffer in place, so the string must not be resized
  // until the writing is done.
  std::string out(8 + 8 * table.size(), '\0');
  QuicDataWriter writer(out.size(), out.data());
  writer.WriteUInt32(tag);
  // Zero means no override. Any other count is written as given, even when the table holds fewer
  // entries.
  writer.WriteUInt16(count_override ? count_override : static_cast<uint16_t>(table.size()));
  writer.WriteUInt16(0);
  for (const auto& [t, end] : table) {
    writer.WriteUInt32(t);
    writer.WriteUInt32(end);
  }
  // The end offsets are not checked against the values, which lets a caller build descending or
  // repeated ones.
  return out + values;
}

// Leaves the minimum size out of the comparison. Padding shows up as a PAD entry only after
// parsing, so a padded message has to be compared with another parsed one, not with its source.
bool SameMessage(const CryptoHandshakeMessage& a, const CryptoHandshakeMessage& b) {
  return a.Tag() == b.Tag() && a.tag_value_map() == b.tag_value_map();
}

// Pins the layout: integers are little-endian, so a count of 1 is 01 00. Changing the minimum size
// also drops the cached bytes, which is why no explicit invalidation is needed between the steps.
TEST(CryptoFramerTest, GoldenEmptyAndPaddedMessages) {
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  EXPECT_EQ(HexBytes("43 48 4C 4F 00 00 00 00"), Serialized(message));

  message.SetMinimumSize(9);  // shortfall 1: an empty PAD entry, 8 bytes more
  EXPECT_EQ(HexBytes("43 48 4C 4F 01 00 00 00 50 41 44 00 00 00 00 00"), Serialized(message));

  // The PAD entry itself uses 8 of the 100 missing bytes, leaving 92 (0x5C) dashes: 8 + 8 + 92 =
  // 108.
  message.SetMinimumSize(108);  // shortfall 100: exactly the minimum
  const std::string padded = Serialized(message);
  EXPECT_EQ(HexBytes("43 48 4C 4F 01 00 00 00 50 41 44 00 5C 00 00 00") + std::string(92, '-'),
            padded);

  // The parser does not strip padding; it returns it as an ordinary value under PAD.
  const auto parsed = CryptoFramer::ParseMessage(padded);
  ASSERT_TRUE(parsed);
  std::string_view pad;
  ASSERT_TRUE(parsed->GetStringPiece(kPAD, &pad));
  EXPECT_EQ(92u, pad.size());
}

// Tags are compared as little-endian numbers, so their fourth character weighs most. Inserting PAD
// also moves the end offset of the entries behind it: of the 20 missing bytes 12 are dashes, so
// PAD ends at 1 + 12 = 13 and SNI at 15.
TEST(CryptoFramerTest, PadGoesBeforeTheFirstTagAbovePad) {
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  message.SetStringPiece(kSNI, "ab");  // below PAD: zero fourth byte, 0x49 > 0x44 though
  message.SetStringPiece(MakeQuicTag('A', 'B', 'C', '\0'), "x");  // below PAD
  message.SetStringPiece(kMSPC, "yz");                              // above PAD
  message.SetMinimumSize(message.UnpaddedSize() + 20);
  const std::string wire = Serialized(message);
  ASSERT_EQ(message.UnpaddedSize() + 20, wire.size());
  // Table order: ABC\0, PAD, SNI\0 (0x00494E53 > 0x00444150), MSPC.
  EXPECT_EQ(HexBytes("41 42 43 00 01 00 00 00  50 41 44 00 0D 00 00 00"
                     "53 4E 49 00 0F 00 00 00  4D 53 50 43 11 00 00 00"),
            wire.substr(8, 32));
  // Offset 40 is the 8-byte header plus four table entries. The values follow table order, so the
  // dashes stand between "x" and "ab".
  EXPECT_EQ("x" + std::string(12, '-') + "abyz", wire.substr(40));

  // Every tag with a non-zero fourth byte: PAD pair and padding come first.
  CryptoHandshakeMessage high;
  high.SetTag(kSHLO);
  high.SetStringPiece(kICSL, "1234");
  // A shortfall of 10 leaves 2 dashes after the entry's own 8 bytes, so ICSL ends at 2 + 4 = 6.
  high.SetMinimumSize(high.UnpaddedSize() + 10);
  const std::string high_wire = Serialized(high);
  EXPECT_EQ(HexBytes("50 41 44 00 02 00 00 00 49 43 53 4C 06 00 00 00"), high_wire.substr(8, 16));
  EXPECT_EQ("--1234", high_wire.substr(24));
}

// The limit is 128 entries and an added PAD counts towards it. Going over it returns no data and
// logs nothing, so a caller learns of it from the result alone; a clash with an existing PAD tag
// also logs a failed check.
TEST(CryptoFramerTest, SerializationLimitsReturnNoneWithoutEnding) {
  test::ScopedLogCapture logs;
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  for (QuicTag t = 1; t <= 128; ++t) message.SetStringPiece(t, "");
  EXPECT_NE("<none>", Serialized(message));
  message.InvalidateSerialized();
  // One missing byte is enough to require a PAD entry, which would be the 129th.
  message.SetMinimumSize(message.UnpaddedSize() + 1);
  EXPECT_EQ("<none>", Serialized(message));  // 128 + PAD
  message.SetMinimumSize(0);
  message.SetStringPiece(129, "");
  EXPECT_EQ("<none>", Serialized(message));  // 129
  EXPECT_TRUE(logs.Lines().empty());

  CryptoHandshakeMessage with_pad;
  with_pad.SetTag(kCHLO);
  with_pad.SetStringPiece(kPAD, "--");
  EXPECT_NE("<none>", Serialized(with_pad));  // fine while no padding is needed
  with_pad.SetMinimumSize(100);
  EXPECT_EQ("<none>", Serialized(with_pad));
  EXPECT_TRUE(logs.Contains(
      "Check failed: false. Message needed padding but already contained a PAD tag"));
}

// Setting or erasing values does not touch bytes that were already serialized. Whoever changes a
// message after serializing it must call InvalidateSerialized, or the old bytes are returned
// again.
TEST(CryptoFramerTest, CacheLivesUntilInvalidated) {
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  message.SetValue(kICSL, uint32_t{30});
  const std::string before = Serialized(message);
  message.SetValue(kICSL, uint32_t{600});
  message.SetStringPiece(kSNI, "x");
  message.Erase(kICSL);
  EXPECT_EQ(before, Serialized(message));
  message.SetMinimumSize(0);  // unchanged value keeps the cache
  EXPECT_EQ(before, Serialized(message));
  message.InvalidateSerialized();
  EXPECT_EQ(HexBytes("43 48 4C 4F 01 00 00 00 53 4E 49 00 01 00 00 00 78"), Serialized(message));

  const CryptoHandshakeMessage copy(message);
  // The message still caches the bytes for "x" here. The assigned object nevertheless serializes
  // "y", so assignment takes over the values and not the source's cache.
  message.SetStringPiece(kSNI, "y");
  CryptoHandshakeMessage assigned;
  assigned.SetTag(kREJ);
  // Fills the target's cache with a different message first, so a cache that survived the
  // assignment would be noticed.
  Serialized(assigned);
  assigned = message;  // assignment drops the target's cache
  EXPECT_EQ(HexBytes("43 48 4C 4F 01 00 00 00 53 4E 49 00 01 00 00 00 79"), Serialized(assigned));
  EXPECT_NE(Serialized(copy), Serialized(assigned));  // the copy built its own
}

// The case of 129 entries consists of the 8 header bytes alone, so the count is refused before any
// table data arrives. The other cases have a correct count and fail on the order of tags or
// offsets.
TEST(CryptoFramerTest, ParseErrorTable) {
  const QuicTag a = MakeQuicTag('A', 'A', 'A', 'A');
  const QuicTag b = MakeQuicTag('B', 'B', 'B', 'B');
  struct Case {
    const char* name;
    std::string input;
    QuicErrorCode error;
  } cases[] = {
      {"129 entries", RawMessage(kCHLO, {}, "", 129), QUIC_CRYPTO_TOO_MANY_ENTRIES},
      {"repeated tag", RawMessage(kCHLO, {{a, 1}, {a, 2}}, "xy"), QUIC_CRYPTO_DUPLICATE_TAG},
      {"descending tag", RawMessage(kCHLO, {{b, 1}, {a, 2}}, "xy"), QUIC_CRYPTO_TAGS_OUT_OF_ORDER},
      {"descending end offset", RawMessage(kCHLO, {{a, 2}, {b, 1}}, "xy"),
       QUIC_CRYPTO_TAGS_OUT_OF_ORDER},
      // Equal tags are reported before a descending offset.
      {"repeated tag and offset", RawMessage(kCHLO, {{a, 2}, {a, 1}}, "xy"),
       QUIC_CRYPTO_DUPLICATE_TAG},
  };
  for (const Case& c : cases) {
    RecordingVisitor visitor;
    CryptoFramer framer;
    framer.SetVisitor(&visitor);
    EXPECT_FALSE(framer.ProcessInput(c.input)) << c.name;
    EXPECT_EQ(c.error, framer.Error()) << c.name;
    ASSERT_EQ(1u, visitor.errors.size()) << c.name;
    EXPECT_EQ(c.error, visitor.errors[0]);
    // The error sticks: even a good message is refused afterwards.
    EXPECT_FALSE(framer.ProcessInput(HexBytes("43 48 4C 4F 00 00 00 00")));
    // Refusing further input does not notify the visitor a second time.
    EXPECT_EQ(1u, visitor.errors.size());
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_FALSE(CryptoFramer::ParseMessage(c.input)) << c.name;
  }
}

TEST(CryptoFramerTest, TruncatedInputWaitsAndOneShotParseIsExact) {
  const std::string whole =
      RawMessage(kSHLO, {{MakeQuicTag('A', 'A', 'A', 'A'), 3}}, "abc");
  // The cuts fall inside the tag, inside the header, inside the table entry (bytes 8 to 15) and
  // one byte before the end of the values. Incomplete input is no error for the framer, but
  // ParseMessage refuses it.
  for (size_t cut : {size_t{3}, size_t{7}, size_t{12}, whole.size() - 1}) {
    RecordingVisitor visitor;
    CryptoFramer framer;
    framer.SetVisitor(&visitor);
    EXPECT_TRUE(framer.ProcessInput(whole.substr(0, cut))) << cut;
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(QUIC_NO_ERROR, framer.Error());
    EXPECT_FALSE(CryptoFramer::ParseMessage(whole.substr(0, cut)));
  }
  EXPECT_FALSE(CryptoFramer::ParseMessage(""));
  EXPECT_FALSE(CryptoFramer::ParseMessage(whole + "x"));
  ASSERT_TRUE(CryptoFramer::ParseMessage(whole));

  // The 16-bit field after N may hold anything.
  std::string odd = whole;
  odd[6] = '\x12';
  odd[7] = '\xEF';
  const auto parsed = CryptoFramer::ParseMessage(odd);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(kSHLO, parsed->Tag());

  const auto empty = CryptoFramer::ParseMessage(HexBytes("52 45 4A 00 00 00 00 00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(kREJ, empty->Tag());
  EXPECT_TRUE(empty->tag_value_map().empty());

  // Empty values repeat their end offset and come back empty.
  const auto empties = CryptoFramer::ParseMessage(
      RawMessage(kCHLO, {{1, 0}, {2, 2}, {3, 2}}, "xy"));
  ASSERT_TRUE(empties);
  EXPECT_EQ((QuicTagValueMap{{1, ""}, {2, "xy"}, {3, ""}}), empties->tag_value_map());
}

// How the input is divided must not affect the result. The reference is itself parsed, because the
// padded wire form carries a PAD entry that the source message lacks.
TEST(CryptoFramerTest, FeedingByteByByteOrAtRandomSplitsDeliversOnce) {
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  message.SetStringPiece(kSNI, "example");
  message.SetValue(kMSPC, uint32_t{500});
  // The explicit length keeps the leading zero bytes, at which a plain C string would end.
  message.SetStringPiece(7, std::string("\0\0z", 3));
  message.SetMinimumSize(200);
  const std::string wire = Serialized(message);
  const auto reference = CryptoFramer::ParseMessage(wire);
  ASSERT_TRUE(reference);

  {
    RecordingVisitor visitor;
    CryptoFramer framer;
    framer.SetVisitor(&visitor);
    for (char c : wire) ASSERT_TRUE(framer.ProcessInput(std::string_view(&c, 1)));
    ASSERT_EQ(1u, visitor.messages.size());
    EXPECT_TRUE(SameMessage(*reference, visitor.messages[0]));
    EXPECT_EQ(0u, framer.BufferedBytes());
  }

  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    RecordingVisitor visitor;
    CryptoFramer framer;
    framer.SetVisitor(&visitor);
    size_t pos = 0;
    while (pos < wire.size()) {
      // Zero is a possible length, so empty chunks in the middle of a message are covered too.
      const size_t n = std::uniform_int_distribution<size_t>(0, 40)(rng);
      ASSERT_TRUE(framer.ProcessInput(std::string_view(wire).substr(pos, n)));
      // substr shortens the last chunk at the end of the data, and pos advances by that same
      // shortened length.
      pos += std::min(n, wire.size() - pos);
    }
    ASSERT_EQ(1u, visitor.messages.size());
    EXPECT_TRUE(SameMessage(*reference, visitor.messages[0]));
  }
}

// A call delivers at most one message, even when more are complete in the buffer. The second one,
// 8 bytes without entries, stays there until the next call, for which empty input is enough.
TEST(CryptoFramerTest, OneMessagePerCall) {
  CryptoHandshakeMessage first;
  first.SetTag(kCHLO);
  first.SetStringPiece(kSNI, "a");
  CryptoHandshakeMessage second;
  second.SetTag(kSHLO);
  RecordingVisitor visitor;
  CryptoFramer framer;
  framer.SetVisitor(&visitor);
  ASSERT_TRUE(framer.ProcessInput(Serialized(first) + Serialized(second)));
  ASSERT_EQ(1u, visitor.messages.size());
  EXPECT_TRUE(SameMessage(first, visitor.messages[0]));
  EXPECT_EQ(8u, framer.BufferedBytes());
  ASSERT_TRUE(framer.ProcessInput(""));
  ASSERT_EQ(2u, visitor.messages.size());
  EXPECT_EQ(kSHLO, visitor.messages[1].Tag());
  EXPECT_EQ(0u, framer.BufferedBytes());
  EXPECT_FALSE(CryptoFramer::ParseMessage(Serialized(first) + Serialized(second)));
}

TEST(CryptoFramerTest, RandomMessagesRoundTrip) {
  std::mt19937 rng(12345);
  // Both bounds are inclusive.
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 300; ++round) {
    CryptoHandshakeMessage message;
    message.SetTag(pick(0, UINT32_MAX));
    // At most 20 entries, so even with PAD the message stays well below the limit of 128.
    const uint32_t entries = pick(0, 20);
    for (uint32_t i = 0; i < entries; ++i) {
      // Tags around PAD as well as anywhere.
      const QuicTag tag = pick(0, 1) ? kPAD - 50 + pick(0, 100) : pick(0, UINT32_MAX);
      // A message with its own PAD tag cannot be serialized once it needs padding, so that tag is
      // left out.
      if (tag == kPAD) continue;
      std::string value(pick(0, 3) == 0 ? 0 : pick(0, 40), '\0');
      // About a quarter of the bytes are forced to zero, since values may contain zeros and must
      // not be cut there.
      for (char& c : value) c = static_cast<char>(pick(0, 3) == 0 ? 0 : pick(0, 255));
      message.SetStringPiece(tag, value);
    }
    const size_t unpadded = message.UnpaddedSize();
    message.SetMinimumSize(pick(0, 1) ? 0 : pick(0, 600));
    const std::string wire = Serialized(message);
    ASSERT_NE("<none>", wire);

    // Padding costs at least the 8 bytes of its table entry. With 50 bytes and a minimum of 53 the
    // result is 58, above the minimum; with a minimum of 80 it is exactly 80.
    size_t expected = unpadded;
    if (unpadded < message.MinimumSize()) {
      const size_t shortfall = message.MinimumSize() - unpadded;
      expected = shortfall > 8 ? message.MinimumSize() : unpadded + 8;
    }
    ASSERT_EQ(expected, wire.size());

    const auto parsed = CryptoFramer::ParseMessage(wire);
    ASSERT_TRUE(parsed);
    QuicTagValueMap without_pad = parsed->tag_value_map();
    // PAD must be present exactly when padding was needed. It is removed here, so a PAD that
    // appeared without need would make the map comparison below fail.
    if (unpadded < message.MinimumSize()) {
      ASSERT_EQ(1u, without_pad.erase(kPAD));
    }
    EXPECT_EQ(message.Tag(), parsed->Tag());
    EXPECT_EQ(message.tag_value_map(), without_pad);

    // The table is strictly ascending.
    QuicTag previous = 0;
    // The casts keep bytes of 0x80 and above from being sign-extended before they are combined.
    const uint16_t n = static_cast<uint8_t>(wire[4]) | static_cast<uint8_t>(wire[5]) << 8;
    for (uint16_t i = 0; i < n; ++i) {
      QuicTag t;
      memcpy(&t, wire.data() + 8 + 8 * i, 4);
      // The first tag has no predecessor and may itself be 0, which would not be greater than the
      // initial value.
      if (i) {
        ASSERT_LT(previous, t);
      }
      previous = t;
    }
  }
}

// Separates three outcomes: tag absent, value of the wrong shape, and index beyond the last item.
// Failed integer and tag list reads also reset the output, which is why the outputs start with 77
// and 9.
TEST(CryptoHandshakeMessageTest, GetterCodes) {
  CryptoHandshakeMessage message;
  message.SetStringPiece(1, "ab");
  message.SetStringPiece(2, "abcdef");
  message.SetStringPiece(3, "");
  message.SetTaglist(4, {kCHLO, kSHLO, 0, kREJ});
  // Two items "abc" and "", then a length running past the end.
  message.SetStringPiece(5, std::string("\x03\x00\x00" "abc" "\x00\x00\x00", 9));
  message.SetStringPiece(6, std::string("\x03\x00\x00" "ab", 5));
  message.SetStringPiece(7, std::string("\x01\x00", 2));
  message.SetValue(8, uint64_t{0x0102030405060708});

  uint32_t v32 = 77;
  EXPECT_EQ(QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER, message.GetUint32(1, &v32));
  EXPECT_EQ(0u, v32);
  v32 = 77;
  EXPECT_EQ(QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND, message.GetUint32(99, &v32));
  EXPECT_EQ(0u, v32);
  uint64_t v64 = 0;
  EXPECT_EQ(QUIC_NO_ERROR, message.GetUint64(8, &v64));
  EXPECT_EQ(0x0102030405060708u, v64);

  QuicTagVector tags = {9};
  // Six bytes are no multiple of the 4-byte tag size, while the empty value read further down is a
  // valid empty list.
  EXPECT_EQ(QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER, message.GetTaglist(2, &tags));
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND, message.GetTaglist(99, &tags));
  EXPECT_EQ(QUIC_NO_ERROR, message.GetTaglist(3, &tags));
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(QUIC_NO_ERROR, message.GetTaglist(4, &tags));
  EXPECT_EQ((QuicTagVector{kCHLO, kSHLO}), tags);  // stops at the first 0

  std::string_view item;
  EXPECT_EQ(QUIC_NO_ERROR, message.GetLengthPrefixedItem(5, 0, &item));
  EXPECT_EQ("abc", item);
  EXPECT_EQ(QUIC_NO_ERROR, message.GetLengthPrefixedItem(5, 1, &item));
  EXPECT_EQ("", item);
  // The items have a 3-byte little-endian length in front, so the two of them use up all 9 bytes
  // and index 2 does not exist.
  EXPECT_EQ(QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND, message.GetLengthPrefixedItem(5, 2, &item));
  // Here the length says 3 but 2 bytes follow; in the next value even the length is incomplete.
  // Both count as malformed, whereas an empty value merely has no item 0.
  EXPECT_EQ(QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER, message.GetLengthPrefixedItem(6, 0, &item));
  EXPECT_EQ(QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER, message.GetLengthPrefixedItem(7, 0, &item));
  EXPECT_EQ(QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND, message.GetLengthPrefixedItem(3, 0, &item));
  EXPECT_EQ(QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND, message.GetLengthPrefixedItem(99, 0, &item));
}

// Entries print in numeric tag order, not in the order they were set, so the three-letter tags
// with a zero fourth byte come first.
TEST(CryptoHandshakeMessageTest, DebugStringRendering) {
  CryptoHandshakeMessage inner;
  inner.SetTag(kSCFG);
  inner.SetValue(kICSL, uint32_t{600});

  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  message.SetStringPiece(kPAD, "---");
  message.SetStringPiece(kSNI, "host");
  // The list ends at the zero, so only the first tag is printed.
  message.SetTaglist(kVER, {MakeQuicTag('Q', '0', '2', '5'), 0});
  message.SetStringPiece(kAEAD, "abc");  // not a tag list: hex
  message.SetVector(kKEXS, {});
  message.SetValue(kMSPC, uint32_t{500});
  // This tag has no integer rendering, so the value 1 appears as its little-endian bytes,
  // 01000000.
  message.SetValue(kSCLS, uint32_t{1});
  // The last two bytes are the port, low byte first: 0x01BB = 443.
  message.SetStringPiece(kCADR, HexBytes("02 00 C0 A8 01 02 BB 01"));
  // The nested bytes are parsed again and printed with deeper indentation.
  message.SetStringPiece(kSCFG, std::string(Serialized(inner)));
  message.SetStringPiece(MakeQuicTag('X', 'X', 'X', 'X'), HexBytes("00 ab FF"));
  EXPECT_EQ(
      "CHLO<\n"
      "  PAD : (3 bytes of padding)\n"
      "  SNI : \"host\"\n"
      "  VER : 'Q025'\n"
      "  MSPC: 500\n"
      "  AEAD: 0x616263\n"
      "  SCFG: \n"
      "    SCFG<\n"
      "      ICSL: 600\n"
      "    >\n"
      "  CADR: 192.168.1.2:443\n"
      "  SCLS: 0x01000000\n"
      "  KEXS: \n"
      "  XXXX: 0x00ABFF\n"
      ">",
      message.DebugString());
}

// Values under offsets 4, 7 and 8 from kRylOptionTagBase print as a byte count, while offset 3
// prints as ordinary hex. A new tag that carries key material needs the same treatment and a case
// here.
TEST(CryptoHandshakeMessageTest, DebugStringNeverShowsKeyBearingValues) {
  const std::string nonce = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  const std::string proof = "feedfacecafebeef0011223344556677";
  const std::string verify = "31337";
  CryptoHandshakeMessage inner;
  inner.SetTag(kSCFG);
  // The same value also sits inside the nested message, so the redaction has to work at that depth
  // as well.
  inner.SetStringPiece(kRylOptionTagBase + 8, proof);
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  message.SetStringPiece(kRylOptionTagBase + 4, verify);
  message.SetStringPiece(kRylOptionTagBase + 7, nonce);
  message.SetStringPiece(kRylOptionTagBase + 8, proof);
  message.SetStringPiece(kRylOptionTagBase + 3, "12345");
  message.SetStringPiece(kSCFG, Serialized(inner));

  const std::string text = message.DebugString();
  EXPECT_NE(std::string::npos, text.find("  YSR : (5 bytes redacted)\n"));
  EXPECT_NE(std::string::npos, text.find("  \\SR : (64 bytes redacted)\n"));
  EXPECT_NE(std::string::npos, text.find("  ]SR : (32 bytes redacted)\n"));
  EXPECT_NE(std::string::npos, text.find("      ]SR : (32 bytes redacted)\n"));
  EXPECT_NE(std::string::npos, text.find("  XSR : 0x3132333435\n"));  // not key-bearing

  // Uses upper case digits like the debug text, since a search in lower case would miss a value
  // printed as hex.
  auto hex = [](const std::string& s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };
  // Searches for each value both as raw text and as hex. This also catches the nested message
  // being dumped as hex as a whole, as its bytes would contain the proof.
  for (const std::string& secret : {nonce, proof, verify}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, text.find(hex(secret))) << secret;
  }
}

}  // namespace
}  // namespace net
