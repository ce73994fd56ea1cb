/*
 * Checks a packet creator by comparing predicted sizes, settings and ownership with the packets it
 * really writes. Tests queue frames, serialize them into a shared buffer and look at the result
 * through a wrapper that owns it; several also feed the bytes to a receiving framer of the
 * opposite perspective. The expected sizes rest on two sums: encryption adds 12 bytes to the
 * plaintext, and a server header without FEC and with a 1-byte packet number takes 11. The last
 * test repeats the size and parsing checks over random mixes of operations.
 */
#include "quic/core/quic_packet_creator.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/core/log_capture.h"
#include "quic/core/quic_fec_group.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace test {
namespace {

// Saved frames belong to the packet's retransmittable frames afterwards.
QuicFrame NewPing() { return QuicFrame(new QuicPingFrame()); }

// Sending and receiving framers are given this same fixed instant, so no test depends on the
// clock.
QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }

// Owns what a SerializedPacket hands over, with a copy of the bytes (the
// packet itself points into the shared encryption buffer).
struct Serialized {
  // In the initializers and the body, |packet| names the parameter, which hides the member of that
  // name. The bytes are therefore cloned first and the delete then frees the original, not the
  // clone. A failed serialization has a null packet, which passes through both steps.
  explicit Serialized(SerializedPacket packet)
      : packet(packet.packet ? packet.packet->Clone() : nullptr),
        frames(packet.retransmittable_frames),
        info(packet.sent_packet_info),
        packet_number(packet.packet_number),
        packet_number_length(packet.packet_number_length),
        entropy_hash(packet.entropy_hash),
        is_fec_packet(packet.is_fec_packet),
        has_ack(packet.has_ack),
        has_stop_waiting(packet.has_stop_waiting) {
    delete packet.packet;
  }

  std::string bytes() const { return packet ? std::string(packet->data(), packet->length()) : ""; }

  std::unique_ptr<QuicEncryptedPacket> packet;
  // Null when there is nothing to retransmit, as the tests expect for an FEC packet and for a
  // reserialized one.
  std::unique_ptr<RetransmittableFrames> frames;
  std::unique_ptr<SentPacketInfo> info;
  QuicPacketNumber packet_number;
  QuicPacketNumberLength packet_number_length;
  QuicPacketEntropyHash entropy_hash;
  bool is_fec_packet;
  bool has_ack;
  bool has_stop_waiting;
};

class CreatorTest : public ::testing::Test {
 protected:
  // The server is the default because its header carries no version, which keeps the size sums
  // short.
  explicit CreatorTest(Perspective perspective = IS_SERVER)
      : framer_(QuicSupportedVersions(), CreationTime(), perspective),
        creator_(kTestConnectionId, &framer_, &random_) {}

  // Each call writes over the same buffer_; earlier results stay intact because Serialized holds a
  // clone.
  Serialized Serialize() { return Serialized(creator_.SerializePacket(buffer_, sizeof(buffer_))); }
  Serialized SerializeFec() { return Serialized(creator_.SerializeFEC(buffer_, sizeof(buffer_))); }

  // Cuts |data|, placed at |stream_offset|, into a frame the creator keeps.
  size_t AddStreamData(QuicStreamId id, const std::string& data, QuicStreamOffset stream_offset,
                       bool fin) {
    // An iovec has a non-const base pointer, hence the cast; the creator reads from it.
    struct iovec iov = {const_cast<char*>(data.data()), data.size()};
    QuicFrame frame;
    std::unique_ptr<char[]> buffer;
    // The 0 before |stream_offset| is the position within the iovec, and the 0 after |fin| is the
    // data flag. The result can be less than data.size(), since a frame takes no more than the
    // packet has room for.
    const size_t consumed = creator_.CreateStreamFrame(id, QuicIOVector(&iov, 1, data.size()), 0,
                                                       stream_offset, fin, 0, &frame, &buffer);
    // The frame's data points into |buffer|, so ownership of the buffer goes to the creator along
    // with the frame.
    EXPECT_TRUE(creator_.AddSavedFrame(frame, buffer.release()));
    return consumed;
  }

  // The creator is given pointers to framer_ and random_, so they are declared first: they are
  // built before it and destroyed after it.
  QuicFramer framer_;
  CountingRandom random_;
  QuicPacketCreator creator_;
  char buffer_[2 * kMaxPacketSize];
};

class ClientCreatorTest : public CreatorTest {
 protected:
  ClientCreatorTest() : CreatorTest(IS_CLIENT) {}
};

// The empty packet is 15 bytes, 4 of them the version, and the ping adds 1. Stopping the version
// takes effect at once, even with a frame already queued: 16 - 4 = 12.
TEST_F(ClientCreatorTest, ClientSendsTheVersionUntilToldToStop) {
  EXPECT_EQ(1u + 8 + 4 + 1 + 1, creator_.PacketSize());
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  EXPECT_EQ(16u, creator_.PacketSize());
  creator_.StopSendingVersion();
  EXPECT_EQ(12u, creator_.PacketSize());
  const Serialized packet = Serialize();
  ASSERT_NE(nullptr, packet.packet);
  // The second 12 is what encryption adds, the same 8 number bytes and 4 zero bytes that
  // NullPacket writes.
  EXPECT_EQ(12u + 12, packet.packet->length());
  EXPECT_EQ(0x0C, packet.bytes()[0]);
}

TEST_F(CreatorTest, ServerNeverSendsTheVersion) {
  EXPECT_FALSE(creator_.send_version_in_packet());
  EXPECT_EQ(1u + 8 + 1 + 1, creator_.PacketSize());
}

TEST_F(CreatorTest, BytesFreeKeepsRoomForTheLengthAStreamFrameGains) {
  // 1338 is the default packet length of 1350 less the 12 bytes of encryption, and 11 is the
  // header.
  EXPECT_EQ(1338u - 11, creator_.BytesFree());
  // The 5 data bytes and a 2-byte frame header make 7. The frame has no length field yet, so the
  // free space is 1338 - 18 - 2 = 1318, with 2 bytes held back for that field.
  AddStreamData(3, "hello", 0, false);
  // Written last, the frame has no length; a following frame would add it.
  EXPECT_EQ(11u + 7, creator_.PacketSize());
  EXPECT_EQ(1338u - (11 + 7) - 2, creator_.BytesFree());
  Serialize();

  creator_.StartFecProtectingPackets();
  // With FEC on, the header grows by one byte to 12 and the frame by its 2-byte length to 9, so
  // nothing more is held back: 1338 - 21 = 1317.
  AddStreamData(3, "hello", 0, false);
  // Under FEC every STREAM frame already carries its length.
  EXPECT_EQ(12u + 9, creator_.PacketSize());
  EXPECT_EQ(1338u - (12 + 9), creator_.BytesFree());
}

// A frame header must leave at least one byte for data. With 3 bytes free a 2-byte header passes;
// with 2 free the same header would fill the packet and is refused. A nonzero offset adds 2 bytes
// to the header.
TEST_F(CreatorTest, HasRoomForStreamFrameIsStrict) {
  creator_.SetMaxPacketLength(12 + 11 + 3);  // 3 bytes free in an empty packet
  EXPECT_EQ(3u, creator_.BytesFree());
  EXPECT_TRUE(creator_.HasRoomForStreamFrame(3, 0));   // needs 2
  EXPECT_FALSE(creator_.HasRoomForStreamFrame(3, 1));  // needs 4
  creator_.SetMaxPacketLength(12 + 11 + 2);
  EXPECT_FALSE(creator_.HasRoomForStreamFrame(3, 0));
}

// The length is chosen so that four times the expected distance fits: 240 stays below 256 and
// takes 1 byte, 440 needs 2. Packets in flight can demand more: 16384 * 4 is 65536, one past what
// 2 bytes hold, and 4 * 2^30 is one past 4 bytes. The last row shows that the distance counts, not
// the size of the number itself.
TEST_F(CreatorTest, PacketNumberLengthFollowsTheGapToTheLeastAwaited) {
  struct Case {
    QuicPacketNumber packet_number;
    QuicPacketNumber least_awaited;
    QuicPacketCount in_flight;
    QuicPacketNumberLength expected;
  } cases[] = {
      {50, 1, 0, PACKET_1BYTE_PACKET_NUMBER},   // 60 * 4 = 240
      {100, 1, 0, PACKET_2BYTE_PACKET_NUMBER},  // 110 * 4 = 440
      {100, 1, 16384, PACKET_4BYTE_PACKET_NUMBER},
      {100, 1, uint64_t{1} << 30, PACKET_6BYTE_PACKET_NUMBER},
      {1000000, 999990, 0, PACKET_1BYTE_PACKET_NUMBER},
  };
  for (const Case& c : cases) {
    // Sets the last number used, so the next packet gets one more.
    creator_.set_packet_number(c.packet_number);
    creator_.UpdatePacketNumberLength(c.least_awaited, c.in_flight);
    EXPECT_EQ(c.expected, creator_.next_packet_number_length()) << c.packet_number;
  }
}

// An update changes the length of the next packet, not of one that already has frames queued. The
// ping waiting here therefore goes out with 1 byte and the following one with 2.
TEST_F(CreatorTest, NewPacketNumberLengthWaitsForTheNextPacketOutsideAGroup) {
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  creator_.set_packet_number(100);
  creator_.UpdatePacketNumberLength(1, 0);
  EXPECT_EQ(PACKET_1BYTE_PACKET_NUMBER, creator_.packet_number_length());
  EXPECT_EQ(PACKET_1BYTE_PACKET_NUMBER, Serialize().packet_number_length);
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  EXPECT_EQ(PACKET_2BYTE_PACKET_NUMBER, Serialize().packet_number_length);

  // Inside an open FEC group the length stays.
  creator_.StartFecProtectingPackets();
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  EXPECT_EQ(PACKET_2BYTE_PACKET_NUMBER, Serialize().packet_number_length);
  // Asks for 4 bytes while the group is open. The next data packet and the FEC packet that closes
  // the group still use 2; the first packet after the close, with FEC still on, uses 4.
  creator_.UpdatePacketNumberLength(1, 16384);
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  EXPECT_EQ(PACKET_2BYTE_PACKET_NUMBER, Serialize().packet_number_length);
  EXPECT_EQ(PACKET_2BYTE_PACKET_NUMBER, SerializeFec().packet_number_length);
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  EXPECT_EQ(PACKET_4BYTE_PACKET_NUMBER, Serialize().packet_number_length);
}

TEST_F(CreatorTest, CreateStreamFrameFillsTheRoomLeft) {
  // 1200 bytes free after a 2-byte minimum frame.
  creator_.SetMaxPacketLength(12 + 11 + 1202);
  // More than fits: the frame takes 1200 bytes and leaves 3800, so the requested fin is dropped,
  // as it belongs to the frame that carries the last byte.
  const std::string data(5000, 'd');
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  QuicFrame frame;
  std::unique_ptr<char[]> buffer;
  EXPECT_EQ(1200u, creator_.CreateStreamFrame(3, QuicIOVector(&iov, 1, 5000), 0, 0, true, 9,
                                              &frame, &buffer));
  EXPECT_FALSE(frame.stream_frame->fin);
  EXPECT_EQ(1200u, frame.stream_frame->data.size());
  EXPECT_EQ(buffer.get(), frame.stream_frame->data.data());
  EXPECT_EQ(9, frame.stream_frame->data_flag);
  // These frames are never added to the creator, so the test frees them itself; |buffer| goes on
  // owning the bytes.
  delete frame.stream_frame;

  struct iovec short_iov = {const_cast<char*>(data.data()), 300};
  EXPECT_EQ(300u, creator_.CreateStreamFrame(3, QuicIOVector(&short_iov, 1, 300), 0, 0, true, 0,
                                             &frame, &buffer));
  EXPECT_TRUE(frame.stream_frame->fin);
  delete frame.stream_frame;

  // The iovec offset equals the length, so no data remains. The call consumes 0 bytes yet yields a
  // valid empty frame that carries the fin at stream offset 300.
  EXPECT_EQ(0u, creator_.CreateStreamFrame(3, QuicIOVector(&short_iov, 1, 300), 300, 300, true,
                                           0, &frame, &buffer));
  EXPECT_TRUE(frame.stream_frame->fin);
  EXPECT_TRUE(frame.stream_frame->data.empty());
  EXPECT_EQ(300u, frame.stream_frame->offset);
  delete frame.stream_frame;
}

TEST_F(CreatorTest, DataFlagTravelsFromTheStreamFrameToTheSentPacketInfo) {
  const std::string data = "payload";
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  QuicFrame frame;
  std::unique_ptr<char[]> buffer;
  creator_.CreateStreamFrame(7, QuicIOVector(&iov, 1, data.size()), 0, 4096, false, 0x5A, &frame,
                             &buffer);
  ASSERT_TRUE(creator_.AddSavedFrame(frame, buffer.release()));
  // The ping follows the stream frame to show that a frame without stream data leaves the stream
  // id, offset and flag in the info alone.
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  const Serialized packet = Serialize();
  ASSERT_NE(nullptr, packet.info);
  EXPECT_EQ(kTestConnectionId, packet.info->connection_id);
  EXPECT_EQ(1u, packet.info->packet_number);
  EXPECT_EQ(7u, packet.info->stream_id);
  EXPECT_EQ(4096u, packet.info->offset);
  EXPECT_EQ(0x5A, packet.info->data_flag);
}

// The ten bytes read "abcdefghij". Offset 4 skips the whole first piece and the 'd' of the second,
// so the copy starts inside one iovec and runs into the next: "efgh" and "ij", 6 bytes.
TEST_F(CreatorTest, CreateStreamFrameCopiesAcrossIovecsFromTheOffset) {
  const std::string a = "abc", b = "defgh", c = "ij";
  struct iovec iov[3] = {{const_cast<char*>(a.data()), 3},
                         {const_cast<char*>(b.data()), 5},
                         {const_cast<char*>(c.data()), 2}};
  QuicFrame frame;
  std::unique_ptr<char[]> buffer;
  EXPECT_EQ(6u, creator_.CreateStreamFrame(5, QuicIOVector(iov, 3, 10), 4, 4, false, 0, &frame,
                                           &buffer));
  EXPECT_EQ("efghij", std::string(frame.stream_frame->data));
  delete frame.stream_frame;
}

TEST_F(CreatorTest, PacketsAbove1452BytesAreBuiltOnTheHeap) {
  creator_.SetMaxPacketLength(1512);
  const std::string data(3000, 'x');
  // The frame is cut to fill the packet: 11 header bytes, 2 for the frame header and 1487 of data
  // make 1500, and encryption brings it to 1512. The rest of the 3000 bytes is not sent.
  AddStreamData(3, data, 0, false);
  EXPECT_EQ(1500u, creator_.PacketSize());
  std::vector<char> big(1600);
  const Serialized packet(creator_.SerializePacket(big.data(), big.size()));
  ASSERT_NE(nullptr, packet.packet);
  EXPECT_EQ(1512u, packet.packet->length());
}

TEST_F(CreatorTest, OneRandomDrawServes64Packets) {
  // Must equal the default value of CountingRandom, which is what the creator draws.
  const uint64_t bits = 0x0123456789ABCDEF;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
    const Serialized packet = Serialize();
    // Packet i + 1 uses bit i of the draw, lowest first, placed at its number modulo 8. Packet 1
    // sees bit 0, which is 1, giving 1 << 1 = 2; packet 5 sees bit 4, which is 0, giving 0. The
    // 65th packet needs a second draw, and since the source repeats itself the pattern starts
    // again at bit 0.
    const int bit = static_cast<int>((bits >> (i % 64)) & 1);
    EXPECT_EQ(bit << (packet.packet_number % 8), packet.entropy_hash) << i;
    EXPECT_EQ(i < 64 ? 1 : 2, random_.draws) << i;
  }
}

TEST_F(CreatorTest, FailedEncryptionUsesThePacketNumberAndKeepsTheFrames) {
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  ScopedLogCapture log;
  // The ping packet is 12 bytes before encryption and 24 after, so 10 bytes can't hold it.
  char tiny[10];
  const Serialized failed(creator_.SerializePacket(tiny, sizeof(tiny)));
  EXPECT_EQ(nullptr, failed.packet);
  // A failed result reports number 0, but number 1 is spent all the same: the creator stands at 1
  // and the retry goes out as 2. The frame stays queued, so the retry needs no second add.
  EXPECT_EQ(0u, failed.packet_number);
  EXPECT_TRUE(log.Contains("Failed to encrypt packet number 1"));
  EXPECT_EQ(1u, creator_.packet_number());
  EXPECT_TRUE(creator_.HasPendingFrames());
  const Serialized retried = Serialize();
  ASSERT_NE(nullptr, retried.packet);
  EXPECT_EQ(2u, retried.packet_number);
}

TEST_F(CreatorTest, PaddedPacketsFillTheMaxLengthAndRememberIt) {
  QuicAckFrame ack;
  ack.largest_observed = 5;
  QuicStopWaitingFrame stop_waiting;
  stop_waiting.least_unacked = 1;
  // The creator is given pointers to these two locals and does not take them over, so they must
  // live until Serialize has written them.
  ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&ack)));
  ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&stop_waiting)));
  const std::string data = "handshake";
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  QuicFrame frame;
  std::unique_ptr<char[]> buffer;
  creator_.CreateStreamFrame(1, QuicIOVector(&iov, 1, data.size()), 0, 0, false, 0, &frame, &buffer);
  ASSERT_TRUE(creator_.AddPaddedSavedFrame(frame, buffer.release()));
  const Serialized packet = Serialize();
  ASSERT_NE(nullptr, packet.packet);
  EXPECT_EQ(1350u, packet.packet->length());
  EXPECT_TRUE(packet.has_ack);
  EXPECT_TRUE(packet.has_stop_waiting);
  // Only the STREAM frame is kept for retransmission, and it knows the
  // packet was padded.
  ASSERT_NE(nullptr, packet.frames);
  ASSERT_EQ(1u, packet.frames->frames().size());
  EXPECT_EQ(STREAM_FRAME, packet.frames->frames()[0].type);
  EXPECT_TRUE(packet.frames->needs_padding());
  EXPECT_EQ(IS_HANDSHAKE, packet.frames->HasCryptoHandshake());

  // It parses: ACK, STOP_WAITING, STREAM, then padding.
  QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  RecordingFramerVisitor visitor;
  receiver.set_visitor(&visitor);
  ASSERT_TRUE(receiver.ProcessPacket(*packet.packet));
  // Padding is not delivered as a frame, so the filled-up packet still yields three.
  ASSERT_EQ(3u, visitor.frames.size());
  EXPECT_EQ("handshake", visitor.stream_data[0]);
}

TEST_F(CreatorTest, ReserializeAllFramesRestoresEverySettingItTouches) {
  // A first transmission, padded, with a 2-byte number.
  creator_.set_packet_number(300);
  // Moving from 300 to 1 as the least awaited number gives a distance too large for 1 byte, so
  // packet 301 goes out with 2.
  creator_.UpdatePacketNumberLength(1, 0);
  QuicWindowUpdateFrame* window_update = new QuicWindowUpdateFrame(5, 1000);
  ASSERT_TRUE(creator_.AddPaddedSavedFrame(QuicFrame(window_update), nullptr));
  const Serialized first = Serialize();
  ASSERT_EQ(PACKET_2BYTE_PACKET_NUMBER, first.packet_number_length);
  ASSERT_TRUE(first.frames->needs_padding());

  // Now a different state: 4-byte numbers pending, FEC on, another level.
  creator_.SetEncrypter(ENCRYPTION_INITIAL, QuicEncrypter::Create(kNULN));
  creator_.set_encryption_level(ENCRYPTION_INITIAL);
  creator_.UpdatePacketNumberLength(1, 16384);
  creator_.StartFecProtectingPackets();

  // The frames and the 2-byte length come from the first transmission, while the creator is set up
  // for something else. The call must use the old values and then put the current ones back, which
  // the checks below go through one by one.
  const Serialized again(creator_.ReserializeAllFrames(*first.frames, PACKET_2BYTE_PACKET_NUMBER,
                                                       buffer_, sizeof(buffer_)));
  ASSERT_NE(nullptr, again.packet);
  // The frames still belong to |first|; a second owner here would free them twice.
  EXPECT_EQ(nullptr, again.frames);
  EXPECT_EQ(PACKET_2BYTE_PACKET_NUMBER, again.packet_number_length);
  EXPECT_EQ(1350u, again.packet->length());  // padded as the first one was

  EXPECT_EQ(PACKET_4BYTE_PACKET_NUMBER, creator_.next_packet_number_length());
  EXPECT_TRUE(creator_.IsFecProtected());
  EXPECT_FALSE(creator_.IsFecGroupOpen());
  EXPECT_EQ(ENCRYPTION_INITIAL, creator_.encryption_level());
  // Padding is not carried over to the next packet.
  ASSERT_TRUE(creator_.AddSavedFrame(NewPing()));
  const Serialized next = Serialize();
  // A lone ping is far below 1350 bytes, so a leftover padding setting would show here.
  EXPECT_LT(next.packet->length(), 1350u);
  EXPECT_EQ(PACKET_4BYTE_PACKET_NUMBER, next.packet_number_length);
}

// Packets 1 to 3 carry 10, 11 and 12 data bytes in group 1. Three packets don't make the creator
// ask for FEC by itself, so ShouldSendFec answers true just when passed true. The FEC packet takes
// the next number, 4, and closes the group.
TEST_F(CreatorTest, SerializeFecClosesAGroupOfThree) {
  creator_.StartFecProtectingPackets();
  for (int i = 0; i < 3; ++i) {
    AddStreamData(3, std::string(10 + i, 'a' + i), 0, false);
    EXPECT_TRUE(creator_.IsFecGroupOpen());
    EXPECT_EQ(1u, creator_.fec_group_number());
    ASSERT_NE(nullptr, Serialize().packet);
  }
  EXPECT_FALSE(creator_.ShouldSendFec(false));
  EXPECT_TRUE(creator_.ShouldSendFec(true));
  const Serialized fec = SerializeFec();
  ASSERT_NE(nullptr, fec.packet);
  EXPECT_TRUE(fec.is_fec_packet);
  EXPECT_EQ(4u, fec.packet_number);
  EXPECT_EQ(nullptr, fec.frames);
  EXPECT_FALSE(creator_.IsFecGroupOpen());

  QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  RecordingFramerVisitor visitor;
  receiver.set_visitor(&visitor);
  ASSERT_TRUE(receiver.ProcessPacket(*fec.packet));
  ASSERT_EQ(1u, visitor.headers.size());
  EXPECT_TRUE(visitor.headers[0].fec_flag);
  EXPECT_EQ(1u, visitor.headers[0].fec_group);
  EXPECT_EQ(4u, visitor.headers[0].packet_number);
  ASSERT_EQ(1u, visitor.fec_data.size());

  // No group, nothing to send.
  ScopedLogCapture log;
  // The group is closed now, so this returns no packet and logs instead.
  EXPECT_EQ(nullptr, SerializeFec().packet);
  EXPECT_TRUE(log.Contains("SerializeFEC called but no group or zero packets in group."));
}

TEST_F(CreatorTest, FecGroupRevivesALostPacketEndToEnd) {
  creator_.StartFecProtectingPackets();
  std::vector<Serialized> sent;
  // Allocated once outside the loop but added just in the second round; from then on it belongs to
  // the creator and later to that packet's retransmittable frames.
  QuicRstStreamFrame* rst = new QuicRstStreamFrame(7, QUIC_STREAM_CANCELLED, 10);
  for (int i = 0; i < 3; ++i) {
    // The lost packet is shorter than the first: it comes back with zeros,
    // which parse as padding.
    AddStreamData(3 + 2 * i, std::string(80 - 25 * i, 'a' + i), 100, false);
    if (i == 1) {
      ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(rst)));
    }
    sent.push_back(Serialize());
  }
  sent.push_back(SerializeFec());

  // The lost packet as the peer would have read it.
  QuicFramer direct(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  // Its frame lines are the reference that the revived packet is compared with.
  RecordingFramerVisitor direct_visitor;
  direct.set_visitor(&direct_visitor);
  ASSERT_TRUE(direct.ProcessPacket(*sent[1].packet));

  // The connection's part: feed the group, drop packet 2, revive it.
  QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  RecordingFramerVisitor visitor;
  receiver.set_visitor(&visitor);
  QuicFecGroup group;
  // These are indexes into |sent|: 0 and 2 are data packets 1 and 3, and 3 is the FEC packet.
  // Index 1, packet 2, is left out as lost.
  for (size_t i : {0, 2, 3}) {
    // Clearing first makes the size checks below count this packet alone. It also ends the life of
    // the previous round's header reference.
    visitor.Clear();
    ASSERT_TRUE(receiver.ProcessPacket(*sent[i].packet));
    const QuicPacketHeader& header = visitor.headers.back();
    if (header.fec_flag) {
      ASSERT_EQ(1u, visitor.fec_data.size());
      QuicFecData fec;
      fec.fec_group = visitor.fec_data[0].first;
      // This is a view of the visitor's string, so it must be used before the next Clear.
      fec.redundancy = visitor.fec_data[0].second;
      ASSERT_TRUE(group.UpdateFec(ENCRYPTION_NONE, header.packet_number, fec));
    } else {
      ASSERT_EQ(1u, visitor.fec_protected_payloads.size());
      ASSERT_TRUE(group.Update(ENCRYPTION_NONE, header, visitor.fec_protected_payloads[0]));
    }
  }
  ASSERT_TRUE(group.CanRevive());
  char payload[kMaxPacketSize];
  QuicPacketHeader revived;
  const size_t length = group.Revive(&revived, payload, sizeof(payload));
  ASSERT_GT(length, 0u);
  EXPECT_EQ(2u, revived.packet_number);
  // The test fills in the connection id and number length itself before the framer sees the
  // revived header.
  revived.public_header.connection_id = kTestConnectionId;
  revived.public_header.packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  visitor.Clear();
  ASSERT_TRUE(receiver.ProcessRevivedPacket(&revived, std::string_view(payload, length)));
  EXPECT_EQ(1, visitor.revived_count);
  // Comparing the text lines covers the stream data as well as the RST_STREAM fields. The count of
  // 2 shows that the trailing zeros added no frame.
  EXPECT_EQ(direct_visitor.frames, visitor.frames);
  EXPECT_EQ(2u, visitor.frames.size());
  EXPECT_EQ(1, visitor.complete_count);
}

// --- Random workloads ---

uint64_t TestSeed() {
  // Base 0 accepts decimal, hex with 0x and octal with a leading 0; text that is no number gives
  // seed 0.
  if (const char* seed = getenv("OXA_TEST_SEED")) return strtoull(seed, nullptr, 0);
  return std::random_device()();
}

// Runs 600 random operations for each packet length and perspective. The size that PacketSize
// predicts must match the written packet, and the receiver must parse each data packet without
// error. The seed is in the trace, so a failing run can be repeated.
TEST(CreatorWorkloadTest, PacketSizeIsWhatTheWriterWritesAndFullPacketsAreExact) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with OXA_TEST_SEED)");
  std::mt19937_64 rng(seed);
  // Both bounds are included, so uniform(0, 9) has ten outcomes.
  auto uniform = [&rng](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  const std::string data(20000, 'q');
  for (QuicByteCount max_length : {1080, 1252, 1350, 1452}) {
    SCOPED_TRACE(max_length);
    for (Perspective perspective : {IS_CLIENT, IS_SERVER}) {
      QuicFramer framer(QuicSupportedVersions(), CreationTime(), perspective);
      QuicFramer receiver(QuicSupportedVersions(), CreationTime(),
                          perspective == IS_CLIENT ? IS_SERVER : IS_CLIENT);
      RecordingFramerVisitor visitor;
      receiver.set_visitor(&visitor);
      CountingRandom random(seed);
      QuicPacketCreator creator(kTestConnectionId, &framer, &random);
      creator.SetMaxPacketLength(max_length);
      char buffer[kMaxPacketSize];
      int full_packets = 0;
      // Records the ACK and STOP_WAITING frames the creator does not keep.
      std::vector<std::unique_ptr<QuicAckFrame>> acks;
      // The creator holds raw pointers to these frames. Keeping them behind unique_ptr means their
      // addresses don't move when the vectors grow.
      std::vector<std::unique_ptr<QuicStopWaitingFrame>> stop_waitings;

      auto serialize = [&]() {
        // Read before SerializePacket, which empties the queue on success.
        const size_t predicted = creator.PacketSize();
        // The largest plaintext is the packet length less the 12 bytes of encryption, so 1338
        // counts as full at a length of 1350.
        const bool full = predicted == max_length - 12;
        const Serialized packet(creator.SerializePacket(buffer, sizeof(buffer)));
        ASSERT_NE(nullptr, packet.packet);
        EXPECT_EQ(predicted + 12, packet.packet->length());
        if (full) {
          EXPECT_EQ(max_length, packet.packet->length());
          ++full_packets;
        }
        visitor.Clear();
        EXPECT_TRUE(receiver.ProcessPacket(*packet.packet)) << receiver.detailed_error();
        EXPECT_TRUE(visitor.errors.empty());
      };

      // A failed ASSERT inside the lambda leaves just the lambda, so the loop itself has to stop
      // after a failure.
      for (int op = 0; op < 600 && !testing::Test::HasFailure(); ++op) {
        // Four of the ten values pick stream data, so most of the bytes, and the full packets,
        // come from there.
        switch (uniform(0, 9)) {
          case 0:
          case 1:
          case 2:
          case 3: {  // stream data, as the generator cuts it
            const QuicStreamId id = static_cast<QuicStreamId>(uniform(1, 300));
            size_t left = uniform(1, 3000);
            size_t offset = uniform(0, 5000);
            while (left > 0) {
              // The strict room check means at least one byte fits in the next frame; without it a
              // frame could consume nothing and this loop would not end.
              if (!creator.HasRoomForStreamFrame(id, offset)) serialize();
              // Each frame reads from the start of |data| again; its bytes are identical, so just
              // the stream offset has to advance.
              struct iovec iov = {const_cast<char*>(data.data()), left};
              QuicFrame frame;
              std::unique_ptr<char[]> frame_buffer;
              const size_t consumed = creator.CreateStreamFrame(
                  id, QuicIOVector(&iov, 1, left), 0, offset, uniform(0, 1) == 1, 0, &frame,
                  &frame_buffer);
              ASSERT_TRUE(creator.AddSavedFrame(frame, frame_buffer.release()));
              left -= consumed;
              offset += consumed;
            }
            break;
          }
          case 4: {  // a control frame
            QuicFrame frame;
            switch (uniform(0, 3)) {
              case 0:
                frame = QuicFrame(new QuicRstStreamFrame(5, QUIC_STREAM_CANCELLED, uniform(0, 1 << 20)));
                break;
              case 1:
                frame = QuicFrame(new QuicWindowUpdateFrame(5, uniform(0, 1 << 30)));
                break;
              case 2:
                frame = QuicFrame(new QuicBlockedFrame(9));
                break;
              default:
                frame = QuicFrame(new QuicGoAwayFrame(QUIC_PEER_GOING_AWAY, 3, "going"));
                break;
            }
            // A refusal means the frame doesn't fit and has not been taken over, so the same frame
            // is added again once the packet is flushed.
            if (!creator.AddSavedFrame(frame)) {
              serialize();
              ASSERT_TRUE(creator.AddSavedFrame(frame));
            }
            break;
          }
          case 5: {  // ACK and STOP_WAITING, not kept
            // Starting from an empty packet makes sure that both frames fit.
            if (creator.HasPendingFrames()) serialize();
            acks.push_back(std::make_unique<QuicAckFrame>());
            acks.back()->largest_observed = 1000 + op;
            acks.back()->missing_packets.Add(900, 905);
            stop_waitings.push_back(std::make_unique<QuicStopWaitingFrame>());
            // One past the last number used is the number of the packet that will carry this
            // frame.
            stop_waitings.back()->least_unacked = creator.packet_number() + 1;
            ASSERT_TRUE(creator.AddSavedFrame(QuicFrame(acks.back().get())));
            ASSERT_TRUE(creator.AddSavedFrame(QuicFrame(stop_waitings.back().get())));
            break;
          }
          case 6:
            if (creator.HasPendingFrames()) serialize();
            break;
          case 7:  // FEC on or off, at a packet boundary
            // Queued frames go out first, since turning FEC on or off changes the header and frame
            // sizes. A group still open is closed with its FEC packet before protection stops.
            if (creator.HasPendingFrames()) serialize();
            if (creator.IsFecProtected()) {
              if (creator.IsFecGroupOpen()) {
                const Serialized fec(creator.SerializeFEC(buffer, sizeof(buffer)));
                ASSERT_NE(nullptr, fec.packet);
                EXPECT_LE(fec.packet->length(), max_length);
                visitor.Clear();
                EXPECT_TRUE(receiver.ProcessPacket(*fec.packet));
              }
              creator.StopFecProtectingPackets();
            } else {
              creator.StartFecProtectingPackets();
            }
            break;
          case 8:
            // Applies to the client, as the server sends no version, and happens at most once per
            // creator because nothing turns it on again.
            if (creator.send_version_in_packet() && uniform(0, 3) == 0) creator.StopSendingVersion();
            break;
          default:
            // The test on 2000 keeps the unsigned subtraction from wrapping: at packet 2500 the
            // least awaited is 500, at packet 50 it is 1. Up to 30000 packets in flight push the
            // length to 4 bytes in some rounds.
            creator.UpdatePacketNumberLength(creator.packet_number() > 2000 ? creator.packet_number() - 2000 : 1,
                                             uniform(0, 30000));
            break;
        }
      }
      // Flushes what the last operation left, so those frames are checked too.
      if (creator.HasPendingFrames()) serialize();
      // Makes sure the exact-size check really ran; without this, a run that never filled a packet
      // would pass.
      EXPECT_GT(full_packets, 10);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace net
