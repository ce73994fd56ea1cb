// Goodput, CPU and round trips of the user-space stack through a TUN device,
// each beside raw kernel TCP over a veth pair measured in the same run.
//
//   namespace A (this process):  kernel TCP --- oxs0 (TUN) --- our stack
//                                 10.9.0.1 va === vb 10.9.0.2
//   namespace B (a child that only holds it; threads of this process enter
//   it with setns): kernel TCP on vb
//
// Needs root; without it prints one skip line and exits 0.
//
//   stack_tun_bench [--seconds N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stack_harness.h"

namespace {

using stack_harness::RunProgram;

using Clock = std::chrono::steady_clock;


// Runs five measurements in sequence: upload, download and round trips through the stack, then
// upload and round trips over veth. Each one opens a single TCP connection with Connect and hands
// the socket to Upload, Download or RoundTrips, so both paths are driven by identical client code.
// CPU time is taken for the whole process, which charges the veth server threads to their run
// along with the client. The namespaces and links must exist before the first run, and the child
// holding namespace B must live until the last.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
// The round-trip runs pass |nodelay| so that Nagle's algorithm can't hold back their 1-byte sends.
int Connect(const char* addr, uint16_t port, bool nodelay) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (nodelay) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct Transfer {
  double mbit = 0;
  double cpu_per_gbit = 0;
};

// The CPU figure is cores in use per Gbit/s. For example, 1.25e9 bytes in 10 s is 1000 Mbit/s;
// with 5 s of CPU that is 0.5 cores over 1 Gbit/s, so 0.5. |wall| must be above zero; a run that
// moved no bytes reports 0 for both.
Transfer Measure(uint64_t bytes, double wall, double cpu) {
  Transfer t;
  t.mbit = static_cast<double>(bytes) * 8 / wall / 1e6;
  t.cpu_per_gbit = t.mbit > 0 ? (cpu / wall) / (t.mbit / 1000) : 0;
  return t;
}

// Sends for |seconds|, then closes and waits for the end of the stream.
Transfer Upload(int s, int seconds) {
  std::vector<uint8_t> buf(65536, 0x5A);
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  uint64_t sent = 0;
  while (Clock::now() < end) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
    // end the process.
    ssize_t n = send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  // send() returns once the kernel has buffered the data. The half-close tells the server that no
  // more will come, and waiting for its own close keeps the time to drain those buffers inside
  // |wall|.
  shutdown(s, SHUT_WR);
  char c;
  while (recv(s, &c, 1, 0) > 0) {
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return Measure(sent, wall, CpuSeconds() - cpu0);
}

// Reads for |seconds|.
Transfer Download(int s, int seconds) {
  std::vector<uint8_t> buf(65536);
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  uint64_t got = 0;
  while (Clock::now() < end) {
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  // Uses the time that really passed, since the last recv may return after |end| or the stream may
  // finish early.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return Measure(got, wall, CpuSeconds() - cpu0);
}

// 1-byte request, 1-byte answer; p50 and p99 in microseconds.
std::pair<double, double> RoundTrips(int s, int count) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  char c = 'x';
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    // One request is in flight at a time, so each sample is a full round trip. A failure ends the
    // loop but keeps the samples already taken.
    if (send(s, &c, 1, MSG_NOSIGNAL) != 1 || recv(s, &c, 1, 0) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  // With 10000 samples these are indexes 5000 and 9900 of the sorted list; with a single sample
  // both are index 0.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// setns moves just the calling thread, so the rest of the process stays in namespace A. Membership
// outlasts the descriptor, which can be closed at once.
bool EnterNamespaceOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// A server in namespace B: echo or sink on 10.9.0.2:|port|, one connection.
std::thread VethServer(pid_t holder, uint16_t port, bool echo, std::atomic<bool>* ready) {
  return std::thread([=] {
    if (!EnterNamespaceOf(holder)) return;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "10.9.0.2", &sa.sin_addr);
    bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(l, 1);
    // Set after listen(), so a client that waits for the flag finds the port open; the kernel can
    // complete its handshake even before accept() runs.
    ready->store(true);
    int s = accept(l, nullptr, nullptr);
    close(l);
    if (s < 0) return;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(s, buf.data(), buf.size(), 0);
      // Zero means the client has shut down its sending side. Leaving the loop closes the socket,
      // and that close is what ends the drain in Upload.
      if (n <= 0) break;
      if (echo && send(s, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(s);
  });
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Order matters: a link must exist before it gets an address, and oxs0 must be up before routes
// can use it. The two /1 routes together cover all of IPv4, while the /24 on va is more specific
// and keeps veth traffic off the TUN. vb is created directly in the holder's namespace, so the
// holder must already have left ours.
bool SetUpNamespaces(pid_t holder) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "tuntap", "add", "dev", "oxs0", "mode", "tun"},
      {"ip", "addr", "add", "10.8.1.6", "peer", "10.8.1.5", "dev", "oxs0"},
      {"ip", "link", "set", "oxs0", "up"},
      {"ip", "route", "add", "0.0.0.0/1", "dev", "oxs0"},
      {"ip", "route", "add", "128.0.0.0/1", "dev", "oxs0"},
      {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
       std::to_string(holder)},
      {"ip", "addr", "add", "10.9.0.1/24", "dev", "va"},
      {"ip", "link", "set", "va", "up"},
      {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net", "ip", "addr", "add",
       "10.9.0.2/24", "dev", "vb"},
      {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net", "ip", "link", "set", "vb",
       "up"},
      {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net", "ip", "link", "set", "lo",
       "up"},
  };
  for (const auto& s : steps) {
    if (RunProgram(s) != 0) {
      std::fprintf(stderr, "stack_tun_bench: %s failed\n", s[0].c_str());
      return false;
    }
  }
  return true;
}

std::unique_ptr<stack_harness::Harness> StartStack(const std::string& app, uint64_t bytes) {
  stack_harness::Options o;
  o.tun = "oxs0";
  o.tcp = app;
  o.source_bytes = bytes;
  auto h = std::make_unique<stack_harness::Harness>(o, [](const std::string&) {});
  std::string error;
  if (!h->Start(&error)) {
    std::fprintf(stderr, "stack_tun_bench: %s\n", error.c_str());
    return nullptr;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  // The bound on i guarantees that a value follows the option. Zero, negative or non-numeric
  // values become 1 second.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  // Done before any thread is started here, so later threads inherit namespace A and the host's
  // own network setup is left alone.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::printf("stack_tun_bench skipped: needs root and network namespaces\n");
    return 0;
  }
  // Namespace B is held by a child that waits for this process to end.
  int hold[2];
  if (pipe(hold) != 0) return 1;
  pid_t holder = fork();
  if (holder == 0) {
    // The child must drop its copy of the write end, or its read below would never see end of
    // file. That end of file comes when the parent closes its copy or exits in any way.
    close(hold[1]);
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(hold[0]);
  // The child has its namespace once its link differs from ours.
  for (int i = 0; i < 1000; ++i) {
    char a[64] = {}, b[64] = {};
    readlink("/proc/self/ns/net", a, sizeof(a) - 1);
    readlink(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), b, sizeof(b) - 1);
    if (std::strcmp(a, b) != 0) break;
    std::this_thread::yield();
  }
  // Closing the pipe has to come first: it is what lets the child exit, and waitpid would
  // otherwise block forever.
  auto finish = [&](int code) {
    close(hold[1]);
    waitpid(holder, nullptr, 0);
    return code;
  };
  if (!SetUpNamespaces(holder)) return finish(1);

  Transfer up, down, veth;
  std::pair<double, double> rtt_stack, rtt_veth;
  {
    auto h = StartStack("sink", 0);
    if (!h) return finish(1);
    int s = Connect("203.0.113.5", 5001, false);
    if (s < 0) return finish(1);
    up = Upload(s, seconds);
    close(s);
    h->Stop();
  }
  {
    // 1 TiB is more than the run can use up: sending it in 10 s would take about 880 Gbit/s, so
    // the clock ends the download and not the source.
    auto h = StartStack("source", uint64_t{1} << 40);
    if (!h) return finish(1);
    int s = Connect("203.0.113.5", 5002, false);
    if (s < 0) return finish(1);
    down = Download(s, seconds);
    close(s);
    h->Stop();
  }
  {
    auto h = StartStack("echo", 0);
    if (!h) return finish(1);
    int s = Connect("203.0.113.5", 5003, true);
    if (s < 0) return finish(1);
    rtt_stack = RoundTrips(s, 10000);
    close(s);
    h->Stop();
  }
  {
    std::atomic<bool> ready{false};
    std::thread server = VethServer(holder, 6001, false, &ready);
    WaitFor(ready);
    int s = Connect("10.9.0.2", 6001, false);
    if (s < 0) return finish(1);
    veth = Upload(s, seconds);
    // Closing before the join matters in the echo run below, where the server sits in recv until
    // this end closes. |ready| is a local that the thread points to, so the join also has to come
    // before the scope ends.
    close(s);
    server.join();
  }
  {
    std::atomic<bool> ready{false};
    std::thread server = VethServer(holder, 6002, true, &ready);
    WaitFor(ready);
    int s = Connect("10.9.0.2", 6002, true);
    if (s < 0) return finish(1);
    rtt_veth = RoundTrips(s, 10000);
    close(s);
    server.join();
  }
  // Both ratios divide by the veth upload, the one raw throughput measured, and print 0 if it
  // moved nothing.
  std::printf(
      "stack tun up Mbit/s: %.0f cpu/Gbit/s: %.2f; down Mbit/s: %.0f cpu/Gbit/s: %.2f; veth "
      "Mbit/s: %.0f cpu/Gbit/s: %.2f; ratio up: %.2f down: %.2f; rtt us stack p50: %.0f p99: "
      "%.0f veth p50: %.0f p99: %.0f\n",
      up.mbit, up.cpu_per_gbit, down.mbit, down.cpu_per_gbit, veth.mbit, veth.cpu_per_gbit,
      veth.mbit > 0 ? up.mbit / veth.mbit : 0, veth.mbit > 0 ? down.mbit / veth.mbit : 0,
      rtt_stack.first, rtt_stack.second, rtt_veth.first, rtt_veth.second);
  return finish(0);
}
