// What the loopback benchmarks share: a meter of goodput and process CPU
// per MiB, the rates it kept by name for a summary line, and the raw
// baselines (UDP datagrams and bulk TCP between sockets on 127.0.0.1) that
// run beside a road in the same process.
#ifndef BENCH_SUPPORT_LOOPBACK_METER_H_
#define BENCH_SUPPORT_LOOPBACK_METER_H_

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace bench_support {

inline constexpr double kMiB = 1 << 20;
// Bytes per iteration of the raw baselines.
inline constexpr uint64_t kRawTransfer = 16 << 20;

inline double CpuSeconds() {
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
inline std::map<std::string, Rate>& Rates() {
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

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// 1080-byte (state.range(0)) datagrams go out in bursts that the receive buffer holds, and each burst
// is read back before the next, so loopback drops none.
inline void BM_RawLoopbackUdp(benchmark::State& state) {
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
    for (uint64_t done = 0; done < kRawTransfer;) {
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

inline void BM_RawLoopbackTcp(benchmark::State& state) {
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
      for (uint64_t sent = 0; sent < kRawTransfer;) {
        const ssize_t n = write(client, chunk.data(),
                                std::min<uint64_t>(chunk.size(), kRawTransfer - sent));
        if (n <= 0) return;
        sent += static_cast<uint64_t>(n);
      }
    });
    char in[64 << 10];
    for (uint64_t received = 0; received < kRawTransfer;) {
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

}  // namespace bench_support

#endif  // BENCH_SUPPORT_LOOPBACK_METER_H_
