// Bulk client -> server transfers over a connection pair, AES-GCM at level 0,
// at the device's 1252-byte packets and at the largest, 1452:
//  - BM_ConnectionInMemory: the in-memory pair on the deterministic
//    scheduler, lossless link, one thread;
//  - BM_ConnectionLoopback: real sockets on 127.0.0.1, the client on the
//    production helper and writer over the epoll low port (reserve bits 0, as
//    before any server hello), the server on a plain socket of its own thread.
// Counters: packets_per_second (data packets the server accepted), the CPU
// of the connection threads per packet (getrusage per thread), goodput and
// retransmissions. The loopback family also shows what bounds it: the
// client's final congestion window over its smoothed RTT
// (window_bound_MBps) and how busy each connection thread was; the pair sets
// no configuration, so no pacing sender is installed, and the timer queue's
// 5 ms polling delays only the alarms (retransmission, ack, send).
//
// --profile-transfer=<bytes> [--nuln] runs one in-memory transfer at 1252
// bytes and prints its packet count, for connection_instructions.sh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/lean_bulk.h"
#include "support/loopback_pair.h"

namespace {

constexpr size_t kTransferBytes = 8 << 20;
constexpr int kDeadlineMs = 120 * 1000;
constexpr net::QuicStreamId kStream = 5;

int64_t ThreadCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto ns = [](const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

struct Transfer {
  bool ok = false;
  uint64_t data_packets = 0;
  uint64_t retransmitted = 0;
};

// A visitor that sends and counts the bulk stream and nothing more: the
// figures are the connection's, not a test pattern's or a digest's.
class LeanVisitor : public net::test::RecordingVisitor {
 public:
  void OnCanWrite() override { bulk.Send(); }
  bool WillingAndAbleToWrite() const override { return bulk.willing(); }
  void OnStreamFrame(const net::QuicStreamFrame& frame) override { bulk.OnStreamFrame(frame); }
  test_support::LeanBulk bulk;
};

// One in-memory bulk transfer; kept out of line so that callgrind can count
// exactly its instructions.
__attribute__((noinline)) Transfer RunInMemoryTransfer(net::QuicByteCount packet_size,
                                                       uint64_t bytes, bool aesg) {
  LeanVisitor sender, receiver;
  net::test::ConnectionPair::Options options;
  options.aesg = aesg;
  net::test::ConnectionPair pair(options);
  // No sniffing and no kept packets: only the connections' own work.
  pair.to_server.set_sniffer(nullptr);
  pair.to_client.set_sniffer(nullptr);
  pair.client_writer.set_keep_packets(false);
  pair.server_writer.set_keep_packets(false);
  pair.client_writer.set_max_packet_size(packet_size);
  pair.client->SetMaxPacketLength(packet_size);
  pair.client->set_visitor(&sender);
  pair.server->set_visitor(&receiver);
  sender.bulk.Start(pair.client.get(), kStream, bytes, 0);
  receiver.bulk.Start(pair.server.get(), 0, 0, kStream);
  sender.OnCanWrite();
  Transfer t;
  auto done = [&] {
    return !pair.client->connected() ||
           (receiver.bulk.received() == bytes &&
            pair.client->sent_packet_manager().bytes_in_flight() == 0 &&
            !pair.client->HasQueuedData());
  };
  t.ok = pair.scheduler.RunUntil(done, pair.clock.Now().Add(net::QuicTime::Delta::FromSeconds(600))) &&
         pair.client->connected() && receiver.bulk.received() == bytes;
  t.data_packets = pair.server->GetStats().packets_processed;
  t.retransmitted = pair.client->GetStats().packets_retransmitted;
  return t;
}

void BM_ConnectionInMemory(benchmark::State& state) {
  base::SetMinLogLevel(base::LOG_FATAL);
  const auto packet_size = static_cast<net::QuicByteCount>(state.range(0));
  double packets = 0, cpu_ns = 0, seconds = 0, retransmitted = 0;
  for (auto _ : state) {
    const int64_t cpu_before = ThreadCpuNs();
    auto start = std::chrono::steady_clock::now();
    Transfer t = RunInMemoryTransfer(packet_size, kTransferBytes, true);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_ns += static_cast<double>(ThreadCpuNs() - cpu_before);
    if (!t.ok) {
      state.SkipWithError("the transfer did not complete");
      return;
    }
    packets += static_cast<double>(t.data_packets);
    retransmitted += static_cast<double>(t.retransmitted);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["packets_per_second"] = packets / seconds;
  state.counters["cpu_ns_per_packet"] = cpu_ns / packets;
  state.counters["goodput_MBps"] = kTransferBytes * iterations / seconds / 1e6;
  state.counters["retransmitted_packets"] = retransmitted / iterations;
}
BENCHMARK(BM_ConnectionInMemory)->Arg(1252)->Arg(1452)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionLoopback(benchmark::State& state) {
  base::SetMinLogLevel(base::LOG_FATAL);
  const auto packet_size = static_cast<net::QuicByteCount>(state.range(0));
  double packets = 0, cpu_ns = 0, seconds = 0, retransmitted = 0, cwnd = 0, srtt_us = 0;
  double client_cpu_ns = 0, server_cpu_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test_support::LoopbackPairOptions options;
    options.client_bytes = kTransferBytes;
    options.reserve_bits = 0;
    options.verify_content = false;
    // 1252 is the device's layer-one limit; 1452 needs the writer's row for
    // a layer it does not name.
    options.client_layer = packet_size == 1252 ? 1 : 0;
    options.max_packet_length = packet_size;
    test_support::LoopbackPair pair(options);
    if (!pair.Start()) {
      state.SkipWithError(pair.error().c_str());
      return;
    }
    const int64_t client_before = pair.ClientThreadCpuNs();
    const int64_t server_before = pair.ServerThreadCpuNs();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    pair.StartTransfer();
    if (!pair.WaitForCompletion(kDeadlineMs)) {
      state.SkipWithError("the transfer did not complete");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    const double client_ns = static_cast<double>(pair.ClientThreadCpuNs() - client_before);
    const double server_ns = static_cast<double>(pair.ServerThreadCpuNs() - server_before);
    client_cpu_ns += client_ns;
    server_cpu_ns += server_ns;
    cpu_ns += client_ns + server_ns;
    packets += static_cast<double>(pair.ServerStats().packets_processed);
    retransmitted += static_cast<double>(pair.ClientStats().packets_retransmitted);
    pair.RunOnClient([&](net::QuicConnection* c) {
      cwnd = static_cast<double>(c->sent_packet_manager().GetCongestionWindow());
      srtt_us = static_cast<double>(
          c->sent_packet_manager().GetRttStats()->smoothed_rtt().ToMicroseconds());
    });
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["packets_per_second"] = packets / seconds;
  state.counters["cpu_ns_per_packet"] = cpu_ns / packets;
  state.counters["goodput_MBps"] = kTransferBytes * iterations / seconds / 1e6;
  state.counters["retransmitted_packets"] = retransmitted / iterations;
  state.counters["cwnd_bytes"] = cwnd;
  state.counters["srtt_us"] = srtt_us;
  state.counters["window_bound_MBps"] = srtt_us > 0 ? cwnd / srtt_us : 0;
  // Share of the wall time each connection thread was on a CPU: near 1, that
  // thread bounds the rate.
  state.counters["client_thread_busy"] = client_cpu_ns / (seconds * 1e9);
  state.counters["server_thread_busy"] = server_cpu_ns / (seconds * 1e9);
}
BENCHMARK(BM_ConnectionLoopback)->Arg(1252)->Arg(1452)->Unit(benchmark::kMillisecond)->UseRealTime();

int ProfileTransfer(uint64_t bytes, bool aesg) {
  base::SetMinLogLevel(base::LOG_FATAL);
  Transfer t = RunInMemoryTransfer(1252, bytes, aesg);
  if (!t.ok) {
    fprintf(stderr, "the transfer did not complete\n");
    return 1;
  }
  printf("data_packets=%llu bytes=%llu cipher=%s\n",
         static_cast<unsigned long long>(t.data_packets), static_cast<unsigned long long>(bytes),
         aesg ? "AESG" : "NULN");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char kProfile[] = "--profile-transfer=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kProfile, sizeof(kProfile) - 1) != 0) continue;
    bool nuln = false;
    for (int j = 1; j < argc; ++j) nuln |= strcmp(argv[j], "--nuln") == 0;
    return ProfileTransfer(strtoull(argv[i] + sizeof(kProfile) - 1, nullptr, 10), !nuln);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
