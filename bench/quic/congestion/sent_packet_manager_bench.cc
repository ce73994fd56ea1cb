// Sent packet manager operations per second with 5000 packets outstanding,
// the most the connection allows: a paced Cubic manager, 1252-byte
// retransmittable packets, and a fake clock advanced per operation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>

#include "quic/congestion/quic_sent_packet_manager.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_protocol.h"

namespace net {
namespace {

constexpr QuicByteCount kPacketSize = 1252;
constexpr QuicPacketCount kOutstanding = 5000;

class BenchClock : public QuicClock {
 public:
  QuicTime ApproximateNow() const override { return now_; }
  QuicTime Now() const override { return now_; }
  QuicWallTime WallNow() const override {
    return QuicWallTime::FromUNIXSeconds(1798761600 + now_.ToDebuggingValue() / 1000000);
  }
  void Advance(int64_t us) { now_ = now_.Add(QuicTime::Delta::FromMicroseconds(us)); }

 private:
  QuicTime now_ = QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(1));
};

RetransmittableFrames* DataFrames() {
  auto* frames = new RetransmittableFrames(ENCRYPTION_FORWARD_SECURE);
  char* buffer = new char[8];
  std::memset(buffer, 'x', 8);
  frames->AddFrameAndBuffer(
      QuicFrame(new QuicStreamFrame(3, false, 0, std::string_view(buffer, 8))), buffer);
  return frames;
}

struct Connection {
  explicit Connection(bool no_tail_loss_probes = false)
      : manager(IS_CLIENT, &clock, &stats, kCubic, kNack, false) {
    QuicConfig config;
    if (no_tail_loss_probes) config.SetConnectionOptionsToSend({MakeQuicTag('N', 'T', 'L', 'P')});
    manager.SetFromConfig(config);
    for (QuicPacketCount i = 0; i < kOutstanding; ++i) SendNew();
  }
  void SendNew() { Send(0, NOT_RETRANSMISSION); }
  void Send(QuicPacketNumber old_number, TransmissionType type) {
    SerializedPacket packet(++last_sent, PACKET_4BYTE_PACKET_NUMBER, nullptr, 0,
                            old_number == 0 ? DataFrames() : nullptr, false, false, nullptr);
    manager.OnPacketSent(&packet, old_number, clock.Now(), kPacketSize, type,
                         HAS_RETRANSMITTABLE_DATA);
    clock.Advance(100);
  }
  void DrainRetransmissions() {
    while (manager.HasPendingRetransmissions()) {
      const QuicSentPacketManager::PendingRetransmission pending =
          manager.NextPendingRetransmission();
      Send(pending.packet_number, pending.transmission_type);
    }
  }

  BenchClock clock;
  QuicConnectionStats stats;
  QuicSentPacketManager manager;
  QuicPacketNumber last_sent = 0;
};

void SetRates(benchmark::State& state) {
  state.counters["ops_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One send, one ACK of the oldest outstanding packet, and the two queries the
// connection makes after each: the alarm deadline and the send delay.
void BM_SteadyState(benchmark::State& state) {
  Connection c;
  QuicAckFrame ack;
  for (auto _ : state) {
    c.SendNew();
    ack.largest_observed = c.last_sent - kOutstanding + 1;
    ack.delta_time_largest_observed = QuicTime::Delta::Zero();
    c.manager.OnAckFrame(ack, c.clock.Now(), 1, 1);
    benchmark::DoNotOptimize(c.manager.GetRetransmissionAlarmTime());
    benchmark::DoNotOptimize(c.manager.TimeUntilSend(c.clock.Now(), HAS_RETRANSMITTABLE_DATA));
  }
  SetRates(state);
}
BENCHMARK(BM_SteadyState);

// Every 20th packet lost across the window: each ACK acknowledges 20 more
// packets and names up to 255 missing ones; losses are drained through
// NextPendingRetransmission and sent again. One iteration is one ACK.
void BM_MissingPattern(benchmark::State& state) {
  Connection c;
  std::deque<QuicPacketNumber> missing;
  QuicPacketNumber largest = 0;
  QuicAckFrame ack;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) c.SendNew();
    largest = c.last_sent - kOutstanding;
    missing.push_back(largest - 10);
    // The receiver reports at most 255 ranges; older holes are given up.
    if (missing.size() > 255) missing.pop_front();
    ack.largest_observed = largest;
    ack.missing_packets = PacketNumberQueue();
    for (QuicPacketNumber n : missing) ack.missing_packets.Add(n);
    c.manager.OnAckFrame(ack, c.clock.Now(), 1, 1);
    c.DrainRetransmissions();
    benchmark::DoNotOptimize(c.manager.GetRetransmissionAlarmTime());
  }
  SetRates(state);
}
BENCHMARK(BM_MissingPattern);

// The RTO alarm with 5000 outstanding: the walk over every record, two
// packets marked and re-sent.
void BM_RetransmissionTimeoutRto(benchmark::State& state) {
  auto c = std::make_unique<Connection>(/*no_tail_loss_probes=*/true);
  int fired = 0;
  for (auto _ : state) {
    c->manager.OnRetransmissionTimeout();
    c->DrainRetransmissions();
    if (++fired == 1000) {
      // Keep the map near 5000 records.
      state.PauseTiming();
      c = std::make_unique<Connection>(true);
      fired = 0;
      state.ResumeTiming();
    }
  }
  SetRates(state);
}
BENCHMARK(BM_RetransmissionTimeoutRto);

}  // namespace
}  // namespace net

