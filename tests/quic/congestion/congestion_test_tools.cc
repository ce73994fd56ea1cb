/*
 * Builds the fixed inputs that the loss-recovery tests feed in: clock readings, sent packets and
 * ACK frames. Packet frames and delegates are raw heap objects, so callers have to respect the
 * ownership and reference counts set up here.
 */
#include "quic/congestion/congestion_test_tools.h"

#include <cstring>

namespace net {
namespace test {

namespace {
constexpr uint64_t kFakeWallStartSeconds = 1798761600;  // 2027-01-01
}  // namespace

FakeClock::FakeClock() : now_(TimeFromUs(1000000)) {}

QuicWallTime FakeClock::WallNow() const {
  // Whole seconds only: 2,500,000 us on the fake clock adds 2, so advances that stay within one
  // second leave the wall time unchanged.
  return QuicWallTime::FromUNIXSeconds(kFakeWallStartSeconds +
                                       static_cast<uint64_t>(now_.ToDebuggingValue() / 1000000));
}

SerializedPacket MakePacket(QuicPacketNumber packet_number, PacketKind kind,
                            EncryptionLevel encryption_level, QuicStreamId stream_id) {
  RetransmittableFrames* frames = nullptr;
  if (kind != PacketKind::kAckOnly) {
    frames = new RetransmittableFrames(encryption_level);
    // A crypto packet ignores |stream_id|.
    const QuicStreamId id = kind == PacketKind::kCrypto ? kCryptoStreamId : stream_id;
    char* buffer = new char[4];
    std::memcpy(buffer, "data", 4);
    // The frame's string_view points into |buffer|, so the buffer is handed over with the frame
    // and must live as long as it does.
    frames->AddFrameAndBuffer(
        QuicFrame(new QuicStreamFrame(id, false, 0, std::string_view(buffer, 4))), buffer);
  }
  return SerializedPacket(packet_number, PACKET_6BYTE_PACKET_NUMBER, nullptr, 0, frames,
                          /*has_ack=*/kind == PacketKind::kAckOnly,
                          /*has_stop_waiting=*/false, nullptr);
}

void AttachNotifier(SerializedPacket* packet, QuicAckNotifier* notifier) {
  // One reference per entry: attaching a notifier to two packets adds two.
  notifier->AddRef();
  packet->notifiers.push_back(notifier);
}

RecordingAckDelegate* RecordingAckDelegate::Create(bool* destroyed) {
  return new RecordingAckDelegate(destroyed);
}

QuicAckFrame MakeAck(QuicPacketNumber largest_observed,
                     const std::vector<QuicPacketNumber>& missing,
                     QuicTime::Delta ack_delay) {
  QuicAckFrame ack;
  ack.largest_observed = largest_observed;
  ack.delta_time_largest_observed = ack_delay;
  for (QuicPacketNumber n : missing) ack.missing_packets.Add(n);
  return ack;
}

}  // namespace test
}  // namespace net
