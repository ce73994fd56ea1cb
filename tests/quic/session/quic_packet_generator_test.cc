/*
 * Checks how a packet generator turns control frames, stream data, ACKs and FEC into packets. The
 * generator asks the recording delegate whether it may send, fetches ACK and STOP_WAITING contents
 * from it and hands it each finished packet. The delegate parses that packet with a server-side
 * framer, stores a summary and frees the packet, so the tests compare what is really on the wire.
 * Switches on the delegate hold back data or ACKs, which lets a test queue frames first and flush
 * them later.
 */
#include "quic/session/quic_packet_generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/core/log_capture.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace test {
namespace {

// What left the generator, parsed back by a server-side framer.
struct SentPacket {
  QuicPacketNumber number;
  size_t length;
  bool is_fec;
  bool has_ack;
  bool has_stop_waiting;
  bool version_flag;
  QuicPacketNumberLength number_length;
  std::vector<std::string> frames;  // DescribeFrame lines
  size_t notifiers;
};

// Stands in for the connection. Its switches decide what may be sent, and its lists outlive the
// packets they describe.
class RecordingGeneratorDelegate : public QuicPacketGenerator::DelegateInterface {
 public:
  RecordingGeneratorDelegate() : parser_({QUIC_VERSION_25}, clock_.Now(), IS_SERVER) {
    parser_.set_visitor(&visitor_);
  }

  bool ShouldGeneratePacket(HasRetransmittableData retransmittable,
                            IsHandshake handshake) override {
    // Handshake packets pass whatever the switches say. ACK-only packets have their own switch, so
    // a test can block one kind and still send the other.
    if (handshake == IS_HANDSHAKE) return true;
    return retransmittable == NO_RETRANSMITTABLE_DATA ? can_send_ack_only : can_send_data;
  }
  void PopulateAckFrame(QuicAckFrame* ack) override {
    *ack = QuicAckFrame();
    ack->largest_observed = 7;
    ack->delta_time_largest_observed = QuicTime::Delta::Zero();
  }
  bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) override {
    // Returning false tells the generator that there is no frame to add; the ACK must then go
    // without it.
    if (!can_give_stop_waiting) return false;
    stop_waiting->least_unacked = 1;
    stop_waiting->entropy_hash = 0;
    return true;
  }
  void OnSerializedPacket(SerializedPacket* packet) override {
    SentPacket sent;
    sent.number = packet->packet_number;
    sent.length = packet->packet->length();
    sent.is_fec = packet->is_fec_packet;
    sent.has_ack = packet->has_ack;
    sent.has_stop_waiting = packet->has_stop_waiting;
    // Only the number is kept. The notifiers are not taken over, so their references remain for
    // the generator to release.
    sent.notifiers = packet->notifiers.size();
    // The visitor collects across packets; without clearing it, this summary would also list the
    // frames of earlier ones.
    visitor_.Clear();
    EXPECT_TRUE(parser_.ProcessPacket(*packet->packet));
    // The empty check guards back(), which is undefined on an empty vector.
    sent.version_flag = !visitor_.headers.empty() && visitor_.headers.back().public_header.version_flag;
    sent.number_length = visitor_.headers.empty()
                             ? PACKET_1BYTE_PACKET_NUMBER
                             : visitor_.headers.back().public_header.packet_number_length;
    sent.frames = visitor_.frames;
    packets.push_back(sent);
    // The connection owns the packet from here.
    delete packet->retransmittable_frames;
    delete packet->sent_packet_info;
    delete packet->packet;
  }
  void CloseConnection(QuicErrorCode error, bool from_peer) override {
    closes.push_back(error);
    // Errors raised while building packets are local, so they must not be blamed on the peer.
    EXPECT_FALSE(from_peer);
  }
  void OnResetFecGroup() override { ++fec_resets; }

  bool can_send_data = true;
  bool can_send_ack_only = true;
  bool can_give_stop_waiting = true;
  std::vector<SentPacket> packets;
  std::vector<QuicErrorCode> closes;
  int fec_resets = 0;

 private:
  // Must stay above the parser, whose constructor argument reads this clock.
  FakeClock clock_;
  QuicFramer parser_;
  RecordingFramerVisitor visitor_;
};

class QuicPacketGeneratorTest : public ::testing::Test {
 protected:
  QuicPacketGeneratorTest()
      : framer_({QUIC_VERSION_25}, clock_.Now(), IS_CLIENT),
        generator_(kTestConnectionId, &framer_, &random_, &delegate_) {}

  QuicConsumedData Write(QuicStreamId id, size_t length, bool fin = false,
                         uint8_t data_flag = 0,
                         QuicAckNotifier::DelegateInterface* ack_delegate = nullptr,
                         QuicStreamOffset offset = 0) {
    // The buffer and the iovec are members, so they remain valid after the call returns. Each
    // write replaces the previous contents, and a follow-up write to the same stream must pass its
    // own offset.
    data_.assign(length, 'd');
    iov_.iov_base = data_.data();
    iov_.iov_len = length;
    return generator_.ConsumeData(id, QuicIOVector(&iov_, 1, length), offset, fin,
                                  MAY_FEC_PROTECT, ack_delegate, data_flag);
  }
  static QuicFrame WindowUpdate(QuicStreamId id) {
    return QuicFrame(new QuicWindowUpdateFrame(id, 1000));
  }
  // The kinds of frames a sent packet carried, without PADDING.
  static std::vector<std::string> Kinds(const SentPacket& packet) {
    std::vector<std::string> kinds;
    for (const std::string& frame : packet.frames) {
      const std::string kind = frame.substr(0, frame.find(' '));
      // The first word decides, but the whole line is kept, so tests can still search it for an id
      // or a fin flag.
      if (kind.find("PADDING") == std::string::npos) kinds.push_back(frame);
    }
    return kinds;
  }

  FakeClock clock_;
  CountingRandom random_;
  QuicFramer framer_;
  RecordingGeneratorDelegate delegate_;
  // Keeps pointers to the framer, the random source and the delegate, so it has to be declared
  // after them.
  QuicPacketGenerator generator_;
  std::string data_;
  struct iovec iov_;
};

TEST_F(QuicPacketGeneratorTest, ControlFramesLeaveNewestFirst) {
  // With sending refused the frames pile up in the queue; otherwise each could leave in its own
  // packet and no order would show.
  delegate_.can_send_data = false;
  generator_.AddControlFrame(WindowUpdate(5));
  generator_.AddControlFrame(WindowUpdate(7));
  generator_.AddControlFrame(WindowUpdate(9));
  EXPECT_TRUE(delegate_.packets.empty());
  EXPECT_EQ(3u, generator_.queued_control_frame_count());
  delegate_.can_send_data = true;
  generator_.FlushAllQueuedFrames();
  ASSERT_EQ(1u, delegate_.packets.size());
  const std::vector<std::string> frames = Kinds(delegate_.packets[0]);
  ASSERT_EQ(3u, frames.size());
  // The queue is emptied from its end: added as 5, 7, 9, the frames are written as 9, 7, 5 into
  // one packet.
  EXPECT_NE(std::string::npos, frames[0].find("id=9"));
  EXPECT_NE(std::string::npos, frames[1].find("id=7"));
  EXPECT_NE(std::string::npos, frames[2].find("id=5"));
}

TEST_F(QuicPacketGeneratorTest, HandshakeDataNeverSharesAPacketWithOtherFrames) {
  // Two ways to mark handshake data: flag 0 on the crypto stream, or flag 1 on an ordinary stream.
  // Both must behave alike.
  for (uint8_t data_flag : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(data_flag));
    RecordingGeneratorDelegate delegate;
    QuicPacketGenerator generator(kTestConnectionId, &framer_, &random_, &delegate);
    generator.StartBatchOperations();
    generator.AddControlFrame(WindowUpdate(5));
    ASSERT_TRUE(delegate.packets.empty());  // held in the creator: batch mode
    // 2000 bytes do not fit one packet of 1350. They need two, and the second is largely padding.
    data_.assign(2000, 'c');
    iov_.iov_base = data_.data();
    iov_.iov_len = data_.size();
    const QuicStreamId id = data_flag == 0 ? kCryptoStreamId : 5;
    const QuicConsumedData consumed = generator.ConsumeData(
        id, QuicIOVector(&iov_, 1, data_.size()), 0, false, MAY_FEC_PROTECT, nullptr, data_flag);
    EXPECT_EQ(2000u, consumed.bytes_consumed);
    // The WINDOW_UPDATE alone, then the data in full-size padded packets,
    // flushed at once even in batch mode.
    ASSERT_EQ(3u, delegate.packets.size());
    ASSERT_EQ(1u, Kinds(delegate.packets[0]).size());
    EXPECT_NE(std::string::npos, Kinds(delegate.packets[0])[0].find("WINDOW_UPDATE"));
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(1350u, delegate.packets[i].length) << i;
      EXPECT_EQ(1u, Kinds(delegate.packets[i]).size());
    }
    // Nothing may stay behind, since later frames would then join a handshake packet.
    EXPECT_FALSE(generator.packet_creator().HasPendingFrames());
  }
}

TEST_F(QuicPacketGeneratorTest, DataIsCutIntoPacketsOfTheMaximumLength) {
  EXPECT_EQ(3000u, Write(5, 3000).bytes_consumed);
  ASSERT_EQ(3u, delegate_.packets.size());
  EXPECT_EQ(1350u, delegate_.packets[0].length);
  EXPECT_EQ(1350u, delegate_.packets[1].length);
  // The two full packets cannot hold all 3000 bytes, and the rest is not padded because this is
  // not handshake data.
  EXPECT_LT(delegate_.packets[2].length, 1350u);

  RecordingGeneratorDelegate batched;
  QuicPacketGenerator generator(kTestConnectionId, &framer_, &random_, &batched);
  generator.StartBatchOperations();
  data_.assign(3000, 'b');
  iov_.iov_base = data_.data();
  iov_.iov_len = 3000;
  generator.ConsumeData(5, QuicIOVector(&iov_, 1, 3000), 0, true, MAY_FEC_PROTECT, nullptr, 0);
  // In batch mode only full packets leave. The partly filled third waits for more frames until the
  // batch is finished.
  EXPECT_EQ(2u, batched.packets.size());
  EXPECT_TRUE(generator.packet_creator().HasPendingFrames());
  generator.FinishBatchOperations();
  EXPECT_EQ(3u, batched.packets.size());
}

TEST_F(QuicPacketGeneratorTest, EmptyWriteWithFinAndWithout) {
  const QuicConsumedData with_fin = Write(5, 0, /*fin=*/true);
  EXPECT_EQ(0u, with_fin.bytes_consumed);
  // Zero bytes consumed is a success here: the fin alone is worth a frame. Without data or fin
  // there is nothing to send, so the second call only logs and the packet count stays at 1.
  EXPECT_TRUE(with_fin.fin_consumed);
  ASSERT_EQ(1u, delegate_.packets.size());
  EXPECT_NE(std::string::npos, Kinds(delegate_.packets[0])[0].find("fin=1"));
  ScopedLogCapture log;
  const QuicConsumedData without = Write(5, 0, /*fin=*/false);
  EXPECT_EQ(0u, without.bytes_consumed);
  EXPECT_FALSE(without.fin_consumed);
  EXPECT_TRUE(log.Contains("Attempt to consume empty data without FIN."));
  EXPECT_EQ(1u, delegate_.packets.size());
}

TEST_F(QuicPacketGeneratorTest, WriteStopsWhenTheWindowCloses) {
  delegate_.can_send_data = false;
  const QuicConsumedData consumed = Write(5, 3000);
  // The caller learns from the count that nothing was taken and has to offer the same bytes again.
  EXPECT_EQ(0u, consumed.bytes_consumed);
  EXPECT_TRUE(delegate_.packets.empty());
}

TEST_F(QuicPacketGeneratorTest, AckAloneWhenNoStopWaitingCanBeGiven) {
  delegate_.can_give_stop_waiting = false;
  generator_.SetShouldSendAck(/*also_send_stop_waiting=*/true);
  ASSERT_EQ(1u, delegate_.packets.size());
  EXPECT_TRUE(delegate_.packets[0].has_ack);
  EXPECT_FALSE(delegate_.packets[0].has_stop_waiting);
  EXPECT_FALSE(generator_.HasPendingFrames());  // the request was forgotten
  // With one available both go.
  delegate_.can_give_stop_waiting = true;
  generator_.SetShouldSendAck(true);
  ASSERT_EQ(2u, delegate_.packets.size());
  EXPECT_TRUE(delegate_.packets[1].has_stop_waiting);
  // An ACK that cannot go now stays requested.
  delegate_.can_send_ack_only = false;
  generator_.SetShouldSendAck(false);
  // A refused ACK differs from a missing STOP_WAITING: the first stays pending and leaves with the
  // next flush, the second is dropped.
  EXPECT_TRUE(generator_.HasPendingFrames());
  delegate_.can_send_ack_only = true;
  generator_.FlushAllQueuedFrames();
  EXPECT_EQ(3u, delegate_.packets.size());
}

TEST_F(QuicPacketGeneratorTest, FecAlarmPolicyDropsFullGroupsUntilTheTimeout) {
  generator_.set_fec_send_policy(FEC_ALARM_TRIGGER);
  // The group size is half the congestion window, 4 / 2 = 2, so the two writes below fill exactly
  // one group.
  generator_.OnCongestionWindowChange(4);  // groups of 2
  data_.assign(1000, 'f');
  iov_.iov_base = data_.data();
  iov_.iov_len = 1000;
  // These tests call ConsumeData directly because Write never asks for mandatory FEC protection.
  generator_.ConsumeData(5, QuicIOVector(&iov_, 1, 1000), 0, false, MUST_FEC_PROTECT, nullptr, 0);
  generator_.ConsumeData(5, QuicIOVector(&iov_, 1, 1000), 1000, false, MUST_FEC_PROTECT,
                         nullptr, 0);
  // The full group is thrown away rather than turned into an FEC packet, and the delegate hears of
  // it once.
  EXPECT_EQ(1, delegate_.fec_resets);
  for (const SentPacket& packet : delegate_.packets) EXPECT_FALSE(packet.is_fec);
  // A group with one packet in it: only the FEC alarm makes its FEC packet.
  generator_.ConsumeData(5, QuicIOVector(&iov_, 1, 1000), 2000, false, MUST_FEC_PROTECT,
                         nullptr, 0);
  // Counting before the timeout shows that the FEC packet comes from the alarm and not from the
  // write.
  const size_t before = delegate_.packets.size();
  generator_.OnFecTimeout();
  ASSERT_EQ(before + 1, delegate_.packets.size());
  EXPECT_TRUE(delegate_.packets.back().is_fec);
}

TEST_F(QuicPacketGeneratorTest, FecGroupSizeAndTimeout) {
  // 3 / 2 gives 1, which is raised to the minimum of 2; 40 / 2 gives 20.
  generator_.OnCongestionWindowChange(3);
  EXPECT_EQ(2u, generator_.packet_creator().max_packets_per_fec_group());
  generator_.OnCongestionWindowChange(40);
  EXPECT_EQ(20u, generator_.packet_creator().max_packets_per_fec_group());

  generator_.OnRttChange(Ms(4));  // FEC timeout 2 ms, raised to 5
  data_.assign(100, 'g');
  iov_.iov_base = data_.data();
  iov_.iov_len = 100;
  generator_.ConsumeData(5, QuicIOVector(&iov_, 1, 100), 0, false, MUST_FEC_PROTECT, nullptr, 0);
  generator_.ConsumeData(5, QuicIOVector(&iov_, 1, 100), 100, false, MUST_FEC_PROTECT, nullptr, 0);
  ASSERT_EQ(2u, delegate_.packets.size());
  // Two packets are far below the group size of 20 set above, so the group is still open when the
  // timeouts are read.
  ASSERT_TRUE(generator_.packet_creator().IsFecGroupOpen());
  EXPECT_EQ(Ms(5), generator_.GetFecTimeout(delegate_.packets[0].number));
  // Only the first packet of a group yields a finite timeout. An infinite value for later ones
  // keeps them from moving the alarm.
  EXPECT_TRUE(generator_.GetFecTimeout(delegate_.packets[1].number).IsInfinite());
  generator_.OnRttChange(Ms(40));
  // Half of 40 ms is above the 5 ms minimum, so it is used as it is.
  EXPECT_EQ(Ms(20), generator_.GetFecTimeout(delegate_.packets[0].number));
}

TEST_F(QuicPacketGeneratorTest, MtuProbeHasExactlyTheTargetSize) {
  bool destroyed = false;
  // The flag outlives the listener and reports its destruction, which makes a leaked reference
  // visible.
  RecordingAckDelegate* listener = RecordingAckDelegate::Create(&destroyed);
  generator_.GenerateMtuDiscoveryPacket(1450, listener);
  ASSERT_EQ(1u, delegate_.packets.size());
  // The probe is larger than the normal maximum of 1350. That maximum has to be back in force
  // afterwards, or ordinary data would use an unconfirmed size.
  EXPECT_EQ(1450u, delegate_.packets[0].length);
  EXPECT_EQ(1u, delegate_.packets[0].notifiers);
  // Nobody took the notifier: its reference went back, and with it the
  // listener's last one.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(1350u, generator_.GetMaxPacketLength());
  Write(5, 3000);
  EXPECT_EQ(1350u, delegate_.packets[1].length);
}

TEST_F(QuicPacketGeneratorTest, EveryPacketOfAWriteCarriesItsNotifier) {
  bool destroyed = false;
  RecordingAckDelegate* listener = RecordingAckDelegate::Create(&destroyed);
  Write(5, 3000, false, 0, listener);
  ASSERT_EQ(3u, delegate_.packets.size());
  // The write is acknowledged only when all of its packets are, so each of the three must refer to
  // the notifier.
  for (const SentPacket& packet : delegate_.packets) EXPECT_EQ(1u, packet.notifiers);
  EXPECT_TRUE(destroyed);  // the recording delegate took none
  // No frame at all: the notifier goes at once.
  delegate_.can_send_data = false;
  bool unused_destroyed = false;
  // With data refused no packet is made that could carry the notifier, so the generator itself
  // must release it.
  Write(5, 100, false, 0, RecordingAckDelegate::Create(&unused_destroyed));
  EXPECT_TRUE(unused_destroyed);
}

TEST_F(QuicPacketGeneratorTest, ResetSendPacketNumber) {
  Write(5, 10);
  ASSERT_EQ(1u, delegate_.packets.size());
  // The version is switched off first, so its presence in the second packet can only come from the
  // reset.
  generator_.StopSendingVersion();
  generator_.ResetSendPacketNumber(200000);
  Write(5, 10, false, 0, nullptr, 10);
  ASSERT_EQ(2u, delegate_.packets.size());
  // The reset value counts as already used, so the next number is 200000 + 1. That is above 65535
  // and does not fit two bytes, hence the four-byte length.
  EXPECT_EQ(200001u, delegate_.packets[1].number);
  EXPECT_TRUE(delegate_.packets[1].version_flag);
  EXPECT_EQ(PACKET_4BYTE_PACKET_NUMBER, delegate_.packets[1].number_length);
}

// Seals nothing: every packet fails to serialize.
class FailingEncrypter : public QuicEncrypter {
 public:
  bool SetKey(std::string_view) override { return true; }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool EncryptPacket(uint64_t, std::string_view, std::string_view, char*, size_t*,
                     size_t) override {
    // The single point of failure; the output buffer and length are left untouched.
    return false;
  }
  size_t GetKeySize() const override { return 0; }
  size_t GetNoncePrefixSize() const override { return 0; }
  // The size methods report no overhead, so a packet is planned as usual and fails only when it is
  // sealed.
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override { return ciphertext_size; }
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size; }
  std::string_view GetKey() const override { return {}; }
  std::string_view GetNoncePrefix() const override { return {}; }
};

TEST_F(QuicPacketGeneratorTest, SerializationFailureClosesTheConnection) {
  generator_.SetEncrypter(ENCRYPTION_NONE, std::make_unique<FailingEncrypter>());
  ScopedLogCapture log;
  Write(5, 100);
  ASSERT_FALSE(delegate_.closes.empty());
  // Only the first error is compared, which leaves room for further closes after the failed write.
  EXPECT_EQ(QUIC_FAILED_TO_SERIALIZE_PACKET, delegate_.closes[0]);
  EXPECT_TRUE(log.Contains("Failed to SerializePacket. fec_policy:0 should_fec_protect_:0"));
}

TEST(QuicPacketGeneratorConnectionIdTest, LengthsMapToWireSizes) {
  FakeClock clock;
  CountingRandom random;
  QuicFramer framer({QUIC_VERSION_25}, clock.Now(), IS_CLIENT);
  RecordingGeneratorDelegate delegate;
  QuicPacketGenerator generator(kTestConnectionId, &framer, &random, &delegate);
  // A length without a wire size of its own is rounded up: 2 becomes 4 and 5 becomes 8. Rounding
  // down would cut off part of the connection id.
  const std::vector<std::pair<uint32_t, QuicConnectionIdLength>> rows = {
      {0, PACKET_0BYTE_CONNECTION_ID}, {1, PACKET_1BYTE_CONNECTION_ID},
      {2, PACKET_4BYTE_CONNECTION_ID}, {4, PACKET_4BYTE_CONNECTION_ID},
      {5, PACKET_8BYTE_CONNECTION_ID}, {8, PACKET_8BYTE_CONNECTION_ID}};
  for (const auto& row : rows) {
    // One generator serves all rows, so each call must also replace the length set by the row
    // before.
    generator.SetConnectionIdLength(row.first);
    EXPECT_EQ(row.second, generator.packet_creator().connection_id_length()) << row.first;
  }
}

}  // namespace
}  // namespace test
}  // namespace net
