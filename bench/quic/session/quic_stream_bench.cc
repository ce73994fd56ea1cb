// 16 MiB per iteration from a client to a server session over the in-memory
// connection pair (lossless, 1,252-byte packets, deterministic scheduler), on
// one stream or spread over sixteen, with AES-128-GCM or the null cipher;
// beside it the same bytes copied once with memcpy in 1,252-byte pieces.
// After the run each family's goodput is printed beside the memcpy rate. No
// speed is asserted anywhere.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quic/session/test_session.h"

namespace net {
namespace test {
namespace {

// Measures how fast stream data crosses a simulated client/server connection and sets that beside
// a plain memory copy. Both benchmarks add up bytes, wall time and CPU time over their iterations
// and turn the sums into counters through one helper. The reporter picks the goodput counter out
// of each finished run and keeps it by benchmark name, so the closing table can be printed only
// after the runs are over.
constexpr size_t kTransfer = 16 << 20;
constexpr size_t kPacket = 1252;
constexpr double kMiB = 1 << 20;

// CPU time is summed over all threads of the process, so it can exceed the wall time of the same
// span.
double ProcessCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Works on totals, not per-iteration averages: 16 MiB in 0.02 s of wall time and 0.016 s of CPU
// gives 800 MiB/s and 1 ms per MiB.
void SetRates(benchmark::State& state, double bytes, double wall, double cpu) {
  state.counters["goodput_MiBps"] = bytes / kMiB / wall;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (bytes / kMiB);
}

void BM_StreamGoodput(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  const bool aesg = state.range(1) != 0;
  // The stream count must divide kTransfer exactly, since the completion test compares for
  // equality; sixteen streams carry 1,048,576 bytes each.
  const std::string chunk(kTransfer / streams, 'g');
  double bytes = 0, wall = 0, cpu = 0, window_updates = 0, blocked = 0;
  for (auto _ : state) {
    ConnectionPair::Options options;
    options.aesg = aesg;
    ConnectionPair pair(options);
    pair.client_writer.set_max_packet_size(kPacket);
    pair.server_writer.set_max_packet_size(kPacket);
    // Frames are counted where they arrive: parsing every datagram a second
    // time would cost more than the transfer itself.
    pair.to_server.set_sniffer(nullptr);
    pair.to_client.set_sniffer(nullptr);
    const QuicConfig config;
    // release() gives up the pair's ownership of the connection. The sessions are declared after
    // the pair and so are destroyed before it, while its writers, clock and scheduler still exist.
    TestSession client(pair.client.release(), config);
    TestSession server(pair.server.release(), config);
    client.Initialize();
    server.Initialize();
    client.EnableAutoTuneReceiveWindows();
    server.EnableAutoTuneReceiveWindows();
    server.read_with_regions = true;

    // Both clocks start after the handshake-free setup, so goodput leaves out building the
    // sessions, while the benchmark's own time column includes it.
    const double wall_start = WallSeconds();
    const double cpu_start = ProcessCpuSeconds();
    std::vector<QuicStreamId> ids;
    for (size_t i = 0; i < streams; ++i) {
      TestStream* stream = client.CreateOutgoingStream();
      ids.push_back(stream->id());
      stream->WriteOrBufferData(chunk, true, nullptr);
    }
    uint64_t read = 0;
    pair.scheduler.RunUntil(
        [&] {
          // The predicate runs repeatedly, so the sum restarts from zero each time; a stream the
          // server has not seen yet adds nothing.
          read = 0;
          for (QuicStreamId id : ids) {
            auto it = server.all_streams.find(id);
            if (it != server.all_streams.end()) read += it->second->bytes_read();
          }
          return read == kTransfer || !client.connection()->connected();
        },
        pair.clock.Now().Add(QuicTime::Delta::FromSeconds(3600)));
    wall += WallSeconds() - wall_start;
    cpu += ProcessCpuSeconds() - cpu_start;
    bytes += static_cast<double>(read);
    if (read != kTransfer) state.SkipWithError("transfer did not complete");
    // The client is the sender, so window updates arrive there and blocked frames arrive at the
    // server.
    window_updates += client.window_updates_received;
    blocked += server.blocked_received;
  }
  SetRates(state, bytes, wall, cpu);
  state.counters["window_updates_per_MiB"] = window_updates / (bytes / kMiB);
  state.counters["blocked_per_MiB"] = blocked / (bytes / kMiB);
}
BENCHMARK(BM_StreamGoodput)
    ->ArgNames({"streams", "aesg"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RawMemcpy(benchmark::State& state) {
  std::vector<char> from(kTransfer, 'm');
  std::vector<char> to(kTransfer);
  double bytes = 0, wall = 0, cpu = 0;
  for (auto _ : state) {
    const double wall_start = WallSeconds();
    const double cpu_start = ProcessCpuSeconds();
    // 16,777,216 bytes make 13,400 full pieces and a last one of 416, which std::min keeps inside
    // the buffers.
    for (size_t at = 0; at < kTransfer; at += kPacket) {
      memcpy(to.data() + at, from.data() + at, std::min(kPacket, kTransfer - at));
    }
    // These two keep the compiler from discarding a copy whose result is never read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    wall += WallSeconds() - wall_start;
    cpu += ProcessCpuSeconds() - cpu_start;
    bytes += kTransfer;
  }
  SetRates(state, bytes, wall, cpu);
}
BENCHMARK(BM_RawMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output as usual, plus the goodput figures for the closing table.
class GoodputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto goodput = run.counters.find("goodput_MiBps");
      // Runs sharing a name overwrite each other, so the last one stays; aggregates have their own
      // names, such as one ending in "_median".
      if (goodput != run.counters.end()) goodput_[run.benchmark_name()] = goodput->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    // With --benchmark_repetitions the medians are the figures to compare.
    const std::string suffix = goodput_.count("BM_RawMemcpy/real_time_median") ? "_median" : "";
    // The "/real_time" part of the key comes from UseRealTime(); without it on BM_RawMemcpy the
    // lookup finds nothing and no table is printed.
    auto memcpy_rate = goodput_.find("BM_RawMemcpy/real_time" + suffix);
    if (memcpy_rate == goodput_.end() || memcpy_rate->second <= 0) return;
    std::printf("\nstream goodput beside memcpy (%.0f MiB/s)\n", memcpy_rate->second);
    for (const auto& [name, rate] : goodput_) {
      if (name.rfind("BM_StreamGoodput", 0) != 0) continue;
      // The size test comes first because the unsigned subtraction would otherwise wrap and
      // compare() would throw. An empty suffix matches every name.
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      if (suffix.empty() && name.find("_mean") != std::string::npos) continue;
      std::printf("  %-45s %9.1f MiB/s  ratio %.4f\n", name.c_str(), rate,
                  rate / memcpy_rate->second);
    }
  }

 private:
  std::map<std::string, double> goodput_;
};

}  // namespace
}  // namespace test
}  // namespace net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  net::test::GoodputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
