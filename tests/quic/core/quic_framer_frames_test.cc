// Frames: wire bytes, parse errors, the truncation sweep, the size rules and
// a seeded round trip of random frame lists.
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"

namespace net {
namespace test {
namespace {

// Checks the framer's frame coding in both directions, against fixed hex strings and by building
// and parsing packets. The fixture's tests share one framer with a recording visitor, turn frames
// into hex or hex into packets, and read the visitor for delivered frames, errors and completions.
// A sweep cuts each tabled frame at every byte of its body and expects the error of the field that
// ran out. The last test sends seeded random frame lists from one framer to another and requires
// the descriptions to match, and it also compares the framer's size predictions with what its
// writer produces.
QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }

// Header of MakeHeader(n) with a 1-byte packet number: flags, id, number.
constexpr size_t kHeaderSize = 1 + 8 + 1;

// One framer both builds and parses here, and it keeps its version and error state between calls
// within a test. The visitor and entropy calculator are fixture members, handed over by address.
class FramesTest : public ::testing::Test {
 protected:
  FramesTest() : framer_(QuicSupportedVersions(), CreationTime(), IS_SERVER) {
    framer_.set_visitor(&visitor_);
    framer_.set_received_entropy_calculator(&entropy_);
  }

  // The bytes of |frames| after the header and private flags.
  std::string FrameBytes(const QuicFrames& frames, QuicPacketHeader header = MakeHeader(1)) {
    // The plaintext starts with the whole header, and GetPacketHeaderSize counts the private flags
    // byte too, so the cut lands on the first frame's type byte. An empty result means the build
    // failed, and the text returned then matches no expected hex.
    const std::string plaintext = BuildPlaintext(&framer_, header, frames);
    if (plaintext.empty()) return "build failed";
    return BytesToHex(plaintext.substr(GetPacketHeaderSize(header)));
  }

  // Processes a packet numbered 1 whose frames are |frames_hex|.
  bool ProcessFrames(std::string_view frames_hex) {
    // The header is spelled out as flags, connection id with its low byte first, and a one-byte
    // number. The "00 " in front of the frames is the private flags byte. Every call reuses packet
    // number 1, which the framer accepts again.
    return ProcessBytes(&framer_, NullPacket("0C 88 77 66 55 44 33 22 11 01", 1,
                                             "00 " + std::string(frames_hex)));
  }

  QuicFramer framer_;
  RecordingFramerVisitor visitor_;
  TestEntropyCalculator entropy_;
};

TEST_F(FramesTest, GoldenFrameBytes) {
  QuicStreamFrame stream(3, true, 0, "hello");
  QuicPingFrame ping;
  // As the last frame, STREAM leaves out its length and its data runs to the end of the packet.
  // With a PING behind it, the type byte gains the bit 0x20 (C0 becomes E0) and a two-byte length,
  // 05 00, precedes the data.
  EXPECT_EQ("C0 03 68 65 6C 6C 6F", FrameBytes({QuicFrame(&stream)}));
  EXPECT_EQ("E0 03 05 00 68 65 6C 6C 6F 07", FrameBytes({QuicFrame(&stream), QuicFrame(&ping)}));

  QuicAckFrame ack;
  ack.largest_observed = 10;
  EXPECT_EQ("40 00 0A FF FF 00", FrameBytes({QuicFrame(&ack)}));
  // Add(5, 7) is half open and covers 5 and 6. On the wire the two ranges run downwards from the
  // largest observed: 02 00 means 10 - 2 = 8 and nothing more, then 01 01 counts from 7 and gives
  // 6 plus one further packet, 5. The final 00 is the count of revived packets.
  ack.missing_packets.Add(5, 7);
  ack.missing_packets.Add(8);
  EXPECT_EQ("60 00 0A FF FF 00 02 02 00 01 01 00", FrameBytes({QuicFrame(&ack)}));

  QuicRstStreamFrame rst(5, QUIC_STREAM_CANCELLED, 0x1234);
  const std::string rst_v25 = FrameBytes({QuicFrame(&rst)});
  EXPECT_EQ("01 05 00 00 00 34 12 00 00 00 00 00 00 06 00 00 00", rst_v25);
  // Each byte prints as two digits, with a space between bytes, so 17 bytes make 17 * 3 - 1
  // characters: type 1, stream id 4, offset 8, error code 4.
  EXPECT_EQ(17u * 3 - 1, rst_v25.size());
  // Version 24 also carries error details, so the same frame ends in a two-byte length, here zero.
  framer_.set_version(QUIC_VERSION_24);
  EXPECT_EQ("01 05 00 00 00 34 12 00 00 00 00 00 00 06 00 00 00 00 00",
            FrameBytes({QuicFrame(&rst)}));
}

// The low two bits of the type hold the id's size less one, so C1 means two bytes and C3 four. The
// next three bits hold the offset's size: zero for no offset, otherwise the size less one. Offset
// 1 therefore takes two bytes (C4), 0x10000 takes three (C8) and 1 << 56 takes eight (DC).
TEST_F(FramesTest, StreamFieldSizesFollowTheValues) {
  struct Case {
    QuicStreamId id;
    QuicStreamOffset offset;
    const char* expected;
  } cases[] = {
      {256, 0, "C1 00 01"},
      {0x01020304, 0, "C3 04 03 02 01"},
      {3, 1, "C4 03 01 00"},
      {3, 0x10000, "C8 03 00 00 01"},
      {3, uint64_t{1} << 56, "DC 03 00 00 00 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    QuicStreamFrame stream(c.id, true, c.offset, "");
    EXPECT_EQ(c.expected, FrameBytes({QuicFrame(&stream)}));
  }
}

// The stream fields are filled in only when the STREAM frame stands first in the list. In the
// second case a PING precedes it and id, offset and flag are all 0, while connection id and packet
// number are set either way.
TEST_F(FramesTest, SentPacketInfoComesFromTheFirstStreamFrame) {
  char buffer[kMaxPacketSize];
  QuicStreamFrame stream(7, false, 99, "x");
  stream.data_flag = 3;
  QuicPingFrame ping;
  struct Case {
    QuicFrames frames;
    QuicStreamId stream_id;
    QuicStreamOffset offset;
    uint8_t data_flag;
  } cases[] = {
      {{QuicFrame(&stream), QuicFrame(&ping)}, 7, 99, 3},
      {{QuicFrame(&ping), QuicFrame(&stream)}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SentPacketInfo* info = new SentPacketInfo();  // replaced by the build
    std::unique_ptr<QuicPacket> packet(
        framer_.BuildDataPacket(MakeHeader(42), c.frames, buffer, sizeof(buffer), &info));
    ASSERT_NE(nullptr, packet);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(kTestConnectionId, info->connection_id);
    EXPECT_EQ(42u, info->packet_number);
    EXPECT_EQ(c.stream_id, info->stream_id);
    EXPECT_EQ(c.offset, info->offset);
    EXPECT_EQ(c.data_flag, info->data_flag);
    delete info;
  }
  // The flag never travels: a parsed frame has 0.
  ASSERT_TRUE(ProcessBytes(&framer_, BuildEncryptedPacket(&framer_, MakeHeader(1),
                                                          {QuicFrame(&stream)})));
  ASSERT_EQ(1u, visitor_.stream_frames.size());
  EXPECT_EQ(0, visitor_.stream_frames[0].data_flag);
}

// The rows sit on both sides of each limit. Connection error code 0x50 (80) is refused while 0x4D
// passes, and reset code 8 is refused while 7 passes. Codes are read low byte first, so 00 00 00
// 80 is a value with its top bit set. A 00 type byte is padding that swallows the rest, which is
// why the 3F after it raises no error although the 3F after a PING does.
TEST_F(FramesTest, FrameLevelAcceptanceAndErrors) {
  struct Case {
    const char* frames;
    QuicErrorCode error;  // QUIC_NO_ERROR: accepted
    const char* details;
    // Counts the frames the visitor saw before parsing stopped, so it can be 1 even for a packet
    // that ends in an error. Padding is not reported and adds nothing.
    size_t delivered;
  } cases[] = {
      {"", QUIC_MISSING_PAYLOAD, "Packet has no frames.", 0},
      {"08", QUIC_INVALID_FRAME_DATA, "Illegal frame type.", 0},
      {"07 3F", QUIC_INVALID_FRAME_DATA, "Illegal frame type.", 1},
      {"40 00 0A FF FF 00", QUIC_NO_ERROR, "", 1},
      {"00", QUIC_NO_ERROR, "", 0},
      {"07 00 FF FF 3F 01", QUIC_NO_ERROR, "", 1},
      {"02 50 00 00 00 00 00", QUIC_INVALID_CONNECTION_CLOSE_DATA, "Invalid error code.", 0},
      {"02 4D 00 00 00 00 00", QUIC_NO_ERROR, "", 1},
      {"02 15 00 00 00 00 00", QUIC_NO_ERROR, "", 1},
      {"02 00 00 00 80 00 00", QUIC_INVALID_CONNECTION_CLOSE_DATA, "Invalid error code.", 0},
      {"03 50 00 00 00 01 00 00 00 00 00", QUIC_INVALID_GOAWAY_DATA, "Invalid error code.", 0},
      {"01 01 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00", QUIC_INVALID_RST_STREAM_DATA,
       "Invalid rst stream error code.", 0},
      {"01 01 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00", QUIC_NO_ERROR, "", 1},
      // A STREAM length beyond the payload.
      {"A0 03 06 00 68 65 6C 6C 6F", QUIC_INVALID_STREAM_DATA, "Unable to read frame data.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    // The visitor is shared by all rows, so earlier records have to go before the counts below
    // mean anything.
    visitor_.Clear();
    const bool result = ProcessFrames(c.frames);
    EXPECT_EQ(c.delivered, visitor_.frames.size());
    if (c.error == QUIC_NO_ERROR) {
      EXPECT_TRUE(result);
      EXPECT_TRUE(visitor_.errors.empty());
      EXPECT_EQ(1, visitor_.complete_count);
    } else {
      EXPECT_FALSE(result);
      ASSERT_EQ(1u, visitor_.errors.size());
      EXPECT_EQ(c.error, visitor_.errors[0]);
      EXPECT_EQ(c.details, visitor_.error_details[0]);
      EXPECT_EQ(0, visitor_.complete_count);
    }
  }
}

// A refusal is not an error: the refused ACK is still recorded, the call returns true and the
// packet counts as complete. The trailing 3F would raise an illegal frame type if parsing went on.
TEST_F(FramesTest, VisitorRefusalStopsTheRemainingFramesAndCompletesThePacket) {
  visitor_.RefuseAt(RecordingFramerVisitor::kAckFrame);
  // ACK, PING, then garbage that is never looked at.
  EXPECT_TRUE(ProcessFrames("40 00 0A FF FF 00 07 3F"));
  EXPECT_EQ(1u, visitor_.frames.size());
  EXPECT_EQ(1, visitor_.complete_count);
  EXPECT_TRUE(visitor_.errors.empty());
}

// --- Truncation sweep ---

struct Field {
  // Bytes on the wire that share one error text. A length prefix and the data it covers form one
  // field, as in 2 + 5 for "hello", because a cut in either gives the same message.
  size_t size;
  const char* text;
};

struct SweepCase {
  const char* name;
  QuicVersion version;
  // Refers to a frame object by pointer, so that object must outlive the table. The test keeps all
  // of them as locals declared before it.
  QuicFrame frame;
  QuicErrorCode error;
  std::vector<Field> fields;  // the body after the type byte, in order
};

// Each case is built once, checked against its field table, parsed whole, and then parsed once for
// every shorter body length. The frames are filled so that their optional parts are present, since
// a field that is not written could not be cut.
TEST_F(FramesTest, EveryCutOfAFrameRaisesItsErrorForTheFieldThatRanOut) {
  QuicStreamFrame stream(3, false, 1, "hello");
  QuicAckFrame ack;
  ack.largest_observed = 10;
  ack.missing_packets.Add(5, 7);
  ack.missing_packets.Add(8);
  // Packet 6 lies in the missing range 5 to 6 added above.
  ack.revived_packets.insert(6);
  // The first receive time is written as a four-byte delta and the second as a two-byte increment
  // over it, so two entries are needed to reach both error texts.
  ack.received_packet_times.emplace_back(10, CreationTime().Add(QuicTime::Delta::FromMicroseconds(5000)));
  ack.received_packet_times.emplace_back(9, CreationTime().Add(QuicTime::Delta::FromMicroseconds(5100)));
  ack.delta_time_largest_observed = QuicTime::Delta::FromMicroseconds(25);
  QuicStopWaitingFrame stop_waiting;
  stop_waiting.entropy_hash = 0x11;
  // The header below has number 2 in one byte, so the delta is 2 - 1 = 1 and also takes one byte.
  stop_waiting.least_unacked = 1;
  QuicRstStreamFrame rst(5, QUIC_STREAM_CANCELLED, 77);
  // Reaches the wire only in version 24, so the two RST_STREAM rows share this frame but differ by
  // one field of 2 + 3 bytes.
  rst.error_details = "why";
  QuicConnectionCloseFrame close;
  close.error_code = QUIC_PEER_GOING_AWAY;
  close.error_details = "bye";
  QuicGoAwayFrame goaway(QUIC_PEER_GOING_AWAY, 9, "done");
  QuicWindowUpdateFrame window_update(5, 1000);
  QuicBlockedFrame blocked(5);

  const char* kTimeDistance = "Unable to read sequence delta in received packets.";
  const std::vector<SweepCase> cases = {
      {"STREAM", QUIC_VERSION_25, QuicFrame(&stream), QUIC_INVALID_STREAM_DATA,
       {{1, "Unable to read stream_id."}, {2, "Unable to read offset."},
        {2 + 5, "Unable to read frame data."}}},
      {"ACK", QUIC_VERSION_25, QuicFrame(&ack), QUIC_INVALID_ACK_DATA,
       {{1, "Unable to read entropy hash for received packets."},
        {1, "Unable to read largest observed."},
        {2, "Unable to read delta time largest observed."},
        {1, "Unable to read num received packets."},
        {1, kTimeDistance},
        {4, "Unable to read time delta in received packets."},
        {1, kTimeDistance},
        {2, "Unable to read incremental time delta in received packets."},
        {1, "Unable to read num missing packet ranges."},
        {1, "Unable to read missing packet number delta."},
        {1, "Unable to read missing packet number range."},
        {1, "Unable to read missing packet number delta."},
        {1, "Unable to read missing packet number range."},
        {1, "Unable to read num revived packets."},
        {1, "Unable to read revived packet."}}},
      {"STOP_WAITING", QUIC_VERSION_25, QuicFrame(&stop_waiting), QUIC_INVALID_STOP_WAITING_DATA,
       {{1, "Unable to read entropy hash for sent packets."},
        {1, "Unable to read least unacked delta."}}},
      {"RST_STREAM v25", QUIC_VERSION_25, QuicFrame(&rst), QUIC_INVALID_RST_STREAM_DATA,
       {{4, "Unable to read stream_id."}, {8, "Unable to read rst stream sent byte offset."},
        {4, "Unable to read rst stream error code."}}},
      {"RST_STREAM v24", QUIC_VERSION_24, QuicFrame(&rst), QUIC_INVALID_RST_STREAM_DATA,
       {{4, "Unable to read stream_id."}, {8, "Unable to read rst stream sent byte offset."},
        {4, "Unable to read rst stream error code."},
        {2 + 3, "Unable to read rst stream error details."}}},
      {"CONNECTION_CLOSE", QUIC_VERSION_25, QuicFrame(&close), QUIC_INVALID_CONNECTION_CLOSE_DATA,
       {{4, "Unable to read connection close error code."},
        {2 + 3, "Unable to read connection close error details."}}},
      {"GOAWAY", QUIC_VERSION_25, QuicFrame(&goaway), QUIC_INVALID_GOAWAY_DATA,
       {{4, "Unable to read go away error code."}, {4, "Unable to read last good stream id."},
        {2 + 4, "Unable to read goaway reason."}}},
      {"WINDOW_UPDATE", QUIC_VERSION_25, QuicFrame(&window_update), QUIC_INVALID_WINDOW_UPDATE_DATA,
       {{4, "Unable to read stream_id."}, {8, "Unable to read window byte_offset."}}},
      {"BLOCKED", QUIC_VERSION_25, QuicFrame(&blocked), QUIC_INVALID_BLOCKED_DATA,
       {{4, "Unable to read stream_id."}}},
  };

  QuicPingFrame ping;
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    framer_.set_version(c.version);
    const QuicPacketHeader header = MakeHeader(2);
    // PING, the frame, PING; the trailing PING makes a STREAM frame carry
    // its length and is dropped again.
    std::string plaintext =
        BuildPlaintext(&framer_, header, {QuicFrame(&ping), c.frame, QuicFrame(&ping)});
    ASSERT_FALSE(plaintext.empty());
    plaintext.pop_back();
    // The 2 stands for the leading PING and the type byte of the frame under test, so cut 0 leaves
    // the type with nothing behind it.
    const size_t body_start = GetPacketHeaderSize(header) + 2;
    size_t body_length = 0;
    for (const Field& field : c.fields) body_length += field.size;
    // Guards the table itself: if its sizes did not add up to the written body, the cuts below
    // would be matched with the wrong texts.
    ASSERT_EQ(body_start + body_length, plaintext.size()) << "field table does not match";

    // The whole frame parses.
    QuicFramer whole(QuicSupportedVersions(), CreationTime(), IS_SERVER);
    whole.set_version(c.version);
    RecordingFramerVisitor whole_visitor;
    whole.set_visitor(&whole_visitor);
    ASSERT_TRUE(ProcessBytes(&whole, EncryptPlaintext(&framer_, header, plaintext)));
    EXPECT_EQ(2u, whole_visitor.frames.size());

    // Here cut is the number of body bytes kept, and the first field ending beyond it is the one
    // that runs out. STREAM has fields of 1, 2 and 7 bytes: cut 0 fails on the id, cuts 1 and 2 on
    // the offset, and cuts 3 to 9 on the data.
    for (size_t cut = 0; cut < body_length; ++cut) {
      SCOPED_TRACE(cut);
      size_t end = 0;
      const char* expected_text = "";
      for (const Field& field : c.fields) {
        end += field.size;
        if (cut < end) {
          expected_text = field.text;
          break;
        }
      }
      // A new framer for each cut, so that no error or packet number is left over from the one
      // before.
      QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_SERVER);
      framer.set_version(c.version);
      RecordingFramerVisitor visitor;
      framer.set_visitor(&visitor);
      // Exactly sized, so that a read past the end shows under ASan.
      const std::string packet =
          EncryptPlaintext(&framer_, header, plaintext.substr(0, body_start + cut));
      EXPECT_FALSE(ProcessBytes(&framer, packet));
      ASSERT_EQ(1u, visitor.errors.size());
      EXPECT_EQ(c.error, visitor.errors[0]);
      EXPECT_EQ(expected_text, visitor.error_details[0]);
      // The PING in front has already been delivered when the error strikes, while the broken
      // frame must not be delivered even in part.
      EXPECT_EQ(std::vector<std::string>{"PING"}, visitor.frames);
      EXPECT_EQ(0, visitor.complete_count);
    }
  }
}

// Without a length field the parser cannot notice missing data, so each cut in the data is a valid
// shorter frame, down to an empty one.
TEST_F(FramesTest, StreamFrameWithoutLengthJustGetsShorter) {
  const std::string full = "C0 03 68 65 6C 6C 6F";
  for (size_t data = 0; data <= 5; ++data) {
    visitor_.Clear();
    // The type and id take five characters of the string, and each data byte adds a space and two
    // digits. With data = 2 the cut is at 11 and leaves "he".
    EXPECT_TRUE(ProcessFrames(full.substr(0, 5 + 3 * data)));
    ASSERT_EQ(1u, visitor_.stream_data.size());
    EXPECT_EQ(std::string("hello").substr(0, data), visitor_.stream_data[0]);
  }
  // The stream id itself may still run out.
  visitor_.Clear();
  // Type C1 announces a two-byte id, but only one byte follows.
  EXPECT_FALSE(ProcessFrames("C1 03"));
  EXPECT_EQ("Unable to read stream_id.", framer_.detailed_error());
}

// --- Size rules ---

TEST_F(FramesTest, SerializedFrameLengthRules) {
  QuicAckFrame ack;
  ack.largest_observed = 1000;
  // Adds the even numbers 2 to 398, which are 199 separate one-packet ranges, to make an ACK far
  // larger than the 100 bytes offered below.
  for (QuicPacketNumber n = 2; n < 400; n += 2) ack.missing_packets.Add(n);
  const size_t full = QuicFramer::GetAckFrameSize(ack);
  ASSERT_GT(full, 100u);
  QuicPaddingFrame padding;
  QuicPingFrame ping;
  // A result of 0 means the frame does not fit. Only an ACK standing first may be cut down to the
  // room left, and it needs at least 10 bytes: 10 gives 10, 9 gives 0. Padding takes whatever is
  // free.
  struct Case {
    QuicFrame frame;
    size_t free_bytes;
    bool first;
    size_t expected;
  } cases[] = {
      {QuicFrame(&ack), full, false, full},
      {QuicFrame(&ack), 100, false, 0},
      {QuicFrame(&ack), 100, true, 100},
      {QuicFrame(&ack), 10, true, 10},
      {QuicFrame(&ack), 9, true, 0},
      {QuicFrame(&padding), 37, false, 37},
      {QuicFrame(&ping), 0, true, 0},
      {QuicFrame(&ping), 1, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, framer_.GetSerializedFrameLength(c.frame, c.free_bytes, c.first, true,
                                                           NOT_IN_FEC_GROUP,
                                                           PACKET_1BYTE_PACKET_NUMBER));
  }
  QuicStreamFrame stream(3, false, 0, "abc");
  // One type byte, one id byte and three data bytes make 5, as the last frame needs no length. In
  // a FEC group the length is written even for the last frame, which adds 2 below.
  EXPECT_EQ(5u, framer_.GetSerializedFrameLength(QuicFrame(&stream), 100, true, true,
                                                 NOT_IN_FEC_GROUP, PACKET_1BYTE_PACKET_NUMBER));
  EXPECT_EQ(7u, framer_.GetSerializedFrameLength(QuicFrame(&stream), 100, true, true,
                                                 IN_FEC_GROUP, PACKET_1BYTE_PACKET_NUMBER));
  // A missing record is reported, not dereferenced.
  QuicFrame null_frame(static_cast<QuicStreamFrame*>(nullptr));
  EXPECT_EQ(0u, framer_.GetSerializedFrameLength(null_frame, 100, true, true, NOT_IN_FEC_GROUP,
                                                 PACKET_1BYTE_PACKET_NUMBER));
  EXPECT_EQ(QUIC_INTERNAL_ERROR, framer_.error());
}

// --- Round trip of random frame lists ---

class FrameRoundTrip {
 public:
  // All random choices draw on this one generator, so a given seed repeats the same run in the
  // same build.
  explicit FrameRoundTrip(uint64_t seed) : rng_(seed) {}

  // Both ends are included, and lo must not exceed hi.
  uint64_t Uniform(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  bool Coin() { return Uniform(0, 1) == 1; }
  // A value of a random byte width, so every field size shows up.
  uint64_t Sized(int max_bytes) {
    const int bytes = static_cast<int>(Uniform(0, max_bytes));
    if (bytes == 0) return Uniform(0, 3);
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. Two bytes
    // give (1 << 16) - 1 = 65535. The result may still be small, since it is drawn from 0 up to
    // that maximum.
    const uint64_t max = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    return Uniform(0, max);
  }
  std::string Text(size_t max) {
    std::string text(Uniform(0, max), 'x');
    for (char& c : text) c = static_cast<char>(Uniform(0, 255));
    return text;
  }

  // Frames owned by this object; PADDING is left out (it swallows the rest).
  QuicFrame RandomFrame(QuicPacketNumber packet_number, QuicPacketNumberLength length,
                        QuicTime creation_time) {
    switch (Uniform(0, 8)) {
      case 0: {
        auto* frame = new QuicStreamFrame(static_cast<QuicStreamId>(Sized(4)), Coin(), Sized(8), "");
        // Each text sits behind its own pointer, so its characters keep their address when
        // strings_ grows and the frame's data can go on referring to them.
        strings_.push_back(std::make_unique<std::string>(Text(120)));
        frame->data = *strings_.back();
        streams_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 1: {
        auto* frame = new QuicAckFrame();
        frame->entropy_hash = static_cast<uint8_t>(Uniform(0, 255));
        // At least 300, so that subtracting up to 40 for the first range or up to 255 for a
        // receive time cannot wrap below zero. The cap keeps the value within six bytes.
        frame->largest_observed = std::min<uint64_t>(Sized(6) + 300, (uint64_t{1} << 48) - 1);
        frame->delta_time_largest_observed =
            Coin() ? QuicTime::Delta::Infinite() : QuicTime::Delta::FromMicroseconds(Uniform(0, 4095));
        // Ranges below the largest observed, the lowest above 1.
        QuicPacketNumber top = frame->largest_observed - Uniform(1, 40);
        const int ranges = static_cast<int>(Uniform(0, 12));
        for (int i = 0; i < ranges; ++i) {
          // Works downwards. With top 990, count 3 and gap 5, the packets 988 to 990 are missing,
          // 983 to 987 count as received, and the next top is 982. A gap of at least 1 keeps
          // neighbouring ranges apart, and counts above 256 are more than a single entry's
          // one-byte range length can express.
          const uint64_t count = Uniform(1, 300);
          const uint64_t gap = Uniform(1, 5000);
          // Stops before the unsigned subtraction below could wrap or bring top down to 2 or less.
          if (top <= count + gap + 2) break;
          frame->missing_packets.Add(top - count + 1, top + 1);
          if (Coin()) frame->revived_packets.insert(top);
          top -= count + gap;
        }
        if (frame->missing_packets.Empty()) frame->revived_packets.clear();
        // Times whose UFloat16 increments are exact.
        const int times = static_cast<int>(Uniform(0, 6));
        // Every ACK of a packet starts near one base, so that each first
        // timestamp lands in the epoch of the one before it.
        QuicTime time = creation_time.Add(
            QuicTime::Delta::FromMicroseconds(time_base_us_ + Uniform(0, 1000000)));
        for (int i = 0; i < times; ++i) {
          // The distance from the largest observed has one byte on the wire, hence the limit of
          // 255.
          frame->received_packet_times.emplace_back(frame->largest_observed - Uniform(0, 255), time);
          time = time.Add(QuicTime::Delta::FromMicroseconds(Uniform(0, 4095)));
        }
        acks_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 2: {
        auto* frame = new QuicStopWaitingFrame();
        frame->entropy_hash = static_cast<uint8_t>(Uniform(0, 255));
        // The delta is written in as many bytes as the packet number, so it must fit that width,
        // and it must not exceed the number itself or least_unacked would wrap.
        const uint64_t max_delta =
            length >= 6 ? packet_number : std::min<uint64_t>(packet_number, (uint64_t{1} << (8 * length)) - 1);
        frame->least_unacked = packet_number - Uniform(0, max_delta);
        stop_waitings_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 3: {
        // Codes stop at 7 because the parser refuses 8, and the connection error codes in the next
        // cases stop at 79 because it refuses 80.
        auto* frame = new QuicRstStreamFrame(static_cast<QuicStreamId>(Sized(4)),
                                             static_cast<QuicRstStreamErrorCode>(Uniform(0, 7)),
                                             Sized(8));
        // Version 25 does not send this text, so a frame carrying it could not come back as it was
        // sent.
        if (rst_details_) frame->error_details = Text(40);
        rsts_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 4: {
        auto* frame = new QuicConnectionCloseFrame();
        frame->error_code = static_cast<QuicErrorCode>(Uniform(0, 79));
        frame->error_details = Text(60);
        closes_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 5: {
        auto* frame = new QuicGoAwayFrame(static_cast<QuicErrorCode>(Uniform(0, 79)),
                                          static_cast<QuicStreamId>(Sized(4)), Text(60));
        goaways_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 6: {
        auto* frame = new QuicWindowUpdateFrame(static_cast<QuicStreamId>(Sized(4)), Sized(8));
        window_updates_.emplace_back(frame);
        return QuicFrame(frame);
      }
      case 7: {
        auto* frame = new QuicBlockedFrame(static_cast<QuicStreamId>(Sized(4)));
        blockeds_.emplace_back(frame);
        return QuicFrame(frame);
      }
      default:
        return QuicFrame(&ping_);
    }
  }

  void set_rst_details(bool details) { rst_details_ = details; }
  // The ACK case adds up to 1000000 to this base, so the upper limit keeps the first timestamp
  // within the four bytes it has on the wire.
  void NewTimeBase() { time_base_us_ = static_cast<int64_t>(Uniform(0, 0xFFFFFFFF - 1000000)); }

 private:
  std::mt19937_64 rng_;
  bool rst_details_ = false;
  int64_t time_base_us_ = 0;
  QuicPingFrame ping_;
  // These vectors own what RandomFrame hands out as raw pointers. Nothing is removed, so every
  // frame stays valid until the generator is destroyed.
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<QuicStreamFrame>> streams_;
  std::vector<std::unique_ptr<QuicAckFrame>> acks_;
  std::vector<std::unique_ptr<QuicStopWaitingFrame>> stop_waitings_;
  std::vector<std::unique_ptr<QuicRstStreamFrame>> rsts_;
  std::vector<std::unique_ptr<QuicConnectionCloseFrame>> closes_;
  std::vector<std::unique_ptr<QuicGoAwayFrame>> goaways_;
  std::vector<std::unique_ptr<QuicWindowUpdateFrame>> window_updates_;
  std::vector<std::unique_ptr<QuicBlockedFrame>> blockeds_;
};

uint64_t TestSeed() {
  // Base 0 lets the variable hold a decimal number, as printed in the trace, or a hexadecimal one
  // with 0x.
  if (const char* seed = getenv("OXA_TEST_SEED")) return strtoull(seed, nullptr, 0);
  return std::random_device()();
}

// Each iteration picks a version, a number length and a header, fills a packet with random frames,
// predicts its size, builds it in exactly that room, and compares what a second framer reads with
// descriptions taken before sending.
TEST(FrameRoundTripTest, RandomFrameListsComeBackAsSentAndSizeRulesMatchTheWriter) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with OXA_TEST_SEED)");
  FrameRoundTrip gen(seed);
  const QuicPacketNumberLength kLengths[] = {PACKET_1BYTE_PACKET_NUMBER, PACKET_2BYTE_PACKET_NUMBER,
                                             PACKET_4BYTE_PACKET_NUMBER, PACKET_6BYTE_PACKET_NUMBER};
  TestEntropyCalculator entropy;
  for (int iteration = 0; iteration < 400; ++iteration) {
    SCOPED_TRACE(iteration);
    const QuicVersion version = gen.Coin() ? QUIC_VERSION_25 : QUIC_VERSION_24;
    gen.set_rst_details(version == QUIC_VERSION_24);
    gen.NewTimeBase();
    const QuicPacketNumberLength length = kLengths[gen.Uniform(0, 3)];
    const uint64_t max_number = length >= 6 ? (uint64_t{1} << 48) - 1 : (uint64_t{1} << (8 * length)) - 1;
    QuicPacketHeader header = MakeHeader(gen.Uniform(1, max_number), length);
    header.entropy_flag = gen.Coin();
    const bool in_fec = gen.Coin() && header.packet_number > 1;
    if (in_fec) {
      header.is_in_fec_group = IN_FEC_GROUP;
      // The group lies at most 255 below the packet number and never reaches 0. Packet 10, for
      // example, gets a group from 1 to 10.
      header.fec_group = header.packet_number - gen.Uniform(0, std::min<uint64_t>(255, header.packet_number - 1));
    }

    QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
    sender.set_version(version);
    sender.set_received_entropy_calculator(&entropy);

    // Fill with frames while they fit whole, sizing each as not last; the
    // last one is re-sized as last below.
    const size_t header_size = GetPacketHeaderSize(header);
    size_t free_bytes = kMaxPacketSize - header_size;
    QuicFrames frames;
    std::vector<std::string> expected;
    const int wanted = static_cast<int>(gen.Uniform(1, 6));
    for (int i = 0; i < wanted; ++i) {
      QuicFrame frame = gen.RandomFrame(header.packet_number, length, CreationTime());
      // Asking as neither first nor last means that an ACK is not truncated and a STREAM counts
      // its length field. Sizing the final frame as last can then only make the packet smaller
      // than this budget.
      const size_t size = sender.GetSerializedFrameLength(frame, free_bytes, false, false,
                                                          header.is_in_fec_group, length);
      // The frame did not fit, but a later and smaller one still may.
      if (size == 0) continue;
      free_bytes -= size;
      frames.push_back(frame);
      expected.push_back(DescribeFrame(frame));
    }
    if (frames.empty()) continue;

    size_t predicted = header_size;
    for (size_t i = 0; i < frames.size(); ++i) {
      predicted += sender.GetSerializedFrameLength(frames[i], kMaxPacketSize, i == 0,
                                                   i + 1 == frames.size(), header.is_in_fec_group,
                                                   length);
    }
    // Exactly the predicted room: any difference fails the build.
    const std::string plaintext = BuildPlaintext(&sender, header, frames, predicted);
    ASSERT_EQ(predicted, plaintext.size());

    QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_SERVER);
    receiver.set_version(version);
    RecordingFramerVisitor visitor;
    receiver.set_visitor(&visitor);
    // Start inference right below the packet's number.
    if (header.packet_number > 1) {
      // Six bytes state the previous number in full, so the receiver knows where it stands before
      // it has to expand a shorter number.
      QuicPacketHeader previous = MakeHeader(header.packet_number - 1, PACKET_6BYTE_PACKET_NUMBER);
      QuicPingFrame ping;
      ASSERT_TRUE(ProcessBytes(&receiver, BuildEncryptedPacket(&sender, previous, {QuicFrame(&ping)})));
      // Removes the records of the helper PING, so the checks below see the packet under test
      // alone.
      visitor.Clear();
    }
    ASSERT_TRUE(ProcessBytes(&receiver, EncryptPlaintext(&sender, header, plaintext)))
        << receiver.detailed_error();
    EXPECT_EQ(expected, visitor.frames);
    EXPECT_EQ(1, visitor.complete_count);
    ASSERT_EQ(1u, visitor.headers.size());
    EXPECT_EQ(header.packet_number, visitor.headers[0].packet_number);
    EXPECT_EQ(header.fec_group, visitor.headers[0].fec_group);
    // EXPECT failures do not end the test, so this stops at the first bad iteration instead of
    // repeating the trouble up to 400 times.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace test
}  // namespace net
