// Application sockets over a real layer two on a real layer one, all in
// this process on loopback (tests/support/l2_road.h with the device's and
// the application server's socket managers), no impairment:
//   BM_StreamSocketGoodput      64 KiB sends on a device stream socket, read
//                               by the far socket;
//   BM_DatagramSocketPackets/N  N-byte datagrams from the device's socket to
//                               the far one (items_per_second);
//   BM_IdleSocketMemory         heap bytes (mallinfo2) per idle socket:
//                               1000 connected stream sockets (both ends of
//                               500 connections) and 1000 datagram sockets
//                               with one peer each (500 at each end);
// beside raw bulk TCP over 127.0.0.1 in the same process. Goodput rows
// report bytes_per_second (payload only) and cpu_ms_per_MiB (getrusage
// over the measured part). main prints one summary line; no speed is
// asserted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"
#include "support/l2_road.h"
#include "support/loopback_meter.h"

namespace {

using bench_support::Meter;
using bench_support::Rates;
using test_support::LayerTwoRoad;

constexpr uint64_t kTransfer = 16 << 20;
constexpr uint32_t kDevice = 5001;
constexpr int kDatagrams = 2000;

using test_support::BoundSocket;
using test_support::HostAddress;

// The road, made once with layer two up, and the sockets on it; main
// releases the device.
struct Sockets {
  std::unique_ptr<LayerTwoRoad> road;
  int stream_device = -1;
  int stream_far = -1;
  int datagram_device = -1;
  int datagram_far = -1;
};
Sockets& TheSockets() {
  static auto* sockets = new Sockets;
  return *sockets;
}

bool Up() {
  static const bool up = [] {
    Sockets& s = TheSockets();
    s.road = std::make_unique<LayerTwoRoad>(LayerTwoRoad::Sockets::kApplicationSockets);
    if (!s.road->StartDevice(kDevice)) return false;
    const int listener = BoundSocket(LayerTwoRoad::kServerHost, 80, oxa::kTolmSockStream);
    s.datagram_far = BoundSocket(LayerTwoRoad::kServerHost, 1090, oxa::kTolmSockDgram);
    if (listener < 0 || s.datagram_far < 0 || tolm_listen(listener, 4) != 0) return false;
    if (!s.road->BringUpLayerTwo()) return false;
    s.stream_device = BoundSocket(kDevice, 0, oxa::kTolmSockStream);
    s.datagram_device = BoundSocket(kDevice, 1091, oxa::kTolmSockDgram);
    auto accepted = std::async(std::launch::async, [listener] {
      return tolm_accept(listener, nullptr, nullptr);
    });
    sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, 80);
    if (tolm_connect(s.stream_device, reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target)) != 0 ||
        accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return false;
    s.stream_far = accepted.get();
    tolm_close(listener);
    return s.stream_far > 0 && s.datagram_device > 0;
  }();
  return up;
}

void BM_StreamSocketGoodput(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError("the sockets did not connect");
    return;
  }
  const Sockets& s = TheSockets();
  const std::string chunk(64 << 10, 's');
  double bytes = 0;
  Meter meter;
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [fd = s.stream_far] {
      std::string buffer(64 << 10, '\0');
      uint64_t read = 0;
      while (read < kTransfer) {
        const int n = tolm_recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n <= 0) break;
        read += static_cast<uint64_t>(n);
      }
      return read;
    });
    for (uint64_t sent = 0; sent < kTransfer;) {
      const int n = tolm_send(s.stream_device, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    bytes += static_cast<double>(reader.get());
  }
  meter.Finish(state, "stream", bytes);
}
BENCHMARK(BM_StreamSocketGoodput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DatagramSocketPackets(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError("the sockets did not connect");
    return;
  }
  const Sockets& s = TheSockets();
  const int size = static_cast<int>(state.range(0));
  const std::string datagram(static_cast<size_t>(size), 'd');
  const sockaddr_in far = HostAddress(LayerTwoRoad::kServerHost, 1090);
  int64_t packets = 0;
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [fd = s.datagram_far] {
      std::string buffer(2048, '\0');
      int read = 0;
      for (; read < kDatagrams; ++read) {
        if (tolm_recvfrom(fd, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr,
                          nullptr) < 0)
          break;
      }
      return read;
    });
    for (int i = 0; i < kDatagrams; ++i) {
      if (tolm_sendto(s.datagram_device, datagram.data(), size, 0,
                      reinterpret_cast<const sockaddr*>(&far), sizeof(far)) != size)
        break;
    }
    packets += reader.get();
  }
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_DatagramSocketPackets)->Arg(64)->Arg(1200)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Heap bytes per idle socket of each kind, for the summary line.
struct IdleBytes {
  double stream = 0;
  double datagram = 0;
};
IdleBytes& TheIdleBytes() {
  static auto* idle = new IdleBytes;
  return *idle;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_IdleSocketMemory(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError("the sockets did not connect");
    return;
  }
  // A layer-two connection holds at most 550 streams a peer opened, so
  // 500 connections give the 1000 stream sockets (both ends), and 500
  // device datagram sockets, each with one far socket of its own, the 1000
  // datagram sockets with one peer each.
  constexpr int kPairs = 500;
  constexpr uint16_t kFirstFarPort = 2000;
  const sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, 81);
  auto close_all = [](const std::vector<int>& fds) {
    for (int fd : fds) tolm_close(fd);
  };
  for (auto _ : state) {
    const int listener = BoundSocket(LayerTwoRoad::kServerHost, 81, oxa::kTolmSockStream);
    if (listener < 0 || tolm_listen(listener, 4096) != 0) {
      state.SkipWithError("no listener");
      return;
    }
    const size_t stream_before = HeapInUse();
    auto accepted = std::async(std::launch::async, [listener] {
      std::vector<int> far;
      for (int i = 0; i < kPairs; ++i) {
        const int fd = tolm_accept(listener, nullptr, nullptr);
        if (fd <= 0) break;
        far.push_back(fd);
      }
      return far;
    });
    std::vector<int> device;
    for (int i = 0; i < kPairs; ++i) {
      const int fd = BoundSocket(kDevice, 0, oxa::kTolmSockStream);
      if (fd <= 0) break;
      device.push_back(fd);
      if (tolm_connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) break;
    }
    // A blocked accept ends with its listener.
    if (accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      tolm_close(listener);
    std::vector<int> far = accepted.get();
    TheSockets().road->Settle();
    const size_t stream_after = HeapInUse();
    const bool streams_made = static_cast<int>(device.size()) == kPairs &&
                              static_cast<int>(far.size()) == kPairs;
    close_all(device);
    close_all(far);
    tolm_close(listener);
    TheSockets().road->Settle();

    // Each device socket sends one datagram to its far socket, which makes
    // the peer at both ends.
    const size_t datagram_before = HeapInUse();
    std::vector<int> datagram;
    for (int i = 0; i < kPairs; ++i) {
      const auto port = static_cast<uint16_t>(kFirstFarPort + i);
      const int far_fd = BoundSocket(LayerTwoRoad::kServerHost, port, oxa::kTolmSockDgram);
      const int fd = BoundSocket(kDevice, 0, oxa::kTolmSockDgram);
      if (far_fd > 0) datagram.push_back(far_fd);
      if (fd <= 0) break;
      datagram.push_back(fd);
      const sockaddr_in to = HostAddress(LayerTwoRoad::kServerHost, port);
      if (tolm_sendto(fd, "i", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 1)
        break;
    }
    TheSockets().road->Settle();
    const size_t datagram_after = HeapInUse();
    const bool datagrams_made = static_cast<int>(datagram.size()) == 2 * kPairs;
    close_all(datagram);
    TheSockets().road->Settle();
    if (!streams_made || !datagrams_made) {
      state.SkipWithError("not every idle socket was made");
      return;
    }
    TheIdleBytes().stream =
        (static_cast<double>(stream_after) - static_cast<double>(stream_before)) / (2.0 * kPairs);
    TheIdleBytes().datagram =
        (static_cast<double>(datagram_after) - static_cast<double>(datagram_before)) /
        (2.0 * kPairs);
    state.counters["stream_bytes_per_socket"] = TheIdleBytes().stream;
    state.counters["datagram_bytes_per_socket"] = TheIdleBytes().datagram;
  }
}
BENCHMARK(BM_IdleSocketMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench_support::BM_RawLoopbackTcp;
BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the datagram rows' rates for the summary line.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) packets_[run.benchmark_name()] = it->second;
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }
  double packets(const std::string& name) const {
    auto it = packets_.find(name);
    return it != packets_.end() ? it->second.value : 0;
  }

 private:
  std::map<std::string, benchmark::Counter> packets_;
};

}  // namespace

int main(int argc, char** argv) {
  // The engines' informational lines would be measured with the sockets.
  base::SetMinLogLevel(base::LOG_WARNING);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  std::map<std::string, bench_support::Rate>& r = Rates();
  const double ratio = r["tcp"].mib_per_s > 0 ? r["stream"].mib_per_s / r["tcp"].mib_per_s : 0;
  std::printf(
      "app-sockets stream MiB/s: %.1f cpu ms/MiB: %.2f; raw tcp MiB/s: %.1f cpu ms/MiB: %.2f; "
      "ratio: %.3f; datagram pkt/s 64: %.0f 1200: %.0f; idle bytes stream: %.0f datagram: %.0f\n",
      r["stream"].mib_per_s, r["stream"].cpu_ms_per_mib, r["tcp"].mib_per_s,
      r["tcp"].cpu_ms_per_mib, ratio, summary.packets("BM_DatagramSocketPackets/64/real_time"),
      summary.packets("BM_DatagramSocketPackets/1200/real_time"), TheIdleBytes().stream,
      TheIdleBytes().datagram);
  std::fflush(stdout);
  Sockets& s = TheSockets();
  for (int fd : {s.stream_device, s.stream_far, s.datagram_device, s.datagram_far})
    if (fd > 0) tolm_close(fd);
  s.road.reset();
  test_support::QuiesceLayerTwoRoad();
  return 0;
}
