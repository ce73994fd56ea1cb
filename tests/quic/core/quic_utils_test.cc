/*
 * Checks the static QuicUtils helpers against fixed expected values: tag printing, hex dumps, tag
 * negotiation, enum names and the 12-byte integer form. The tests share no state; some run a table
 * of inputs and results, others compare single calls. Sentinel values in output variables show
 * what a call writes and what it leaves alone.
 */
#include "quic/core/quic_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

// A tag keeps its first character in the lowest byte, so adding 3 to 0x00525355 turns only the
// leading U (0x55) into X (0x58). A NUL or 0xFF in the last position prints as a space, while 0x7F
// there, or an unprintable first or second byte, turns the whole tag into a decimal number: 'A',
// 0x01, 'C', 'D' is 0x44430141, printed as 1145241921.
TEST(QuicUtilsTest, TagToString) {
  struct Case {
    QuicTag tag;
    const char* expected;
  } cases[] = {
      {MakeQuicTag('P', 'R', 'S', 'T'), "PRST"},
      {MakeQuicTag('P', 'A', 'D', '\0'), "PAD "},
      {MakeQuicTag('R', 'E', 'J', '\0'), "REJ "},
      {MakeQuicTag('R', 'E', 'J', '\xFF'), "REJ "},
      {0x00525355 + 3, "XSR "},   // option slot 3
      {0x00525355 + 7, "\\SR "},  // option slot 7
      {0x00525355 + 42, "5395327"},  // first byte 0x7F: decimal
      {MakeQuicTag('A', '\x01', 'C', 'D'), "1145241921"},
      {MakeQuicTag('\x01', 'B', 'C', 'D'), "1145258497"},
      {MakeQuicTag('A', 'B', 'C', '\x7F'), "2135114305"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, QuicUtils::TagToString(c.tag)) << c.tag;
}

TEST(QuicUtilsTest, HexDumpRows) {
  EXPECT_EQ("", QuicUtils::StringToHexASCIIDump(""));

  // The hex field is padded to 40 columns, so 9 for the offset, 40, a space, 3 characters and a
  // newline make 54. The space byte 0x20 shows as a dot in the text column.
  const std::string three = QuicUtils::StringToHexASCIIDump(std::string("\x41\x20\x7F", 3));
  EXPECT_EQ(54u, three.size());
  EXPECT_EQ("0x0000:  4120 7f" + std::string(33, ' ') + " A..\n", three);

  const std::string sixteen = QuicUtils::StringToHexASCIIDump("0123456789abcdef");
  EXPECT_EQ("0x0000:  3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n", sixteen);

  // The explicit length keeps the trailing NUL, which starts a second row. Row offsets are in hex,
  // so byte 16 is 0x0010.
  const std::string seventeen =
      QuicUtils::StringToHexASCIIDump(std::string("0123456789abcdef\x00", 17));
  EXPECT_EQ(sixteen + "0x0010:  00" + std::string(38, ' ') + " .\n", seventeen);
}

TEST(QuicUtilsTest, FindMutualTagReportsIndexInTheirList) {
  const QuicTag a = MakeQuicTag('A', 'A', 'A', 'A');
  const QuicTag b = MakeQuicTag('B', 'B', 'B', 'B');
  const QuicTag c = MakeQuicTag('C', 'C', 'C', 'C');
  const QuicTagVector ours = {a, b};
  const QuicTag theirs[] = {c, b, a};
  // Local priority takes the first of our tags that the peer lists, a at index 2. Peer priority
  // skips c, which we lack, and takes b at index 1.
  struct Case {
    QuicUtils::Priority priority;
    QuicTag expected_tag;
    size_t expected_index;
  } cases[] = {
      {QuicUtils::LOCAL_PRIORITY, a, 2},
      {QuicUtils::PEER_PRIORITY, b, 1},
  };
  for (const Case& c_ : cases) {
    QuicTag tag = 0;
    size_t index = 99;
    ASSERT_TRUE(QuicUtils::FindMutualTag(ours, theirs, 3, c_.priority, &tag, &index));
    EXPECT_EQ(c_.expected_tag, tag);
    EXPECT_EQ(c_.expected_index, index);
    // Clearing the tag proves that the call without an index pointer still writes it.
    tag = 0;
    EXPECT_TRUE(QuicUtils::FindMutualTag(ours, theirs, 3, c_.priority, &tag, nullptr));
    EXPECT_EQ(c_.expected_tag, tag);
  }

  // The 7s must survive the three failures below: a count of 1 exposes only c, then our list is
  // empty, then theirs is.
  QuicTag tag = 7;
  size_t index = 7;
  EXPECT_FALSE(QuicUtils::FindMutualTag(ours, theirs, 1, QuicUtils::LOCAL_PRIORITY, &tag, &index));
  EXPECT_FALSE(QuicUtils::FindMutualTag({}, theirs, 3, QuicUtils::PEER_PRIORITY, &tag, &index));
  EXPECT_FALSE(QuicUtils::FindMutualTag(ours, theirs, 0, QuicUtils::PEER_PRIORITY, &tag, &index));
  EXPECT_EQ(7u, tag);
  EXPECT_EQ(7u, index);
}

TEST(QuicUtilsTest, EnumerationNamesWithGaps) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {QuicUtils::ErrorToString(QUIC_NO_ERROR), "QUIC_NO_ERROR"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(20)), "QUIC_INVALID_VERSION"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(21)), "INVALID_ERROR_CODE"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(22)), "QUIC_INVALID_HEADER_ID"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(43)), "QUIC_CRYPTO_DUPLICATE_TAG"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(47)), "INVALID_ERROR_CODE"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(76)), "QUIC_KEY_EXPIRY"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(77)), "INVALID_ERROR_CODE"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(78)), "INVALID_ERROR_CODE"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(79)), "QUIC_WRITE_CLOSED_STREAM"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(80)), "QUIC_LAST_ERROR"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(81)), "INVALID_ERROR_CODE"},
      {QuicUtils::ErrorToString(static_cast<QuicErrorCode>(-1)), "INVALID_ERROR_CODE"},
      {QuicUtils::StreamErrorToString(QUIC_RST_ACKNOWLEDGEMENT), "QUIC_RST_ACKNOWLEDGEMENT"},
      {QuicUtils::StreamErrorToString(QUIC_STREAM_LAST_ERROR), "QUIC_STREAM_LAST_ERROR"},
      {QuicUtils::StreamErrorToString(static_cast<QuicRstStreamErrorCode>(9)),
       "INVALID_RST_STREAM_ERROR_CODE"},
      {QuicUtils::EncryptionLevelToString(ENCRYPTION_FORWARD_SECURE), "ENCRYPTION_FORWARD_SECURE"},
      {QuicUtils::EncryptionLevelToString(NUM_ENCRYPTION_LEVELS), "NUM_ENCRYPTION_LEVELS"},
      {QuicUtils::EncryptionLevelToString(static_cast<EncryptionLevel>(4)),
       "INVALID_ENCRYPTION_LEVEL"},
      {QuicUtils::TransmissionTypeToString(TLP_RETRANSMISSION), "TLP_RETRANSMISSION"},
      {QuicUtils::TransmissionTypeToString(static_cast<TransmissionType>(7)),
       "INVALID_TRANSMISSION_TYPE"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.expected, c.name);
  // Every assigned code from 0 to 80 has its own name.
  int named = 0;
  for (int code = 0; code <= 80; ++code) {
    if (std::string(QuicUtils::ErrorToString(static_cast<QuicErrorCode>(code))) !=
        "INVALID_ERROR_CODE") {
      ++named;
    }
  }
  // 81 codes minus 77 names leave four gaps: 21, 47, 77 and 78, as in the table. Naming one of
  // them changes this count.
  EXPECT_EQ(77, named);
}

TEST(QuicUtilsTest, SerializeUint128ShortKeepsLow96Bits) {
  const unsigned __int128 v =
      (static_cast<unsigned __int128>(0xAABBCCDD11223344ULL) << 64) | 0x0102030405060708ULL;
  uint8_t out[13];
  // Guard byte: the call must write exactly 12 bytes, lowest first. The upper half of |v|
  // contributes only 44 33 22 11, and AABBCCDD is dropped.
  out[12] = 0x5A;
  QuicUtils::SerializeUint128Short(v, out);
  const uint8_t expected[13] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                0x44, 0x33, 0x22, 0x11, 0x5A};
  EXPECT_EQ(0, memcmp(expected, out, 13));
  EXPECT_EQ(0u, QuicUtils::HighestPriority());
}

}  // namespace
}  // namespace net
