// The framer's packet headers, receive path, packet number inference and
// the decrypter pair.
#include "quic/core/quic_framer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/log_capture.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace test {
namespace {

// The connection id 0x1122334455667788 as it appears on the wire.
constexpr char kCid[] = "88 77 66 55 44 33 22 11";

// Fixed rather than read from a clock, so that each run gives the framers the same creation time.
QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }

// Connects one framer to a recording visitor and an entropy calculator. It is a server unless a
// subclass says otherwise, because a server accepts data packets without a version and also reads
// the version flag as a proposal.
class FramerFixture : public ::testing::Test {
 protected:
  // The default argument lets TEST_F construct the fixture itself as a server; ClientFramerFixture
  // passes the other side.
  explicit FramerFixture(Perspective perspective = IS_SERVER)
      : framer_(QuicSupportedVersions(), CreationTime(), perspective) {
    framer_.set_visitor(&visitor_);
    framer_.set_received_entropy_calculator(&entropy_);
  }

  // A data packet with frames |frames_hex| from a sender numbered |number|
  // written in |length| bytes.
  std::string Packet(QuicPacketNumber number, QuicPacketNumberLength length,
                     std::string_view plaintext_hex = "00 07") {
    // Indexed by the packet number length in bytes: 1, 2, 4 and 6 give 0C, 1C, 2C and 3C. Those
    // lengths are the only valid ones, so the other slots are empty. The 0C part announces an
    // eight-byte connection id, and the bits of 30 hex select the number length.
    static const char* const kFlags[] = {"", "0C", "1C", "", "2C", "", "3C"};
    std::string header = std::string(kFlags[length]) + kCid;
    // Writes only the low |length| bytes, lowest first, as a sender would. Number 0x1FF in two
    // bytes becomes FF 01, and 0x200 in one byte becomes 00, which leaves the receiver to infer
    // the rest.
    for (int i = 0; i < length; ++i) {
      static const char kDigits[] = "0123456789ABCDEF";
      const uint8_t byte = static_cast<uint8_t>(number >> (8 * i));
      header += ' ';
      header += kDigits[byte >> 4];
      header += kDigits[byte & 0xF];
    }
    // The whole number is passed along as well, since the header may hold only its low bytes.
    return NullPacket(header, number, plaintext_hex);
  }

  QuicFramer framer_;
  RecordingFramerVisitor visitor_;
  TestEntropyCalculator entropy_;
};

// For tests in which the version flag has to mean version negotiation.
class ClientFramerFixture : public FramerFixture {
 protected:
  ClientFramerFixture() : FramerFixture(IS_CLIENT) {}
};

// --- Golden packets ---

TEST_F(FramerFixture, ServerToClientStreamPacketIsExactAndParsesAtTheClient) {
  // The bars separate 10 bytes of public header and packet number, 12 bytes added by encryption, 1
  // byte of private flags and 7 bytes of frame, 30 in all. The frame has room for its type, the
  // stream id 03 and the five letters only: the zero offset is left out, and the data runs to the
  // end of the packet without a length.
  const std::string expected = HexToBytes(
      "0C 88 77 66 55 44 33 22 11 01 | 01 00 00 00 00 00 00 00 00 00 00 00 | 00 |"
      " C0 03 68 65 6C 6C 6F");
  QuicStreamFrame stream(3, true, 0, "hello");
  QuicPacketHeader header = MakeHeader(1);
  const std::string built = BuildEncryptedPacket(&framer_, header, {QuicFrame(&stream)});
  EXPECT_EQ(BytesToHex(expected), BytesToHex(built));
  ASSERT_EQ(30u, built.size());

  // The packet was built by a server, so a separate client framer with its own visitor has to read
  // it.
  QuicFramer client(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  RecordingFramerVisitor client_visitor;
  client.set_visitor(&client_visitor);
  EXPECT_TRUE(ProcessBytes(&client, built));
  ASSERT_EQ(1u, client_visitor.stream_data.size());
  EXPECT_EQ("hello", client_visitor.stream_data[0]);
  EXPECT_EQ(std::vector<std::string>{DescribeStreamFrame(stream)}, client_visitor.frames);
  EXPECT_EQ(1, client_visitor.complete_count);
  ASSERT_EQ(1u, client_visitor.headers.size());
  EXPECT_EQ(kTestConnectionId, client_visitor.headers[0].public_header.connection_id);
  EXPECT_EQ(1u, client_visitor.headers[0].packet_number);
}

TEST_F(FramerFixture, ClientPingWithVersionParsesAtAServerButIsVersionNegotiationAtAClient) {
  // The version tag adds four bytes between the connection id and the packet number: 9 + 4 + 1 =
  // 14 bytes of header, 12 added by encryption and 2 of plaintext make 28.
  const std::string expected = HexToBytes(
      "0D 88 77 66 55 44 33 22 11 51 30 32 35 01 | 01 00 00 00 00 00 00 00 00 00 00 00 | 00 07");
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  QuicPacketHeader header = MakeHeader(1);
  header.public_header.version_flag = true;
  QuicPingFrame ping;
  const std::string built = BuildEncryptedPacket(&sender, header, {QuicFrame(&ping)});
  EXPECT_EQ(BytesToHex(expected), BytesToHex(built));
  ASSERT_EQ(28u, built.size());

  EXPECT_TRUE(ProcessBytes(&framer_, built));
  EXPECT_EQ(std::vector<std::string>{"PING"}, visitor_.frames);
  ASSERT_EQ(1u, visitor_.public_headers.size());
  EXPECT_EQ(QuicVersionVector{QUIC_VERSION_25}, visitor_.public_headers[0].versions);
  // The proposed version is the framer's own, so the visitor is not asked about it.
  EXPECT_TRUE(visitor_.version_mismatches.empty());

  // At a client 0x0D is a version negotiation packet; these 19 bytes are
  // not a whole number of tags.
  QuicFramer client(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  RecordingFramerVisitor client_visitor;
  client.set_visitor(&client_visitor);
  EXPECT_FALSE(ProcessBytes(&client, built));
  EXPECT_EQ(QUIC_INVALID_VERSION_NEGOTIATION_PACKET, client.error());
  EXPECT_EQ("Unable to read supported version in negotiation.", client.detailed_error());
  EXPECT_TRUE(client_visitor.frames.empty());
}

// --- Public header ---

struct PublicHeaderCase {
  // Also becomes the suffix of the generated test name, so it has to be unique and may hold only
  // letters, digits and underscores.
  const char* name;
  Perspective perspective;
  std::string bytes;
  // Empty: accepted.
  std::string error_details;
};

// Each case runs on its own framer, which has serialized nothing yet. Truncated or absent
// connection ids are therefore accepted here, while the fixture test on truncated ids covers the
// matching.
class PublicHeaderTest : public ::testing::TestWithParam<PublicHeaderCase> {};

TEST_P(PublicHeaderTest, AcceptsOrRefusesAsSpecified) {
  const PublicHeaderCase& c = GetParam();
  QuicFramer framer(QuicSupportedVersions(), CreationTime(), c.perspective);
  RecordingFramerVisitor visitor;
  framer.set_visitor(&visitor);
  const bool result = ProcessBytes(&framer, c.bytes);
  if (c.error_details.empty()) {
    EXPECT_TRUE(result);
    // The index is evaluated only when the expectation fails, and then there is at least one error
    // to print.
    EXPECT_TRUE(visitor.errors.empty()) << visitor.error_details[0];
  } else {
    EXPECT_FALSE(result);
    ASSERT_EQ(1u, visitor.errors.size());
    EXPECT_EQ(QUIC_INVALID_PACKET_HEADER, visitor.errors[0]);
    EXPECT_EQ(c.error_details, visitor.error_details[0]);
    // A refusal at this stage comes before the public header is handed to the visitor.
    EXPECT_TRUE(visitor.public_headers.empty());
  }
}

// Puts private flags 00 and a PING (07) behind the given header. The header has to include the
// packet number, which is why the accepted cases end in 01.
std::string Ping(std::string header_hex) { return NullPacket(header_hex, 1, "00 07"); }

// In the flags byte, 01 is the version flag, 02 the reset flag, and 00, 04, 08 and 0C select an id
// of 0, 1, 4 or 8 bytes. The bits 40 and 80 are reserved. The 40 bit is refused without a version
// and with the framer's own version 25, but let through with version 24, where the visitor decides
// about the mismatch. 0F sets reset and version together, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Flags, PublicHeaderTest,
    ::testing::Values(
        PublicHeaderCase{"Empty", IS_SERVER, "", "Unable to read public flags."},
        PublicHeaderCase{"ReserveBitServer", IS_SERVER, Ping(std::string("4C") + kCid + "01"),
                         "Illegal public flags value."},
        PublicHeaderCase{"ReserveBitClient", IS_CLIENT, Ping(std::string("4C") + kCid + "01"),
                         "Illegal public flags value."},
        PublicHeaderCase{"HighReserveBit", IS_CLIENT, Ping(std::string("8C") + kCid + "01"),
                         "Illegal public flags value."},
        PublicHeaderCase{"ReserveBitWithOurVersion", IS_SERVER,
                         Ping(std::string("4D") + kCid + "51 30 32 35 01"),
                         "Illegal public flags value."},
        PublicHeaderCase{"ReserveBitWithOtherVersion", IS_SERVER,
                         Ping(std::string("4D") + kCid + "51 30 32 34 01"), ""},
        PublicHeaderCase{"ResetAndVersion", IS_SERVER, HexToBytes(std::string("0F") + kCid),
                         "Got version flag in reset packet"},
        PublicHeaderCase{"ShortConnectionId", IS_SERVER, HexToBytes("0C 88 77 66"),
                         "Unable to read ConnectionId."},
        PublicHeaderCase{"MissingOneByteId", IS_SERVER, HexToBytes("04"),
                         "Unable to read ConnectionId."},
        PublicHeaderCase{"MissingVersion", IS_SERVER, HexToBytes(std::string("0D") + kCid + "51 30"),
                         "Unable to read protocol version."},
        PublicHeaderCase{"OneByteIdWithNothingSerialized", IS_SERVER, Ping("04 5A 01"), ""},
        PublicHeaderCase{"FourByteIdWithNothingSerialized", IS_SERVER, Ping("08 5A 5B 5C 5D 01"),
                         ""},
        PublicHeaderCase{"NoIdWithNothingSerialized", IS_SERVER, Ping("00 01"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The client acts on the version flag before it judges the reserved bit: 4D is accepted here,
// while 4C, the same bit without the version flag, is refused in the table above.
TEST_F(ClientFramerFixture, ReserveBitWithVersionFlagAtAClientIsVersionNegotiation) {
  EXPECT_TRUE(ProcessBytes(&framer_, HexToBytes(std::string("4D") + kCid + "51 30 32 35")));
  ASSERT_EQ(1u, visitor_.version_negotiations.size());
  EXPECT_EQ(QuicVersionVector{QUIC_VERSION_25}, visitor_.version_negotiations[0].versions);
}

TEST_F(FramerFixture, OtherProposedVersionAsksTheVisitorAndIsProcessedWhenAccepted) {
  // Version 24 is not the one the framer is using, so the visitor is asked. It agrees by default,
  // and the PING is then parsed as usual.
  EXPECT_TRUE(ProcessBytes(&framer_, Ping(std::string("0D") + kCid + "51 30 32 34 01")));
  EXPECT_EQ(std::vector<QuicVersion>{QUIC_VERSION_24}, visitor_.version_mismatches);
  EXPECT_EQ(std::vector<std::string>{"PING"}, visitor_.frames);

  // Refused: the packet counts as handled and goes no further.
  visitor_.Clear();
  visitor_.RefuseAt(RecordingFramerVisitor::kProtocolVersionMismatch);
  EXPECT_TRUE(ProcessBytes(&framer_, Ping(std::string("0D") + kCid + "51 30 32 34 02")));
  EXPECT_EQ(std::vector<QuicVersion>{QUIC_VERSION_24}, visitor_.version_mismatches);
  // The refusal stops processing before the packet number and the rest of the header are reported.
  EXPECT_TRUE(visitor_.unauthenticated_headers.empty());

  // An unknown tag is proposed as QUIC_VERSION_UNSUPPORTED.
  visitor_.Clear();
  EXPECT_TRUE(ProcessBytes(&framer_, Ping(std::string("0D") + kCid + "51 30 39 39 03")));
  EXPECT_EQ(std::vector<QuicVersion>{QUIC_VERSION_UNSUPPORTED}, visitor_.version_mismatches);
}

TEST_F(FramerFixture, TruncatedConnectionIdsStandForTheLastSerializedOne) {
  // Serializing a header makes its id the stand-in.
  QuicPingFrame ping;
  // The build is needed for its side effect, not its output. Without it framer_ would accept every
  // truncated id as id 0, and the mismatch cases would not fail.
  ASSERT_FALSE(BuildPlaintext(&framer_, MakeHeader(1), {QuicFrame(&ping)}).empty());

  // A truncated id is compared with the low bytes of the last serialized one: 88 for one byte, 88
  // 77 66 55 for four. With 00 there is no id to compare, so the packet is accepted and takes the
  // full remembered id.
  struct Case {
    std::string header;
    bool accepted;
    const char* error;
  } cases[] = {
      {"04 88", true, ""},
      {"04 89", false, "Truncated 1 byte ConnectionId does not match previous connection_id."},
      {"08 88 77 66 55", true, ""},
      {"08 88 77 66 56", false, "Truncated 4 byte ConnectionId does not match previous connection_id."},
      {"00", true, ""},
  };
  // Advances only after an accepted packet, so a refused one is followed by the same number. The
  // header text puts a single 0 before it, which holds while the number has one digit.
  QuicPacketNumber number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    visitor_.Clear();
    const std::string packet = NullPacket(c.header + " 0" + std::to_string(number), number, "00 07");
    EXPECT_EQ(c.accepted, ProcessBytes(&framer_, packet));
    if (c.accepted) {
      ASSERT_EQ(1u, visitor_.headers.size());
      EXPECT_EQ(kTestConnectionId, visitor_.headers[0].public_header.connection_id);
      ++number;
    } else {
      ASSERT_EQ(1u, visitor_.error_details.size());
      EXPECT_EQ(c.error, visitor_.error_details[0]);
    }
  }

  // With nothing serialized yet, any truncated id is accepted as id 0.
  QuicFramer fresh(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  RecordingFramerVisitor fresh_visitor;
  fresh.set_visitor(&fresh_visitor);
  EXPECT_TRUE(ProcessBytes(&fresh, NullPacket("04 89 01", 1, "00 07")));
  ASSERT_EQ(1u, fresh_visitor.headers.size());
  EXPECT_EQ(0u, fresh_visitor.headers[0].public_header.connection_id);
}

// Checks the exact header bytes for each id and number length. Only the low bytes of a value are
// written when it is shortened: 0x123456789ABC in two bytes is BC 9A. The flags add up from their
// parts, such as 29 for a four-byte id (08), a four-byte number (20) and a version (01).
TEST_F(FramerFixture, AppendPacketHeaderWritesEveryLengthAndTheFecGroupOffset) {
  struct Case {
    QuicConnectionIdLength connection_id_length;
    QuicPacketNumberLength packet_number_length;
    bool version;
    bool fec_group;
    const char* expected;
  } cases[] = {
      {PACKET_8BYTE_CONNECTION_ID, PACKET_6BYTE_PACKET_NUMBER, false, false,
       "3C 88 77 66 55 44 33 22 11 BC 9A 78 56 34 12 00"},
      {PACKET_4BYTE_CONNECTION_ID, PACKET_4BYTE_PACKET_NUMBER, true, false,
       "29 88 77 66 55 51 30 32 35 BC 9A 78 56 00"},
      {PACKET_1BYTE_CONNECTION_ID, PACKET_2BYTE_PACKET_NUMBER, false, true,
       "14 88 BC 9A 02 03"},
      {PACKET_0BYTE_CONNECTION_ID, PACKET_1BYTE_PACKET_NUMBER, false, false, "00 BC 00"},
  };
  for (const Case& c : cases) {
    QuicPacketHeader header = MakeHeader(0x123456789ABC, c.packet_number_length);
    header.public_header.connection_id_length = c.connection_id_length;
    header.public_header.version_flag = c.version;
    if (c.fec_group) {
      header.is_in_fec_group = IN_FEC_GROUP;
      // The group is written as its distance below the packet number, so the private flags 02 are
      // followed by 03.
      header.fec_group = 0x123456789ABC - 3;
    }
    char buffer[64];
    QuicDataWriter writer(sizeof(buffer), buffer);
    ASSERT_TRUE(framer_.AppendPacketHeader(header, &writer));
    EXPECT_EQ(c.expected, BytesToHex(std::string_view(buffer, writer.length())));
    // GetPacketHeaderSize has to agree with what was really written. The third case, for example,
    // is 1 + 1 + 2 + 1 + 1 = 6 bytes.
    EXPECT_EQ(GetPacketHeaderSize(header), writer.length());
  }
}

// --- Packet number inference ---

TEST_F(FramerFixture, PacketNumberInferencePicksTheClosestCandidate) {
  // One packet to feed in. The receiver sees only the low |length| bytes of |number| and has to
  // arrive at the full value.
  struct Step {
    QuicPacketNumber number;  // what the sender numbered it
    QuicPacketNumberLength length;
  };
  // The receiver expects the last number plus one, and tries the received low bytes in the
  // previous, the current and the next epoch. After 0x17E it expects 0x17F, and byte 00 could be
  // 0x100 (0x7F away) or 0x200 (0x81 away), so 0x100 wins. After 0x100000005 the four bytes of
  // 0xFFFFFFF0 are only 0x16 below the expected number, so the earlier epoch wins.
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last one is checked
  } cases[] = {
      {"NextEpoch", {{0x1FF, PACKET_2BYTE_PACKET_NUMBER}, {0x200, PACKET_1BYTE_PACKET_NUMBER}}},
      {"PreviousEpoch", {{0x100, PACKET_2BYTE_PACKET_NUMBER}, {0xFF, PACKET_1BYTE_PACKET_NUMBER}}},
      // Expected 0x180: 0x100 and 0x200 are equally far; the tie goes to
      // the neighbour epoch.
      {"TieGoesToTheWinner", {{0x17F, PACKET_2BYTE_PACKET_NUMBER}, {0x200, PACKET_1BYTE_PACKET_NUMBER}}},
      {"CurrentWhenCloser", {{0x17E, PACKET_2BYTE_PACKET_NUMBER}, {0x100, PACKET_1BYTE_PACKET_NUMBER}}},
      {"SixBytesAcross2To48",
       {{0xFFFFFFFFFFFF, PACKET_6BYTE_PACKET_NUMBER}, {0x1000000000000, PACKET_6BYTE_PACKET_NUMBER}}},
      {"OneByteAbove2To48",
       {{0xFFFFFFFFFFFF, PACKET_6BYTE_PACKET_NUMBER}, {0x1000000000001, PACKET_1BYTE_PACKET_NUMBER}}},
      {"FourBytesBackwards",
       {{0x100000005, PACKET_6BYTE_PACKET_NUMBER}, {0xFFFFFFF0, PACKET_4BYTE_PACKET_NUMBER}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an inference base. The first step is written in enough bytes to be
    // read in full, and sets the base for the second.
    QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_SERVER);
    RecordingFramerVisitor visitor;
    framer.set_visitor(&visitor);
    for (const Step& step : c.steps) {
      visitor.Clear();
      EXPECT_TRUE(ProcessBytes(&framer, Packet(step.number, step.length)));
      ASSERT_EQ(1u, visitor.headers.size());
      EXPECT_EQ(step.number, visitor.headers[0].packet_number);
    }
  }
}

TEST_F(FramerFixture, PacketNumberZeroIsRefused) {
  // On a fresh framer the expected number is 1, so byte 00 is read as 0 rather than 0x100.
  EXPECT_FALSE(ProcessBytes(&framer_, Packet(0, PACKET_1BYTE_PACKET_NUMBER)));
  ASSERT_EQ(1u, visitor_.errors.size());
  EXPECT_EQ(QUIC_INVALID_PACKET_HEADER, visitor_.errors[0]);
  EXPECT_EQ("packet numbers cannot be 0.", visitor_.error_details[0]);

  visitor_.Clear();
  // 2C announces a four-byte number, but only two bytes follow.
  EXPECT_FALSE(ProcessBytes(&framer_, HexToBytes(std::string("2C") + kCid + "01 02")));
  EXPECT_EQ("Unable to read packet number.", framer_.detailed_error());
}

TEST_F(FramerFixture, InferenceBaseMovesEvenWhenTheVisitorDropsThePacket) {
  // A hop: the connection drops the packet at OnPacketHeader, yet the next
  // short number must be read against it.
  visitor_.RefuseAt(RecordingFramerVisitor::kPacketHeader);
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(0x1FF, PACKET_2BYTE_PACKET_NUMBER)));
  EXPECT_TRUE(visitor_.frames.empty());
  EXPECT_EQ(0, visitor_.complete_count);

  // Lifts the refusal, so that the next packet gets through to its frames.
  visitor_.RefuseAt(RecordingFramerVisitor::kNoSlot);
  visitor_.Clear();
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(0x200, PACKET_1BYTE_PACKET_NUMBER)));
  ASSERT_EQ(1u, visitor_.headers.size());
  // Had the base stayed at its start, byte 00 would have been read as number 0 and refused.
  EXPECT_EQ(0x200u, visitor_.headers[0].packet_number);
}

// --- Stages and their results ---

TEST_F(FramerFixture, EachStageAnswersAsSpecifiedWhenTheVisitorRefuses) {
  // Pairs the callback that refuses with the result of ProcessPacket and the last event recorded.
  // Refusing after the header or in a frame still counts as handled, and a refused frame is still
  // followed by OnPacketComplete.
  struct Case {
    RecordingFramerVisitor::Slot slot;
    bool result;
    const char* last_event;
  } cases[] = {
      {RecordingFramerVisitor::kUnauthenticatedPublicHeader, true, "OnUnauthenticatedPublicHeader"},
      // Refused before decryption: false, and no error raised.
      {RecordingFramerVisitor::kUnauthenticatedHeader, false, "OnUnauthenticatedHeader"},
      {RecordingFramerVisitor::kPacketHeader, true, "OnPacketHeader"},
      {RecordingFramerVisitor::kPingFrame, true, "OnPacketComplete"},
  };
  // Each case gets a new number, so no packet repeats the one before it.
  QuicPacketNumber number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_event);
    visitor_.Clear();
    visitor_.RefuseAt(c.slot);
    EXPECT_EQ(c.result, ProcessBytes(&framer_, Packet(number++, PACKET_1BYTE_PACKET_NUMBER,
                                                      "00 07 07")));
    EXPECT_EQ("OnPacket", visitor_.events.front());
    EXPECT_EQ(c.last_event, visitor_.events.back());
    EXPECT_TRUE(visitor_.errors.empty());
  }
  // Refusing the first PING skips the second.
  EXPECT_EQ(std::vector<std::string>{"PING"}, visitor_.frames);
}

// All cases use packet 5. An FEC group offset of 5 would give group 0 and an offset of 6 would
// fall below it, so both are refused. 08 sets a flag outside the known ones, and a lone 02
// promises an offset byte that is not there. No header is delivered in these cases, although the
// packet was already decrypted.
TEST_F(FramerFixture, PrivateHeaderIsChecked) {
  struct Case {
    const char* plaintext;
    const char* error;
  } cases[] = {
      {"", "Unable to read private flags."},
      {"08 07", "Illegal private flags value."},
      {"02", "Unable to read first fec protected packet offset."},
      {"02 05 07", "First fec protected packet offset must be less than the packet number."},
      {"02 06 07", "First fec protected packet offset must be less than the packet number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    visitor_.Clear();
    EXPECT_FALSE(ProcessBytes(&framer_, Packet(5, PACKET_1BYTE_PACKET_NUMBER, c.plaintext)));
    ASSERT_EQ(1u, visitor_.errors.size());
    EXPECT_EQ(QUIC_INVALID_PACKET_HEADER, visitor_.errors[0]);
    EXPECT_EQ(c.error, visitor_.error_details[0]);
    EXPECT_TRUE(visitor_.headers.empty());
  }
}

TEST_F(FramerFixture, PrivateFlagsGiveEntropyAndFecGroup) {
  // Entropy, FEC group offset 4 from packet 5: group 1.
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(5, PACKET_1BYTE_PACKET_NUMBER, "03 04 07 00 00")));
  ASSERT_EQ(1u, visitor_.headers.size());
  // Used only before the Clear() below, which empties the recorded headers.
  const QuicPacketHeader& header = visitor_.headers[0];
  EXPECT_TRUE(header.entropy_flag);
  // The entropy flag of packet 5 sets bit 5 of the hash.
  EXPECT_EQ(1u << 5, header.entropy_hash);
  EXPECT_EQ(IN_FEC_GROUP, header.is_in_fec_group);
  EXPECT_EQ(1u, header.fec_group);
  // The protected payload is everything after the private header.
  EXPECT_EQ(std::vector<std::string>{HexToBytes("07 00 00")}, visitor_.fec_protected_payloads);

  // An FEC packet hands over its redundancy, not frames.
  visitor_.Clear();
  // Flags 06 mark an FEC packet with a group, and 6 - 5 puts it in group 1 as well. The last byte,
  // 07, would be a PING if the redundancy were parsed as frames.
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(6, PACKET_1BYTE_PACKET_NUMBER, "06 05 AA BB 07")));
  ASSERT_EQ(1u, visitor_.fec_data.size());
  EXPECT_EQ(1u, visitor_.fec_data[0].first);
  EXPECT_EQ(HexToBytes("AA BB 07"), visitor_.fec_data[0].second);
  EXPECT_TRUE(visitor_.frames.empty());
  EXPECT_EQ(1, visitor_.complete_count);
}

TEST_F(FramerFixture, OversizedPacketIsRefusedAfterItsHeaderIsAccepted) {
  // 1453 bytes of valid packet: header accepted and decrypted, then refused.
  const std::string packet =
      Packet(1, PACKET_1BYTE_PACKET_NUMBER, "00 07" + std::string(2 * (1453 - 22 - 2), '0'));
  // The header takes 10 bytes, encryption 12, and the private flags and PING 2. The other 1453 -
  // 24 = 1429 bytes are zeros, at two hex digits each.
  ASSERT_EQ(1453u, packet.size());
  EXPECT_FALSE(ProcessBytes(&framer_, packet));
  EXPECT_EQ(QUIC_PACKET_TOO_LARGE, framer_.error());
  EXPECT_EQ(1u, visitor_.headers.size());
  EXPECT_TRUE(visitor_.frames.empty());

  // Dropped by the visitor first, it counts as handled (and is logged).
  ScopedLogCapture log;
  visitor_.Clear();
  visitor_.RefuseAt(RecordingFramerVisitor::kPacketHeader);
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(2, PACKET_1BYTE_PACKET_NUMBER,
                                           "00 07" + std::string(2 * 1500, '0'))));
  // The logged size is 10 + 12 + 2 + 1500 = 1524 bytes.
  EXPECT_TRUE(log.Contains("QUIC should never successfully process packets larger than "
                           "kMaxPacketSize. packet size:1524"));
}

// --- Decrypters ---

class DecrypterPairTest : public FramerFixture {
 protected:
  // Installs a primary (id 1) that opens nothing and an alternative (id 2)
  // that opens everything.
  void Install(bool latch) {
    // The primary has to go in first, because SetDecrypter() drops any alternative that is already
    // installed.
    auto primary = std::make_unique<SelectiveDecrypter>(QuicDecrypter::Create(kNULN), 1);
    // Set up before the move, since the framer owns the decrypter afterwards.
    primary->FailAll();
    framer_.SetDecrypter(ENCRYPTION_NONE, std::move(primary));
    framer_.SetAlternativeDecrypter(
        ENCRYPTION_INITIAL, std::make_unique<SelectiveDecrypter>(QuicDecrypter::Create(kNULN), 2),
        latch);
  }
  // The cast is valid only after Install(), which puts a SelectiveDecrypter in both places.
  // Latching or swapping keeps that true.
  const SelectiveDecrypter* Primary() {
    return static_cast<const SelectiveDecrypter*>(framer_.decrypter());
  }
  // A null alternative stays null through the cast, so callers can check for it before using the
  // result.
  const SelectiveDecrypter* Alternative() {
    return static_cast<const SelectiveDecrypter*>(framer_.alternative_decrypter());
  }
};

// Runs without Install(), on the decrypter the framer starts with.
TEST_F(DecrypterPairTest, PrimarySuccessIsReportedAsNotAlternative) {
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(1, PACKET_1BYTE_PACKET_NUMBER)));
  EXPECT_EQ((std::vector<std::pair<EncryptionLevel, bool>>{{ENCRYPTION_NONE, false}}),
            visitor_.decryptions);
}

TEST_F(DecrypterPairTest, LatchedAlternativeBecomesThePrimary) {
  // The primary fails on packet 1, so the framer turns to the alternative. Latching then moves it
  // into the primary place for good: the old primary is gone, and the alternative's level goes
  // back to ENCRYPTION_NONE.
  Install(/*latch=*/true);
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(1, PACKET_1BYTE_PACKET_NUMBER)));
  EXPECT_EQ((std::vector<std::pair<EncryptionLevel, bool>>{{ENCRYPTION_INITIAL, true}}),
            visitor_.decryptions);
  EXPECT_EQ(2, Primary()->id());
  EXPECT_EQ(ENCRYPTION_INITIAL, framer_.decrypter_level());
  EXPECT_EQ(nullptr, framer_.alternative_decrypter());
  EXPECT_EQ(ENCRYPTION_NONE, framer_.alternative_decrypter_level());

  visitor_.Clear();
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(2, PACKET_1BYTE_PACKET_NUMBER)));
  // The same decrypter opens this packet too, but now as the primary, so the flag is false.
  EXPECT_EQ((std::vector<std::pair<EncryptionLevel, bool>>{{ENCRYPTION_INITIAL, false}}),
            visitor_.decryptions);
}

// Without latching both decrypters are kept and trade places together with their levels, so
// packets under either key can still be opened.
TEST_F(DecrypterPairTest, UnlatchedAlternativeSwapsWithThePrimary) {
  Install(/*latch=*/false);
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(1, PACKET_1BYTE_PACKET_NUMBER)));
  EXPECT_EQ(2, Primary()->id());
  EXPECT_EQ(ENCRYPTION_INITIAL, framer_.decrypter_level());
  ASSERT_NE(nullptr, Alternative());
  EXPECT_EQ(1, Alternative()->id());
  EXPECT_EQ(ENCRYPTION_NONE, framer_.alternative_decrypter_level());

  // The key that just worked is tried first.
  const int old_primary_calls = Alternative()->calls();
  visitor_.Clear();
  EXPECT_TRUE(ProcessBytes(&framer_, Packet(2, PACKET_1BYTE_PACKET_NUMBER)));
  EXPECT_EQ(old_primary_calls, Alternative()->calls());
  EXPECT_EQ((std::vector<std::pair<EncryptionLevel, bool>>{{ENCRYPTION_INITIAL, false}}),
            visitor_.decryptions);
}

TEST_F(DecrypterPairTest, FailureOfBothRaisesDecryptionFailure) {
  Install(/*latch=*/false);
  // Replaces the alternative from Install() with one that fails for packet 7, the number sent
  // below. The primary already fails for every packet, so nothing can open this one.
  auto alternative = std::make_unique<SelectiveDecrypter>(QuicDecrypter::Create(kNULN), 2);
  alternative->FailFor(7);
  framer_.SetAlternativeDecrypter(ENCRYPTION_INITIAL, std::move(alternative), false);
  EXPECT_FALSE(ProcessBytes(&framer_, Packet(7, PACKET_1BYTE_PACKET_NUMBER)));
  ASSERT_EQ(1u, visitor_.errors.size());
  EXPECT_EQ(QUIC_DECRYPTION_FAILURE, visitor_.errors[0]);
  EXPECT_EQ("Unable to decrypt payload.", visitor_.error_details[0]);
  // Only successful decryptions are reported, and a swap or latch likewise needs a success.
  EXPECT_TRUE(visitor_.decryptions.empty());
  // Nothing moved.
  EXPECT_EQ(1, Primary()->id());
  EXPECT_EQ(2, Alternative()->id());
}

// Even an alternative that was to be latched does not survive a new primary, so a caller that
// needs both has to set the alternative last.
TEST_F(FramerFixture, SetDecrypterDropsTheAlternative) {
  framer_.SetAlternativeDecrypter(ENCRYPTION_INITIAL, QuicDecrypter::Create(kNULN), true);
  framer_.SetDecrypter(ENCRYPTION_FORWARD_SECURE, QuicDecrypter::Create(kNULN));
  EXPECT_EQ(nullptr, framer_.alternative_decrypter());
  EXPECT_EQ(ENCRYPTION_FORWARD_SECURE, framer_.decrypter_level());
}

// --- Encryption ---

TEST_F(FramerFixture, EncryptPayloadRefusesATooSmallBufferAndSizesPlaintext) {
  QuicPingFrame ping;
  char buffer[kMaxPacketSize];
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer_.BuildDataPacket(MakeHeader(1), {QuicFrame(&ping)}, buffer, sizeof(buffer), &info));
  ASSERT_NE(nullptr, packet);
  // BuildDataPacket hands the info over through the out parameter, and the test has to free it.
  delete info;
  ScopedLogCapture log;
  // One byte too small: the packet is 10 bytes of header and 2 of plaintext, and encryption adds
  // 12, which makes 24.
  char out[23];
  EXPECT_EQ(nullptr, framer_.EncryptPayload(ENCRYPTION_NONE, 1, *packet, out, sizeof(out)));
  EXPECT_TRUE(log.Contains("Buffer of length:23 is not large enough to encrypt length 24"));

  // The 12 bytes of encryption overhead come off the given size: 1350 - 12 = 1338.
  EXPECT_EQ(1338u, framer_.GetMaxPlaintextSize(1350));
  framer_.SetEncrypter(ENCRYPTION_INITIAL, QuicEncrypter::Create(kNULN));
  // With a second encrypter of the same kind installed the overhead is unchanged: 1452 - 12 =
  // 1440.
  EXPECT_EQ(1440u, framer_.GetMaxPlaintextSize(1452));
}

}  // namespace
}  // namespace test
}  // namespace net
