// Layer-two goodput over a real layer one, all in this process on loopback:
// the device's socket system, the front and back gateways and the
// application server (tests/support/l2_road.h), no impairment. Each
// iteration moves 16 MiB of application data through the layer-two socket
// drivers, the Tolm low ports and the layer-one streams 3 and 4:
//   BM_L2OverL1Upload    device -> application server;
//   BM_L2OverL1Download  application server -> device;
//   BM_L2OverL1Echo      both ways at once (the server writes back what it
//                        reads; goodput counts the bytes of both ways).
// Beside them, the raw baselines of the same process: 1080-byte datagrams
// between two UDP sockets on 127.0.0.1 and bulk 64 KiB writes over one TCP
// connection on 127.0.0.1. Every row reports bytes_per_second (payload
// only) and cpu_ms_per_MiB (the process's user + system CPU from getrusage
// over the measured part, per MiB of goodput). main prints one summary
// line; no speed is asserted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/logging.h"
#include "support/l2_road.h"
#include "support/loopback_meter.h"

namespace {

using bench_support::Meter;
using bench_support::Rate;
using bench_support::Rates;

constexpr uint64_t kTransfer = 16 << 20;
constexpr int kDeadlineMs = 120000;

// The device, made once with layer two up; released by main.
std::unique_ptr<test_support::LayerTwoRoad>& TheRoad() {
  static auto* road = new std::unique_ptr<test_support::LayerTwoRoad>;
  return *road;
}
test_support::LayerTwoRoad* Road(benchmark::State& state) {
  static const bool up = [] {
    TheRoad() = std::make_unique<test_support::LayerTwoRoad>();
    return TheRoad()->StartDevice(5001) && TheRoad()->BringUpLayerTwo();
  }();
  if (!up) state.SkipWithError("layer two did not come up");
  return up ? TheRoad().get() : nullptr;
}

enum class Way { kUpload, kDownload, kEcho };

void RunRoad(benchmark::State& state, Way way, const char* name) {
  test_support::LayerTwoRoad* road = Road(state);
  if (road == nullptr) return;
  const uint64_t id = road->layer_two_id();
  test_support::RoadStreams& device = road->device_streams();
  test_support::RoadStreams& server = road->server_streams();
  server.set_echo(way == Way::kEcho);
  double bytes = 0;
  Meter meter;
  for (auto _ : state) {
    const uint64_t at_server = server.received(id);
    const uint64_t at_device = device.received(id);
    const bool started = way == Way::kDownload ? road->StartDownload(kTransfer)
                                               : road->StartUpload(kTransfer);
    if (!started) {
      state.SkipWithError("no layer-two node");
      return;
    }
    if (way != Way::kDownload && !server.WaitForReceived(id, at_server + kTransfer, kDeadlineMs)) {
      state.SkipWithError("the upload did not arrive");
      return;
    }
    if (way != Way::kUpload && !device.WaitForReceived(id, at_device + kTransfer, kDeadlineMs)) {
      state.SkipWithError("the download did not arrive");
      return;
    }
    bytes += way == Way::kEcho ? 2.0 * kTransfer : kTransfer;
  }
  meter.Finish(state, name, bytes);
}

void BM_L2OverL1Upload(benchmark::State& state) { RunRoad(state, Way::kUpload, "upload"); }
void BM_L2OverL1Download(benchmark::State& state) { RunRoad(state, Way::kDownload, "download"); }
void BM_L2OverL1Echo(benchmark::State& state) { RunRoad(state, Way::kEcho, "echo"); }
BENCHMARK(BM_L2OverL1Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_L2OverL1Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_L2OverL1Echo)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench_support::BM_RawLoopbackTcp;
using bench_support::BM_RawLoopbackUdp;
BENCHMARK(BM_RawLoopbackUdp)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The engines' informational lines (several per connection event) would
  // be measured with the road and flood the output.
  base::SetMinLogLevel(base::LOG_WARNING);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::map<std::string, Rate>& r = Rates();
  std::printf(
      "l2-over-l1 upload MiB/s: %.1f cpu ms/MiB: %.2f; download MiB/s: %.1f cpu ms/MiB: %.2f; "
      "echo MiB/s: %.1f cpu ms/MiB: %.2f; raw udp MiB/s: %.1f cpu ms/MiB: %.2f; raw tcp MiB/s: "
      "%.1f cpu ms/MiB: %.2f\n",
      r["upload"].mib_per_s, r["upload"].cpu_ms_per_mib, r["download"].mib_per_s,
      r["download"].cpu_ms_per_mib, r["echo"].mib_per_s, r["echo"].cpu_ms_per_mib,
      r["udp"].mib_per_s, r["udp"].cpu_ms_per_mib, r["tcp"].mib_per_s, r["tcp"].cpu_ms_per_mib);
  std::fflush(stdout);
  TheRoad().reset();
  test_support::QuiesceLayerTwoRoad();
  return 0;
}
