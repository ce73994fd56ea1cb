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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/logging.h"
#include "support/l2_road.h"

namespace {

constexpr uint64_t kTransfer = 16 << 20;
constexpr double kMiB = 1 << 20;
constexpr int kDeadlineMs = 120000;

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Rows for the summary line: MiB/s and CPU ms per MiB by name.
struct Rate {
  double mib_per_s = 0;
  double cpu_ms_per_mib = 0;
};
std::map<std::string, Rate>& Rates() {
  static std::map<std::string, Rate> rates;
  return rates;
}

// Measures the loop's bytes against wall time (UseRealTime) and CPU time.
class Meter {
 public:
  Meter() : cpu_(CpuSeconds()), start_(std::chrono::steady_clock::now()) {}
  void Finish(benchmark::State& state, const std::string& name, double bytes) {
    const double cpu = CpuSeconds() - cpu_;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double mib = bytes / kMiB;
    Rate rate{wall > 0 ? mib / wall : 0, mib > 0 ? cpu * 1000 / mib : 0};
    state.counters["cpu_ms_per_MiB"] = rate.cpu_ms_per_mib;
    Rates()[name] = rate;
  }

 private:
  double cpu_;
  std::chrono::steady_clock::time_point start_;
};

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

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

uint16_t BoundPort(int fd) {
  sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Datagrams go out in bursts that the receive buffer holds, and each burst
// is read back before the next, so loopback drops none.
void BM_RawLoopbackUdp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  constexpr int kBurst = 64;
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer_size = 4 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  const uint16_t port = BoundPort(receiver);
  const sockaddr_in to = LoopbackAddress(port);
  timeval timeout{1, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string datagram(size, 'u');
  char in[2048];
  double bytes = 0;
  Meter meter;
  for (auto _ : state) {
    for (uint64_t done = 0; done < kTransfer;) {
      int sent = 0;
      for (; sent < kBurst; ++sent) {
        if (sendto(sender, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to)) != static_cast<ssize_t>(size))
          break;
      }
      for (int i = 0; i < sent; ++i) {
        const ssize_t n = recv(receiver, in, sizeof(in), 0);
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
        bytes += static_cast<double>(n);
      }
      if (sent == 0) break;
    }
  }
  meter.Finish(state, "udp", bytes);
  close(sender);
  close(receiver);
}
BENCHMARK(BM_RawLoopbackUdp)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopbackTcp(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t port = BoundPort(listener);
  listen(listener, 1);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = LoopbackAddress(port);
  if (connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    state.SkipWithError("no TCP connection");
    close(client);
    close(listener);
    return;
  }
  const int server = accept(listener, nullptr, nullptr);
  double bytes = 0;
  Meter meter;
  for (auto _ : state) {
    std::thread writer([client] {
      const std::string chunk(64 << 10, 't');
      for (uint64_t sent = 0; sent < kTransfer;) {
        const ssize_t n = write(client, chunk.data(),
                                std::min<uint64_t>(chunk.size(), kTransfer - sent));
        if (n <= 0) return;
        sent += static_cast<uint64_t>(n);
      }
    });
    char in[64 << 10];
    for (uint64_t received = 0; received < kTransfer;) {
      const ssize_t n = read(server, in, sizeof(in));
      if (n <= 0) break;
      received += static_cast<uint64_t>(n);
      bytes += static_cast<double>(n);
    }
    writer.join();
  }
  meter.Finish(state, "tcp", bytes);
  close(server);
  close(client);
  close(listener);
}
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
