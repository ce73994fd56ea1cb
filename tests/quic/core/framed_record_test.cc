/*
 * Checks how records are framed with an eight-byte head: total length, check word and sequence
 * number, each with its low byte first. Records are appended to a string, then their heads are
 * decoded from the raw bytes, and the decoded total length leads to the next record. Further tests
 * probe the largest payload and the head values that decoding must refuse.
 */
#include "quic/core/framed_record.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(FramedRecordTest, ThousandBytePayloadHasTheKnownHead) {
  std::string payload(1000, '\x5A');
  std::string record;
  ASSERT_TRUE(AppendFramedRecord(payload, 1, &record));
  ASSERT_EQ(1008u, record.size());
  // 0xF0 0x03 is 0x03F0, or 1008: the length counts the head as well as the 1000 payload bytes.
  // The explicit size of 8 keeps the zero bytes that would otherwise end the literal.
  EXPECT_EQ(std::string("\xF0\x03\xCD\xAB\x01\x00\x00\x00", 8), record.substr(0, 8));
  EXPECT_EQ(payload, record.substr(8));
}

TEST(FramedRecordTest, RecordsFollowEachOtherAndDecodeBack) {
  // An empty record, then a numbered one with every sequence byte distinct.
  std::string stream;
  ASSERT_TRUE(AppendFramedRecord("", 1, &stream));
  ASSERT_TRUE(AppendFramedRecord("abc", 0x04030201, &stream));
  ASSERT_EQ(8u + 11u, stream.size());

  FramedRecordHead head;
  ASSERT_EQ(FramedRecordStatus::kOk, DecodeFramedRecordHead(Bytes(stream), kFramedRecordMaxLength, &head));
  EXPECT_EQ(8, head.total_length);
  EXPECT_EQ(0u, head.payload_length());
  EXPECT_EQ(1u, head.sequence);

  const uint8_t* second = Bytes(stream) + head.total_length;
  // The low byte of 0x04030201 comes first, so a reversed byte order would put 0x04 here.
  EXPECT_EQ(0x01, second[4]);
  ASSERT_EQ(FramedRecordStatus::kOk, DecodeFramedRecordHead(second, kFramedRecordMaxLength, &head));
  EXPECT_EQ(3u, head.payload_length());
  EXPECT_EQ(0x04030201u, head.sequence);
  EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(second) + 8, 3));
}

TEST(FramedRecordTest, PayloadBoundOfTheSixteenBitLength) {
  uint8_t head[UDP_PACKET_HEADSIZE] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_TRUE(EncodeFramedRecordHead(kFramedRecordMaxPayload, 9, head));
  // Both bytes at 0xFF mean a total of 65535, so with the 8 head bytes taken off the largest
  // payload is 65527.
  EXPECT_EQ(0xFF, head[0]);
  EXPECT_EQ(0xFF, head[1]);

  // Distinct values show that a refused encode leaves the first and last bytes of the buffer as
  // they were.
  uint8_t untouched[UDP_PACKET_HEADSIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(EncodeFramedRecordHead(kFramedRecordMaxPayload + 1, 9, untouched));
  EXPECT_EQ(1, untouched[0]);
  EXPECT_EQ(8, untouched[7]);

  std::string out = "kept";
  EXPECT_FALSE(AppendFramedRecord(std::string(kFramedRecordMaxPayload + 1, 'x'), 1, &out));
  EXPECT_EQ("kept", out);
}

TEST(FramedRecordTest, FramingErrors) {
  struct Case {
    const char* name;
    std::string head;
    // The largest total length the decoder accepts for this row. The same head of 2913 bytes
    // (0x0B61) fails under the collected limit and passes under the general one.
    size_t limit;
    FramedRecordStatus expected;
  } cases[] = {
      {"empty payload", std::string("\x08\x00\xCD\xAB\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kOk},
      {"check word swapped", std::string("\x10\x00\xAB\xCD\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kBadCheckWord},
      {"zero check word", std::string("\x10\x00\x00\x00\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kBadCheckWord},
      {"length 7", std::string("\x07\x00\xCD\xAB\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kTooShort},
      {"length 0", std::string("\x00\x00\xCD\xAB\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kTooShort},
      {"2912 collected", std::string("\x60\x0B\xCD\xAB\x01\x00\x00\x00", 8),
       kFramedRecordMaxCollectedLength, FramedRecordStatus::kOk},
      {"2913 collected", std::string("\x61\x0B\xCD\xAB\x01\x00\x00\x00", 8),
       kFramedRecordMaxCollectedLength, FramedRecordStatus::kTooLong},
      {"2913 on a stream", std::string("\x61\x0B\xCD\xAB\x01\x00\x00\x00", 8), kFramedRecordMaxLength,
       FramedRecordStatus::kOk},
  };
  for (const Case& c : cases) {
    FramedRecordHead head;
    // Only the eight head bytes exist, even where the length claims 2912, so the result must rest
    // on the head alone.
    EXPECT_EQ(c.expected, DecodeFramedRecordHead(Bytes(c.head), c.limit, &head)) << c.name;
  }
}

}  // namespace
}  // namespace net
