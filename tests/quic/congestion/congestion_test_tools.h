// Shared doubles and builders for the loss-recovery tests: a fake clock,
// serialized-packet builders and recording doubles.
#ifndef TESTS_QUIC_CONGESTION_CONGESTION_TEST_TOOLS_H_
#define TESTS_QUIC_CONGESTION_CONGESTION_TEST_TOOLS_H_

#include <memory>
#include <string>
#include <vector>

#include "quic/congestion/quic_ack_notifier.h"
#include "quic/congestion/quic_sent_packet_manager.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {
namespace test {

// A clock that starts at 1 s (never the "not set" 0) and moves only when
// told.
class FakeClock : public QuicClock {
 public:
  FakeClock();
  void AdvanceTime(QuicTime::Delta delta) { now_ = now_.Add(delta); }
  void AdvanceMs(int64_t ms) { AdvanceTime(QuicTime::Delta::FromMilliseconds(ms)); }
  QuicTime ApproximateNow() const override { return now_; }
  QuicTime Now() const override { return now_; }
  // Wall seconds follow the monotonic time from a fixed date.
  QuicWallTime WallNow() const override;

 private:
  QuicTime now_;
};

// Microseconds on the fake time line.
inline QuicTime TimeFromUs(int64_t us) {
  return QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(us));
}
inline QuicTime::Delta Ms(int64_t ms) { return QuicTime::Delta::FromMilliseconds(ms); }
inline QuicTime::Delta Us(int64_t us) { return QuicTime::Delta::FromMicroseconds(us); }

// Frames a test packet can carry.
enum class PacketKind {
  kAckOnly,      // no retransmittable frames
  kData,         // one STREAM frame on stream 3
  kCrypto,       // one STREAM frame on the crypto stream
};

// A serialized packet with owned retransmittable frames as the kind says.
// |encryption_level| is the frames' level.
SerializedPacket MakePacket(QuicPacketNumber packet_number, PacketKind kind,
                            EncryptionLevel encryption_level = ENCRYPTION_NONE,
                            QuicStreamId stream_id = 3);

// Attaches |notifier| to the packet, with the reference the entry carries.
void AttachNotifier(SerializedPacket* packet, QuicAckNotifier* notifier);

// Records every notification; reference-counted like the real delegates.
class RecordingAckDelegate : public QuicAckNotifier::DelegateInterface {
 public:
  struct Notification {
    int retransmitted_packets;
    int retransmitted_bytes;
    QuicTime::Delta delta_largest_observed;
  };
  // Tests keep a reference and read the record afterwards.
  static RecordingAckDelegate* Create(bool* destroyed = nullptr);

  void OnAckNotification(int num_retransmitted_packets, int num_retransmitted_bytes,
                         QuicTime::Delta delta_largest_observed) override {
    notifications.push_back(
        {num_retransmitted_packets, num_retransmitted_bytes, delta_largest_observed});
  }

  std::vector<Notification> notifications;

 private:
  explicit RecordingAckDelegate(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingAckDelegate() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  bool* destroyed_;
};

class RecordingNetworkChangeVisitor : public QuicSentPacketManager::NetworkChangeVisitor {
 public:
  void OnCongestionWindowChange() override { ++congestion_window_changes; }
  void OnRttChange() override { ++rtt_changes; }
  int congestion_window_changes = 0;
  int rtt_changes = 0;
};

// An ACK frame for |largest_observed| with |missing| numbers.
QuicAckFrame MakeAck(QuicPacketNumber largest_observed,
                     const std::vector<QuicPacketNumber>& missing = {},
                     QuicTime::Delta ack_delay = QuicTime::Delta::Zero());

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_CONGESTION_CONGESTION_TEST_TOOLS_H_
