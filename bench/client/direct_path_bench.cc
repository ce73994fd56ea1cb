// The device's end of one layer-two connection to app-server-peer --echo,
// measured first over the relay path (front gateway, relay, back gateway)
// and then, on the same connection, over the direct path once the layer-one
// by-pass has come up. bench/client/run_direct_path_bench.sh builds the NAT
// topology, starts the cast and runs this program in the device's
// namespace; alone it has nobody to talk to.
//
//   direct_path_bench --otap-port N --gateway-port N --pin PIN --password PW
//                     [--bypass-wait-ms MS] [BENCHMARK_FLAG...]
//
//   BM_RelayPathRtt, BM_DirectPathRtt: 64-byte messages echoed by the peer,
//     one in flight, on one stream; counters mean_us and p99_us per round
//     trip.
//   BM_RelayPathGoodput, BM_DirectPathGoodput: 8 MiB echoed in 64 KiB
//     writes on a stream of its own per iteration (a writer thread beside
//     the reader); bytes_per_second of payload (the 8 MiB once) and
//     cpu_ms_per_MiB of this process (getrusage).
//
// The device activates with the by-pass switched off (enable_bypass 0 in
// its logConfig.cfg), so the relay rows run first; before the first direct
// row the host's switch (ToggleByPassQuicL1) turns it on and the run waits
// for the by-pass result (engine event 10, reported to the host as event 20
// of indication type 2) to say 1. Every echo is checked against what was
// sent. main prints one summary line and fails a run in which a row could
// not complete. No speed is asserted.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"
#include "nat_device.h"
#include "oxa/engine.h"
#include "support/loopback_meter.h"

namespace {

using bench_support::Meter;
using bench_support::Rates;

constexpr size_t kRttMessage = 64;
constexpr uint64_t kGoodputBytes = 8 << 20;
constexpr size_t kGoodputWrite = 64 << 10;
constexpr int kTransferDeadlineMs = 120000;
constexpr int kActivateDeadlineMs = 120000;
// S's echo port and host id, as the run script starts app-server-peer.
constexpr uint16_t kEchoPort = 7;
constexpr uint32_t kServerHost = 2;
// The engine's log in the working directory.
constexpr char kDebugLog[] = "debug.log";

nat_test::NatDevice& Device() {
  static auto* device = new nat_test::NatDevice;
  return *device;
}
int g_bypass_wait_ms = 90000;
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

// Mean and 99th percentile (nearest rank) of a row's round trips, by path.
struct RoundTrips {
  double mean_us = 0;
  double p99_us = 0;
};
std::map<std::string, RoundTrips>& Rtts() {
  static auto* rtts = new std::map<std::string, RoundTrips>;
  return *rtts;
}

RoundTrips Summarise(std::vector<double> samples) {
  RoundTrips r;
  if (samples.empty()) return r;
  double sum = 0;
  for (double s : samples) sum += s;
  r.mean_us = sum / static_cast<double>(samples.size());
  const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(rank - 1), samples.end());
  r.p99_us = samples[rank - 1];
  return r;
}

// A whole blocking send (|send|) or receive of |length| bytes on a stream
// whose calls come back every second (nat_test::ConnectStream's time-outs).
bool Whole(int fd, char* data, size_t length, bool send) {
  while (length > 0) {
    const int n = send ? tolm_send(fd, data, static_cast<int>(length), 0)
                       : tolm_recv(fd, data, static_cast<int>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void MeasureRtt(benchmark::State& state, const char* path) {
  const int fd = nat_test::ConnectStream(kServerHost, kEchoPort);
  if (fd < 0) {
    Fail(state, std::string("no stream to the echo port: ") + std::strerror(errno));
    return;
  }
  std::vector<double> samples;
  char out[kRttMessage];
  char in[kRttMessage];
  uint64_t turn = 0;
  for (auto _ : state) {
    nat_test::SeededBytes(29, turn * kRttMessage, sizeof(out), out);
    ++turn;
    const auto start = std::chrono::steady_clock::now();
    if (!Whole(fd, out, sizeof(out), true) || !Whole(fd, in, sizeof(in), false)) {
      Fail(state, "the echo stream failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    if (std::memcmp(in, out, sizeof(out)) != 0) {
      Fail(state, "the echo differs from the message");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  tolm_close(fd);
  if (state.error_occurred()) return;
  const RoundTrips r = Summarise(std::move(samples));
  state.counters["mean_us"] = r.mean_us;
  state.counters["p99_us"] = r.p99_us;
  Rtts()[path] = r;
}

void MeasureGoodput(benchmark::State& state, const char* path) {
  double bytes = 0;
  uint64_t seed = 1;
  Meter meter;
  for (auto _ : state) {
    const int fd = nat_test::ConnectStream(kServerHost, kEchoPort);
    if (fd < 0) {
      Fail(state, std::string("no stream to the echo port: ") + std::strerror(errno));
      break;
    }
    const nat_test::TransferResult t =
        nat_test::EchoTransfer(fd, kGoodputBytes, seed++, kGoodputWrite, kTransferDeadlineMs);
    if (!t.error.empty()) {
      Fail(state, "the echo transfer failed: " + t.error);
      break;
    }
    if (t.received_sha256 != t.sent_sha256) {
      Fail(state, "the echo differs from what was sent");
      break;
    }
    bytes += kGoodputBytes;
  }
  if (!state.error_occurred()) meter.Finish(state, path, bytes);
}

// Switches the by-pass on once, before the first direct row, and waits for
// its result; whether the direct path carries the data.
bool DirectPathUp(benchmark::State& state) {
  static const std::string why = [] {
    ToggleByPassQuicL1(0, 1);
    const nat_test::ByPassResult result = Device().WaitForByPass(g_bypass_wait_ms);
    if (!result.reported) return std::string("no by-pass result within the deadline");
    if (!result.on) return "the by-pass did not come up: " + result.details;
    // Event 10 follows the device's own hole test; its layer-two packets
    // take the direct socket only once the target's result (type 13) has
    // come back over the relay. The by-pass was off until now, so the line
    // is this switch's.
    if (!nat_test::WaitForLogText(kDebugLog, nat_test::kDirectSendLine, g_bypass_wait_ms))
      return std::string("the by-pass came up, but the direct send never started");
    return std::string();
  }();
  if (!why.empty()) Fail(state, why);
  return why.empty();
}

void BM_RelayPathRtt(benchmark::State& state) { MeasureRtt(state, "relay"); }
void BM_RelayPathGoodput(benchmark::State& state) { MeasureGoodput(state, "relay"); }
void BM_DirectPathRtt(benchmark::State& state) {
  if (DirectPathUp(state)) MeasureRtt(state, "direct");
}
void BM_DirectPathGoodput(benchmark::State& state) {
  if (DirectPathUp(state)) MeasureGoodput(state, "direct");
}
// In this order: the relay rows before the switch.
BENCHMARK(BM_RelayPathRtt)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RelayPathGoodput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectPathRtt)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectPathGoodput)->Unit(benchmark::kMillisecond)->UseRealTime();

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "direct_path_bench: %s\n", why.c_str());
  std::_Exit(2);
}

int Number(const char* text, const std::string& flag, long most) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > most)
    Usage(flag + " needs a number from 1 to " + std::to_string(most));
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nat_test::DeviceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("unknown argument or missing value: " + flag);
    const char* value = argv[++i];
    if (flag == "--otap-port") {
      options.otap_port = Number(value, flag, 65535);
    } else if (flag == "--gateway-port") {
      options.gateway_port = static_cast<uint16_t>(Number(value, flag, 65535));
    } else if (flag == "--pin") {
      options.pin = value;
    } else if (flag == "--password") {
      options.password = value;
    } else if (flag == "--bypass-wait-ms") {
      g_bypass_wait_ms = Number(value, flag, 600000);
    } else {
      Usage("unknown argument " + flag);
    }
  }
  if (options.otap_port <= 0 || options.gateway_port == 0 || options.pin.empty() ||
      options.password.empty())
    Usage("--otap-port, --gateway-port, --pin and --password are required");

  // The engine prints its progress on standard output: that goes to
  // device.out, the report to the original output.
  const int report_fd = nat_test::MoveStandardOutputTo("device.out");
  if (report_fd < 0) Usage("cannot open device.out");
  // On the duplicate itself: a file opened anew would write from its start.
  __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
  std::ostream report(&report_buffer);

  // The relay rows come first: the by-pass starts switched off, read from
  // the device's configuration file when the engine starts.
  std::ofstream("logConfig.cfg") << "param.system:enable_bypass=0\n";
  std::string error;
  if (!Device().Activate(options, kActivateDeadlineMs, &error)) {
    report << "direct_path_bench: the device did not reach Running: " << error << "\n"
           << Device().History() << std::flush;
    std::_Exit(1);
  }
  if (oxa::param::system_enable_bypass().value() != 0) {
    report << "direct_path_bench: the by-pass is on from the start; the relay rows would not "
              "measure the relay path\n"
           << std::flush;
    std::_Exit(1);
  }

  // Plain columns: the output goes to a log as often as to a terminal.
  benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
  console.SetOutputStream(&report);
  console.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  std::map<std::string, bench_support::Rate>& rates = Rates();
  char line[256];
  std::snprintf(line, sizeof(line),
                "direct-path rtt us: %.1f relay-path rtt us: %.1f; direct-path MiB/s: %.1f "
                "relay-path MiB/s: %.1f\n",
                Rtts()["direct"].mean_us, Rtts()["relay"].mean_us, rates["direct"].mib_per_s,
                rates["relay"].mib_per_s);
  report << line << std::flush;
  const bool stopped = Device().Stop(30000);
  if (!stopped) report << "direct_path_bench: no DeviceStopedIndication after StopEngine\n";
  if (g_failed || !stopped) report << Device().History();
  report << std::flush;
  // Engine threads run on: no static destructor may pull the ground away.
  std::_Exit(g_failed || !stopped ? 1 : 0);
}
