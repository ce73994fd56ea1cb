// The TUN service's device path, each beside a plain loop on a TUN
// descriptor measured in the same run, with 64-byte and 1,400-byte IPv4 UDP
// packets:
//
//   read:  the kernel sends (sendmmsg) into the half routes through the
//          service's device; "win_tun_read" and the VPN service's sorter
//          hand each packet to a counting UDP double;
//   raw read: the same generator into a route through a second device, read
//          by a plain read loop;
//   write: a producer thread (standing for the tunnel loop) calls SendToTun;
//          "win_tun_write" writes to the kernel, which delivers to a UDP
//          socket on the tunnel address; its CPU figure is the writer's and
//          the producer's per packet, together;
//   raw write: plain write calls on the second device.
//
// It runs in a network namespace of its own, with oxa-route-service started
// there. Needs root and /dev/net/tun; without them prints one skip line and
// exits 0. No figure is asserted.
//
//   tun_path_bench [--ms N]   (each measurement N ms, default 1000)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/registered_parameters.h"
#include "platform/tun_device.h"
#include "vpn/tunnel_interface.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_seams.h"
#include "vpn/win_tun_service.h"

namespace {

using Clock = std::chrono::steady_clock;

int RunProgram(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The UDP double: counts what the sorter hands it.
std::atomic<uint64_t> g_udp_packets{0};
class CountingUdp : public net::UdpSessionManagerIf {
 public:
  void SetRuntimeLoop(base::MessageLoop*) override {}
  void ProcessPacketIn(std::shared_ptr<net::VpnData>) override {
    g_udp_packets.fetch_add(1, std::memory_order_relaxed);
  }
  void CloseAll() override {}
};

// One IPv4 UDP packet of |total| bytes, checksummed, UDP checksum 0.
std::vector<uint8_t> UdpPacket(size_t total, const char* src, const char* dst, uint16_t port) {
  std::vector<uint8_t> p(total, 0x5A);
  std::fill(p.begin(), p.begin() + 28, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[20] = 0x13;
  p[21] = 0x88;
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  const size_t udp = total - 20;
  p[24] = static_cast<uint8_t>(udp >> 8);
  p[25] = static_cast<uint8_t>(udp);
  p[26] = p[27] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

// CPU time of the thread |tid| of this process, in microseconds.
double ThreadCpuUs(pid_t tid) {
  // The kernel's per-thread scheduler clock of another thread.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
double OwnCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The thread of this process named |name| (its first 15 characters).
pid_t FindThread(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  pid_t found = 0;
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == std::string(name).substr(0, 15)) found = static_cast<pid_t>(atoi(e->d_name));
  }
  if (dir) closedir(dir);
  return found;
}

// Sends UDP datagrams of |payload| bytes to |dst| in batches of 64 until
// |end|.
void Generate(const char* dst, size_t payload, Clock::time_point end) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, dst, &to.sin_addr);
  std::vector<uint8_t> data(payload, 0x33);
  constexpr int kBatch = 64;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {data.data(), data.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof(to);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (Clock::now() < end) sendmmsg(s, msgs, kBatch, 0);
  close(s);
}

// When a receiver last got a datagram (steady clock, nanoseconds).
std::atomic<int64_t> g_last_receipt{0};
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Seconds from |start| to the later of |end| and the last receipt: a write
// path's rate counts the packets still queued when the producer stopped.
double WriteSeconds(Clock::time_point start, Clock::time_point end) {
  const Clock::time_point last{std::chrono::nanoseconds(g_last_receipt.load())};
  return std::chrono::duration<double>(std::max(end, last) - start).count();
}

// A UDP socket on |addr|:|port| that counts datagrams until |stop|.
std::thread Receiver(const char* addr, uint16_t port, std::atomic<uint64_t>* count, const std::atomic<bool>* stop,
                     std::atomic<bool>* ready) {
  return std::thread([=] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 64 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    timeval t{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, addr, &at.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) std::perror("tun_path_bench: bind");
    ready->store(true);
    uint8_t buffer[2048];
    while (!stop->load()) {
      if (recv(s, buffer, sizeof(buffer), 0) > 0) {
        count->fetch_add(1, std::memory_order_relaxed);
        g_last_receipt.store(NowNs(), std::memory_order_relaxed);
      }
    }
    close(s);
  });
}

struct Rate {
  double pps = 0;
  double cpu_us_per_packet = 0;
};

// The VPN start's report.
std::mutex g_mu;
std::condition_variable g_cv;
int g_start_code = -1;
void OnVpn(const VpnNotifyRecord* r) {
  if (r->kind != 0) return;
  std::lock_guard<std::mutex> hold(g_mu);
  g_start_code = r->code;
  g_cv.notify_all();
}

class Bench {
 public:
  explicit Bench(int ms) : ms_(ms) {}

  bool SetUp() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"ip", "link", "set", "veth0", "up"},
        {"ip", "link", "set", "veth1", "up"},
        {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "veth0"},
        {"ip", "tuntap", "add", "dev", "oxsraw0", "mode", "tun"},
        {"ip", "addr", "add", "10.77.0.1", "peer", "10.77.0.2", "dev", "oxsraw0"},
        {"ip", "link", "set", "oxsraw0", "up"},
        {"ip", "route", "add", "203.0.113.0/24", "dev", "oxsraw0"},
    };
    for (const auto& s : steps) {
      if (RunProgram(s) != 0) {
        std::fprintf(stderr, "tun_path_bench: %s %s failed\n", s[0].c_str(), s[1].c_str());
        return false;
      }
    }
    char dir[] = "/tmp/oxa_tun_bench_XXXXXX";
    if (!mkdtemp(dir)) return false;
    dir_ = dir;
    WriteFile(dir_ + "/auth", "benchword\n", 0600);
    WriteFile(dir_ + "/resolv", "nameserver 192.0.2.53\n", 0644);
    return StartService();
  }

  void TearDown() {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
    if (!dir_.empty()) RunProgram({"rm", "-rf", dir_});
  }

  bool StartVpn() {
    net::VpnPartMakers makers;
    makers.make_udp_sessions = [] { return std::make_unique<CountingUdp>(); };
    net::SetVpnPartMakers(std::move(makers));
    oxa::param::vpn_ServiceAuthFile().set_value(dir_ + "/auth");
    oxa::param::vpn_TunnelDnsServer().set_value("198.51.100.53");
    tun_ = net::WinTunService::GetInstance();
    tun_->RegisterUICallBack(&OnVpn);
    tun_->Start({}, "");
    std::unique_lock<std::mutex> hold(g_mu);
    g_cv.wait_for(hold, std::chrono::seconds(30), [] { return g_start_code >= 0; });
    if (g_start_code != 0) std::fprintf(stderr, "tun_path_bench: the VPN start reported %d\n", g_start_code);
    return g_start_code == 0;
  }

  // The kernel into the service's device, read by "win_tun_read".
  Rate Read(size_t total) {
    const pid_t reader = FindThread("win_tun_read");
    const uint64_t before = g_udp_packets.load();
    const double cpu0 = ThreadCpuUs(reader);
    const double wall = RunGenerator("198.51.100.9", total - 28);
    const double cpu = ThreadCpuUs(reader) - cpu0;
    const uint64_t n = g_udp_packets.load() - before;
    return {static_cast<double>(n) / wall, n ? cpu / static_cast<double>(n) : 0};
  }

  // The same generator into the second device, read by a plain loop.
  double RawRead(size_t total) {
    int error = 0;
    std::unique_ptr<platform::TunDevice> raw = platform::TunDevice::Open("oxsraw0", &error);
    if (!raw) return 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> n{0};
    std::thread reader([&] {
      uint8_t buffer[2048];
      pollfd p{raw->fd(), POLLIN, 0};
      while (!stop.load()) {
        if (poll(&p, 1, 100) <= 0) continue;
        while (raw->Read(buffer, sizeof(buffer)) > 0) n.fetch_add(1, std::memory_order_relaxed);
      }
    });
    const double wall = RunGenerator("203.0.113.9", total - 28);
    stop.store(true);
    reader.join();
    return static_cast<double>(n.load()) / wall;
  }

  // SendToTun from a producer thread through "win_tun_write" to a socket on
  // the tunnel address.
  Rate Write(size_t total, double* producer_us) {
    const std::vector<uint8_t> packet = UdpPacket(total, "10.8.1.5", "10.8.1.6", 9000);
    const pid_t writer = FindThread("win_tun_write");
    std::atomic<bool> stop{false}, ready{false};
    std::atomic<uint64_t> received{0};
    std::thread receiver = Receiver("10.8.1.6", 9000, &received, &stop, &ready);
    while (!ready.load()) std::this_thread::yield();
    const double cpu0 = ThreadCpuUs(writer);
    std::atomic<uint64_t> queued{0};
    double producer_cpu = 0;
    const auto start = Clock::now();
    std::thread producer([&] {
      const double own0 = OwnCpuUs();
      const auto end = start + std::chrono::milliseconds(ms_);
      uint64_t q = 0;
      while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
          if (tun_->SendToTun(packet.data(), static_cast<uint16_t>(packet.size())) > 0) {
            ++q;
          } else {
            std::this_thread::yield();  // full: let the writer run
          }
        }
      }
      producer_cpu = OwnCpuUs() - own0;
      queued.store(q);
    });
    producer.join();
    const auto end = Clock::now();
    // What was queued is written and received, or lost, shortly after.
    const auto drain_end = end + std::chrono::seconds(2);
    while (received.load() < queued.load() && Clock::now() < drain_end) std::this_thread::yield();
    const double cpu = ThreadCpuUs(writer) - cpu0;
    stop.store(true);
    receiver.join();
    const double wall = WriteSeconds(start, end);
    const uint64_t n = received.load();
    *producer_us = queued.load() ? producer_cpu / static_cast<double>(queued.load()) : 0;
    return {static_cast<double>(n) / wall, n ? cpu / static_cast<double>(n) : 0};
  }

  // Plain writes on the second device to a socket on its address.
  double RawWrite(size_t total) {
    int error = 0;
    std::unique_ptr<platform::TunDevice> raw = platform::TunDevice::Open("oxsraw0", &error);
    if (!raw) return 0;
    const std::vector<uint8_t> packet = UdpPacket(total, "10.77.0.2", "10.77.0.1", 9001);
    std::atomic<bool> stop{false}, ready{false};
    std::atomic<uint64_t> received{0};
    std::thread receiver = Receiver("10.77.0.1", 9001, &received, &stop, &ready);
    while (!ready.load()) std::this_thread::yield();
    const auto start = Clock::now(), until = start + std::chrono::milliseconds(ms_);
    uint64_t written = 0;
    while (Clock::now() < until) {
      for (int i = 0; i < 64; ++i) written += raw->Write(packet.data(), packet.size()) > 0;
    }
    const auto done = Clock::now();
    const auto drain_end = done + std::chrono::seconds(2);
    while (received.load() < written && Clock::now() < drain_end) std::this_thread::yield();
    stop.store(true);
    receiver.join();
    return static_cast<double>(received.load()) / WriteSeconds(start, done);
  }

  net::WinTunCounters counters() const { return tun_->counters(); }

 private:
  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) std::perror("tun_path_bench: write");
    fchmod(fd, mode);
    close(fd);
  }

  bool StartService() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    service_ = fork();
    if (service_ == 0) {
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string auth = dir_ + "/auth", resolv = dir_ + "/resolv";
      execl(OXA_ROUTE_SERVICE, OXA_ROUTE_SERVICE, "--auth-file", auth.c_str(), "--allow-uid", "0",
            "--tun-devices", "1", "--resolv-conf", resolv.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (poll(&p, 1, std::max(left, 0)) <= 0) break;
      char buffer[256];
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    // The service's later lines are not read: its output goes nowhere.
    close(fds[0]);
    if (out.find("ready") == std::string::npos) {
      std::fprintf(stderr, "tun_path_bench: oxa-route-service did not start\n");
      return false;
    }
    return true;
  }

  // Runs the generator for the measurement's time; the seconds it ran.
  double RunGenerator(const char* dst, size_t payload) {
    const auto start = Clock::now();
    std::thread generator(Generate, dst, payload, start + std::chrono::milliseconds(ms_));
    generator.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  const int ms_;
  std::string dir_;
  pid_t service_ = -1;
  net::WinTunService* tun_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int ms = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ms") == 0) ms = std::max(50, atoi(argv[i + 1]));
  }
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun >= 0) close(tun);
  if (geteuid() != 0 || tun < 0 || unshare(CLONE_NEWNET) != 0) {
    std::printf("tun_path_bench skipped: needs root, /dev/net/tun and network namespaces\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  Bench bench(ms);
  if (!bench.SetUp() || !bench.StartVpn()) {
    bench.TearDown();
    return 1;
  }
  const Rate read64 = bench.Read(64), read1400 = bench.Read(1400);
  const double raw_read64 = bench.RawRead(64), raw_read1400 = bench.RawRead(1400);
  double producer64 = 0, producer1400 = 0;  // the 1,400-byte figure is not printed
  const Rate write64 = bench.Write(64, &producer64), write1400 = bench.Write(1400, &producer1400);
  const double raw_write64 = bench.RawWrite(64), raw_write1400 = bench.RawWrite(1400);
  const net::WinTunCounters c = bench.counters();
  std::printf(
      "vpn tun read pkt/s 64: %.0f 1400: %.0f cpu us/pkt: %.2f; raw read pkt/s 64: %.0f 1400: %.0f; "
      "tun write pkt/s 64: %.0f 1400: %.0f cpu us/pkt: %.2f; raw write pkt/s 64: %.0f "
      "1400: %.0f; drops arena: %llu queue: %llu\n",
      read64.pps, read1400.pps, read64.cpu_us_per_packet, raw_read64, raw_read1400, write64.pps, write1400.pps,
      write64.cpu_us_per_packet + producer64, raw_write64, raw_write1400,
      static_cast<unsigned long long>(c.arena_drops), static_cast<unsigned long long>(c.queue_drops));
  std::fflush(stdout);
  bench.TearDown();
  // The TUN service's threads are never joined.
  _exit(0);
}
