// Version negotiation, public reset and FEC packets.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/crypto_framer.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"

namespace net {
namespace test {
namespace {

// A fixed, non-zero creation time, so that no framer in these tests depends on the real clock.
QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }

// kTestConnectionId in wire order, lowest byte first. Callers put the public flags byte in front
// of it.
constexpr char kCid[] = "88 77 66 55 44 33 22 11";

// Builds the string from pointer and length, because packets contain zero bytes that would end a C
// string early.
std::string AsString(const QuicData& data) { return std::string(data.data(), data.length()); }

// Runs a client framer against a recording visitor. The side matters: a client reads a packet with
// the version flag, such as 0D, as version negotiation, while a server reads the same flag as a
// proposed version.
class PublicPacketTest : public ::testing::Test {
 protected:
  // visitor_ is declared after client_, so its address is handed over in the body, when both
  // members are constructed.
  PublicPacketTest() : client_(QuicSupportedVersions(), CreationTime(), IS_CLIENT) {
    client_.set_visitor(&visitor_);
  }

  QuicFramer client_;
  RecordingFramerVisitor visitor_;
};

TEST_F(PublicPacketTest, VersionNegotiationGoldenAndParsed) {
  QuicPacketPublicHeader header;
  header.connection_id = kTestConnectionId;
  header.connection_id_length = PACKET_1BYTE_CONNECTION_ID;  // ignored: always 8
  header.version_flag = true;
  std::unique_ptr<QuicEncryptedPacket> packet(
      QuicFramer::BuildVersionNegotiationPacket(header, {QUIC_VERSION_25, QUIC_VERSION_24}));
  ASSERT_NE(nullptr, packet);
  // One flags byte, eight id bytes and four bytes per version give 1 + 8 + 2 * 4 = 17 bytes. The
  // versions keep the order of the list, 25 before 24.
  EXPECT_EQ("0D 88 77 66 55 44 33 22 11 51 30 32 35 51 30 32 34", BytesToHex(AsString(*packet)));

  EXPECT_TRUE(client_.ProcessPacket(*packet));
  ASSERT_EQ(1u, visitor_.version_negotiations.size());
  EXPECT_EQ((QuicVersionVector{QUIC_VERSION_25, QUIC_VERSION_24}),
            visitor_.version_negotiations[0].versions);
  EXPECT_EQ(kTestConnectionId, visitor_.version_negotiations[0].connection_id);

  // A version without a tag goes out as 0.
  std::unique_ptr<QuicEncryptedPacket> unknown(
      QuicFramer::BuildVersionNegotiationPacket(header, {QUIC_VERSION_UNSUPPORTED}));
  EXPECT_EQ("0D 88 77 66 55 44 33 22 11 00 00 00 00", BytesToHex(AsString(*unknown)));
}

TEST_F(PublicPacketTest, VersionNegotiationParsing) {
  // The parser needs at least one tag and no bytes left over. The empty list fails, and so do five
  // bytes, which are one whole tag and a stray byte. Twelve bytes give three versions, and the
  // unknown last tag keeps its place as QUIC_VERSION_UNSUPPORTED.
  struct Case {
    const char* tags;
    bool accepted;
    QuicVersionVector versions;
  } cases[] = {
      {"", false, {}},
      {"51 30 32 35 51", false, {}},
      {"51 30 32 35 51 30 32 34 51 30 39 39", true,
       {QUIC_VERSION_25, QUIC_VERSION_24, QUIC_VERSION_UNSUPPORTED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    // The visitor collects across packets, so without this the checks for exactly one record would
    // fail from the second case on.
    visitor_.Clear();
    EXPECT_EQ(c.accepted,
              ProcessBytes(&client_, HexToBytes(std::string("0D ") + kCid + " " + c.tags)));
    if (c.accepted) {
      ASSERT_EQ(1u, visitor_.version_negotiations.size());
      EXPECT_EQ(c.versions, visitor_.version_negotiations[0].versions);
    } else {
      ASSERT_EQ(1u, visitor_.errors.size());
      EXPECT_EQ(QUIC_INVALID_VERSION_NEGOTIATION_PACKET, visitor_.errors[0]);
      EXPECT_EQ("Unable to read supported version in negotiation.", visitor_.error_details[0]);
      // In the five-byte case the first tag is readable, yet it does not reach the visitor: the
      // list is delivered whole or not at all.
      EXPECT_TRUE(visitor_.version_negotiations.empty());
    }
  }
}

// Gives the same reset for building and for checking what was parsed. Without an address
// client_address keeps its default value, and the builder then leaves out the CADR entry.
QuicPublicResetPacket MakeReset(bool with_address) {
  QuicPublicResetPacket reset;
  reset.public_header.connection_id = kTestConnectionId;
  reset.public_header.reset_flag = true;
  reset.nonce_proof = 0xABCDEF0123456789;
  reset.rejected_packet_number = 0x1F;
  if (with_address) reset.client_address = IPEndPoint({192, 168, 1, 2}, 443);
  return reset;
}

TEST_F(PublicPacketTest, PublicResetGoldenBytesBothWays) {
  // After the nine-byte public header, the message tag and entry count take 8 bytes, each entry's
  // tag and end offset take 8, and the values follow. Three values of 8 bytes end at offsets 08,
  // 10 and 18 hex, so the total is 9 + 8 + 3 * 8 + 24 = 65. The address value is the family 02 00,
  // four address bytes, then port 443 as BB 01.
  const char* kWithAddress =
      "0E 88 77 66 55 44 33 22 11 50 52 53 54 03 00 00 00 52 4E 4F 4E 08 00 00 00 "
      "52 53 45 51 10 00 00 00 43 41 44 52 18 00 00 00 89 67 45 23 01 EF CD AB "
      "1F 00 00 00 00 00 00 00 02 00 C0 A8 01 02 BB 01";
  // Two entries make 9 + 8 + 2 * 8 + 16 = 49 bytes. Their end offsets are the same as above
  // because the address comes last.
  const char* kWithoutAddress =
      "0E 88 77 66 55 44 33 22 11 50 52 53 54 02 00 00 00 52 4E 4F 4E 08 00 00 00 "
      "52 53 45 51 10 00 00 00 89 67 45 23 01 EF CD AB 1F 00 00 00 00 00 00 00";
  for (bool with_address : {true, false}) {
    SCOPED_TRACE(with_address);
    std::unique_ptr<QuicEncryptedPacket> packet(
        QuicFramer::BuildPublicResetPacket(MakeReset(with_address)));
    ASSERT_NE(nullptr, packet);
    EXPECT_EQ(with_address ? 65u : 49u, packet->length());
    EXPECT_EQ(BytesToHex(HexToBytes(with_address ? kWithAddress : kWithoutAddress)),
              BytesToHex(AsString(*packet)));

    // Both sides accept it.
    for (Perspective perspective : {IS_CLIENT, IS_SERVER}) {
      // A new framer and visitor for each side keep the expected count at one reset in both
      // rounds.
      QuicFramer framer(QuicSupportedVersions(), CreationTime(), perspective);
      RecordingFramerVisitor visitor;
      framer.set_visitor(&visitor);
      EXPECT_TRUE(framer.ProcessPacket(*packet));
      ASSERT_EQ(1u, visitor.public_resets.size());
      const QuicPublicResetPacket& got = visitor.public_resets[0];
      EXPECT_EQ(kTestConnectionId, got.public_header.connection_id);
      EXPECT_EQ(0xABCDEF0123456789u, got.nonce_proof);
      EXPECT_EQ(0x1Fu, got.rejected_packet_number);
      EXPECT_EQ(MakeReset(with_address).client_address, got.client_address);
    }
  }
}

// Five bytes fit neither IPv4 (4) nor IPv6 (16). The rest of the reset is valid, so the address
// alone causes the null result.
TEST_F(PublicPacketTest, PublicResetBuilderRefusesAnAddressItCannotEncode) {
  QuicPublicResetPacket reset = MakeReset(false);
  reset.client_address = IPEndPoint({1, 2, 3, 4, 5}, 80);
  EXPECT_EQ(nullptr, QuicFramer::BuildPublicResetPacket(reset));
}

// A PRST (or other) message with the given entries, as a reset packet.
std::string ResetWith(QuicTag message_tag, const std::vector<std::pair<QuicTag, std::string>>& entries,
                      std::string trailing = "") {
  CryptoHandshakeMessage message;
  message.SetTag(message_tag);
  // Values go in as raw bytes, so a case can give an entry the wrong length.
  for (const auto& [tag, value] : entries) message.SetStringPiece(tag, value);
  std::unique_ptr<QuicData> serialized = CryptoFramer::SerializeMessage(message);
  // The trailing bytes come after the finished message, where neither its entry count nor its
  // offsets account for them.
  return HexToBytes(std::string("0E ") + kCid) + AsString(*serialized) + trailing;
}

TEST_F(PublicPacketTest, PublicResetParsing) {
  const std::string nonce = HexToBytes("89 67 45 23 01 EF CD AB");
  const std::string number = HexToBytes("1F 00 00 00 00 00 00 00");
  // The nonce and the rejected number are required, and a short or missing one refuses the whole
  // packet. The address is optional: an unexpected family (0x17 is 23) or a ninth byte leaves
  // client_address at its default, and the reset is still accepted.
  struct Case {
    const char* name;
    std::string packet;
    const char* error;  // "" when accepted
    IPEndPoint address;
  } cases[] = {
      {"NoMessage", HexToBytes(std::string("0E ") + kCid + " 50 52 53"), "Unable to read reset message.",
       IPEndPoint()},
      {"TrailingBytes", ResetWith(kPRST, {{kRNON, nonce}, {kRSEQ, number}}, "x"),
       "Unable to read reset message.", IPEndPoint()},
      {"WrongTag", ResetWith(MakeQuicTag('C', 'H', 'L', 'O'), {{kRNON, nonce}, {kRSEQ, number}}),
       "Incorrect message tag.", IPEndPoint()},
      {"ShortNonce", ResetWith(kPRST, {{kRNON, nonce.substr(0, 7)}, {kRSEQ, number}}),
       "Unable to read nonce proof.", IPEndPoint()},
      {"NoRejectedNumber", ResetWith(kPRST, {{kRNON, nonce}}), "Unable to read rejected packet number.",
       IPEndPoint()},
      {"AddressFamily23",
       ResetWith(kPRST, {{kRNON, nonce}, {kRSEQ, number}, {kCADR, HexToBytes("17 00 C0 A8 01 02 BB 01")}}),
       "", IPEndPoint()},
      {"AddressOfNineBytes",
       ResetWith(kPRST,
                 {{kRNON, nonce}, {kRSEQ, number}, {kCADR, HexToBytes("02 00 C0 A8 01 02 BB 01 00")}}),
       "", IPEndPoint()},
      {"AddressOfEightBytes",
       ResetWith(kPRST, {{kRNON, nonce}, {kRSEQ, number}, {kCADR, HexToBytes("02 00 C0 A8 01 02 BB 01")}}),
       "", IPEndPoint({192, 168, 1, 2}, 443)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visitor_.Clear();
    const bool result = ProcessBytes(&client_, c.packet);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(result);
      ASSERT_EQ(1u, visitor_.public_resets.size());
      EXPECT_EQ(c.address, visitor_.public_resets[0].client_address);
      EXPECT_EQ(0x1Fu, visitor_.public_resets[0].rejected_packet_number);
    } else {
      EXPECT_FALSE(result);
      ASSERT_EQ(1u, visitor_.errors.size());
      EXPECT_EQ(QUIC_INVALID_PUBLIC_RST_PACKET, visitor_.errors[0]);
      EXPECT_EQ(c.error, visitor_.error_details[0]);
      EXPECT_TRUE(visitor_.public_resets.empty());
    }
  }
}

TEST_F(PublicPacketTest, FecPacketIsExactlyHeaderAndRedundancyAndParses) {
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  QuicPacketHeader header = MakeHeader(12);
  header.fec_flag = true;
  header.is_in_fec_group = IN_FEC_GROUP;
  // The header carries the group as a distance from the packet number: 12 - 9 = 3. The parser gets
  // the group back as 12 - 3 = 9.
  header.fec_group = 9;
  QuicFecData fec;
  // Differs from the header's group on purpose of the check below: reading back 9 shows that the
  // header's value is the one on the wire.
  fec.fec_group = 0;
  // The explicit length keeps the zero byte and the 05 after it; a plain literal would stop after
  // three bytes.
  const std::string redundancy("\x01\x02\x03\x00\x05", 5);
  fec.redundancy = redundancy;
  std::unique_ptr<QuicPacket> packet(sender.BuildFecPacket(header, fec));
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(GetPacketHeaderSize(header) + redundancy.size(), packet->length());
  // The private flags 06 join the group bit 02 and the FEC bit 04. The size is 9 + 1 + 1 + 1 + 5 =
  // 17, with no frame type or length before the redundancy.
  EXPECT_EQ("0C 88 77 66 55 44 33 22 11 0C 06 03 01 02 03 00 05", BytesToHex(AsString(*packet)));

  char buffer[kMaxPacketSize];
  std::unique_ptr<QuicEncryptedPacket> encrypted(
      sender.EncryptPayload(ENCRYPTION_NONE, 12, *packet, buffer, sizeof(buffer)));
  ASSERT_NE(nullptr, encrypted);
  EXPECT_TRUE(client_.ProcessPacket(*encrypted));
  ASSERT_EQ(1u, visitor_.fec_data.size());
  EXPECT_EQ(9u, visitor_.fec_data[0].first);
  EXPECT_EQ(redundancy, visitor_.fec_data[0].second);
}

}  // namespace
}  // namespace test
}  // namespace net
