// The ACK frame: range layout, the writer in every amount of free space
// (it never fails in the room the size rules gave it) and timestamps.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"

namespace net {
namespace test {
namespace {

QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }
QuicTime At(int64_t us) { return CreationTime().Add(QuicTime::Delta::FromMicroseconds(us)); }

class AckTest : public ::testing::Test {
 protected:
  AckTest() : sender_(QuicSupportedVersions(), CreationTime(), IS_CLIENT) {
    sender_.set_received_entropy_calculator(&entropy_);
  }

  // The ACK as the only frame of a packet with |free_bytes| after the
  // header: its bytes, or "" when the build failed.
  std::string WriteAck(const QuicAckFrame& ack, size_t free_bytes, QuicPacketNumber number = 1) {
    const QuicPacketHeader header = MakeHeader(number);
    const std::string plaintext = BuildPlaintext(&sender_, header, {QuicFrame(const_cast<QuicAckFrame*>(&ack))},
                                                 GetPacketHeaderSize(header) + free_bytes);
    if (plaintext.empty()) return "";
    last_plaintext_ = plaintext;
    last_header_ = header;
    return BytesToHex(plaintext.substr(GetPacketHeaderSize(header)));
  }

  // Parses the last packet WriteAck built at |receiver|.
  bool ParseLast(QuicFramer* receiver, RecordingFramerVisitor* visitor) {
    receiver->set_visitor(visitor);
    return ProcessBytes(receiver, EncryptPlaintext(&sender_, last_header_, last_plaintext_));
  }

  QuicAckFrame ParseBack() {
    QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_SERVER);
    RecordingFramerVisitor visitor;
    EXPECT_TRUE(ParseLast(&receiver, &visitor)) << receiver.detailed_error();
    EXPECT_EQ(1u, visitor.ack_frames.size());
    return visitor.ack_frames.empty() ? QuicAckFrame() : visitor.ack_frames[0];
  }

  QuicFramer sender_;
  TestEntropyCalculator entropy_;
  std::string last_plaintext_;
  QuicPacketHeader last_header_;
};

std::string Missing(const QuicAckFrame& ack) {
  std::string text;
  for (const auto& [lower, upper] : ack.missing_packets.ranges()) {
    text += std::to_string(lower) + "-" + std::to_string(upper - 1) + " ";
  }
  return text;
}

TEST_F(AckTest, RangesAreRunsOfAtMost256Numbers) {
  QuicAckFrame ack;
  ack.largest_observed = 10;
  ack.missing_packets.Add(5, 7);
  ack.missing_packets.Add(8);
  QuicFramer::AckFrameInfo info = QuicFramer::GetAckFrameInfo(ack);
  EXPECT_EQ((std::map<QuicPacketNumber, uint8_t>{{5, 1}, {8, 0}}), info.nack_ranges);
  EXPECT_EQ(2u, info.max_delta);

  QuicAckFrame long_run;
  long_run.largest_observed = 1000;
  long_run.missing_packets.Add(100, 400);
  info = QuicFramer::GetAckFrameInfo(long_run);
  EXPECT_EQ((std::map<QuicPacketNumber, uint8_t>{{100, 255}, {356, 43}}), info.nack_ranges);
  EXPECT_EQ(601u, info.max_delta);
  // It goes out as two ranges and comes back as one run.
  ASSERT_FALSE(WriteAck(long_run, 100).empty());
  EXPECT_EQ("100-399 ", Missing(ParseBack()));
}

TEST_F(AckTest, WholeFrameWithEverySectionRoundTrips) {
  QuicAckFrame ack;
  ack.entropy_hash = 0x5A;
  ack.largest_observed = 70000;
  ack.delta_time_largest_observed = QuicTime::Delta::FromMicroseconds(1234);
  ack.missing_packets.Add(100, 103);
  ack.missing_packets.Add(60000);
  ack.revived_packets.insert(101);
  ack.received_packet_times.emplace_back(70000, At(5000000));
  ack.received_packet_times.emplace_back(69990, At(5000100));
  const size_t size = QuicFramer::GetAckFrameSize(ack);
  ASSERT_EQ(size, WriteAck(ack, size).size() / 3 + 1);
  EXPECT_EQ(DescribeAckFrame(ack), DescribeAckFrame(ParseBack()));
  EXPECT_EQ(0, entropy_.calls);
}

TEST_F(AckTest, WriterTruncatesIntoAnyRoomItIsGiven) {
  QuicAckFrame five_ranges;
  five_ranges.entropy_hash = 0x33;
  five_ranges.largest_observed = 60;
  for (QuicPacketNumber n : {10, 20, 30, 40, 50}) five_ranges.missing_packets.Add(n);

  // Largest observed at or above 2^32 (a hop can get there): 6 bytes.
  const QuicPacketNumber big = (uint64_t{1} << 32) + 100;
  QuicAckFrame big_largest;
  big_largest.entropy_hash = 0x44;
  big_largest.largest_observed = big;
  big_largest.missing_packets.Add(big - 50);
  big_largest.missing_packets.Add(big - 40);

  // Thirty timestamps make it too big as a first frame; its ranges fit.
  QuicAckFrame with_times;
  with_times.entropy_hash = 0x55;
  with_times.largest_observed = 10;
  with_times.missing_packets.Add(5, 7);
  with_times.missing_packets.Add(8);
  for (int i = 0; i < 30; ++i) with_times.received_packet_times.emplace_back(10, At(1000 + i));

  // One range and a revived packet, truncated by its timestamps.
  QuicAckFrame revived = with_times;
  revived.missing_packets = PacketNumberQueue();
  revived.missing_packets.Add(5);
  revived.revived_packets.insert(5);

  struct Case {
    const char* name;
    const QuicAckFrame* ack;
    size_t free_bytes;
    const char* bytes;
    QuicPacketNumber largest;
    const char* missing;
    bool entropy_from_calculator;
  } cases[] = {
      // Room for 3 of 5 ranges: the lowest 3, reported just below the 4th.
      {"FiveRangesRoomForThree", &five_ranges, 14, "70 12 27 FF FF 03 09 00 09 00 09 00 00", 39,
       "10-10 20-20 30-30 ", true},
      {"FiveRangesRoomForAll", &five_ranges, 18, "60 33 3C FF FF 00 05 0A 00 09 00 09 00 09 00 09 00 00",
       60, "10-10 20-20 30-30 40-40 50-50 ", false},
      // Fewer than L + 6 bytes: no range section at all, 4 + L bytes.
      {"BigLargestTenBytes", &big_largest, 10, "5C 58 31 00 00 00 01 00 FF FF", big - 51, "", true},
      {"BigLargestElevenBytes", &big_largest, 11, "5C 58 31 00 00 00 01 00 FF FF", big - 51, "",
       true},
      // Exactly L + 6: an empty range section.
      {"BigLargestTwelveBytes", &big_largest, 12, "7C 58 31 00 00 00 01 00 FF FF 00 00", big - 51,
       "", true},
      {"TimesDropped", &with_times, 40, "70 55 0A FF FF 02 02 00 01 01 00", 10, "5-6 8-8 ", false},
      // The revived count byte is reserved before the numbers are counted.
      {"RevivedWithoutRoom", &revived, 9, "70 55 0A FF FF 01 05 00 00", 10, "5-5 ", false},
      {"RevivedWithRoom", &revived, 10, "70 55 0A FF FF 01 05 00 01 05", 10, "5-5 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entropy_.calls = 0;
    const std::string written = WriteAck(*c.ack, c.free_bytes);
    ASSERT_FALSE(written.empty()) << "the append failed";
    EXPECT_EQ(c.bytes, written);
    const QuicAckFrame parsed = ParseBack();
    EXPECT_EQ(c.largest, parsed.largest_observed);
    EXPECT_EQ(c.missing, Missing(parsed));
    EXPECT_TRUE(parsed.received_packet_times.empty());
    EXPECT_EQ(c.entropy_from_calculator ? 1 : 0, entropy_.calls);
    const QuicPacketEntropyHash expected_entropy =
        c.entropy_from_calculator ? static_cast<QuicPacketEntropyHash>(c.largest * 7 + 1)
                                  : c.ack->entropy_hash;
    EXPECT_EQ(expected_entropy, parsed.entropy_hash);
  }
}

TEST_F(AckTest, EveryFreeSpaceFromTenUpGivesAParseableAck) {
  // The room a first frame gets is anything from 10 bytes up; the writer
  // must never fail in it, with or without more ranges than a frame holds.
  QuicAckFrame many;
  many.largest_observed = (uint64_t{1} << 40) + 7;
  for (QuicPacketNumber n = 1000; n < 1000 + 300 * 3; n += 3) many.missing_packets.Add(n, n + 2);
  many.revived_packets.insert(1000);
  for (int i = 0; i < 10; ++i) many.received_packet_times.emplace_back(many.largest_observed - i, At(i));
  QuicAckFrame some;
  some.largest_observed = 70000;
  for (QuicPacketNumber n = 100; n < 100 + 60 * 5; n += 5) some.missing_packets.Add(n);
  some.revived_packets = {100, 105, 110};
  for (int i = 0; i < 40; ++i) some.received_packet_times.emplace_back(70000 - i, At(i));

  // What fits in a packet the receiver accepts.
  const size_t kLargestRoom = kMaxPacketSize - 12 - GetPacketHeaderSize(MakeHeader(1));
  for (const QuicAckFrame* ack : {&many, &some}) {
    const size_t full = QuicFramer::GetAckFrameSize(*ack);
    const bool always_truncated = ack->missing_packets.NumRanges() > 255;
    for (size_t free_bytes = 10; free_bytes <= std::min(full + 1, kLargestRoom); ++free_bytes) {
      SCOPED_TRACE(free_bytes);
      const std::string written = WriteAck(*ack, free_bytes);
      ASSERT_FALSE(written.empty());
      ASSERT_LE(written.size() / 3 + 1, free_bytes);
      const QuicAckFrame parsed = ParseBack();
      EXPECT_EQ(always_truncated || free_bytes < full, parsed.is_truncated);
      if (!parsed.is_truncated) {
        EXPECT_EQ(DescribeAckFrame(*ack), DescribeAckFrame(parsed));
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(AckTest, TimestampLimitsFailTheAppend) {
  QuicAckFrame too_many;
  too_many.largest_observed = 300;
  for (int i = 0; i < 256; ++i) too_many.received_packet_times.emplace_back(300 - i, At(i));
  EXPECT_EQ("", WriteAck(too_many, 1000));

  QuicAckFrame too_far;
  too_far.largest_observed = 300;
  too_far.received_packet_times.emplace_back(44, At(0));
  EXPECT_EQ("", WriteAck(too_far, 1000));
  too_far.received_packet_times.front().first = 45;
  EXPECT_NE("", WriteAck(too_far, 1000));
}

TEST_F(AckTest, ReceivedTimestampsFollowTheirEpoch) {
  QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  RecordingFramerVisitor visitor;
  struct Step {
    int64_t sent_us;
  } steps[] = {
      {0xFFFFFFF6},                    // just below 2^32
      {(int64_t{1} << 32) + 5},        // wire value 5: the next epoch
      {(int64_t{1} << 32) - 20},       // back below: the previous epoch
      {(int64_t{3} << 32) / 2 + 100},  // across half an epoch forward
  };
  QuicPacketNumber number = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sent_us);
    QuicAckFrame ack;
    ack.largest_observed = 50;
    ack.received_packet_times.emplace_back(50, At(step.sent_us));
    ack.received_packet_times.emplace_back(49, At(step.sent_us + 4095));
    ASSERT_FALSE(WriteAck(ack, 100, number++).empty());
    visitor.Clear();
    ASSERT_TRUE(ParseLast(&receiver, &visitor));
    ASSERT_EQ(1u, visitor.ack_frames.size());
    EXPECT_EQ(DescribeAckFrame(ack), DescribeAckFrame(visitor.ack_frames[0]));
  }
}

TEST_F(AckTest, ReceivedRangesAreBoundedWhateverThePeerSends) {
  // 255 ranges of 256 numbers each, with deltas that wrap below zero.
  std::string frames = "61 00 05 FF FF 00 FF";
  for (int i = 0; i < 255; ++i) frames += " 00 00 FF";
  frames += " 00";
  QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  RecordingFramerVisitor visitor;
  receiver.set_visitor(&visitor);
  ASSERT_TRUE(ProcessBytes(&receiver, NullPacket("0C 88 77 66 55 44 33 22 11 01", 1, "00 " + frames)));
  ASSERT_EQ(1u, visitor.ack_frames.size());
  // Every number but 2^64 - 1, which the queue cannot hold.
  EXPECT_EQ(255u * 256 - 1, visitor.ack_frames[0].missing_packets.NumPackets());
  EXPECT_TRUE(visitor.ack_frames[0].missing_packets.Contains(5));
  EXPECT_TRUE(visitor.ack_frames[0].missing_packets.Contains(~uint64_t{0} - 1));
}

}  // namespace
}  // namespace test
}  // namespace net
