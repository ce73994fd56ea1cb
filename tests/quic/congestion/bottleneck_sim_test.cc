// A sender and a receiver across a bottleneck link, in simulated time only.
//
//   sender --(rate R, drop-tail queue of Q packets)--> delay D --> receiver
//          <------------------------ delay D (ACKs) ------------
//
// The sender is a real QuicSentPacketManager (client, Cubic in packets, nack
// loss detection, paced after SetFromConfig) with a real sent entropy
// manager; the receiver a real QuicReceivedPacketManager that acknowledges
// the way the connection does (16 ms ACK alarm; at once at 50 packets, on a
// filled gap and on recent missing packets) and takes the sender's
// STOP_WAITING. Every ACK must pass the entropy check. The event count is
// bounded, and a digest of the event log must repeat exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/pacing_sender.h"
#include "quic/congestion/quic_received_packet_manager.h"
#include "quic/congestion/quic_sent_entropy_manager.h"
#include "quic/congestion/quic_sent_packet_manager.h"
#include "quic/congestion/tcp_cubic_sender.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {
namespace test {
namespace {

constexpr QuicByteCount kPacketSize = 1252;
constexpr QuicByteCount kSegment = 1460;
constexpr int64_t kAckDelayMs = 16;
constexpr QuicConnectionId kConnectionId = 77;

struct LinkConfig {
  int64_t rate_bits_per_second;
  size_t queue_packets;
  int64_t one_way_delay_ms;
  uint64_t data_packets;  // to send in all
  // The link drops everything sent in [start, end) (relative ms).
  int64_t blackout_start_ms = -1;
  int64_t blackout_end_ms = -1;
  // ACKs sent in [start, end) arrive only at end + delay.
  int64_t ack_hold_start_ms = -1;
  int64_t ack_hold_end_ms = -1;
  double random_loss = 0.0;
  uint32_t seed = 1;
  uint64_t max_events = 2000000;
};

// What the sender's side looked like after each ACK.
struct AckRecord {
  int64_t time_us;
  QuicByteCount window_before, window_after;
  QuicByteCount threshold_before, threshold_after;
  bool slow_start_before, recovery_before, recovery_after;
  QuicPacketCount newly_acked;
  QuicPacketNumber largest_acked;
  QuicPacketNumber last_sent_before;  // the largest number sent so far
  bool rtt_updated;
  int64_t latest_rtt_us, min_rtt_us, smoothed_rtt_after_us;
  uint32_t loss_events_after;
  QuicPacketCount rto_count_before;
};

struct AlarmRecord {
  int64_t time_us;
  QuicSentPacketManager::RetransmissionTimeoutMode mode;
  size_t marked;  // pending retransmissions afterwards
  QuicByteCount window_before, window_after;
};

class BottleneckSimulation {
 public:
  explicit BottleneckSimulation(const LinkConfig& config)
      : config_(config),
        random_(config.seed),
        sender_(IS_CLIENT, &clock_, &stats_, kCubic, kNack, false),
        receiver_(&receiver_stats_) {
    sender_.SetFromConfig(QuicConfig());
    sent_entropy_.set_connection_id(kConnectionId);
    start_ = clock_.Now();
  }

  // Runs until all data is acknowledged or the event budget is spent.
  void Run() {
    MaybeSend();
    while (!events_.empty() && events_processed_ < config_.max_events) {
      Event event = events_.top();
      events_.pop();
      if (event.time > clock_.Now()) clock_.AdvanceTime(event.time.Subtract(clock_.Now()));
      ++events_processed_;
      event.run();
      CheckInvariants();
      if (::testing::Test::HasFatalFailure()) return;
      if (AllDelivered()) return;
    }
  }

  bool AllDelivered() const {
    return next_data_ > config_.data_packets && !sender_.HasUnackedPackets() &&
           !sender_.HasPendingRetransmissions();
  }

  const std::vector<AckRecord>& acks() const { return acks_; }
  const std::vector<AlarmRecord>& alarms() const { return alarms_; }
  const std::vector<int64_t>& rtt_samples() const { return rtt_samples_us_; }
  const QuicSentPacketManager& sender() const { return sender_; }
  const QuicConnectionStats& stats() const { return stats_; }
  uint64_t digest() const { return digest_; }
  uint64_t events_processed() const { return events_processed_; }
  uint64_t drops() const { return drops_; }
  QuicPacketCount max_window_packets() const { return max_window_packets_; }
  QuicPacketCount min_window_packets() const { return min_window_packets_; }
  const std::vector<std::string>& prr_violations() const { return prr_violations_; }
  const TcpCubicSender& tcp() const {
    return *static_cast<const TcpCubicSender*>(
        static_cast<const PacingSender*>(sender_.send_algorithm())->sender());
  }
  int64_t RelativeMs(QuicTime t) const { return t.Subtract(start_).ToMilliseconds(); }

 private:
  struct Event {
    QuicTime time;
    uint64_t sequence;
    std::function<void()> run;
    bool operator>(const Event& other) const {
      return time != other.time ? time > other.time : sequence > other.sequence;
    }
  };

  void Schedule(QuicTime time, std::function<void()> run) {
    events_.push(Event{time, next_sequence_++, std::move(run)});
  }
  void Log(uint64_t kind, uint64_t a, uint64_t b = 0) {
    for (uint64_t v : {kind, static_cast<uint64_t>(clock_.Now().ToDebuggingValue()), a, b}) {
      digest_ = (digest_ ^ v) * 1099511628211ull;  // FNV-1a over the event log
    }
  }

  // --- Sender ---

  void MaybeSend() {
    send_wake_pending_ = false;
    for (int guard = 0; guard < 1000; ++guard) {
      const QuicTime now = clock_.Now();
      const QuicTime::Delta wait = sender_.TimeUntilSend(now, HAS_RETRANSMITTABLE_DATA);
      if (wait.IsInfinite()) break;
      if (!wait.IsZero()) {
        if (!send_wake_pending_) {
          send_wake_pending_ = true;
          Schedule(now.Add(wait), [this] { MaybeSend(); });
        }
        break;
      }
      if (!SendOnePacket()) break;
    }
    ArmRetransmissionAlarm();
  }

  bool SendOnePacket() {
    QuicPacketNumber old_number = 0;
    TransmissionType type = NOT_RETRANSMISSION;
    if (sender_.HasPendingRetransmissions()) {
      const QuicSentPacketManager::PendingRetransmission pending =
          sender_.NextPendingRetransmission();
      old_number = pending.packet_number;
      type = pending.transmission_type;
    } else if (next_data_ <= config_.data_packets) {
      ++next_data_;
    } else if (sender_.pending_timer_transmission_count() > 0 &&
               sender_.RetransmitOldestPacket()) {
      return true;  // queued; the loop sends it next
    } else {
      return false;
    }
    const QuicPacketNumber number = ++last_sent_;
    SerializedPacket packet = MakePacket(number, old_number == 0 ? PacketKind::kData
                                                                 : PacketKind::kAckOnly);
    const QuicPacketEntropyHash entropy =
        random_() % 2 == 0 ? 0 : static_cast<QuicPacketEntropyHash>(1u << (number % 8));
    sent_entropy_.RecordPacketEntropyHash(number, entropy);
    const bool in_recovery = sender_.InRecovery();
    if (in_recovery) CheckPrrAllowsSend();
    sender_.OnPacketSent(&packet, old_number, clock_.Now(), kPacketSize, type,
                         HAS_RETRANSMITTABLE_DATA);
    Log(1, number, old_number);

    // A STOP_WAITING rides with the packet when the sender moved on.
    std::optional<QuicStopWaitingFrame> stop_waiting;
    const QuicPacketNumber least_unacked = sender_.GetLeastUnacked();
    if (least_unacked > last_stop_waiting_ &&
        sent_entropy_.CanUpdateCumulativeEntropy(least_unacked - 1)) {
      QuicStopWaitingFrame frame;
      frame.least_unacked = least_unacked;
      frame.entropy_hash = sent_entropy_.GetCumulativeEntropy(least_unacked - 1);
      stop_waiting = frame;
      last_stop_waiting_ = least_unacked;
    }
    EnqueueOnLink(number, entropy, stop_waiting);
    return true;
  }

  void CheckPrrAllowsSend() {
    // In recovery the TCP sender defers to PRR; a send must be one it allows.
    const PrrSender& prr = tcp().prr();
    const QuicByteCount window = sender_.GetCongestionWindow();
    const QuicByteCount in_flight = sender_.bytes_in_flight();
    const QuicByteCount threshold = sender_.GetSlowStartThreshold();
    bool allowed;
    if (prr.bytes_sent_since_loss() == 0 || in_flight < kSegment) {
      allowed = true;
    } else if (window > in_flight) {
      allowed = prr.bytes_delivered_since_loss() + prr.ack_count_since_loss() * kSegment >
                prr.bytes_sent_since_loss();
    } else {
      allowed = prr.bytes_delivered_since_loss() * threshold >
                prr.bytes_sent_since_loss() * prr.bytes_in_flight_before_loss();
    }
    if (!allowed && sender_.pending_timer_transmission_count() == 0) {
      prr_violations_.push_back("send at " + std::to_string(RelativeMs(clock_.Now())));
    }
  }

  void ArmRetransmissionAlarm() {
    const QuicTime deadline = sender_.GetRetransmissionAlarmTime();
    ++alarm_generation_;
    if (!deadline.IsInitialized()) return;
    const uint64_t generation = alarm_generation_;
    Schedule(QuicTime::Max(deadline, clock_.Now()), [this, generation] {
      if (generation != alarm_generation_) return;  // re-armed since
      AlarmRecord record;
      record.time_us = clock_.Now().Subtract(start_).ToMicroseconds();
      record.mode = sender_.GetRetransmissionMode();
      record.window_before = sender_.GetCongestionWindow();
      sender_.OnRetransmissionTimeout();
      record.marked = sender_.pending_retransmission_count();
      record.window_after = sender_.GetCongestionWindow();
      alarms_.push_back(record);
      Log(2, record.mode, record.marked);
      MaybeSend();
    });
  }

  void OnAckArrived(const QuicAckFrame& ack) {
    ASSERT_TRUE(sent_entropy_.IsValidEntropy(ack.largest_observed, ack.missing_packets,
                                             ack.entropy_hash))
        << "ACK up to " << ack.largest_observed;
    // Old ACKs (reordered behind newer ones) are ignored, as the connection does.
    if (ack.largest_observed < sender_.largest_observed()) return;
    AckRecord record;
    record.time_us = clock_.Now().Subtract(start_).ToMicroseconds();
    record.window_before = sender_.GetCongestionWindow();
    record.threshold_before = sender_.GetSlowStartThreshold();
    record.slow_start_before = sender_.InSlowStart();
    record.recovery_before = sender_.InRecovery();
    record.rto_count_before = sender_.consecutive_rto_count();
    record.last_sent_before = last_sent_;
    const QuicPacketNumber previous_largest = sender_.largest_observed();
    const int64_t previous_latest = sender_.GetRttStats()->latest_rtt().ToMicroseconds();
    const QuicByteCount in_flight_before = sender_.bytes_in_flight();
    const uint64_t lost_before = stats_.packets_lost;

    sender_.OnAckFrame(ack, clock_.Now(), kConnectionId, 1);
    sent_entropy_.ClearEntropyBefore(sender_.least_packet_awaited_by_peer() - 1);

    record.window_after = sender_.GetCongestionWindow();
    record.threshold_after = sender_.GetSlowStartThreshold();
    record.recovery_after = sender_.InRecovery();
    record.largest_acked = ack.largest_observed;
    record.rtt_updated = ack.largest_observed != previous_largest;
    record.latest_rtt_us = sender_.GetRttStats()->latest_rtt().ToMicroseconds();
    record.min_rtt_us = sender_.GetRttStats()->min_rtt().ToMicroseconds();
    record.smoothed_rtt_after_us = sender_.GetRttStats()->smoothed_rtt().ToMicroseconds();
    record.loss_events_after = stats_.tcp_loss_events;
    const QuicByteCount lost_bytes = (stats_.packets_lost - lost_before) * kPacketSize;
    record.newly_acked =
        (in_flight_before - std::min(in_flight_before, sender_.bytes_in_flight() + lost_bytes)) /
        kPacketSize;
    if (record.rtt_updated && record.latest_rtt_us != previous_latest) {
      rtt_samples_us_.push_back(record.latest_rtt_us);
    }
    acks_.push_back(record);
    Log(3, ack.largest_observed, record.window_after);
    MaybeSend();
  }

  // --- Link ---

  void EnqueueOnLink(QuicPacketNumber number, QuicPacketEntropyHash entropy,
                     std::optional<QuicStopWaitingFrame> stop_waiting) {
    const int64_t now_ms = RelativeMs(clock_.Now());
    const bool blackout = now_ms >= config_.blackout_start_ms && now_ms < config_.blackout_end_ms;
    const bool random_drop = config_.random_loss > 0 &&
                             static_cast<double>(random_() % 10000) < config_.random_loss * 10000;
    if (blackout || random_drop || queue_.size() >= config_.queue_packets) {
      ++drops_;
      Log(4, number);
      return;
    }
    queue_.push_back({number, entropy, stop_waiting});
    if (queue_.size() == 1) ScheduleDeparture();
  }

  void ScheduleDeparture() {
    const QuicTime::Delta serialization = QuicTime::Delta::FromMicroseconds(
        static_cast<int64_t>(kPacketSize * 8 * 1000000 / config_.rate_bits_per_second));
    Schedule(clock_.Now().Add(serialization), [this] {
      LinkPacket packet = queue_.front();
      queue_.pop_front();
      Schedule(clock_.Now().Add(Ms(config_.one_way_delay_ms)),
               [this, packet] { OnPacketArrived(packet); });
      if (!queue_.empty()) ScheduleDeparture();
    });
  }

  // --- Receiver ---

  struct LinkPacket {
    QuicPacketNumber number;
    QuicPacketEntropyHash entropy;
    std::optional<QuicStopWaitingFrame> stop_waiting;
  };

  void OnPacketArrived(const LinkPacket& packet) {
    if (!receiver_.IsAwaitingPacket(packet.number)) return;  // duplicate or given up
    const bool was_missing = receiver_.IsMissing(packet.number);
    QuicPacketHeader header;
    header.packet_number = packet.number;
    header.entropy_hash = packet.entropy;
    receiver_.RecordReceivedPacket(kPacketSize, header, clock_.Now());
    if (packet.stop_waiting.has_value() &&
        packet.stop_waiting->least_unacked >= receiver_.peer_least_packet_awaiting_ack() &&
        packet.stop_waiting->least_unacked <= packet.number) {
      receiver_.UpdatePeerLeastUnacked(*packet.stop_waiting);
    }
    Log(5, packet.number);
    // Every data packet asks for an acknowledgement.
    ++packets_since_ack_;
    bool ack_now = packets_since_ack_ >= 50 || was_missing || receiver_.HasRecentMissingPackets();
    if (ack_now) {
      SendAck();
    } else if (!ack_alarm_set_) {
      ack_alarm_set_ = true;
      const uint64_t generation = ++ack_alarm_generation_;
      Schedule(clock_.Now().Add(Ms(kAckDelayMs)), [this, generation] {
        if (generation == ack_alarm_generation_ && ack_alarm_set_) SendAck();
      });
    }
  }

  void SendAck() {
    ack_alarm_set_ = false;
    ++ack_alarm_generation_;
    packets_since_ack_ = 0;
    QuicAckFrame ack;
    receiver_.FillAckFrame(&ack, clock_.Now());
    const int64_t now_ms = RelativeMs(clock_.Now());
    QuicTime arrival = clock_.Now().Add(Ms(config_.one_way_delay_ms));
    if (now_ms >= config_.ack_hold_start_ms && now_ms < config_.ack_hold_end_ms) {
      arrival = start_.Add(Ms(config_.ack_hold_end_ms + config_.one_way_delay_ms));
    }
    Log(6, ack.largest_observed);
    Schedule(arrival, [this, ack] { OnAckArrived(ack); });
  }

  void CheckInvariants() {
    QuicByteCount in_flight = 0;
    for (const TransmissionInfo& info : sender_.unacked_packets()) {
      if (info.in_flight) in_flight += info.bytes_sent;
    }
    ASSERT_EQ(in_flight, sender_.bytes_in_flight());
    const QuicPacketCount window = sender_.GetCongestionWindow() / kSegment;
    max_window_packets_ = std::max(max_window_packets_, window);
    min_window_packets_ = std::min(min_window_packets_, window);
  }

  const LinkConfig config_;
  std::mt19937 random_;
  FakeClock clock_;
  QuicTime start_ = QuicTime::Zero();
  QuicConnectionStats stats_;
  QuicConnectionStats receiver_stats_;
  QuicSentPacketManager sender_;
  QuicSentEntropyManager sent_entropy_;
  QuicReceivedPacketManager receiver_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  uint64_t next_sequence_ = 0;
  uint64_t events_processed_ = 0;
  uint64_t digest_ = 14695981039346656037ull;
  uint64_t next_data_ = 1;
  QuicPacketNumber last_sent_ = 0;
  QuicPacketNumber last_stop_waiting_ = 0;
  bool send_wake_pending_ = false;
  uint64_t alarm_generation_ = 0;
  std::deque<LinkPacket> queue_;
  uint64_t drops_ = 0;
  int packets_since_ack_ = 0;
  bool ack_alarm_set_ = false;
  uint64_t ack_alarm_generation_ = 0;
  std::vector<AckRecord> acks_;
  std::vector<AlarmRecord> alarms_;
  std::vector<int64_t> rtt_samples_us_;
  std::vector<std::string> prr_violations_;
  QuicPacketCount max_window_packets_ = 0;
  QuicPacketCount min_window_packets_ = 1000000;
};

void ExpectCommonInvariants(const BottleneckSimulation& sim) {
  EXPECT_LE(sim.max_window_packets(), 215u);
  EXPECT_GE(sim.min_window_packets(), 2u);
  EXPECT_TRUE(sim.prr_violations().empty()) << sim.prr_violations().front();
}

void ExpectRepeatable(const LinkConfig& config, uint64_t digest) {
  BottleneckSimulation again(config);
  again.Run();
  EXPECT_EQ(digest, again.digest());
}

// Re-applies the hybrid slow start rule to the simulation's own trace: a
// measurement window opens at an RTT sample while none is open and ends
// with the packet sent last at that moment; it closes once an ACK reaches
// that packet. At the window's 8th sample a delay increase is found when
// the smallest of its first eight samples exceeds the minimum RTT by
// min RTT / 8 held within 4..16 ms. Slow start then ends at the first
// sample with a window of at least 16 packets. Returns the index into
// |acks| of that sample, or -1 when slow start ended first some other way.
int ExpectedHybridExit(const std::vector<AckRecord>& acks) {
  bool open = false, found = false;
  int samples = 0;
  int64_t window_min = 0;
  QuicPacketNumber end_packet = 0;
  for (size_t i = 0; i < acks.size(); ++i) {
    const AckRecord& a = acks[i];
    if (!a.slow_start_before) return -1;
    if (a.rtt_updated) {
      if (!open) {
        open = true;
        samples = 0;
        window_min = 0;
        end_packet = a.last_sent_before;
      }
      if (!found) {
        ++samples;
        if (samples <= 8 && (window_min == 0 || window_min > a.latest_rtt_us)) {
          window_min = a.latest_rtt_us;
        }
        if (samples == 8) {
          const int64_t threshold =
              std::max<int64_t>(4000, std::min<int64_t>(16000, a.min_rtt_us >> 3));
          found = window_min > a.min_rtt_us + threshold;
        }
      }
      if (found && a.window_before / kSegment >= 16) return static_cast<int>(i);
    }
    if (open && a.largest_acked >= end_packet) open = false;
  }
  return -1;
}

// The first ACK after which slow start is over.
size_t ActualSlowStartExit(const std::vector<AckRecord>& acks) {
  size_t i = 0;
  while (i < acks.size() && acks[i].slow_start_before &&
         acks[i].threshold_after == acks[i].threshold_before &&
         acks[i].window_after < acks[i].threshold_after) {
    ++i;
  }
  return i;
}

TEST(BottleneckSimulationTest, DeepQueueHybridSlowStartEndsBeforeLoss) {
  // 2 Mbit/s, 200 ms RTT: one RTT carries about 12 ACK frames (one per
  // 16 ms), enough for eight samples per measurement window.
  LinkConfig config;
  config.rate_bits_per_second = 2000000;
  config.queue_packets = 2000;
  config.one_way_delay_ms = 100;
  config.data_packets = 3000;
  BottleneckSimulation sim(config);
  sim.Run();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sim.AllDelivered());
  ExpectCommonInvariants(sim);
  EXPECT_EQ(0u, sim.drops());

  const auto& acks = sim.acks();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(20u * kSegment, acks.front().window_before);
  const size_t exit = ActualSlowStartExit(acks);
  ASSERT_LT(exit, acks.size()) << "slow start never ended";
  // Slow start: one segment per acked packet while the window is used, and
  // never down.
  QuicPacketCount grown = 0, acked = 0;
  for (size_t i = 0; i < exit; ++i) {
    EXPECT_GE(acks[i].window_after, acks[i].window_before);
    EXPECT_LE(acks[i].window_after - acks[i].window_before, acks[i].newly_acked * kSegment);
    grown += (acks[i].window_after - acks[i].window_before) / kSegment;
    acked += acks[i].newly_acked;
  }
  EXPECT_GE(grown * 10, acked * 9) << "slow start grew " << grown << " for " << acked;
  EXPECT_EQ(static_cast<int>(exit), ExpectedHybridExit(acks));
  EXPECT_EQ(0u, acks[exit].loss_events_after) << "ended by loss, not by delay";
  EXPECT_EQ(acks[exit].window_before, acks[exit].threshold_after);
  EXPECT_GT(acks[exit].window_before, 20u * kSegment);
  EXPECT_EQ(0u, sim.stats().slowstart_packets_lost);
  ExpectRepeatable(config, sim.digest());
}

TEST(BottleneckSimulationTest, ShortRttDeepQueueStillEndsSlowStartWithinBounds) {
  // 10 Mbit/s, 20 ms RTT: fewer than 8 ACK frames per RTT, so the rule can
  // fire only once queueing has stretched the RTT, or slow start ends by
  // loss or at the cap.
  LinkConfig config;
  config.rate_bits_per_second = 10000000;
  config.queue_packets = 400;
  config.one_way_delay_ms = 10;
  config.data_packets = 4000;
  BottleneckSimulation sim(config);
  sim.Run();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sim.AllDelivered());
  ExpectCommonInvariants(sim);
  const auto& acks = sim.acks();
  const size_t exit = ActualSlowStartExit(acks);
  ASSERT_LT(exit, acks.size());
  const bool by_loss = acks[exit].loss_events_after > 0;
  const bool at_cap = acks[exit].window_after >= 215 * kSegment;
  const int expected = ExpectedHybridExit(acks);
  if (by_loss || at_cap) {
    // The rule had not fired before.
    EXPECT_TRUE(expected == -1 || expected >= static_cast<int>(exit)) << expected;
  } else {
    EXPECT_EQ(static_cast<int>(exit), expected);
    EXPECT_EQ(acks[exit].window_before, acks[exit].threshold_after);
  }
  ExpectRepeatable(config, sim.digest());
}

TEST(BottleneckSimulationTest, ShallowQueueLossRecoveryAndCubicRegrowth) {
  // 10 Mbit/s and 100 ms RTT: about 100 packets in flight fill the path;
  // a 20-packet queue overflows soon after. The RTT is long enough for the
  // Cubic curve, not the Reno-friendly floor, to lead the regrowth.
  LinkConfig config;
  config.rate_bits_per_second = 10000000;
  config.queue_packets = 20;
  config.one_way_delay_ms = 50;
  config.data_packets = 6000;
  BottleneckSimulation sim(config);
  sim.Run();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sim.AllDelivered());
  ExpectCommonInvariants(sim);
  EXPECT_GT(sim.drops(), 0u);

  const auto& acks = sim.acks();
  // The first loss event ends slow start: window and threshold 0.85 W.
  size_t first_loss = 0;
  while (first_loss < acks.size() && acks[first_loss].loss_events_after == 0) ++first_loss;
  ASSERT_LT(first_loss, acks.size());
  const AckRecord& cut = acks[first_loss];
  EXPECT_TRUE(cut.slow_start_before);
  const QuicPacketCount w = cut.window_before / kSegment;
  EXPECT_EQ(static_cast<QuicPacketCount>(static_cast<float>(w) * 0.85f) * kSegment,
            cut.threshold_after);
  EXPECT_EQ(cut.threshold_after, cut.window_after);

  uint32_t loss_events = 0;
  // Recovery lasts until an ACK reaches a packet sent after the cutback.
  QuicPacketNumber sent_at_cutback = 0;
  QuicPacketNumber largest_acked = 0;
  for (size_t i = 0; i < acks.size(); ++i) {
    const AckRecord& a = acks[i];
    largest_acked = std::max(largest_acked, a.largest_acked);
    if (a.loss_events_after > loss_events) {
      // A reduction only outside recovery: one per window of data.
      EXPECT_FALSE(a.recovery_before) << "second cut in one recovery at " << a.time_us;
      EXPECT_EQ(loss_events + 1, a.loss_events_after);
      loss_events = a.loss_events_after;
      sent_at_cutback = a.last_sent_before;
      continue;
    }
    if (loss_events == 0) continue;
    EXPECT_EQ(largest_acked <= sent_at_cutback, a.recovery_after) << "at " << a.time_us;
    if (a.recovery_before && a.recovery_after) {
      EXPECT_EQ(a.window_before, a.window_after) << "growth in recovery at " << a.time_us;
    }
  }
  EXPECT_GE(loss_events, 2u);

  // Between losses the window climbs back towards the maximum Cubic
  // remembers (the window at the cut, or 0.85 of it when the cut came below
  // the previous maximum), in a concave curve: the growth over each 100 ms
  // shrinks while the window is below that maximum.
  QuicByteCount last_max = 0;
  uint32_t epoch_loss = 0;
  std::vector<QuicByteCount> samples;
  int64_t next_sample_us = 0;
  int concave_epochs = 0;
  auto check_epoch = [&] {
    if (samples.size() < 3) return;
    ++concave_epochs;
    for (size_t k = 2; k < samples.size(); ++k) {
      const int64_t growth =
          static_cast<int64_t>(samples[k]) - static_cast<int64_t>(samples[k - 1]);
      const int64_t before =
          static_cast<int64_t>(samples[k - 1]) - static_cast<int64_t>(samples[k - 2]);
      EXPECT_GE(growth, 0) << k;
      EXPECT_LE(growth, before + static_cast<int64_t>(kSegment)) << k;
    }
  };
  for (const AckRecord& a : acks) {
    if (a.loss_events_after != epoch_loss) {
      check_epoch();
      samples.clear();
      epoch_loss = a.loss_events_after;
      last_max = a.window_before < last_max
                     ? static_cast<QuicByteCount>(0.85f * static_cast<float>(a.window_before))
                     : a.window_before;
      continue;
    }
    if (epoch_loss == 0 || a.recovery_after || a.window_after >= last_max) continue;
    if (samples.empty() || a.time_us >= next_sample_us) {
      samples.push_back(a.window_after);
      next_sample_us = a.time_us + 100000;
    }
  }
  EXPECT_GE(concave_epochs, 1);
  ExpectRepeatable(config, sim.digest());
}

TEST(BottleneckSimulationTest, BlackoutProbesThenBacksOffAndRestarts) {
  LinkConfig config;
  config.rate_bits_per_second = 10000000;
  config.queue_packets = 100;
  config.one_way_delay_ms = 20;
  config.data_packets = 2000;
  config.blackout_start_ms = 500;
  config.blackout_end_ms = 3500;
  BottleneckSimulation sim(config);
  sim.Run();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sim.AllDelivered());
  ExpectCommonInvariants(sim);

  const auto& alarms = sim.alarms();
  // Alarms during the blackout: two probes, then RTOs.
  std::vector<AlarmRecord> dark;
  for (const AlarmRecord& alarm : alarms) {
    if (alarm.time_us >= 500000 && alarm.time_us < 3600000) dark.push_back(alarm);
  }
  ASSERT_GE(dark.size(), 4u);
  size_t i = 0;
  while (i < dark.size() && dark[i].mode == QuicSentPacketManager::LOSS_MODE) ++i;
  ASSERT_LE(i + 3, dark.size());
  EXPECT_EQ(QuicSentPacketManager::TLP_MODE, dark[i].mode);
  EXPECT_EQ(QuicSentPacketManager::TLP_MODE, dark[i + 1].mode);
  int64_t previous_gap = 0;
  for (size_t k = i + 2; k < dark.size(); ++k) {
    EXPECT_EQ(QuicSentPacketManager::RTO_MODE, dark[k].mode);
    EXPECT_LE(dark[k].marked, 2u);
    // No window change until an ACK confirms the RTO.
    EXPECT_EQ(dark[k].window_before, dark[k].window_after);
    if (k > i + 2) {
      const int64_t gap = dark[k].time_us - dark[k - 1].time_us;
      if (previous_gap > 0) {
        EXPECT_GE(gap, 2 * previous_gap - 2000) << k;  // doubling
      }
      previous_gap = gap;
    }
  }
  // The first ACK after the blackout confirms the RTO: two packets, and a
  // threshold of half the window.
  const auto& acks = sim.acks();
  size_t after = 0;
  while (after < acks.size() && acks[after].time_us < 3500000) ++after;
  ASSERT_LT(after, acks.size());
  while (after < acks.size() && acks[after].rto_count_before == 0) ++after;
  ASSERT_LT(after, acks.size());
  const AckRecord& confirm = acks[after];
  EXPECT_EQ(2u * kSegment, confirm.window_after);
  EXPECT_EQ(confirm.window_before / kSegment / 2 * kSegment, confirm.threshold_after);
  ExpectRepeatable(config, sim.digest());
}

TEST(BottleneckSimulationTest, AckDelaySpikeIsASpuriousRto) {
  LinkConfig config;
  config.rate_bits_per_second = 10000000;
  config.one_way_delay_ms = 20;
  config.queue_packets = 2000;  // deep: no loss
  config.data_packets = 1500;
  config.ack_hold_start_ms = 600;
  config.ack_hold_end_ms = 2600;
  BottleneckSimulation sim(config);
  sim.Run();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(sim.AllDelivered());
  ExpectCommonInvariants(sim);
  EXPECT_EQ(0u, sim.drops());
  EXPECT_GE(sim.stats().rto_count, 1u);
  // The held ACKs acknowledge packets sent before the RTO: the window is
  // left alone and the smoothed RTT widened to the late sample.
  const auto& acks = sim.acks();
  size_t released = 0;
  while (released < acks.size() && acks[released].rto_count_before == 0) ++released;
  ASSERT_LT(released, acks.size());
  const AckRecord& spurious = acks[released];
  EXPECT_GE(spurious.window_after, spurious.window_before);
  EXPECT_GT(spurious.window_after, 2u * kSegment);
  EXPECT_EQ(0u, sim.stats().tcp_loss_events);
  EXPECT_GE(spurious.latest_rtt_us, 1000000);
  EXPECT_EQ(spurious.latest_rtt_us, spurious.smoothed_rtt_after_us);  // expired up to it
  ExpectRepeatable(config, sim.digest());
}

}  // namespace
}  // namespace test
}  // namespace net
