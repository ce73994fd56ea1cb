/*
 * Pins down exact values for the packet-level data structures: version tags, header offsets, frame
 * text, ownership of buffers and the default state of records. The most detailed checks are on a
 * set of packet numbers stored as ranges, which is fed half-open intervals and then read back both
 * as individual numbers and as range counts. The tests share no state, but inside a test the steps
 * build on one another, so moving an Add or Remove changes the later expectations. Many objects
 * are handed over as raw pointers from new, and the receiving container or packet takes charge of
 * freeing them.
 */
#include "quic/core/quic_protocol.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "quic/core/quic_utils.h"

namespace net {
namespace {

// Iteration yields single packet numbers rather than ranges, so the resulting vector shows the
// exact membership whatever way the ranges are stored.
std::vector<QuicPacketNumber> Ascending(const PacketNumberQueue& q) {
  return std::vector<QuicPacketNumber>(q.begin(), q.end());
}

std::vector<QuicPacketNumber> Descending(const PacketNumberQueue& q) {
  return std::vector<QuicPacketNumber>(q.rbegin(), q.rend());
}

TEST(QuicVersionTest, TagsAndNames) {
  // The order matters as well as the content, because the joined string checked further down
  // follows the same sequence.
  EXPECT_EQ((QuicVersionVector{QUIC_VERSION_25, QUIC_VERSION_24}), QuicSupportedVersions());
  EXPECT_EQ(0x34323051u, QuicVersionToQuicTag(QUIC_VERSION_24));
  EXPECT_EQ(0x35323051u, QuicVersionToQuicTag(QUIC_VERSION_25));
  EXPECT_EQ(0u, QuicVersionToQuicTag(QUIC_VERSION_UNSUPPORTED));
  // A value outside the supported set gives tag 0, the same as QUIC_VERSION_UNSUPPORTED, and tag 0
  // maps back to unsupported below.
  EXPECT_EQ(0u, QuicVersionToQuicTag(static_cast<QuicVersion>(23)));
  EXPECT_EQ(QUIC_VERSION_24, QuicTagToQuicVersion(0x34323051));
  EXPECT_EQ(QUIC_VERSION_25, QuicTagToQuicVersion(0x35323051));
  EXPECT_EQ(QUIC_VERSION_UNSUPPORTED, QuicTagToQuicVersion(MakeQuicTag('Q', '0', '2', '3')));
  EXPECT_EQ(QUIC_VERSION_UNSUPPORTED, QuicTagToQuicVersion(0));

  EXPECT_EQ("QUIC_VERSION_25,QUIC_VERSION_24", QuicVersionVectorToString(QuicSupportedVersions()));
  EXPECT_EQ("", QuicVersionVectorToString({}));
  EXPECT_EQ("QUIC_VERSION_UNSUPPORTED", QuicVersionToString(static_cast<QuicVersion>(26)));
}

TEST(PerspectiveTest, AnyNonZeroValuePrintsAsClient) {
  std::ostringstream os;
  // The value 7 has no enumerator of its own; printing it must still produce one of the two names.
  os << IS_SERVER << " " << IS_CLIENT << " " << static_cast<Perspective>(7);
  EXPECT_EQ("IS_SERVER IS_CLIENT IS_CLIENT", os.str());
}

TEST(PacketNumberQueueTest, RangesMergeAndSplit) {
  PacketNumberQueue q;
  // The second argument is an exclusive end, so 5 to 5 is an empty range and must not leave an
  // entry behind.
  q.Add(5, 5);
  EXPECT_TRUE(q.Empty());
  q.Add(3, 6);
  EXPECT_EQ((std::vector<QuicPacketNumber>{3, 4, 5}), Ascending(q));

  // Touching and overlapping ranges merge into one.
  q.Add(6, 8);
  // With [3, 8) already present, adding 9 extends [10, 12) downwards to [9, 12). The number 8 is
  // still absent, which keeps the two ranges apart.
  q.Add(10, 12);
  q.Add(9);
  EXPECT_EQ(2u, q.NumRanges());
  // This covers 2 to 10, filling the hole at 8 and overlapping both ranges. The result is [2, 12):
  // minimum 2, maximum 11, ten numbers.
  q.Add(2, 11);
  EXPECT_EQ(1u, q.NumRanges());
  EXPECT_EQ(2u, q.Min());
  EXPECT_EQ(11u, q.Max());
  EXPECT_EQ(10u, q.NumPackets());

  // Removing inside a range splits it.
  EXPECT_TRUE(q.Remove(7));
  // Remove reports whether the number was present. 7 has already gone, and 12 is the exclusive end
  // of the range, so it was never a member.
  EXPECT_FALSE(q.Remove(7));
  EXPECT_FALSE(q.Remove(12));
  EXPECT_FALSE(q.Contains(7));
  EXPECT_TRUE(q.Contains(6));
  EXPECT_TRUE(q.Contains(8));
  EXPECT_EQ(2u, q.NumRanges());
  // Removing an end number shrinks its range without splitting it: [2, 7) and [8, 12) become [3,
  // 7) and [8, 11).
  EXPECT_TRUE(q.Remove(2));
  EXPECT_TRUE(q.Remove(11));
  EXPECT_EQ((std::vector<QuicPacketNumber>{3, 4, 5, 6, 8, 9, 10}), Ascending(q));
  EXPECT_EQ((std::vector<QuicPacketNumber>{10, 9, 8, 6, 5, 4, 3}), Descending(q));
}

TEST(PacketNumberQueueTest, RemoveUpTo) {
  PacketNumberQueue q;
  q.Add(3, 6);
  // The bound itself is kept: 3 and 4 go, 5 stays. Repeating the call removes nothing and so
  // returns false.
  EXPECT_TRUE(q.RemoveUpTo(5));
  EXPECT_EQ((std::vector<QuicPacketNumber>{5}), Ascending(q));
  EXPECT_FALSE(q.RemoveUpTo(5));

  q.Add(10, 20);
  q.Add(30, 40);
  // Before this call the ranges are [5, 6), [10, 20) and [30, 40); afterwards [35, 40) is left.
  EXPECT_TRUE(q.RemoveUpTo(35));  // drops whole ranges and cuts into the last
  EXPECT_EQ(35u, q.Min());
  EXPECT_EQ(39u, q.Max());
  EXPECT_TRUE(q.RemoveUpTo(1000));
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.begin(), q.end());
}

TEST(PacketNumberQueueTest, LargeAckCostsOneEntryPerRange) {
  // 255 ranges of 256 numbers, as one received ACK frame can name.
  PacketNumberQueue q;
  // Starts are 512 apart and each range holds 256 numbers, so a gap of 256 follows it and
  // neighbours cannot merge. The total is 255 * 256 = 65280.
  for (QuicPacketNumber r = 0; r < 255; ++r) q.Add(1 + r * 512, 1 + r * 512 + 256);
  EXPECT_EQ(255u, q.NumRanges());
  EXPECT_EQ(65280u, q.NumPackets());
  EXPECT_EQ(65280u, static_cast<size_t>(std::distance(q.rbegin(), q.rend())));
  // The last range is [130049, 130305), so its final member is 130304 and the next number is
  // outside.
  EXPECT_TRUE(q.Contains(1 + 254 * 512 + 255));
  EXPECT_FALSE(q.Contains(1 + 254 * 512 + 256));
}

TEST(QuicAckFrameTest, DefaultsTextAndAwaiting) {
  QuicAckFrame ack;
  EXPECT_TRUE(ack.delta_time_largest_observed.IsInfinite());
  ack.largest_observed = 10;
  ack.missing_packets.Add(4);
  // A packet is awaited if it is listed as missing or lies above largest_observed. 4 meets the
  // first condition, 11 the second, and 5 neither.
  EXPECT_TRUE(IsAwaitingPacket(ack, 4));
  EXPECT_TRUE(IsAwaitingPacket(ack, 11));
  EXPECT_FALSE(IsAwaitingPacket(ack, 5));

  ack.delta_time_largest_observed = QuicTime::Delta::FromMicroseconds(25);
  ack.revived_packets.insert(4);
  ack.received_packet_times.push_back(
      {10, QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(77))});
  std::ostringstream os;
  os << ack;
  // List elements are followed by a space of their own, which explains the double space before the
  // closing brackets. Times print as plain microsecond counts.
  EXPECT_EQ(
      "entropy_hash: 0 largest_observed: 10 delta_time_largest_observed: 25 "
      "missing_packets: [ 4  ] is_truncated: 0 revived_packets: [ 4  ] "
      "received_packets: [ 10 at 77  ]",
      os.str());
}

TEST(QuicPacketHeaderTest, TextForm) {
  QuicPacketHeader header;
  header.public_header.connection_id = 42;
  header.packet_number = 7;
  std::ostringstream plain;
  plain << header;
  EXPECT_EQ(
      "{ connection_id: 42, connection_id_length:8, packet_number_length:6, reset_flag: 0, "
      "version_flag: 0, fec_flag: 0, entropy_flag: 0, entropy hash: 0, packet_number: 7, "
      "is_in_fec_group:0, fec_group: 0}\n",
      plain.str());

  header.public_header.version_flag = true;
  header.public_header.versions = {QUIC_VERSION_25};
  std::ostringstream versioned;
  versioned << header;
  // The version list is printed once version_flag is set; the plain header above goes straight
  // from version_flag to fec_flag.
  EXPECT_NE(std::string::npos, versioned.str().find("version_flag: 1 version: 25 , fec_flag: 0"));
}

TEST(QuicPacketTest, HeaderSizesAndViews) {
  // The 19 bytes are 1 for the public flags, 8 for the connection ID, 4 for the version and 6 for
  // the packet number. Dropping the version gives 15, and the smallest form is 1 + 0 + 1 = 2.
  EXPECT_EQ(19u, GetStartOfEncryptedData(PACKET_8BYTE_CONNECTION_ID, true,
                                         PACKET_6BYTE_PACKET_NUMBER));
  EXPECT_EQ(15u, GetStartOfEncryptedData(PACKET_8BYTE_CONNECTION_ID, false,
                                         PACKET_6BYTE_PACKET_NUMBER));
  EXPECT_EQ(2u, GetStartOfEncryptedData(PACKET_0BYTE_CONNECTION_ID, false,
                                        PACKET_1BYTE_PACKET_NUMBER));
  QuicPacketHeader header;
  header.is_in_fec_group = IN_FEC_GROUP;
  // The full header adds two bytes to the 15 before the encrypted part, and those two bytes are
  // themselves encrypted.
  EXPECT_EQ(17u, GetPacketHeaderSize(header));

  char* buffer = new char[30];
  // Every byte holds its own offset, so the first byte of a view tells where that view starts.
  for (int i = 0; i < 30; ++i) buffer[i] = static_cast<char>(i);
  QuicPacket packet(buffer, 30, true, PACKET_8BYTE_CONNECTION_ID, true,
                    PACKET_6BYTE_PACKET_NUMBER);
  EXPECT_EQ(19u, packet.AssociatedData().size());
  EXPECT_EQ(11u, packet.Plaintext().size());
  EXPECT_EQ(19, packet.Plaintext()[0]);
  // FEC protection begins after the full header, at 19 + 2 = 21, leaving 30 - 21 = 9 bytes.
  // Plaintext begins two bytes earlier and has 11.
  EXPECT_EQ(21, packet.FecProtectedData()[0]);
  EXPECT_EQ(9u, packet.FecProtectedData().size());

  QuicEncryptedPacket original(packet.data(), packet.length());
  // Clone returns a new object that the caller must delete. It has its own copy of the bytes,
  // hence a different address with equal contents.
  std::unique_ptr<QuicEncryptedPacket> clone(original.Clone());
  EXPECT_TRUE(clone->owns_buffer());
  EXPECT_NE(original.data(), clone->data());
  EXPECT_EQ(original.AsStringPiece(), clone->AsStringPiece());
}

TEST(RetransmittableFramesTest, CryptoStreamMarksHandshakeAndRemovalKeepsOrder) {
  RetransmittableFrames frames(ENCRYPTION_INITIAL);
  EXPECT_EQ(NOT_HANDSHAKE, frames.HasCryptoHandshake());

  char* data3 = new char[4]{'d', 'a', 't', 'a'};
  // The stream frame refers to data3 without owning it, so the buffer is passed along with the
  // frame and must live as long as it does.
  frames.AddFrameAndBuffer(QuicFrame(new QuicStreamFrame(3, false, 0, std::string_view(data3, 4))),
                           data3);
  frames.AddFrame(QuicFrame(new QuicPingFrame));
  frames.AddFrame(QuicFrame(new QuicStreamFrame(3, true, 4, "")));
  frames.AddFrame(QuicFrame(new QuicRstStreamFrame(5, QUIC_STREAM_CANCELLED, 9)));
  EXPECT_EQ(NOT_HANDSHAKE, frames.HasCryptoHandshake());
  frames.AddFrame(QuicFrame(new QuicStreamFrame(kCryptoStreamId, false, 0, "")));
  EXPECT_EQ(IS_HANDSHAKE, frames.HasCryptoHandshake());

  // Of five frames, the two for stream 3 are dropped. The reset names stream 5 and the ping has no
  // stream, so both stay, in their original order ahead of the crypto frame.
  frames.RemoveFramesForStream(3);
  ASSERT_EQ(3u, frames.frames().size());
  EXPECT_EQ(PING_FRAME, frames.frames()[0].type);
  EXPECT_EQ(RST_STREAM_FRAME, frames.frames()[1].type);
  EXPECT_EQ(STREAM_FRAME, frames.frames()[2].type);
  EXPECT_EQ(ENCRYPTION_INITIAL, frames.encryption_level());
}

TEST(QuicFrameRecordsTest, DefaultsAndCopies) {
  QuicStreamFrame stream(3, true, 100, "abc");
  // A non-zero marker is needed here, otherwise a copied flag could not be told from a reset one.
  stream.data_flag = 0x5A;
  QuicStreamFrame copy(stream);
  EXPECT_EQ(0, copy.data_flag);  // the sender's flag does not travel with a copy
  EXPECT_EQ("abc", copy.data);

  TransmissionInfo empty;
  EXPECT_EQ(PACKET_1BYTE_PACKET_NUMBER, empty.packet_number_length);
  EXPECT_FALSE(empty.sent_time.IsInitialized());
  EXPECT_EQ(nullptr, empty.all_transmissions);

  const QuicTime sent = QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(5));
  TransmissionInfo full(nullptr, PACKET_4BYTE_PACKET_NUMBER, RTO_RETRANSMISSION, sent, 1200, true);
  EXPECT_EQ(0u, full.nack_count);
  EXPECT_TRUE(full.is_fec_packet);
  // Supplying a send time and size does not mark the packet as in flight; that flag starts false.
  EXPECT_FALSE(full.in_flight);
  EXPECT_EQ(sent, full.sent_time);

  SerializedPacket serialized(9, PACKET_2BYTE_PACKET_NUMBER, nullptr, 3, nullptr, true, false,
                              nullptr);
  EXPECT_FALSE(serialized.is_fec_packet);
  EXPECT_TRUE(serialized.notifiers.empty());

  QuicPacketPublicHeader public_header;
  // These defaults are the lengths 8 and 6 that appear in the header text test.
  EXPECT_EQ(PACKET_8BYTE_CONNECTION_ID, public_header.connection_id_length);
  EXPECT_EQ(PACKET_6BYTE_PACKET_NUMBER, public_header.packet_number_length);
  QuicPublicResetPacket reset;
  EXPECT_EQ(ADDRESS_FAMILY_UNSPECIFIED, reset.client_address.GetFamily());
}

}  // namespace
}  // namespace net
